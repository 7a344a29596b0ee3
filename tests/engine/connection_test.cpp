#include "Connection.h"
#include "Ssh.h"
#include "System.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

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

} // namespace
} // namespace qv
