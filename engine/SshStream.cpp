// The byte pump of one forwarded connection; see SshStream.h.
#include "SshStream.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace qv {

namespace {

int OnChannelData(ssh_session, ssh_channel, void*, uint32_t, int, void* userdata) {
    static_cast<TStream*>(userdata)->Readable = true;
    return 0; // leave the bytes in the channel's buffer: the pump reads them
}

void OnChannelEof(ssh_session, ssh_channel, void* userdata) {
    static_cast<TStream*>(userdata)->Readable = true;
}

void OnChannelClose(ssh_session, ssh_channel, void* userdata) {
    static_cast<TStream*>(userdata)->Readable = true;
}

} // namespace

int OnPollFd(socket_t, int revents, void* userdata) {
    static_cast<TPollFd*>(userdata)->Revents |= static_cast<short>(revents);
    return 0;
}

TStream::TStream() {
    Callbacks.userdata = this;
    Callbacks.channel_data_function = OnChannelData;
    Callbacks.channel_eof_function = OnChannelEof;
    Callbacks.channel_close_function = OnChannelClose;
    ssh_callbacks_init(&Callbacks);
}

void TStream::Pump(ssh_session session, std::vector<char>& buffer, TClock::time_point now) {
    if (Failed) return;
    short revents = Sock.Revents;
    Sock.Revents = 0;
    if (State == EState::Connecting) {
        if (revents) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(Sock.Fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                Failed = true;
                return;
            }
            State = EState::Open;
            revents = 0;
        } else if (now >= Deadline) {
            Failed = true;
            return;
        }
    }
    if (State == EState::Opening && now >= Deadline) Failed = true;
    if (State != EState::Open) return;

    // channel -> socket
    if (!FlushToSock()) return;
    while (!ChanEof && ToSockOff >= ToSock.size() && Readable) {
        int n = ssh_channel_read_nonblocking(Channel, buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
        if (n == SSH_EOF) {
            ChanEof = true;
        } else if (n < 0) {
            Failed = true;
            return;
        } else if (n == 0) {
            Readable = false;
        } else {
            // Straight to the socket; only what it does not take now is kept.
            ssize_t sent = send(Sock.Fd, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                Failed = true;
                return;
            }
            if (sent < 0) sent = 0;
            if (sent < n) {
                ToSock.assign(buffer.data() + sent, static_cast<std::size_t>(n - sent));
                ToSockOff = 0;
            }
        }
    }
    if (ChanEof && ToSockOff >= ToSock.size() && !ShutWr) {
        shutdown(Sock.Fd, SHUT_WR);
        ShutWr = true;
    }

    // socket -> channel, within the channel's window and while the session's socket keeps up
    if (!FlushToChan()) return;
    for (int round = 0; round < 8 && !SockEof && ToChanOff >= ToChan.size(); ++round) {
        if ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING)) break;
        std::uint32_t window = ssh_channel_window_size(Channel);
        if (window == 0) break;
        std::size_t want = std::min<std::size_t>(window, buffer.size());
        ssize_t n = recv(Sock.Fd, buffer.data(), want, 0);
        if (n == 0) {
            SockEof = true;
        } else if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            Failed = true;
            return;
        } else {
            // want never exceeds the window, so the channel takes it all; a rest is kept all the same.
            int written = ssh_channel_write(Channel, buffer.data(), static_cast<uint32_t>(n));
            if (written < 0) {
                Failed = true;
                return;
            }
            if (written < n) {
                ToChan.assign(buffer.data() + written, static_cast<std::size_t>(n - written));
                ToChanOff = 0;
                break;
            }
            if (static_cast<std::size_t>(n) < want) break;
        }
    }
    if (SockEof && ToChanOff >= ToChan.size() && !EofSent) {
        ssh_channel_send_eof(Channel);
        EofSent = true;
    }
}

bool TStream::FlushToSock() {
    while (ToSockOff < ToSock.size()) {
        ssize_t n = send(Sock.Fd, ToSock.data() + ToSockOff, ToSock.size() - ToSockOff, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
            Failed = true;
            return false;
        }
        ToSockOff += static_cast<std::size_t>(n);
    }
    ToSock.clear();
    ToSockOff = 0;
    return true;
}

bool TStream::FlushToChan() {
    while (ToChanOff < ToChan.size()) {
        std::uint32_t window = ssh_channel_window_size(Channel);
        if (window == 0) return true;
        auto length = static_cast<uint32_t>(std::min<std::size_t>(window, ToChan.size() - ToChanOff));
        int n = ssh_channel_write(Channel, ToChan.data() + ToChanOff, length);
        if (n < 0) {
            Failed = true;
            return false;
        }
        if (n == 0) return true;
        ToChanOff += static_cast<std::size_t>(n);
    }
    ToChan.clear();
    ToChanOff = 0;
    return true;
}

bool TStream::Finished() const {
    if (Failed) return true;
    return State == EState::Open && ChanEof && ShutWr && SockEof && EofSent;
}

} // namespace qv
