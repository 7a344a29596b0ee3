#include "LoopbackIo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv {

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Echoes one connection until the client half-closes, then closes it.
void EchoConnection(int fd) {
    char buffer[16384];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t n = send(fd, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += n;
        }
    }
    // The server keeps a duplicate of the socket until it stops: shutdown, not close, ends the connection.
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

} // namespace

TServiceEcho::TServiceEcho() {
    // Ports below the ephemeral range, where outgoing connections never take a port meanwhile.
    const int first = 20000 + static_cast<int>(getpid() % 500) * 20;
    for (int candidate = first; candidate < first + 2000 && port == 0; ++candidate) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(candidate);
        if (listener >= 0 &&
            bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener, 16) == 0)
            port = candidate;
        else if (listener >= 0)
            close(listener);
    }
    if (port == 0 || pipe2(wake, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("echo server: ") + std::strerror(errno));
    thread = std::thread([this] { Serve(); });
}

TServiceEcho::~TServiceEcho() {
    const char stop = 0;
    (void)!write(wake[1], &stop, 1);
    thread.join();
    close(listener);
    close(wake[0]);
    close(wake[1]);
}

void TServiceEcho::Serve() {
    std::vector<std::thread> connections;
    std::vector<int> open;
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted;
        open.push_back(dup(fd));
        connections.emplace_back(EchoConnection, fd);
    }
    // A connection whose client is still there is cut, so that every echo thread ends.
    for (const int fd : open) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    for (auto& connection : connections)
        connection.join();
}

TPortBlocker::TPortBlocker(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0)
        throw std::runtime_error("port " + std::to_string(port) + ": " + std::strerror(errno));
}

TPortBlocker::~TPortBlocker() {
    close(fd);
}

std::string EchoRoundTrip(int port, const std::string& text, std::chrono::milliseconds deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("error: ") + std::strerror(errno);
    const sockaddr_in address = Loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::string error = std::string("error: ") + std::strerror(errno);
        close(fd);
        return error;
    }
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return std::string("error: send ") + std::strerror(errno);
        }
        sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string reply;
    const auto until = std::chrono::steady_clock::now() + deadline;
    char buffer[16384];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            reply = "error: timed out after " + std::to_string(reply.size()) + " bytes";
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            reply = std::string("error: recv ") + std::strerror(errno);
            break;
        }
        if (got == 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return reply;
}

} // namespace qv
