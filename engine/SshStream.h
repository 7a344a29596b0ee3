#pragma once
// Inside the SSH client (SshForwarding.cpp): the objects on the session's event and the byte pump of one
// forwarded connection. Everything here runs on the session's I/O thread.

#include <chrono>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class TForwardChannel;

// A file descriptor on the event: the events it is registered for and those the last poll reported.
struct TPollFd {
    int Fd = -1;
    short Registered = 0;
    short Revents = 0;
};

// The event's callback for our descriptors: it only records what the poll reported.
int OnPollFd(socket_t fd, int revents, void* userdata);

// A running forward of the client.
struct TForward {
    std::shared_ptr<TForwardChannel> Channel;
    TPollFd Listen; // local forwards only
};

// One forwarded TCP connection: a socket and a channel, pumped both ways within the channel's windows, with
// half-close in each direction. Its channel callbacks only set flags; the pump does the reading.
struct TStream {
    using TClock = std::chrono::steady_clock;
    enum class EState { Opening, Connecting, Open };

    TStream();
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // One pass in both directions; sets Failed on a socket or channel error.
    void Pump(ssh_session session, std::vector<char>& buffer, TClock::time_point now);
    // Both directions ended (or a failure): the connection can be closed.
    bool Finished() const;

    TForward* Forward = nullptr;
    TPollFd Sock;
    ssh_channel Channel = nullptr;
    ssh_channel_callbacks_struct Callbacks{}; // userdata is this stream: it must not move
    EState State = EState::Opening;
    TClock::time_point Deadline; // of the channel open (local) or the TCP connect (remote)
    std::string Remote;
    int PeerPort = 0;
    bool Counted = false;  // a connect event was sent; the disconnect event balances it
    bool Readable = false; // the channel has data (set by its callback)
    bool ChanEof = false;  // no more data from the channel
    bool SockEof = false;  // no more data from the socket
    bool EofSent = false;  // the channel was told
    bool ShutWr = false;   // the socket was told
    bool Failed = false;
    std::string ToSock; // read from the channel, not yet written to the socket
    std::size_t ToSockOff = 0;
    std::string ToChan; // read from the socket, not yet taken by the channel
    std::size_t ToChanOff = 0;

private:
    bool FlushToSock();
    bool FlushToChan();
};

} // namespace qv
