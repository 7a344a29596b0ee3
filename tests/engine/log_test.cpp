#include "Log.h"
#include "TempDir.h"

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace qv;

namespace {

// 7 March, 09:05:03 local time, whatever the machine's time zone.
IClock::SystemTime LocalTime(int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class LogFixture : public ::testing::Test {
protected:
    LogFixture() : Clock(LocalTime(3, 7, 9, 5, 3)) { Config.LogDir = Dir.Path.string(); }
    fs::path LogPath() const { return Dir.Path / "log.txt"; }
    fs::path TempPath() const { return Dir.Path / "log.txt.tmp"; }

    TTempDir Dir;
    TConfig Config;
    TManualClock Clock;
};

const std::string Indent(16, ' ');

struct LayoutCase {
    const char* Name;
    std::string Message; // passed as the argument of "%s"
    std::string Entry;   // what the file then holds
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.Name;
}

class LogLayout : public LogFixture, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LogLayout, WritesOneEntry) {
    TLog log(Config, Clock);
    log.Write("%s", GetParam().Message.c_str());
    EXPECT_EQ(ReadFile(LogPath()), GetParam().Entry);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, LogLayout,
    ::testing::Values(
        LayoutCase{"OneLine", "Connected", "03-07 09:05:03  Connected\n"},
        LayoutCase{"TwoLines", "first\nsecond", "03-07 09:05:03  first\n" + Indent + "second\n"},
        LayoutCase{"LeadingLineFeeds", "\n\nabc", "\n\n03-07 09:05:03  abc\n"},
        LayoutCase{"TrailingLineFeed", "abc\n", "03-07 09:05:03  abc\n\n"},
        LayoutCase{"Empty", "", "03-07 09:05:03  \n"},
        LayoutCase{"OnlyLineFeed", "\n", "03-07 09:05:03  \n\n"},
        LayoutCase{"OnlyLineFeeds", "\n\n\n", "\n\n03-07 09:05:03  \n\n"},
        LayoutCase{"EmptyMiddleLine", "a\n\nb", "03-07 09:05:03  a\n" + Indent + "\n" + Indent + "b\n"},
        LayoutCase{"PercentUnchanged", "100% %s %d %n", "03-07 09:05:03  100% %s %d %n\n"},
        LayoutCase{"Utf8Unchanged", "citt\xC3\xA0 \xE2\x82\xAC",
                   "03-07 09:05:03  citt\xC3\xA0 \xE2\x82\xAC\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(LogFixture, FormatsArgumentsAndAppends) {
    TLog log(Config, Clock);
    log.Write("%s - %s:%d Tunnel not open", "Plc", "192.168.1.10", 502);
    Clock.Advance(std::chrono::hours(24 * 300) + std::chrono::hours(15) + std::chrono::minutes(1));
    log.Write("WSThread - %s", "Unauthorized");
    const std::string text = ReadFile(LogPath());
    const auto second =
        LocalTime(3, 7, 9, 5, 3) + std::chrono::hours(24 * 300 + 15) + std::chrono::minutes(1);
    const std::time_t t = std::chrono::system_clock::to_time_t(second);
    std::tm tm{};
    localtime_r(&t, &tm);
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%m-%d %H:%M:%S  ", &tm);
    EXPECT_EQ(text, "03-07 09:05:03  Plc - 192.168.1.10:502 Tunnel not open\n" + std::string(prefix) +
                        "WSThread - Unauthorized\n");
}

// The log holds names and addresses: only its user may read it, whatever the umask, and a file left open to
// others by an earlier build is closed to them at the next entry.
TEST_F(LogFixture, FileIsTheUsersAlone) {
    struct TCase {
        const char* Name;
        int ExistingMode; // -1: no file yet
    };
    for (const TCase& c : {TCase{"new file", -1}, TCase{"readable by all", 0644}, TCase{"private", 0600}}) {
        SCOPED_TRACE(c.Name);
        fs::remove(LogPath());
        if (c.ExistingMode >= 0) {
            std::ofstream(LogPath()) << "earlier\n";
            ::chmod(LogPath().c_str(), static_cast<mode_t>(c.ExistingMode));
        }
        const mode_t oldMask = ::umask(022);
        TLog log(Config, Clock);
        log.Write("%s", "Plc - 192.168.1.10:502");
        ::umask(oldMask);
        struct stat st {};
        ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(ReadFile(LogPath()).find("Plc - 192.168.1.10:502\n"), std::string::npos);
    }
}

TEST_F(LogFixture, DropsEntriesItCannotWriteOrIsToldToSkip) {
    TLog log(Config, Clock);
    log.SetEnabled(false);
    log.Write("%s", "not logged");
    EXPECT_FALSE(fs::exists(LogPath()));
    log.SetEnabled(true);
    Config.LogDir = (Dir.Path / "missing" / "folder").string();
    log.Write("%s", "lost without a word"); // must not crash or throw
    EXPECT_FALSE(fs::exists(Dir.Path / "missing"));
}

// ---- trimming ----

// Entries of about 100 bytes, with a continuation line now and then, exactly `size` bytes in all.
std::string Entries(std::size_t size, char tag = 'e') {
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        text += "03-07 09:05:03  " + std::string(1, tag) + std::to_string(i) + std::string(70, 'x') + "\n";
        if (i % 7 == 0) text += Indent + "continued\n";
    }
    text.resize(size - 1);
    text += '\n';
    return text;
}

struct TrimCase {
    const char* Name;
    std::uint64_t Size;     // of the whole file
    std::string WindowHead; // the first bytes of the last MiB
    bool Trimmed;
    std::size_t KeptFrom; // offset in the last MiB where the trimmed file begins
};

void PrintTo(const TrimCase& c, std::ostream* os) {
    *os << c.Name;
}

class LogTrim : public LogFixture, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(LogTrim, CutsBackToAnEntryStart) {
    const TrimCase& c = GetParam();
    std::string tail = c.WindowHead + std::string(8192 - c.WindowHead.size(), 'w') + "\n" +
                       Entries(TLog::KeepBytes - 8193, 't');
    ASSERT_EQ(tail.size(), TLog::KeepBytes);
    const std::string original = Entries(c.Size - TLog::KeepBytes) + tail;
    WriteFile(LogPath(), original);
    WriteFile(TempPath(), "left over by a crash");

