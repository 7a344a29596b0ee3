#include "StreamClient.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <thread>

namespace qv {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

const char* const NotOpenMessage = "WebSocket is not connected";

std::string Message(const error_code& ec) {
    try {
        return ec.message();
    } catch (...) {
        return "Unknown error";
    }
}

bool IsIpAddress(const std::string& host) {
    error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// What a caller waits for: the first result wins, later ones are ignored.
class TResult {
public:
    void Set(std::string message) {
        if (!Done_.exchange(true)) Promise_.set_value(std::move(message));
    }
    std::future<std::string> Future() { return Promise_.get_future(); }

private:
    std::atomic<bool> Done_{false};
    std::promise<std::string> Promise_;
};

} // namespace

struct TStreamClient::Impl {
    // One connection attempt and, when it succeeds, the open stream. A new Connect makes a new session, so a
    // late completion of an old one can be told apart and ignored.
    struct TSession {
        TSession(net::io_context& io, std::shared_ptr<ssl::context> context)
            : Context(std::move(context)), Ws(io, *Context), Resolver(io), Deadline(io), CloseDeadline(io) {}
        std::shared_ptr<ssl::context> Context;
        websocket::stream<ssl::stream<beast::tcp_stream>> Ws;
        tcp::resolver Resolver;
        net::steady_timer Deadline;
        // The closing handshake's own bound: a send or ping finishing meanwhile cancels only Deadline.
        net::steady_timer CloseDeadline;
        beast::flat_buffer Buffer;
        websocket::response_type Response;
        bool TimedOut = false;
        bool Aborted = false; // its socket was closed under it: a step still to come must not reopen it
        bool WasOpen = false;
        bool CloseRequested = false;
        bool CloseReceived = false;
        bool TooBig = false; // a message passed the limit
        std::shared_ptr<TResult> Pong;
    };
    using TSessionPtr = std::shared_ptr<TSession>;

    explicit Impl(std::chrono::milliseconds timeout)
        : Timeout(timeout), Work(net::make_work_guard(Io)), IoThread([this] { RunIo(); }) {}

    ~Impl() {
        SetEvents({});
        // Drop the connection without a handshake; the owner closes normally before this when it wants to.
        net::post(Io, [this] {
            if (Current) Abort(Current);
            Current.reset();
        });
        Work.reset();
        Io.stop();
        IoThread.join();
    }

    void RunIo() noexcept {
        for (;;) {
            try {
                Io.run();
                return;
            } catch (...) {
                // A handler must not end the I/O thread; go on with the next one.
            }
        }
    }

    // Runs op on the I/O thread and waits for its result. The operation's own deadline ends it; the wait here
    // has a margin only against an I/O thread that cannot answer. A stop request ends the wait at once and
    // runs onStop on the I/O thread to end the operation there too.
    std::string RunOnIo(std::function<void(std::shared_ptr<TResult>)> op, const std::stop_token& stop = {},
                        std::function<void()> onStop = {}) {
        auto result = std::make_shared<TResult>();
        auto future = result->Future();
        net::post(Io, [op = std::move(op), result] { op(result); });
        std::stop_callback interrupt(stop, [this, result, onStop = std::move(onStop)] {
            result->Set(CancelledMessage);
            if (onStop) net::post(Io, onStop);
        });
        if (future.wait_for(Timeout + std::chrono::seconds(2)) != std::future_status::ready)
            return TimeoutMessage;
        return future.get();
    }

    void Fire(const std::function<void(TStreamEvents&)>& call) {
        std::lock_guard lock(EventsMutex);
        try {
            call(Events);
        } catch (...) {
            // Handlers only queue events; a failure there must not stop the I/O thread.
        }
    }

    void SetEvents(TStreamEvents events) {
        std::lock_guard lock(EventsMutex);
        Events = std::move(events);
    }

    // Closes the socket under a session at once; its pending operations end with an error.
    static void Abort(const TSessionPtr& session) {
        session->Aborted = true;
        error_code ec;
        session->Resolver.cancel();
        beast::get_lowest_layer(session->Ws).socket().close(ec);
        session->Deadline.cancel();
        session->CloseDeadline.cancel();
    }

    // TCP keep-alive on the stream's socket, with timers short enough to matter: a peer that vanished
    // without a word is found by the kernel too, not only by the missed pongs.
    static void KeepAlive(tcp::socket& socket) {
        error_code ignored;
        socket.set_option(net::socket_base::keep_alive(true), ignored);
        const int idle = 15, interval = 5, probes = 3; // seconds, seconds, count
        setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }

    void StartDeadline(const TSessionPtr& session) {
        session->TimedOut = false;
        session->Deadline.expires_after(Timeout);
        session->Deadline.async_wait([session](const error_code& ec) {
            if (ec) return;
            session->TimedOut = true;
            Abort(session);
        });
    }

    std::string Failure(const TSessionPtr& session, const error_code& ec) const {
        return session->TimedOut ? std::string(TimeoutMessage) : Message(ec);
    }

    std::shared_ptr<ssl::context> MakeContext(const TStreamAddress& address, std::string& error) {
        auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
        error_code ec;
        context->set_default_verify_paths(ec);
        if (!address.CaFile.empty()) context->load_verify_file(address.CaFile, ec);
        if (ec) {
            error = Message(ec);
            return nullptr;
        }
        context->set_verify_mode(ssl::verify_peer);
        return context;
    }

    void StartConnect(const TStreamAddress& address, std::map<std::string, std::string> headers,
                      std::shared_ptr<TResult> result) {
        if (Current) {
            // A stream still up is replaced; it reports its end like any lost stream.
            Abort(Current);
            Current.reset();
        }
        RefusalStatus = 0;
        std::string error;
        auto context = MakeContext(address, error);
        if (!context) {
            State = TStreamState::Aborted;
            result->Set(error);
            return;
        }
        auto session = std::make_shared<TSession>(Io, std::move(context));
        Current = session;
        State = TStreamState::Connecting;
        StartDeadline(session);

        auto fail = [this, session, result](const error_code& ec) {
            std::string message = Failure(session, ec);
            if (ec == websocket::error::upgrade_declined && !session->TimedOut) {
                RefusalStatus = static_cast<int>(session->Response.result_int());
                message = std::string(session->Response.reason());
                if (message.empty()) message = "HTTP " + std::to_string(RefusalStatus);
            }
            Abort(session);
            if (Current == session) State = TStreamState::Aborted;
            result->Set(message);
        };

        auto& ssl = session->Ws.next_layer();
        ssl.set_verify_callback(ssl::host_name_verification(address.Host));
        if (!IsIpAddress(address.Host)) SSL_set_tlsext_host_name(ssl.native_handle(), address.Host.c_str());
        session->Ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
            for (const auto& [name, value] : headers)
                request.set(name, value);
        }));
        // Heartbeat off: pings are the owner's choice; our own deadline bounds each operation.
        session->Ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                               websocket::stream_base::none(), false});
        // Messages are read in parts and measured here (Read), so that a larger one ends the stream with an
        // error of our own; Beast's limit would report its teardown's error instead.
        session->Ws.read_message_max(0);
        const std::string hostHeader = address.Host + ":" + std::to_string(address.Port);
        const std::string path = address.Path;

        session->Resolver.async_resolve(
            address.Host, std::to_string(address.Port),
            [this, session, result, fail, hostHeader, path](const error_code& ec,
                                                            tcp::resolver::results_type hosts) {
                if (ec) return fail(ec);
                if (session->Aborted) return fail(net::error::operation_aborted);
                beast::get_lowest_layer(session->Ws).socket().close();
                net::async_connect(beast::get_lowest_layer(session->Ws).socket(), hosts,
                                   [this, session, result, fail, hostHeader, path](const error_code& ec,
                                                                                   const tcp::endpoint&) {
                                       if (ec) return fail(ec);
                                       if (session->Aborted) return fail(net::error::operation_aborted);
                                       KeepAlive(beast::get_lowest_layer(session->Ws).socket());
                                       session->Ws.next_layer().async_handshake(
                                           ssl::stream_base::client, [this, session, result, fail, hostHeader,
                                                                      path](const error_code& ec) {
                                               if (ec) return fail(ec);
                                               session->Ws.async_handshake(
                                                   session->Response, hostHeader, path,
                                                   [this, session, result, fail](const error_code& ec) {
                                                       if (ec) return fail(ec);
                                                       Opened(session, result);
                                                   });
                                           });
                                   });
            });
    }

    void Opened(const TSessionPtr& session, const std::shared_ptr<TResult>& result) {
        session->Deadline.cancel();
        if (Current != session) return result->Set(TimeoutMessage);
        session->WasOpen = true;
        State = TStreamState::Open;
        // The callback lives in the session; a plain pointer avoids a cycle that would keep it alive.
        TSession* const self = session.get();
        session->Ws.control_callback([this, self](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong && self->Pong) {
                self->Pong->Set("");
                self->Pong.reset();
            } else if (kind == websocket::frame_type::close) {
                self->CloseReceived = true;
                if (Current.get() == self && State == TStreamState::Open) State = TStreamState::CloseReceived;
            }
        });
        Fire([](TStreamEvents& events) {
            if (events.AfterConnect) events.AfterConnect();
        });
        result->Set("");
        Read(session);
    }

    void Read(const TSessionPtr& session) {
        session->Ws.async_read_some(
            session->Buffer, ReadChunkBytes, [this, session](const error_code& ec, std::size_t) {
                if (!ec && session->Buffer.size() > MaxMessageBytes) return Oversized(session);
                if (!ec && !session->Ws.is_message_done()) return Read(session);
                if (!ec) {
                    std::string bytes = beast::buffers_to_string(session->Buffer.data());
                    session->Buffer.consume(session->Buffer.size());
                    const auto type =
                        session->Ws.got_text() ? TStreamMessageType::Text : TStreamMessageType::Binary;
                    if (Current == session)
                        Fire([&](TStreamEvents& events) {
                            if (events.Message) events.Message(bytes, type, true);
                        });
                    return Read(session);
                }
                Lost(session, ec);
            });
    }

    // A message larger than the limit is dropped unread and the stream closed with "message too big"
    // (1009); the end is reported with an error text.
    void Oversized(const TSessionPtr& session) {
        session->TooBig = true;
        session->Buffer.consume(session->Buffer.size());
        if (session->CloseRequested) return Lost(session, websocket::error::message_too_big);
        State = TStreamState::CloseSent;
        session->CloseRequested = true;
        StartDeadline(session);
        session->Ws.async_close(websocket::close_code::too_big, [this, session](const error_code&) {
            session->Deadline.cancel();
            Lost(session, websocket::error::message_too_big);
        });
    }

    void Lost(const TSessionPtr& session, const error_code& ec) {
        if (session->Pong) {
            session->Pong->Set(Message(ec));
            session->Pong.reset();
        }
        Abort(session);
        if (Current != session) return;
        Current.reset();
        // Our own close ends the pending read as cancelled; the server's close ends it as closed, or with the
        // TLS teardown's error when the server drops the connection right after its close frame.
        const bool clean =
            ec == websocket::error::closed || session->CloseReceived ||
            (session->CloseRequested && !session->TimedOut && ec == net::error::operation_aborted);
        State = clean ? TStreamState::Closed : TStreamState::Aborted;
        const bool tooBig = session->TooBig;
        if ((!clean && ec != net::error::operation_aborted) || tooBig) {
            const std::string text =
                tooBig ? "A stream message is larger than " + std::to_string(MaxMessageBytes) + " bytes"
                       : Message(ec);
            Fire([&](TStreamEvents& events) {
                if (events.AsyncError) events.AsyncError(text);
            });
        }
        Fire([](TStreamEvents& events) {
            if (events.AfterDisconnect) events.AfterDisconnect();
        });
    }

    // Sends the close frame and waits for the server's; a peer that has not answered within `limit` is cut
    // (the stream then reads aborted). done gets the outcome.
    void StartClose(const TSessionPtr& session, std::chrono::milliseconds limit,
                    std::function<void(std::string)> done) {
        State = TStreamState::CloseSent;
        session->CloseRequested = true;
        session->CloseDeadline.expires_after(limit);
        session->CloseDeadline.async_wait([session](const error_code& ec) {
            if (ec) return;
            session->TimedOut = true;
            Abort(session);
        });
        session->Ws.async_close(websocket::close_code::normal,
                                [this, session, done = std::move(done)](const error_code& ec) {
                                    session->CloseDeadline.cancel();
                                    done(ec ? Failure(session, ec) : std::string());
                                });
    }

    // The open session for a write, or none with the result already set.
    TSessionPtr OpenSession(const std::shared_ptr<TResult>& result) {
        if (!Current || State != TStreamState::Open) {
            result->Set(NotOpenMessage);
            return nullptr;
        }
        return Current;
    }

    static constexpr std::size_t ReadChunkBytes = 64 * 1024;
    std::chrono::milliseconds Timeout;
    std::atomic<std::size_t> MaxMessageBytes{TStreamClient::DefaultMaxMessageBytes};
    net::io_context Io;
    net::executor_work_guard<net::io_context::executor_type> Work;
    std::atomic<TStreamState> State{TStreamState::Closed};
    std::atomic<int> RefusalStatus{0};
    std::mutex HeadersMutex;
    std::map<std::string, std::string> Headers;
    std::mutex EventsMutex;
    TStreamEvents Events;
    // One connect, send, ping or close at a time, as callers on different threads may ask at once.
    std::mutex OperationMutex;
    TSessionPtr Current; // I/O thread only
    std::thread IoThread;
};

