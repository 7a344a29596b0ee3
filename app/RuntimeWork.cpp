// The runtime console's network and CPU work off the window's thread; see RuntimeWork.h.
#include "RuntimeWork.h"

#include "Jsonparser.h"
#include "Log.h"
#include "Secrets.h"
#include "Ssh.h"
#include "System.h"
#include "WebSocket.h"

#include <chrono>
#include <exception>
#include <memory>

namespace qv::app {

namespace {

void LogText(TLog& log, const std::string& text) {
    if (!text.empty()) log.Write("%s", text.c_str());
}

void Send(TWebSocketThread* stream, const std::string& text) {
    if (stream != nullptr) stream->Send(text);
}

std::function<void(std::function<void()>&)>& StartHook() {
    static std::function<void(std::function<void()>&)> hook;
    return hook;
}

} // namespace

void TRuntimeWorker::SetStartHookForTest(std::function<void(std::function<void()>&)> hook) {
    StartHook() = std::move(hook);
}

TRuntimeWorker::~TRuntimeWorker() {
    Abandon();
    Join();
}

void TRuntimeWorker::Start(std::function<void()> job, IDispatcher& dispatcher, TReceiverWatch receiver,
                           std::function<void()> done) {
    Join();
    Stop = std::stop_source();
    if (StartHook()) StartHook()(job);
    Thread = std::thread([job = std::move(job), &dispatcher, receiver = std::move(receiver),
                          done = std::move(done)]() mutable {
        try {
            job();
        } catch (const std::exception&) {
            // The jobs report their failures as texts; nothing may escape the thread.
        } catch (...) {
        }
        dispatcher.Post(std::move(receiver), std::move(done));
    });
}

void TRuntimeWorker::Join() {
    if (Thread.joinable()) Thread.join();
}

TConnectOutcome TRuntimeWorker::Connect(TRuntime& runtime, const std::string& order,
                                        const std::string& apiHost, bool replace, TWebSocketThread* stream,
                                        TLog& log) {
    TConnectOutcome outcome;
    // The connection replaced goes with its tunnels, so they are neither reopened nor reported again. The
    // service is not told; it sent the new order knowing the old connection.
    if (replace) LogText(log, runtime.Disconnect(false));
    ParseRuntimeConnect(order, runtime, apiHost);

    // The connect and the forwards share one SSH timeout: a server that stalls anywhere in between holds
    // the order for that long in all, not once per step.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TSSH::TimeoutSeconds());
    if (const std::string error = runtime.Connect(Stop.get_token()); !error.empty()) {
        LogText(log, error);
        // Nothing of a failed order stays for the next one to build on.
        LogText(log, runtime.Disconnect(false));
        return outcome;
    }
    outcome.Opened = true;
    for (int i = 0; TTunnel* tunnel = runtime.GetTunnel(i); ++i) {
        const std::string text = runtime.OpenTunnel(*tunnel, deadline, Stop.get_token());
        if (text.empty())
            outcome.Rows.push_back({tunnel->Name, tunnel->Ip + ':' + std::to_string(tunnel->Port)});
        else
            LogText(log, text);
        // Each answer goes out before the next forward is asked for.
        Send(stream,
             BuildStreamTunnelMessage(text.empty() ? TStreamTopic::Connected : TStreamTopic::Error, *tunnel));
    }
    return outcome;
}

std::string TRuntimeWorker::Close(TRuntime& runtime, bool notice, TWebSocketThread* stream, TLog& log,
                                  std::stop_token stop) {
    std::string error;
    if (runtime.Ssh) {
        // Without notice the connection is being replaced, failed or already lost: nothing is asked of the
        // server (it drops the forwards with the session). With notice each forward is cancelled first, at
        // most one SSH timeout in all, and giving up reaches that wait; the session is freed after.
        TSSH& session = *runtime.Ssh;
        std::stop_callback onStop(stop, [&session] { session.Abandon(); });
        error = session.Disconnect(notice);
    }
    error += runtime.Disconnect(false);
    LogText(log, error);
    if (notice) Send(stream, BuildStreamEndpointMessage(TStreamTopic::Disconnected, runtime));
    return error;
}

std::string TRuntimeWorker::Drop(TRuntime& runtime, bool notice, TWebSocketThread* stream, TLog& log) {
    if (notice) Send(stream, BuildStreamEndpointMessage(TStreamTopic::Disconnected, runtime));
    const std::string error = runtime.Disconnect(false);
    LogText(log, error);
    return error;
}

void TRuntimeWorker::Answer(const std::string& password, int cost, const std::string& salt,
                            TWebSocketThread* stream) {
    const std::string hash = platform::BcryptHash(password, cost, salt);
    if (!hash.empty()) Send(stream, BuildStreamTextMessage(TStreamTopic::Password, hash));
}

} // namespace qv::app