    TLog log(Config, Clock);
    EXPECT_EQ(log.TrimLog(), c.Trimmed);
    const std::string now = ReadFile(LogPath());
    if (c.Trimmed)
        EXPECT_TRUE(now == tail.substr(c.KeptFrom)) << "kept " << now.size() << " bytes";
    else
        EXPECT_TRUE(now == original);
    EXPECT_FALSE(fs::exists(TempPath()));
}

const std::string W4090(4090, 'w');
INSTANTIATE_TEST_SUITE_P(
    Passes, LogTrim,
    ::testing::Values(TrimCase{"ExactlyFiveMiB", 5242880, "\nA", false, 0},
                      TrimCase{"OneByteMore", 5242881, "\nA", true, 1},
                      TrimCase{"EntryStartLater", 6000000, "ab\n  cont\nNext", true, 10},
                      TrimCase{"OnlyContinuationLines", 6000000, "ab\n" + Indent + "x\n" + Indent + "y",
                               false, 0},
                      TrimCase{"LastUsablePosition", 6000000, W4090 + "abc\nZ", true, 4094},
                      TrimCase{"TooCloseToTheBlockEnd", 6000000, W4090 + "abcd\nZ", false, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(LogFixture, LongEntryBlocksTrimmingUntilTheFileGrows) {
    // One entry of more than a MiB at the end: the block at the cut point lies inside it.
    std::string longEntry = "03-07 09:05:03  long";
    while (longEntry.size() < TLog::KeepBytes + 10000)
        longEntry += "\n" + Indent + std::string(100, 'l');
    longEntry += "\n";
    const std::string original = Entries(5000000) + longEntry;
    WriteFile(LogPath(), original);

    TLog log(Config, Clock);
    EXPECT_FALSE(log.TrimLog());
    EXPECT_TRUE(ReadFile(LogPath()) == original);

    // Written entries move the cut point past the long one; the next pass trims.
    const std::string payload(100, 'a');
    for (int i = 0; i < 9000; ++i)
        log.Write("after %d %s", i, payload.c_str());
    EXPECT_TRUE(log.TrimLog());
    const std::string trimmed = ReadFile(LogPath());
    EXPECT_LE(trimmed.size(), TLog::KeepBytes);
    EXPECT_TRUE(trimmed.starts_with("03-07 09:05:03  after ")) << trimmed.substr(0, 40);
    EXPECT_TRUE(trimmed.ends_with("03-07 09:05:03  after 8999 " + payload + "\n"));
}

TEST_F(LogFixture, WritersDuringTrimsLoseAndInterleaveNothing) {
    TLog log(Config, Clock);
    constexpr int Writers = 4, PerWriter = 2500;
    const std::string payload(1000, 'p');
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Writers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerWriter; ++i)
                log.Write("W%d %d %s\nsecond line of W%d %d", t, i, payload.c_str(), t, i);
            ++done;
        });
    }
    // About 10 MB arrive in all: trim as often as the file allows while they do.
    int trims = 0;
    while (done.load() < Writers)
        if (log.TrimLog()) ++trims;
    for (std::thread& t : threads)
        t.join();
    EXPECT_GT(trims, 0);

