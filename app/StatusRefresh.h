#pragma once
// The developer console's status refresh after the event stream reopened: status pushes of the time the stream
// was away are lost, so the console asks the service for the endpoints' current statuses. The request runs on
// a thread of its own, one at a time, and its answer comes back through the dispatcher: a stalled service
// never freezes the window, and a failing one is not asked at every tick.

#include "AppContext.h"
#include "Dispatcher.h"
#include "System.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace qv::app {

class TStatusRefresh {
public:
    // After a request the service failed, the next waits this long.
    static constexpr std::chrono::seconds RetryInterval{5};

    // Answers are taken over only while `receiver` (the console) lives. The context's REST client must outlive
    // this object.
    TStatusRefresh(TAppContext& context, TReceiverWatch receiver);
    // Gives a request still under way up and joins its thread, which then ends at once.
    ~TStatusRefresh();
    TStatusRefresh(const TStatusRefresh&) = delete;
    TStatusRefresh& operator=(const TStatusRefresh&) = delete;

    // The list was just loaded: it is as fresh as the stream's openings so far, and an answer asked for before
    // is older than it.
    void ListLoaded();
    // The console's refresh tick: once the stream has opened again since the list caught up, asks the service
    // (unless a request is under way or a failed one is too recent). mayAsk false puts it off.
    void Tick(bool mayAsk);
    // A status the stream pushed: newer than the answer of a request under way, which leaves it as pushed.
    void StatusPushed(const std::string& keyId);
    // From a request until its answer has been taken over.
    bool Busy() const { return Running; }

private:
    void Answered(unsigned opens, unsigned loads, const std::string& error, const TEndpoints::TStatusList& statuses);

    TAppContext& Context;
    const TReceiverWatch Receiver;
    // Main thread only.
    unsigned SeenOpens = 0; // the stream's openings the list has caught up with
    unsigned Loads = 0;     // lists loaded so far
    bool Running = false;
    std::set<std::string> PushedDuringRequest; // key identifiers
    std::chrono::steady_clock::time_point NextRequest{};
    std::jthread Worker;
};

}  // namespace qv::app
