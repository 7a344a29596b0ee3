#pragma once
// A TCP echo server on 127.0.0.1 at a free port, standing for a service in a customer's network: every byte a
// client sends comes back on the same connection. It serves until it is destroyed.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qv {

class TEchoServer {
public:
    TEchoServer();
    ~TEchoServer();
    TEchoServer(const TEchoServer&) = delete;
    TEchoServer& operator=(const TEchoServer&) = delete;

    int Port() const { return port; }
    // Connections accepted so far.
    int Accepted() const { return accepted.load(); }

private:
    void Serve();

    int listener = -1;
    int wake[2] = {-1, -1};
    int port = 0;
    std::atomic<int> accepted{0};
    std::thread thread;
};

// Holds a listening socket on 127.0.0.1:port for its lifetime, so that nothing else can listen there.
class TPortBlocker {
public:
    explicit TPortBlocker(int port);
    ~TPortBlocker();
    TPortBlocker(const TPortBlocker&) = delete;
    TPortBlocker& operator=(const TPortBlocker&) = delete;

private:
    int fd = -1;
};

// Connects to 127.0.0.1:port, sends text, half-closes and reads until the peer closes or the deadline passes.
// Returns what came back; an error text in place of it starts with "error: ".
std::string EchoRoundTrip(int port, const std::string& text,
                          std::chrono::milliseconds deadline = std::chrono::seconds(20));

} // namespace qv
