#pragma once
// The runtime console's work that waits for the network or the CPU, kept off the window's thread: the SSH
// connect and remote forwards of a connect order, the close of a connection, and the bcrypt answer of a
// password challenge. One job at a time runs on a thread of its own; its end comes back to the main thread
// through the dispatcher. While a job runs it owns the runtime endpoint's session, tunnels and SSH data: the
// console leaves them alone until the job's end has come back.

#include "Dispatcher.h"

#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qv {
class TLog;
class TRuntime;
class TSSH;
class TWebSocketThread;
}  // namespace qv

namespace qv::app {

// The highest bcrypt cost a password challenge is answered for. One hash takes about 0.2 s at 12 on this
// class of machine, and each step doubles it (16: 4 s, 31: a day and a half); a higher cost is refused.
inline constexpr int MaxChallengeCost = 12;

// A tunnel whose remote forward runs: its row in the console's list.
struct TOpenedTunnel {
    std::string Name;
    std::string Address; // target "ip:port"
};

struct TConnectOutcome {
    bool Opened = false; // the SSH connection is up (also when some of its tunnels failed)
    std::vector<TOpenedTunnel> Rows;
};

class TRuntimeWorker {
public:
    TRuntimeWorker() = default;
    // Gives up the job in progress and waits for its thread.
    ~TRuntimeWorker();
    TRuntimeWorker(const TRuntimeWorker&) = delete;
    TRuntimeWorker& operator=(const TRuntimeWorker&) = delete;

    // Runs job on the worker's thread, then done on the main thread (through dispatcher, while receiver
    // lives). One job at a time: the caller starts the next only after done ran or Join returned.
    void Start(std::function<void()> job, IDispatcher& dispatcher, TReceiverWatch receiver,
               std::function<void()> done);
    // From the main thread: the job's SSH waits end at once (its session is given up), so that it ends
    // promptly; what it has not done yet fails and is reported as failed.
    void Abandon() { Stop.request_stop(); }
    // Waits until the job's thread has ended.
    void Join();
    // Whether the last job was given up (until the next one starts).
    bool WasAbandoned() const { return Stop.stop_requested(); }
    // The job's stop token, for a job that closes.
    std::stop_token Token() const { return Stop.get_token(); }

    // The jobs; each may also run on the main thread when nothing else runs. Replies go out on stream
    // (null: none), failures go to log.
    // A connect order: a connection still held is dropped quietly when replace, the order is read into the
    // runtime endpoint, its SSH connection opened and one remote forward per tunnel, each answered on the
    // stream before the next is asked for, all within one SSH timeout. A failed connect leaves nothing of
    // the order behind.
    TConnectOutcome Connect(TRuntime& runtime, const std::string& order, const std::string& apiHost, bool replace,
                            TWebSocketThread* stream, TLog& log);
    // Closes the connection and drops the tunnels; with notice the forwards are cancelled first and the
    // service is told "disconnected" (also when nothing was open or the close failed). Returns the error
    // text, logged.
    // A stop requested on `stop` (the job's Token) gives the close's waits up.
    std::string Close(TRuntime& runtime, bool notice, TWebSocketThread* stream, TLog& log,
                      std::stop_token stop = {});
    // The same close for the window's thread, which never waits for the SSH server: with notice the service is
    // told first, then the session ends without cancelling its forwards (the server drops them with it).
    std::string Drop(TRuntime& runtime, bool notice, TWebSocketThread* stream, TLog& log);
    // The bcrypt answer to a password challenge; nothing is sent when bcrypt refuses the cost or salt.
    static void Answer(const std::string& password, int cost, const std::string& salt, TWebSocketThread* stream);

    // Tests only: runs on the main thread before each job's thread is made, and may wrap the job; one that
    // throws stands for a thread that cannot be started.
    static void SetStartHookForTest(std::function<void(std::function<void()>& job)> hook);

private:
    std::stop_source Stop; // the job's; replaced (on the main thread) for each job
    std::thread Thread;
};

}  // namespace qv::app
