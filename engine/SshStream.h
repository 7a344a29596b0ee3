#pragma once
// Inside the SSH client (SshForwarding.cpp): the objects on the session's event and the byte pump of one
// forwarded connection. Everything here runs on the session's I/O thread.

#include <chrono>
#include <cstddef>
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

// Bytes one stream holds in this process on their way from its channel to its socket, on top of what libssh
// holds for the channel: its window (1,280,000 bytes) plus at most half that left unread in its buffer. It
// must exceed that 1.92 MB: the pump only reads a channel when the whole of what libssh holds fits, because
// every read lets libssh widen the window again whatever is still buffered.
constexpr std::size_t StreamBufferLimit = 2 * 1024 * 1024;
// What one stream may read from its socket in one pass, so that every stream with work gets its turn.
constexpr std::size_t StreamQuantum = 128 * 1024;

// One forwarded TCP connection: a socket and a channel, pumped both ways within the channel's windows, with
// half-close in each direction. Channel data is taken in the channel's data callback, straight to the socket
// and into a bounded buffer; what does not fit stays with libssh, whose window then closes. Towards the
// channel, no more is read from the socket than the channel's window allows.
struct TStream {
    using TClock = std::chrono::steady_clock;
    enum class EState { Opening, Connecting, Open };

    TStream();
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // One pass in both directions (at most StreamQuantum read from the socket); sets Failed on a socket or
    // channel error. buffer is scratch space of at least StreamBufferLimit bytes.
    void Pump(std::vector<char>& buffer, TClock::time_point now);
    // Takes channel data offered by libssh: what the socket accepts now and what fits in the buffer.
    // Returns the bytes taken; the rest stays with libssh.
    std::size_t Take(const char* data, std::size_t size);
    // Bytes waiting for the socket.
    std::size_t Held() const { return ToSock.size() - ToSockOff; }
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
    bool Counted = false;      // a connect event was sent; the disconnect event balances it
    bool Readable = false;     // libssh may hold data or an end of stream for us (set by the callbacks)
    bool ChanEof = false;      // no more data from the channel
    bool SockReadable = false; // the last poll saw the socket readable and it has not been drained since
    bool SockEof = false;      // no more data from the socket
    bool EofSent = false;      // the channel was told
    bool ShutWr = false;       // the socket was told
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
