// The byte pump of one forwarded connection; see SshStream.h.
#include "SshStream.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace qv {

namespace {

int OnChannelData(ssh_session, ssh_channel, void* data, uint32_t size, int isStderr, void* userdata) {
    auto* stream = static_cast<TStream*>(userdata);
    if (isStderr) return static_cast<int>(size); // a forward has no second stream: dropped
    return static_cast<int>(stream->Take(static_cast<const char*>(data), size));
}

void OnChannelEof(ssh_session, ssh_channel, void* userdata) {
    static_cast<TStream*>(userdata)->Readable = true;
}

void OnChannelClose(ssh_session, ssh_channel, void* userdata) {
    static_cast<TStream*>(userdata)->Readable = true;
}

bool Retry(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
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

std::size_t TStream::Take(const char* data, std::size_t size) {
    // Runs inside libssh's packet handling: no libssh calls here.
    if (Failed || State != EState::Open || ChanEof) {
        Readable = true;
        return 0;
    }
    std::size_t used = 0;
    if (Held() == 0) {
        ssize_t sent = send(Sock.Fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && !Retry(errno)) {
            Failed = true;
            return 0;
        }
        if (sent > 0) used = static_cast<std::size_t>(sent);
    }
    std::size_t keep = std::min(size - used, StreamBufferLimit - Held());
    if (keep > 0) {
        if (ToSockOff > 0) {
            ToSock.erase(0, ToSockOff);
            ToSockOff = 0;
        }
        ToSock.append(data + used, keep);
        used += keep;
    }
    Readable = used < size;
    return used;
}

void TStream::Pump(std::vector<char>& buffer, TClock::time_point now) {
    if (Failed) return;
    short revents = Sock.Revents;
    Sock.Revents = 0;
    if (revents & (POLLIN | POLLHUP | POLLERR)) SockReadable = true;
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
            Readable = true; // data may have come while connecting
            revents = 0;
        } else if (now >= Deadline) {
            Failed = true;
            return;
        }
    }
    if (State == EState::Opening && now >= Deadline) Failed = true;
    if (State != EState::Open) return;

    // channel -> socket: what libssh still holds is read only when all of it fits (see StreamBufferLimit)
    if (!FlushToSock()) return;
    if (Readable && !ChanEof) {
        int available = ssh_channel_poll(Channel, 0); // may run the data callback first
        if (Failed) return;
        if (available == SSH_EOF) {
            ChanEof = true;
        } else if (available < 0) {
            Failed = true;
            return;
        } else if (available == 0) {
            Readable = false;
            if (ssh_channel_is_closed(Channel)) ChanEof = true;
        } else if (Held() == 0 || static_cast<std::size_t>(available) <= StreamBufferLimit - Held()) {
            auto want = static_cast<uint32_t>(std::min<std::size_t>(
                {static_cast<std::size_t>(available), StreamBufferLimit - Held(), buffer.size()}));
            int n = ssh_channel_read_nonblocking(Channel, buffer.data(), want, 0);
            if (n == SSH_EOF) {
                ChanEof = true;
            } else if (n < 0) {
                Failed = true;
                return;
            } else if (n > 0) {
                Take(buffer.data(), static_cast<std::size_t>(n)); // fits by the check above
                Readable = true; // look again next pass: more may have come meanwhile
                if (!FlushToSock()) return;
            }
        }
    }
    if (ChanEof && Held() == 0 && !ShutWr) {
        shutdown(Sock.Fd, SHUT_WR);
        ShutWr = true;
    }
    if (Held() == 0 && ToSock.capacity() > StreamQuantum)
        std::string().swap(ToSock); // an idle stream holds none

    // socket -> channel, within the channel's window and this pass's quantum
    if (!FlushToChan()) return;
    std::size_t budget = StreamQuantum;
    while (SockReadable && !SockEof && ToChanOff >= ToChan.size() && budget > 0) {
        std::uint32_t window = ssh_channel_window_size(Channel);
        if (window == 0) break;
        std::size_t want = std::min<std::size_t>({window, buffer.size(), budget});
        ssize_t n = recv(Sock.Fd, buffer.data(), want, 0);
        if (n == 0) {
            SockEof = true;
        } else if (n < 0) {
            if (Retry(errno)) {
                SockReadable = false;
                break;
            }
            Failed = true;
            return;
        } else {
            budget -= static_cast<std::size_t>(n);
            // want never exceeds the window, so the channel takes it all; a rest is kept all the same.
            int written = ssh_channel_write(Channel, buffer.data(), static_cast<uint32_t>(n));
            if (written < 0 || Failed) {
                Failed = true;
                return;
            }
            if (written < n) {
                ToChan.assign(buffer.data() + written, static_cast<std::size_t>(n - written));
                ToChanOff = 0;
                break;
            }
            if (static_cast<std::size_t>(n) < want) {
                SockReadable = false; // drained for now: the next poll says when more comes
                break;
            }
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
            if (Retry(errno)) return true;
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
