// The news reader against the stand-in's news host, with a hand-moved clock: presentation order and the
// record in news.cfg, restarts, the two-hour period, failed and unreadable fetches, and ids that cannot be
// recorded.
#include "Clock.h"
#include "Httpinterface.h"
#include "IniFile.h"
#include "News.h"
#include "ServiceSim.h"
#include "SshPeers.h"
#include "TempLog.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <stop_token>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class NewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_FALSE(Http.Login(error, 3)) << error;
    }

    std::unique_ptr<TNews> Start(THttpInterface& http, const std::string& folder) {
        auto news = std::make_unique<TNews>(http, folder, Clock, NewsConfig, Log.Log);
        const auto begun = Clock.WaitsBegun();
        news->Start();
        EXPECT_TRUE(Clock.WaitForWaitsBegun(begun + 1));
        return news;
    }
    std::unique_ptr<TNews> Start() { return Start(Http, DataFolder()); }
    // Moves the clock on and waits until the thread has finished what this released (a pass, or nothing
    // when none is due) and is waiting again.
    void Pass(IClock::Duration step = 1s) {
        Clock.Advance(step);
        ASSERT_TRUE(Clock.SettleWaiting(1));
    }
    // Presents every waiting item as the main window does, one per pass.
    std::vector<std::string> PresentAll(TNews& news) {
        std::vector<std::string> shown;
        while (news.PresentNext([&](const std::string& message) { shown.push_back(message); }))
            Pass();
        return shown;
    }
    std::string DataFolder() const { return (Log.Folder() / "data").string(); }
    int Fetches() const { return static_cast<int>(Sim.Requests("/").size()); }
    TIniFile Record() const {
        TIniFile ini;
        EXPECT_EQ(ini.Load(NewsConfig.NewsFile, true), "");
        return ini;
    }

    TServiceSim Sim;
    TTempLog Log;
    TConfig HttpConfig;
    TPreference HttpPreference;
    THttpInterface Http{Sim.AccountId(), Sim.Settings(), HttpConfig, HttpPreference};
    TManualClock Clock;
    TConfig NewsConfig;
};

TEST_F(NewsTest, ItemsArePresentedInOrderRecordedAndNotPresentedAgainAfterARestart) {
    Sim.SetNews(Sim.AccountId(), json::parse(R"([
        {"id": "n1", "level": "info", "message": "Grüße – première nouvelle"},
        {"id": 2, "level": "warn"},
        {"id": "n3", "level": "info", "message": "third", "extra": true}])"));
    auto news = Start();
    EXPECT_EQ(NewsConfig.NewsFile, DataFolder() + "/Quorvantelix/news.cfg");
    Pass();
    ASSERT_EQ(news->GetCount(), 3);
    EXPECT_EQ(news->GetItem(1)->Id, "2");
    EXPECT_EQ(news->GetItem(1)->Level, "warn");
    EXPECT_EQ(news->GetItem(3), nullptr);
    EXPECT_EQ(PresentAll(*news), (std::vector<std::string>{"Grüße – première nouvelle", "", "third"}));
    EXPECT_EQ(news->GetCount(), 0);
    const TIniFile record = Record();
    for (const char* id : {"n1", "2", "n3"})
        EXPECT_EQ(record.ReadInteger("News", id, -1), 1) << id;

    news.reset();
    news = Start();
    Pass();
    EXPECT_EQ(Fetches(), 2); // the restart fetched again at once
    EXPECT_EQ(news->GetCount(), 0);
    EXPECT_TRUE(PresentAll(*news).empty());
    EXPECT_TRUE(Log.Lines().empty());
}

