/*
 * Socket helpers for tests that talk to 127.0.0.1. ListenOnLoopback opens a listener on a port the
 * kernel picks. TPortHolder occupies a chosen port without listening on it: it opens a connection
 * that is bound to that port. EchoRoundTrip sends a text to a server, half-closes and collects the
 * reply under a deadline. RandomBytes makes reproducible payloads.
 */
#include "LoopbackIo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {

namespace {

// Port 0 lets the kernel choose a free port at bind time; both port and address are converted to
// network byte order.
sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

// The bind goes to port 0 and getsockname reads back the port the kernel chose; a failure in any
// of the three steps closes the socket, and port is written only on success.
int ListenOnLoopback(int& port, int receiveBuffer) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The holder's own listener accepts a connection whose client end is bound to the requested port,
// so all three sockets belong to the holder and the bind on port is what blocks it.
TPortHolder::TPortHolder(int port, THold how) {
    int listenPort = 0;
    listener = ListenOnLoopback(listenPort);
    // No SO_REUSEADDR on the bound side: with it on both sides Linux would let the listener share the port.
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in own = Loopback(port);
    const sockaddr_in peer = Loopback(listenPort);
    if (listener < 0 || client < 0 ||
        bind(client, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
        connect(client, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 ||
        (accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
        // errno is copied before Release, because the close calls inside it may change errno.
        const std::string why = std::strerror(errno);
        Release();
        throw std::runtime_error("holding port " + std::to_string(port) + ": " + why);
    }
    if (how == THold::TimeWait) {
        // The bound side closes first and so keeps the port in TIME-WAIT once the other side's end arrives.
        close(client);
        client = -1;
        char byte;
        // Reading until end of file makes the accepted end see the client's close before it closes
        // itself, so the client's end, bound to the held port, is the one left in TIME-WAIT.
        while (recv(accepted, &byte, 1, 0) > 0) {
        }
        close(accepted);
        accepted = -1;
    }
}

TPortHolder::~TPortHolder() {
    Release();
}

// Each descriptor is closed only when open and then set to -1, so a second call does nothing; the
// destructor relies on this after a failed constructor.
void TPortHolder::Release() {
    if (client >= 0) {
        // Reset, not closed: the port is free again at once, with no TIME-WAIT left on it.
        const linger reset{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(client);
    }
    if (accepted >= 0) close(accepted);
    if (listener >= 0) close(listener);
    client = accepted = listener = -1;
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
        // MSG_NOSIGNAL turns a peer that has gone away into an error return here, not a SIGPIPE
        // that would end the test program.
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return std::string("error: send ") + std::strerror(errno);
        }
        sent += static_cast<std::size_t>(n);
    }
    // Closing the write direction tells the echo server that the input is complete, so it can
    // close after echoing; that close ends the loop through got == 0.
    shutdown(fd, SHUT_WR);
    std::string reply;
    const auto until = std::chrono::steady_clock::now() + deadline;
    char buffer[16384];
    for (;;) {
        // The time left is worked out again on each turn, so repeated wakeups cannot stretch the
        // total wait past the deadline; a poll that fails or times out just loops back to this
        // check.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // On a timeout, whatever arrived so far is dropped and only its byte count is
            // reported.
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

// A mt19937_64 seeded with seed gives the same 64-bit values each run, and each value fills 8
// bytes in host byte order.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        auto value = random();
        std::memcpy(&data[i], &value, 8);
    }
    return data;
}

} // namespace qv
