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
    // answer ("Unauthorized"), or with "HTTP <status>" when it has none.
    std::string Connect(const TStreamAddress& address);
    // Sends a ping and waits for the pong; a missing pong leaves the stream as it is.
    std::string Ping();
    // Sends one final text frame.
    std::string Send(const std::string& text);
    // Closes the stream normally: a close frame, then the server's answer.
    std::string Close();
    TStreamState State() const;
    // Status code of the last refused upgrade (0 when the last connect was not refused by the server).
    int RefusalStatus() const;

private:
    struct Impl;
    std::unique_ptr<Impl> Impl_;
};

} // namespace qv
