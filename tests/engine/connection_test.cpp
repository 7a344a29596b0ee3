#include "Connection.h"
#include "ServiceSim.h"
#include "Ssh.h"
#include "System.h"
#include "Thread.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
constexpr auto Deadline = 10s;

// Watches the worker of one endpoint from inside its steps.
struct TProbe {
    std::mutex Mutex;
    std::condition_variable Changed;
    TDeveloper* Target = nullptr;
    int Begun = 0;
    int Finished = 0;
    bool Slow = false; // a step then keeps using the endpoint's fields for a while

    template <class Predicate> bool WaitUntil(Predicate predicate) {
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, Deadline, predicate);
    }
};
TProbe Probe;

void Observe(TDeveloper& developer) {
    bool slow;
    {
        std::lock_guard lock(Probe.Mutex);
        if (&developer != Probe.Target) return;
        ++Probe.Begun;
        slow = Probe.Slow;
    }
    Probe.Changed.notify_all();
    // A long step that reads every part of the endpoint, as the real state machine does.
    const auto until = std::chrono::steady_clock::now() + (slow ? 200ms : 0ms);
    std::size_t sink = 0;
    do {
        for (int i = 0; i < developer.GetTunnelCount(); ++i)
            if (auto* tunnel = developer.GetTunnel(i)) sink += tunnel->Name.size() + tunnel->LocalPort;
        sink += developer.GetConnectionCount() + developer.ErrorText.size() + developer.Password.size() +
                developer.SshData.Host.size() + (developer.Ssh ? 1 : 0);
        std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < until);
    {
        std::lock_guard lock(Probe.Mutex);
        ++Probe.Finished;
    }
    Probe.Changed.notify_all();
    (void)sink;
}

class ConnectionThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(Probe.Mutex);
            Probe.Target = nullptr;
            Probe.Begun = Probe.Finished = 0;
            Probe.Slow = false;
        }
        TConnectionThread::SetStepObserver(&Observe);
    }
    void TearDown() override { TConnectionThread::SetStepObserver(nullptr); }

    static std::unique_ptr<TDeveloper> MakeDeveloper() {
        auto developer = std::make_unique<TDeveloper>("AB-12345678", "Press", "Hall");
        for (const char* name : {"http", "rdp", "vnc"}) {
            auto tunnel = std::make_unique<TTunnel>();
            tunnel->Name = name;
            developer->AppendTunnel(std::move(tunnel));
        }
        developer->Ssh = std::make_unique<TSSH>();
        return developer;
    }
};

TEST_F(ConnectionThreadTest, NewDeveloperStartsItsWorkerIdle) {
    TDeveloper developer("AB-12345678");
    EXPECT_EQ(developer.State.load(), TConnectionState::Idle);
    EXPECT_FALSE(developer.ErrorAcknowledged.load());
    EXPECT_FALSE(developer.HasPassword);
    EXPECT_EQ(developer.HttpInterface, nullptr);
    ASSERT_TRUE(developer.ConnectionThread);
    EXPECT_EQ(developer.ConnectionThread->Name(), "ConnectionThread AB-12345678");
}

TEST_F(ConnectionThreadTest, RunsOneStepAfterAnother) {
    auto developer = MakeDeveloper();
    {
        std::lock_guard lock(Probe.Mutex);
        Probe.Target = developer.get();
    }
    EXPECT_TRUE(Probe.WaitUntil([] { return Probe.Finished >= 2; }));
}

TEST_F(ConnectionThreadTest, AcknowledgedErrorReturnsToIdle) {
    auto developer = MakeDeveloper();
    developer->State.store(TConnectionState::Error, std::memory_order_release);
    {
        std::lock_guard lock(Probe.Mutex);
        Probe.Target = developer.get();
    }
    EXPECT_TRUE(Probe.WaitUntil([] { return Probe.Finished >= 1; }));
    EXPECT_EQ(developer->State.load(std::memory_order_acquire), TConnectionState::Error); // held until seen
    developer->ErrorAcknowledged.store(true, std::memory_order_release);
    EXPECT_TRUE(Probe.WaitUntil([&] { return developer->State.load() == TConnectionState::Idle; }));
    EXPECT_TRUE(Probe.WaitUntil([&] { return !developer->ErrorAcknowledged.load(); }));
}

