#pragma once
// The event-stream thread: keeps one secure WebSocket to the service open for the program's whole run (it
// connects when the stream is down and pings, every 5 s, the first check at once), logs in to the REST
// interface again when the stream is refused as unauthorised, sends the consoles' messages and hands every
// stream event to the console of the current mode on the main thread, one at a time in arrival order.

#include "Config.h"
#include "Dispatcher.h"
#include "Globals.h"
#include "StreamClient.h"
#include "Thread.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace qv {

class THttpInterface;

// The handlers a console registers. In developer mode only messages are routed; in runtime mode messages,
// stream-up and stream-down.
struct TStreamHandler {
    std::function<void(const std::string& bytes, TStreamMessageType type, bool endOfMessage)>
        WebSocketMessage;
    std::function<void()> WebSocketAfterConnect;
    std::function<void()> WebSocketAfterDisconnect;
};

class TWebSocketThread : public TThread {
public:
    static constexpr const char* StreamPath = "/api/v1/stream";
    static constexpr std::chrono::milliseconds CheckInterval{5000};
    static constexpr std::chrono::milliseconds ReadWriteTimeout{5000};
    // Pings in a row that get no pong before an open stream counts as lost (a peer gone without a word).
    static constexpr int MissedPongLimit = 2;
    // How long destruction waits for the service's answer to the close frame: a healthy peer answers at once,
    // one that answers nothing must not hold the program's end for the whole read/write time-out.
    static constexpr std::chrono::milliseconds CloseAtShutdown{1000};

    // Created suspended. The stream goes to service.ApiHost:ApiPort, trusting service.CaFile beside the
    // system's roots; its "x-token" starts as the REST client's current token. A mode other than 1 counts
    // as runtime mode.
    TWebSocketThread(THttpInterface& http, int mode, IDispatcher& dispatcher, TServiceSettings service = {},
                     TLog& log = Logger, TUiTextHandler& texts = UiTextHandler);
    // Detaches the handlers, stops the thread, closes the stream (waiting CloseAtShutdown at most for the
    // service's answer; a failure is logged) and frees the client.
    ~TWebSocketThread() override;

    // Registers the console of a mode (1 developer, anything else runtime). Events stop reaching it when the
    // receiver is gone; a later call replaces the handlers of that mode.
    void SetHandler(int mode, TReceiverWatch receiver, TStreamHandler handler);

    // Starts closing the stream normally and returns without waiting for the service (nor for a connect or
    // ping under way); a failure is ignored and the thread reopens the stream at its next check once it is
    // closed.
    void Close();
    // True exactly while the stream is open.
    bool IsConnected() const;
    // How often the stream has opened since the thread started: a console that sees it change knows that the
    // stream was away meanwhile, however briefly, and that messages sent then were lost.
    unsigned OpenCount() const { return Opens.load(std::memory_order_acquire); }
    // Sends one text message (one final text frame of its UTF-8 bytes), or logs why not. Nothing is queued;
    // while the stream is not open it fails at once, also during a connect.
    void Send(const std::string& text);
    // 1 developer, 2 runtime.
    int GetMode() const { return Mode; }

protected:
    void Execute() override;

private:
    struct TRoute {
        TReceiverWatch Receiver;
        TStreamHandler Handler;
    };

    void Connect();
    // Pings; after MissedPongLimit pings in a row without a pong the stream is cut, to be reopened by the
    // next check.
    void Ping();
    void Post(std::function<void()> call);
    TRoute CurrentRoute() const;
    // The client's events, run on the main thread through the dispatcher.
    void WebSocketAfterConnect();
    void WebSocketAfterDisconnect();
    void WebSocketMessage(const std::string& bytes, TStreamMessageType type, bool endOfMessage);
    void WebSocketAsyncError(const std::string& message);

    THttpInterface& Http;
    IDispatcher& Dispatcher;
    TLog& Log;
    TUiTextHandler& Texts;
    const int Mode;
    const TStreamAddress Address;
    TStreamClient Client;
    TReceiverToken Life; // this object's own deliveries; revoked first on destruction
    int MissedPongs = 0; // the thread body's only
    std::atomic<unsigned> Opens{0};
    mutable std::mutex RoutesMutex;
    TRoute Developer;
    TRoute Runtime;
};

} // namespace qv
