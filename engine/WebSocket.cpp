#include "WebSocket.h"

#include "Httpinterface.h"
#include "Log.h"
#include "Uitxthdl.h"

#include <exception>

namespace qv {

TWebSocketThread::TWebSocketThread(THttpInterface& http, int mode, IDispatcher& dispatcher,
                                   TServiceSettings service, TLog& log, TUiTextHandler& texts)
    : Http(http), Dispatcher(dispatcher), Log(log), Texts(texts),
      Mode(mode == ModeDeveloper ? ModeDeveloper : ModeRuntime), Address{service.ApiHost, service.ApiPort,
                                                                         StreamPath, service.CaFile},
      Client(ReadWriteTimeout) {
    Client.SetHeader("x-token", Http.GetToken());
    TStreamEvents events;
    events.AfterConnect = [this] { Post([this] { WebSocketAfterConnect(); }); };
    events.AfterDisconnect = [this] { Post([this] { WebSocketAfterDisconnect(); }); };
    events.Message = [this](const std::string& bytes, TStreamMessageType type, bool endOfMessage) {
        Post([this, bytes, type, endOfMessage] { WebSocketMessage(bytes, type, endOfMessage); });
    };
    events.AsyncError = [this](const std::string& message) {
        Post([this, message] { WebSocketAsyncError(message); });
    };
    Client.SetEvents(std::move(events));
}

TWebSocketThread::~TWebSocketThread() {
    // Detach first, so that neither the close below nor anything still queued reaches a console.
    Client.SetEvents({});
    Life.Revoke();
    {
        std::lock_guard lock(RoutesMutex);
        Developer = {};
        Runtime = {};
    }
    Stop();
    const std::string error = Client.Close();
    if (!error.empty()) Log.Write("WSThread - Delete - %s", error.c_str());
}

void TWebSocketThread::SetHandler(int mode, TReceiverWatch receiver, TStreamHandler handler) {
    std::lock_guard lock(RoutesMutex);
    (mode == ModeDeveloper ? Developer : Runtime) = {std::move(receiver), std::move(handler)};
}

void TWebSocketThread::Execute() {
    auto nextCheck = std::chrono::steady_clock::now();
    while (!Terminated()) {
        nextCheck = std::chrono::steady_clock::now() + CheckInterval;
        const TStreamState state = Client.State();
        if (state == TStreamState::Closed || state == TStreamState::Aborted) Connect();
        if (Terminated()) break;
        Ping();
        if (WaitTerminatedUntil(nextCheck)) break;
    }
}

void TWebSocketThread::Connect() {
    MissedPongs = 0;
    // Shutdown gives the attempt up at once rather than wait out the upgrade's time-out.
    const std::string error = Client.Connect(Address, StopToken());
    if (error.empty()) Opens.fetch_add(1, std::memory_order_acq_rel);
    if (error.empty() || Terminated()) return;
    Log.Write("WSThread - %s", error.c_str());
    // The service refuses a stale token with this reason phrase: log in again and use the fresh token.
    if (error != "Unauthorized") return;
    std::string loginError;
    Http.Login(loginError, 1, StopToken());
    if (Terminated()) return;
    Log.Write("WSThread - Login - %s", loginError.c_str());
    Client.SetHeader("x-token", Http.GetToken());
}

void TWebSocketThread::Ping() {
    // Any other failure (a stream that is not open) changes nothing: the state decides at the next check.
    const std::string error = Client.Ping(StopToken());
    if (error != TStreamClient::TimeoutMessage || Client.State() != TStreamState::Open) {
        if (error.empty()) MissedPongs = 0;
        return;
    }
    // An open stream whose peer answers nothing is a failure, not a stream: cut it so that IsConnected says
    // so and the next check opens a new one.
    if (++MissedPongs < MissedPongLimit) return;
    MissedPongs = 0;
    Log.Write("WSThread - %s", "No pong to two pings in a row: the stream is lost");
    Client.Drop();
}

void TWebSocketThread::Close() {
    Client.Close();
}

bool TWebSocketThread::IsConnected() const {
    return Client.State() == TStreamState::Open;
}

void TWebSocketThread::Send(const std::string& text) {
    if (text.empty()) {
        const std::string line =
            Texts.GetText("Errors", "trySendEmptyMessage", "Try to send empty message via websocket");
        Log.Write("%s", line.c_str());
        return;
    }
    const std::string error = Client.Send(text);
    if (!error.empty()) Log.Write("WSThread - %s", error.c_str());
}

void TWebSocketThread::Post(std::function<void()> call) {
    Dispatcher.Post(Life.Watch(), std::move(call));
}

TWebSocketThread::TRoute TWebSocketThread::CurrentRoute() const {
    std::lock_guard lock(RoutesMutex);
    return Mode == ModeDeveloper ? Developer : Runtime;
}

namespace {

// Runs a console's handler when its console still exists. A failure inside it goes on record like any other
// exception that reaches the application, and the next event is delivered as usual.
template <class Call> void Deliver(const TReceiverWatch& receiver, TLog& log, const Call& call) {
    auto alive = receiver.lock();
    if (!alive) return;
    try {
        call();
    } catch (const std::exception& error) {
        log.Write("Exception - %s", error.what());
    } catch (...) {
        log.Write("Exception - %s", "");
    }
}

} // namespace

void TWebSocketThread::WebSocketAfterConnect() {
    if (Mode == ModeDeveloper) return;
    const TRoute route = CurrentRoute();
    if (route.Handler.WebSocketAfterConnect)
        Deliver(route.Receiver, Log, [&] { route.Handler.WebSocketAfterConnect(); });
}

void TWebSocketThread::WebSocketAfterDisconnect() {
    if (Mode == ModeDeveloper) return;
    const TRoute route = CurrentRoute();
    if (route.Handler.WebSocketAfterDisconnect)
        Deliver(route.Receiver, Log, [&] { route.Handler.WebSocketAfterDisconnect(); });
}

void TWebSocketThread::WebSocketMessage(const std::string& bytes, TStreamMessageType type,
                                        bool endOfMessage) {
    const TRoute route = CurrentRoute();
    if (route.Handler.WebSocketMessage)
        Deliver(route.Receiver, Log, [&] { route.Handler.WebSocketMessage(bytes, type, endOfMessage); });
}

void TWebSocketThread::WebSocketAsyncError(const std::string& message) {
    Log.Write("WSThread - AsyncError - %s", message.c_str());
}

} // namespace qv