    // Every line is a whole line of one entry; a writer's entries that remain form one unbroken run up to its
    // last one (a trim only ever removes the oldest part of the file).
    const std::string text = ReadFile(LogPath());
    std::istringstream lines(text);
    std::string line;
    std::map<int, std::vector<int>> seen;
    const std::string prefix = "03-07 09:05:03  ";
    int pending = -1, pendingWriter = -1;
    while (std::getline(lines, line)) {
        if (line.starts_with(Indent)) {
            ASSERT_GE(pending, 0) << "continuation without its entry";
            EXPECT_EQ(line, Indent + "second line of W" + std::to_string(pendingWriter) + " " +
                                std::to_string(pending));
            pending = -1;
            continue;
        }
        ASSERT_EQ(pending, -1) << "entry cut short before " << line.substr(0, 40);
        ASSERT_TRUE(line.starts_with(prefix)) << line.substr(0, 60);
        int t = -1, i = -1;
        char rest[1100] = {};
        ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "W%d %d %1099s", &t, &i, rest), 3) << line;
        EXPECT_EQ(rest, payload);
        seen[t].push_back(i);
        pending = i;
        pendingWriter = t;
    }
    EXPECT_EQ(pending, -1);
    ASSERT_FALSE(seen.empty());
    for (const auto& [t, numbers] : seen) {
        for (std::size_t k = 1; k < numbers.size(); ++k)
            ASSERT_EQ(numbers[k], numbers[k - 1] + 1) << "writer " << t;
        EXPECT_EQ(numbers.back(), PerWriter - 1) << "writer " << t;
    }
}

TEST_F(LogFixture, FirstPassComesAMinuteAfterTheStart) {
    const std::string original = Entries(TLog::TrimThreshold + 50000);
    WriteFile(LogPath(), original);
    TLog log(Config, Clock);
    log.StartTrimming();
    ASSERT_TRUE(Clock.WaitForWaitsBegun(1));

    Clock.Advance(std::chrono::seconds(59));
    ASSERT_TRUE(Clock.Settle()); // the thread has looked at the new time and waits on
    EXPECT_EQ(Clock.WaitsBegun(), 1u);
    EXPECT_TRUE(ReadFile(LogPath()) == original);

    Clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Clock.WaitForWaitsBegun(2)); // one pass done, waiting for the next minute
    EXPECT_LE(fs::file_size(LogPath()), TLog::KeepBytes);

    log.StopTrimming(); // ends the wait at once; no time has to pass
    EXPECT_EQ(Clock.Waiters(), 0);
}

TEST_F(LogFixture, StoppingWorksStartedOrNot) {
    {
        TLog neverStarted(Config, Clock);
        neverStarted.StopTrimming();
    }
    TLog log(Config, SystemClock()); // a real minute: only the stop request can end this wait promptly
    log.StartTrimming();
    log.StartTrimming(); // a second start does nothing
    log.StopTrimming();
    log.StopTrimming();
}

} // namespace
