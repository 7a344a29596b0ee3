#include "StatusRefresh.h"

#include "Log.h"
#include "WebSocket.h"

#include <exception>
#include <utility>

namespace qv::app {

TStatusRefresh::TStatusRefresh(TAppContext& context, TReceiverWatch receiver)
    : Context(context), Receiver(std::move(receiver)) {}

TStatusRefresh::~TStatusRefresh() {
    Worker.request_stop();
    if (Worker.joinable()) Worker.join();
}

void TStatusRefresh::ListLoaded() {
    if (Context.Stream) SeenOpens = Context.Stream->OpenCount();
    ++Loads;
}

void TStatusRefresh::Tick(bool mayAsk) {
    if (!Context.Stream || !Context.Http) return;
    const unsigned opens = Context.Stream->OpenCount();
    if (opens == SeenOpens) return;
    // The first opening follows the list's own load.
    if (SeenOpens == 0) {
        SeenOpens = opens;
        return;
    }
    if (!mayAsk || Running || std::chrono::steady_clock::now() < NextRequest) return;
    Running = true;
    PushedDuringRequest.clear();
    // The previous request has handed its answer over: its thread has ended or is about to.
    if (Worker.joinable()) Worker.join();
    const unsigned loads = Loads;
    try {
        Worker = std::jthread([this, opens, loads, &http = *Context.Http](std::stop_token stop) {
            TEndpoints::TStatusList statuses;
            std::string error = TEndpoints::FetchStatus(http, statuses, stop);
            if (stop.stop_requested()) return; // the console is going
            Context.Dispatcher.Post(Receiver, [this, opens, loads, error = std::move(error),
                                               statuses = std::move(statuses)] {
                Answered(opens, loads, error, statuses);
            });
        });
    } catch (const std::exception& e) {
        // No thread to give: a failed request, asked again later.
        Answered(opens, loads, e.what(), {});
    }
}

void TStatusRefresh::StatusPushed(const std::string& keyId) {
    if (Running) PushedDuringRequest.insert(keyId);
}

void TStatusRefresh::Answered(unsigned opens, unsigned loads, const std::string& error,
                              const TEndpoints::TStatusList& statuses) {
    Running = false;
    // A list loaded meanwhile is fresher than this answer, and it has counted the openings itself.
    if (loads != Loads) return;
    if (error.empty()) {
        TEndpoints::TStatusList notPushed; // the stream said nothing newer of these meanwhile
        for (const auto& entry : statuses) {
            const TEndpoint* own = Context.Endpoints.FindByKeyId(entry.first);
            if (own && !PushedDuringRequest.contains(own->KeyId)) notPushed.push_back(entry);
        }
        Context.Endpoints.ApplyStatus(notPushed);
        SeenOpens = opens;
        return;
    }
    Context.Log.Write("%s", error.c_str());
    // Asked again while the stream stays up; once it is down, its next opening asks.
    if (Context.Stream && Context.Stream->IsConnected())
        NextRequest = std::chrono::steady_clock::now() + RetryInterval;
    else
        SeenOpens = opens;
}

}  // namespace qv::app
