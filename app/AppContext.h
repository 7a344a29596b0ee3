#pragma once
// The collaborators a form works with, handed to it at construction. The main window fills the REST client and
// the stream thread during its start-up sequence, after the forms exist, so forms read those two at use time
// and must cope with null (start-up failed or not yet run).

#include "Clock.h"
#include "Config.h"
#include "Dispatcher.h"

namespace qv {
class THttpInterface;
class TWebSocketThread;
class TEndpoints;
class TLog;
class TUiTextHandler;
}  // namespace qv

namespace qv::app {

struct TAppContext {
    TConfig& Config;
    TPreference& Preference;
    TEndpoints& Endpoints;
    TLog& Log;
    TUiTextHandler& Texts;
    IDispatcher& Dispatcher;   // delivers engine events to the main thread
    IClock& Clock;             // injectable time for timers that count minutes
    THttpInterface* Http = nullptr;          // set by the start-up sequence
    TWebSocketThread* Stream = nullptr;      // set by the start-up sequence
};

}  // namespace qv::app
