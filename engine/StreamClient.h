#pragma once
// The secure WebSocket client under the event stream: TLS with the server's certificate and host name
// checked, the HTTP upgrade with our own headers, one reader of incoming messages, and connect, ping, send
// and close bounded by a time-out. All network work runs on one I/O thread of the client's own; the calls
// below block their caller until the operation ends or the time-out passes, and return an error message
// (empty = success).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace qv {

// As the stream reports its state: a new client is closed; a failed connect leaves it aborted.
enum class TStreamState { Connecting, Open, CloseSent, CloseReceived, Closed, Aborted };

enum class TStreamMessageType { Text, Binary, Continuation, Close };

// Reported on the client's I/O thread, one at a time.
struct TStreamEvents {
    std::function<void()> AfterConnect;    // the upgrade succeeded
    std::function<void()> AfterDisconnect; // an open stream closed or was lost
    std::function<void(const std::string& bytes, TStreamMessageType type, bool endOfMessage)> Message;
    std::function<void(const std::string& message)> AsyncError; // a failure no caller is waiting for
};

struct TStreamAddress {
    std::string Host;
    int Port = 0;
    std::string Path;   // "/api/v1/stream"
    std::string CaFile; // trusted beside the system's roots; empty = the system's roots only
};

class TStreamClient {
public:
    // The failure of an operation that did not end within its time-out (a ping: no pong in time).
    static constexpr const char* TimeoutMessage = "Operation timed out";
    // The failure of an operation given up on a stop request.
    static constexpr const char* CancelledMessage = "Operation cancelled";
    // An incoming message larger than this ends the stream (close code 1009) with an AsyncError, unread. The
    // service's messages are well under a kilobyte.
    static constexpr std::size_t DefaultMaxMessageBytes = 64u << 20;

    explicit TStreamClient(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~TStreamClient();
    TStreamClient(const TStreamClient&) = delete;
    TStreamClient& operator=(const TStreamClient&) = delete;

    // Replaces the event handlers; with none given they are detached. Returns once no handler runs any more.
    void SetEvents(TStreamEvents events = {});
    // The message limit, from the next Connect on (tests make it small).
    void SetMaxMessageBytes(std::size_t bytes);
    // A request header of the upgrade; used from the next Connect on.
    void SetHeader(const std::string& name, const std::string& value);

    // Opens a new stream (TLS handshake and upgrade); a refused upgrade fails with the reason phrase of the
    // answer ("Unauthorized"), or with "HTTP <status>" when it has none. A stop requested on `stop` gives the
    // attempt up at once (the stream is then aborted).
    std::string Connect(const TStreamAddress& address, std::stop_token stop = {});
    // Sends a ping and waits for the pong (TimeoutMessage when none comes in time); a missing pong leaves the
    // stream as it is. A stop requested on `stop` ends the wait at once.
    std::string Ping(std::stop_token stop = {});
    // Sends one final text frame. A stream that is not open fails at once, without waiting for a connect
    // that may be running.
    std::string Send(const std::string& text);
    // Cuts the stream without a closing handshake (a peer that answers nothing would not answer that
    // either); it reports its end like any lost stream and reads aborted on return.
    void Drop();
    // Closes the stream normally: a close frame, then the server's answer, waited for up to `limit` (the
    // client's time-out without one); a peer that has not answered by then is cut, and the stream reads
    // aborted.
    std::string Close();
    std::string Close(std::chrono::milliseconds limit);
    // Starts the same close and returns without waiting for the peer, nor for a connect or ping of another
    // thread: the stream reads close-sent on return and ends as Close would. Fails only when it is not open.
    std::string BeginClose();
    TStreamState State() const;
    // Status code of the last refused upgrade (0 when the last connect was not refused by the server).
    int RefusalStatus() const;

private:
    struct Impl;
    std::unique_ptr<Impl> Impl_;
};

} // namespace qv