TStreamClient::TStreamClient(std::chrono::milliseconds timeout) : Impl_(std::make_unique<Impl>(timeout)) {}

TStreamClient::~TStreamClient() = default;

void TStreamClient::SetEvents(TStreamEvents events) {
    Impl_->SetEvents(std::move(events));
}

void TStreamClient::SetMaxMessageBytes(std::size_t bytes) {
    Impl_->MaxMessageBytes = bytes;
}

void TStreamClient::SetHeader(const std::string& name, const std::string& value) {
    std::lock_guard lock(Impl_->HeadersMutex);
    Impl_->Headers[name] = value;
}

std::string TStreamClient::Connect(const TStreamAddress& address, std::stop_token stop) {
    std::map<std::string, std::string> headers;
    {
        std::lock_guard lock(Impl_->HeadersMutex);
        headers = Impl_->Headers;
    }
    std::lock_guard lock(Impl_->OperationMutex);
    return Impl_->RunOnIo(
        [this, address, headers](std::shared_ptr<TResult> result) {
            Impl_->StartConnect(address, headers, std::move(result));
        },
        stop,
        [this] {
            // The attempt still under way ends; a stream that opened meanwhile stays.
            if (Impl_->Current && Impl_->State == TStreamState::Connecting) Impl_->Abort(Impl_->Current);
        });
}