TEST_F(NewsTest, OnlyTheValueOneCountsAsRecordedAndOtherEntriesStay) {
    std::filesystem::create_directories(DataFolder() + "/Quorvantelix");
    std::ofstream(DataFolder() + "/Quorvantelix/news.cfg") << "[Other]\nkeep=yes\n[News]\nold=1\ntwice=2\n";
    Sim.SetNews(Sim.AccountId(), json::parse(R"([{"id": "old", "message": "seen"},
        {"id": "twice", "message": "again"}, {"id": "new", "message": "fresh"}])"));
    auto news = Start();
    Pass();
    EXPECT_EQ(PresentAll(*news), (std::vector<std::string>{"again", "fresh"}));
    const TIniFile record = Record();
    EXPECT_EQ(record.ReadString("Other", "keep", ""), "yes");
    for (const char* id : {"old", "twice", "new"})
        EXPECT_EQ(record.ReadInteger("News", id, -1), 1) << id;
}

TEST_F(NewsTest, FetchesEveryTwoHoursOnTheClockSetBackTooAndSkipsItemsStillWaiting) {
    Sim.SetNews(Sim.AccountId(), json::parse(R"([{"id": "a", "message": "A"}])"));
    auto news = Start();
    Pass();
    EXPECT_EQ(Fetches(), 1);
    Sim.SetNews(Sim.AccountId(),
                json::parse(R"([{"id": "a", "message": "A"}, {"id": "b", "message": "B"}])"));
    Pass(1h);
    Pass(59min);
    EXPECT_EQ(Fetches(), 1);
    Pass(1min);
    EXPECT_EQ(Fetches(), 2);
    EXPECT_EQ(news->GetCount(), 2); // "a" was still waiting and came only once

    Clock.SetNow(Clock.Now() - 3h);
    Pass();
    EXPECT_EQ(Fetches(), 3);
    EXPECT_EQ(PresentAll(*news), (std::vector<std::string>{"A", "B"}));
}

// With nothing waiting, the thread sleeps until the pass that finds the two hours over, the same pass as a
// thread that looked every second would fetch on.
TEST_F(NewsTest, WithNothingDueTheThreadSleepsUntilTheNextFetch) {
    Sim.SetNews(Sim.AccountId(), json::parse("[]"));
    auto news = Start();
    Pass();
    EXPECT_EQ(Fetches(), 1);
    const auto begun = Clock.WaitsBegun();
    for (int i = 0; i < 10; ++i) Pass();
    EXPECT_EQ(Clock.WaitsBegun(), begun); // ten seconds, no pass
    Pass(2h - 11s);
    EXPECT_EQ(Fetches(), 1);
    Pass(1s);
    EXPECT_EQ(Fetches(), 2);
    EXPECT_EQ(Clock.WaitsBegun(), begun + 1);
}

// A setting of the clock is looked at at once, also while the thread sleeps until the next fetch: a span of
// two hours or more either way fetches.
struct TClockSet {
    const char* Name;
    IClock::Duration Shift;
    bool Fetches;
};

void PrintTo(const TClockSet& c, std::ostream* os) {
    *os << c.Name;
}

class NewsClockSet : public NewsTest, public ::testing::WithParamInterface<TClockSet> {};

