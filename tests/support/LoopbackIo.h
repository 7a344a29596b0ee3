#pragma once
// Loopback helpers for the connection tests: a round trip through an echo server (TEchoServer of SshPeers.h,
// standing for a service in a customer's network) and a port held so that nothing else can listen on it.

#include "SshPeers.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace qv {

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

// A listening socket on 127.0.0.1 at a port the kernel picks (written to port); -1 on failure. receiveBuffer,
// when not 0, is set before listening so that every accepted connection inherits it.
int ListenOnLoopback(int& port, int receiveBuffer = 0);

// Connects to 127.0.0.1:port, sends text, half-closes and reads until the peer closes or the deadline passes.
// Returns what came back; an error text in place of it starts with "error: ".
std::string EchoRoundTrip(int port, const std::string& text,
                          std::chrono::milliseconds deadline = std::chrono::seconds(20));

// size pseudo-random bytes, the same for the same seed (payloads whose every byte is checked at the far end).
std::string RandomBytes(std::size_t size, unsigned seed);

} // namespace qv