std::string TStreamClient::Ping(std::stop_token stop) {
    std::shared_ptr<TResult> pong = std::make_shared<TResult>();
    auto pongFuture = pong->Future();
    std::stop_callback interrupt(stop, [pong] { pong->Set(CancelledMessage); });
    {
        std::lock_guard lock(Impl_->OperationMutex);
        std::string error = Impl_->RunOnIo(
            [this, pong](std::shared_ptr<TResult> result) {
                auto session = Impl_->OpenSession(result);
                if (!session) return;
                session->Pong = pong;
                Impl_->StartDeadline(session);
                session->Ws.async_ping({}, [this, session, result](const error_code& ec) {
                    session->Deadline.cancel();
                    result->Set(ec ? Impl_->Failure(session, ec) : std::string());
                });
            },
            stop);
        if (!error.empty()) return error;
    }
    // The pong is awaited without holding up sends.
    if (pongFuture.wait_for(Impl_->Timeout) != std::future_status::ready) return TimeoutMessage;
    return pongFuture.get();
}

std::string TStreamClient::Send(const std::string& text) {
    // Not open (connecting, closing, down): fail now rather than wait for a connect that holds the lock.
    if (Impl_->State != TStreamState::Open) return NotOpenMessage;
    std::lock_guard lock(Impl_->OperationMutex);
    return Impl_->RunOnIo([this, text](std::shared_ptr<TResult> result) {
        auto session = Impl_->OpenSession(result);
        if (!session) return;
        auto payload = std::make_shared<std::string>(text);
        session->Ws.text(true);
        Impl_->StartDeadline(session);
        session->Ws.async_write(net::buffer(*payload),
                                [this, session, result, payload](const error_code& ec, std::size_t) {
                                    session->Deadline.cancel();
                                    result->Set(ec ? Impl_->Failure(session, ec) : std::string());
                                });
    });
}

std::string TStreamClient::Close() {
    return Close(Impl_->Timeout);
}

std::string TStreamClient::Close(std::chrono::milliseconds limit) {
    std::lock_guard lock(Impl_->OperationMutex);
    return Impl_->RunOnIo([this, limit](std::shared_ptr<TResult> result) {
        auto session = Impl_->OpenSession(result);
        if (!session) return;
        Impl_->StartClose(session, limit, [result](std::string error) { result->Set(std::move(error)); });
    });
}

std::string TStreamClient::BeginClose() {
    // Not under the operation lock, which a connect or a ping of another thread may hold for its whole
    // time-out: only the I/O thread's turn is waited for. Beast holds the close back while a send or a ping
    // is still being written.
    return Impl_->RunOnIo([this](std::shared_ptr<TResult> result) {
        auto session = Impl_->OpenSession(result);
        if (!session) return;
        Impl_->StartClose(session, Impl_->Timeout, [](const std::string&) {});
        result->Set("");
    });
}

void TStreamClient::Drop() {
    Impl_->RunOnIo([this](std::shared_ptr<TResult> result) {
        // Reported as lost at once, so the stream reads aborted when this returns.
        // A copy: Lost lets go of Current.
        if (const auto session = Impl_->Current; session && session->WasOpen)
            Impl_->Lost(session, net::error::operation_aborted);
        result->Set("");
    });
}

TStreamState TStreamClient::State() const {
    return Impl_->State;
}

int TStreamClient::RefusalStatus() const {
    return Impl_->RefusalStatus;
}

} // namespace qv