TEST_P(NewsClockSet, FetchesWhenTheSpanReachesTwoHours) {
    Sim.SetNews(Sim.AccountId(), json::parse("[]"));
    auto news = Start();
    Pass();
    ASSERT_EQ(Fetches(), 1);
    Clock.SetNow(Clock.Now() + GetParam().Shift);
    ASSERT_TRUE(Clock.SettleWaiting(1));
    EXPECT_EQ(Fetches(), GetParam().Fetches ? 2 : 1);
    EXPECT_TRUE(Log.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, NewsClockSet,
                         ::testing::Values(TClockSet{"BackThreeHours", -3h, true},
                                           TClockSet{"ForwardTwoHours", 2h, true},
                                           TClockSet{"BackOneHour", -1h, false},
                                           TClockSet{"ForwardOneHour", 1h, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Exit does not wait for a news request: a stop gives it up at once, whether the news host holds the reply
// or another request of the REST client holds the client, and a request given up is no failed fetch.
struct THeldFetch {
    const char* Name;
    bool BehindAnotherRequest;
};

void PrintTo(const THeldFetch& c, std::ostream* os) {
    *os << c.Name;
}

class NewsHeldFetch : public NewsTest, public ::testing::WithParamInterface<THeldFetch> {};

TEST_P(NewsHeldFetch, AStopEndsItAtOnce) {
    const std::string longPath = "/api/v1/endpoint/RT-00000001/connect";
    std::stop_source cancelLong;
    std::thread other;
    if (GetParam().BehindAnotherRequest) {
        Sim.ForceDelay("POST", longPath, 15000);
        other = std::thread([&] {
            std::string body = "{}", error;
            Http.PostLongWait(Http.ApiBase() + longPath, body, 1, error, cancelLong.get_token());
        });
        ASSERT_TRUE(TServiceSim::WaitUntil([&] { return !Sim.Requests(longPath).empty(); }));
    } else {
        Sim.ForceDelay("GET", "/", 15000);
    }
    auto news = Start();
    Clock.Advance(1s);
    // The thread has left its wait: the next thing it does is the request.
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return Clock.Waiters() == 0; }));
    if (!GetParam().BehindAnotherRequest) {
        ASSERT_TRUE(TServiceSim::WaitUntil([&] { return !Sim.Requests("/").empty(); }));
    }
    const auto stopping = std::chrono::steady_clock::now();
    news->Stop();
    const auto took = std::chrono::steady_clock::now() - stopping;
    cancelLong.request_stop();
    if (other.joinable()) other.join();
    EXPECT_LT(took, 4s); // the held request would take 15 s
    EXPECT_TRUE(Log.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, NewsHeldFetch,
                         ::testing::Values(THeldFetch{"ByTheNewsHost", false},
                                           THeldFetch{"BehindAnotherRequest", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(NewsTest, UnreachableHostLogsOneLinePerPassUntilItAnswers) {
    TServiceSettings settings = Sim.Settings();
    settings.NewsPort = FreeLoopbackPort();
    THttpInterface unreachable(Sim.AccountId(), settings, HttpConfig, HttpPreference);
    auto news = Start(unreachable, DataFolder());
    Pass();
    Pass();
    Pass();
    EXPECT_EQ(Log.Lines(), std::vector<std::string>(3, "Unabled to read news from server"));
    EXPECT_EQ(news->GetCount(), 0);
}

// The news host has a name and a port of its own: a reader that asks the API host, or the right name at the
// API port, gets no news.
struct TWrongHost {
    const char* Name;
    bool ApiHostName;
    bool ApiPort;
};

void PrintTo(const TWrongHost& c, std::ostream* os) {
    *os << c.Name;
}

class NewsWrongHost : public NewsTest, public ::testing::WithParamInterface<TWrongHost> {};

TEST_P(NewsWrongHost, GetsNoNews) {
    Sim.SetNews(Sim.AccountId(), json::parse(R"([{"id": "x", "message": "X"}])"));
    TServiceSettings settings = Sim.Settings();
    if (GetParam().ApiHostName) settings.NewsHost = settings.ApiHost;
    if (GetParam().ApiPort) settings.NewsPort = settings.ApiPort;
    THttpInterface wrong(Sim.AccountId(), settings, HttpConfig, HttpPreference);
    std::string error;
    ASSERT_FALSE(wrong.Login(error, 3)) << error;
    auto news = Start(wrong, DataFolder());
    Pass();
    EXPECT_EQ(Fetches(), 1); // asked, and refused
    EXPECT_EQ(news->GetCount(), 0);
    EXPECT_EQ(Log.Lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NewsWrongHost,
                         ::testing::Values(TWrongHost{"ApiHostAtNewsPort", true, false},
                                           TWrongHost{"NewsHostAtApiPort", false, true},
                                           TWrongHost{"ApiHostAndPort", true, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TBadReply {
    const char* Name;
    json Body;
};

void PrintTo(const TBadReply& c, std::ostream* os) {
    *os << c.Name;
}

class NewsBadReply : public NewsTest, public ::testing::WithParamInterface<TBadReply> {};

TEST_P(NewsBadReply, AddsNothingAndTriesAgainOnTheNextPass) {
    Sim.SetNews(Sim.AccountId(), json::parse(R"([{"id": "x", "message": "X"}])"));
    Sim.ForceStatus("GET", "/", 200, 1, GetParam().Body);
    auto news = Start();
    Pass();
    EXPECT_EQ(Log.Lines(), std::vector<std::string>{"Unabled to read reply from server"});
    EXPECT_EQ(news->GetCount(), 0);
    Pass();
    EXPECT_EQ(Fetches(), 2);
    EXPECT_EQ(PresentAll(*news), std::vector<std::string>{"X"});
}

INSTANTIATE_TEST_SUITE_P(Cases, NewsBadReply,
                         ::testing::Values(TBadReply{"Object", json::parse(R"({"id": "x", "message": "X"})")},
                                           TBadReply{"NotJson", "news of the day"},
                                           TBadReply{"ArrayWithNumber", json::parse(R"([{"id": "x"}, 5])")},
                                           // ~200 KB nested past the readers' depth limit: refused whole,
                                           // never walked down into.
                                           TBadReply{"NestedTooDeep", R"([{"id": "x", "message": )" +
                                                                          std::string(100000, '[') +
                                                                          std::string(100000, ']') + "}]"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(NewsTest, AnIdThatCannotBeRecordedIsLoggedAndTheThreadGoesOn) {
    Sim.SetNews(Sim.AccountId(),
                json::parse(R"([{"id": "a=b", "message": "odd"}, {"id": "ok", "message": "fine"}])"));
    auto news = Start();
    Pass();
    EXPECT_EQ(PresentAll(*news), (std::vector<std::string>{"odd", "fine"}));
    const auto lines = Log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("News - news.cfg - ", 0), 0u) << lines[0];
    EXPECT_EQ(Record().ReadInteger("News", "ok", -1), 1);
    // The next fetch brings both again; neither is presented twice.
    Pass(2h);
    EXPECT_EQ(Fetches(), 2);
    EXPECT_EQ(news->GetCount(), 0);
}

// Items without an id have nothing to be told apart or recorded by: each is presented, none blocks another,
// and none is presented again by a later fetch in the same run.
TEST_F(NewsTest, ItemsWithoutAnIdAreEachPresentedOnce) {
    Sim.SetNews(Sim.AccountId(), json::parse(R"([{"message": "one"}, {"message": "two", "level": "warn"},
        {"id": "", "message": "three"}, {"id": "a", "message": "A"}, {"message": "one"}])"));
    auto news = Start();
    Pass();
    EXPECT_EQ(PresentAll(*news), (std::vector<std::string>{"one", "two", "three", "A", "one"}));
    EXPECT_EQ(Record().ReadSection("News"), std::vector<std::string>{"a"});
    Pass(2h);
    EXPECT_EQ(Fetches(), 2);
    EXPECT_EQ(news->GetCount(), 0);
    EXPECT_TRUE(Log.Lines().empty());
}

TEST_F(NewsTest, AFolderThatCannotBeMadeRetiresEveryItemUnshown) {
    std::ofstream(Log.Folder() / "plain-file") << "not a folder";
    Sim.SetNews(Sim.AccountId(), json::parse(R"([{"id": "a", "message": "A"}])"));
    auto news = Start(Http, (Log.Folder() / "plain-file" / "data").string());
    Pass();
    EXPECT_EQ(Fetches(), 1);
    EXPECT_EQ(news->GetCount(), 0);
    EXPECT_FALSE(news->PresentNext([](const std::string&) { FAIL() << "nothing may be presented"; }));
}

} // namespace
} // namespace qv
