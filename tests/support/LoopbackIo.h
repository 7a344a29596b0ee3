#pragma once
// Loopback helpers for the connection tests: a round trip through an echo server (TEchoServer of SshPeers.h,
// standing for a service in a customer's network) and a port held so that nothing else can listen on it.

#include "SshPeers.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace qv {

// Holds 127.0.0.1:port without listening on it, so that no listener table shows the port yet a listener's
// bind there is refused: by a connection bound to the port that stays established for the holder's lifetime,
// or by one that it ended first, left in TIME-WAIT on the port (for a minute, whatever the holder does).
class TPortHolder {
public:
    enum class THold { Established, TimeWait };
    TPortHolder(int port, THold how);
    ~TPortHolder();
    TPortHolder(const TPortHolder&) = delete;
    TPortHolder& operator=(const TPortHolder&) = delete;

private:
    void Release();
    int listener = -1;
    int client = -1;
    int accepted = -1;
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