// Destroying a developer endpoint joins its worker before any field is freed, directly or as a member of the
// endpoint list (where it is destroyed through its base). A sanitizer reports any use after free here.
class ConnectionThreadDestroyTest : public ConnectionThreadTest,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionThreadDestroyTest, JoinsTheWorkerFirst) {
    const bool throughList = GetParam();
    auto developer = MakeDeveloper();
    auto list = std::make_unique<TEndpoints>();
    {
        std::lock_guard lock(Probe.Mutex);
        Probe.Target = developer.get();
        Probe.Slow = true;
    }
    ASSERT_TRUE(Probe.WaitUntil([] { return Probe.Begun >= 1; }));
    // The worker is now inside a long step.
    if (throughList) {
        list->Append(std::move(developer));
        list.reset();
    } else {
        developer.reset();
    }
    std::lock_guard lock(Probe.Mutex);
    EXPECT_EQ(Probe.Begun, Probe.Finished);
}

INSTANTIATE_TEST_SUITE_P(Ways, ConnectionThreadDestroyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThroughList" : "Directly"; });

TEST_F(ConnectionThreadTest, TerminateWakesThePause) {
    TDeveloper developer("AB-12345678");
    {
        std::lock_guard lock(Probe.Mutex);
        Probe.Target = &developer;
    }
    ASSERT_TRUE(Probe.WaitUntil([] { return Probe.Finished >= 1; }));
    developer.ConnectionThread->Terminate();
    developer.ConnectionThread->WaitFor(); // returns without waiting out the pause
    EXPECT_TRUE(developer.ConnectionThread->Terminated());
}

// ---- a worker makes its OS thread only when its endpoint has work ----

int ProcessThreads() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

struct TRequestCase {
    const char* Name;
    std::function<void(TDeveloper&)> Request;       // what the console stores
    std::function<bool(const TDeveloper&)> Handled; // true once the state machine has seen it
};

const TRequestCase RequestCases[] = {
    {"Connect",
     [](TDeveloper& d) { d.State.store(TConnectionState::RequireConnectionData, std::memory_order_release); },
     // Without a REST client the connect step ends in the error it reports.
     [](const TDeveloper& d) {
         return d.State.load(std::memory_order_acquire) == TConnectionState::Error &&
                d.ErrorText == "No connection to server";
     }},
    {"Disconnect",
     [](TDeveloper& d) { d.State.store(TConnectionState::Disconnection, std::memory_order_release); },
     [](const TDeveloper& d) { return d.State.load(std::memory_order_acquire) == TConnectionState::Idle; }},
    {"Acknowledgement", [](TDeveloper& d) { d.ErrorAcknowledged.store(true, std::memory_order_release); },
     [](const TDeveloper& d) { return !d.ErrorAcknowledged.load(std::memory_order_acquire); }},
};

void PrintTo(const TRequestCase& row, std::ostream* out) {
    *out << row.Name;
}

class ConnectionIdleStartTest : public ConnectionThreadTest,
                                public ::testing::WithParamInterface<TRequestCase> {
protected:
    void SetUp() override {
        ConnectionThreadTest::SetUp();
        TConnectionThread::SetStepObserver(nullptr); // as in the program: idle workers park
    }
};

TEST_P(ConnectionIdleStartTest, IdleEndpointsHoldNoThreadUntilTheConsoleActs) {
    const TDeveloper first("AB-00000000"); // the idle watch runs from here on
    const int before = ProcessThreads();
    std::vector<std::unique_ptr<TDeveloper>> developers;
    for (int i = 0; i < 200; ++i)
        developers.push_back(std::make_unique<TDeveloper>("AB-" + std::to_string(10000000 + i)));
    EXPECT_EQ(ProcessThreads(), before);
    TDeveloper& developer = *developers[7];
    EXPECT_TRUE(developer.ConnectionThread->Started());
    EXPECT_EQ(developer.ConnectionThread->Name(), "ConnectionThread AB-10000007");

    // Steps are watched from here; the parked worker must still be made for the request and step.
    {
        std::lock_guard lock(Probe.Mutex);
        Probe.Target = &developer;
    }
    TConnectionThread::SetStepObserver(&Observe);
    GetParam().Request(developer);
    EXPECT_TRUE(Probe.WaitUntil([&] { return Probe.Finished >= 1 && GetParam().Handled(developer); }));
    EXPECT_EQ(ProcessThreads(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Requests, ConnectionIdleStartTest, ::testing::ValuesIn(RequestCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- the idle watch's own thread cannot be made ----
// The watch is made once per process: these run only where it has not been made yet, as under ctest, which
// runs every test in a process of its own.

bool ErrorAcknowledgedAndIdle(const TDeveloper& developer) {
    return !developer.ErrorAcknowledged.load(std::memory_order_acquire) &&
           developer.State.load(std::memory_order_acquire) == TConnectionState::Idle;
}

// A worker that goes idle while no watch can be made keeps stepping once a second (and tries the watch again)
// instead of ending for good.
TEST_F(ConnectionThreadTest, WorkerGoingIdleWithoutAWatchStepsAtTheNextTick) {
    if (TConnectionThread::IdleWatchRunning()) GTEST_SKIP() << "the idle watch runs in this process already";
    TDeveloper developer("AB-12345678"); // made while steps are watched: its thread runs at once
    {
        std::lock_guard lock(Probe.Mutex);
        Probe.Target = &developer;
    }
    ASSERT_TRUE(Probe.WaitUntil([] { return Probe.Finished >= 1; }));
    FailNextThreads(1);
    TConnectionThread::SetStepObserver(nullptr); // from its next step on the worker parks when idle
    ASSERT_TRUE(TServiceSim::WaitUntil([] { return PendingThreadFailures() == 0; }, Deadline))
        << "the worker never parked";

    developer.State.store(TConnectionState::Error, std::memory_order_release);
    developer.ErrorAcknowledged.store(true, std::memory_order_release);
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return ErrorAcknowledgedAndIdle(developer); }, Deadline));
    EXPECT_TRUE(TServiceSim::WaitUntil([] { return TConnectionThread::IdleWatchRunning(); }, Deadline))
        << "made by a later park";
}

// An endpoint made while no watch can be made gets its worker's thread at once, instead of a failure out of
// its constructor.
TEST_F(ConnectionThreadTest, NewEndpointWithoutAWatchStillGetsItsWorker) {
    if (TConnectionThread::IdleWatchRunning()) GTEST_SKIP() << "the idle watch runs in this process already";
    TConnectionThread::SetStepObserver(nullptr);
    FailNextThreads(1);
    std::unique_ptr<TDeveloper> developer;
    ASSERT_NO_THROW(developer = std::make_unique<TDeveloper>("AB-12345678"));
    EXPECT_EQ(PendingThreadFailures(), 0);
    developer->State.store(TConnectionState::Error, std::memory_order_release);
    developer->ErrorAcknowledged.store(true, std::memory_order_release);
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return ErrorAcknowledgedAndIdle(*developer); }, Deadline));
}

// Endpoints destroyed while the watch may be making their threads: no step outlives its endpoint (a
// sanitizer reports one that does).
TEST_F(ConnectionThreadTest, EndpointsDestroyedAsTheirThreadsAreMade) {
    TConnectionThread::SetStepObserver(nullptr);
    std::vector<std::unique_ptr<TDeveloper>> ring(16);
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    for (std::size_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
        auto& slot = ring[i % ring.size()];
        slot = std::make_unique<TDeveloper>("AB-12345678");
        slot->State.store(TConnectionState::RequireConnectionData, std::memory_order_release);
        if (i % 64 == 0) std::this_thread::sleep_for(20ms); // let some of them reach a tick of the watch
    }
    ring.clear();
}

} // namespace
} // namespace qv
