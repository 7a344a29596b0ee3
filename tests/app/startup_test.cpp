// The main window's start-up sequence and teardown against a fresh stand-in: each failure ends with its own
// message, asks the loop to end and leaves no thread behind; a good start runs the stream and news threads and
// embeds the console of its mode, and its teardown logs out last; "-minimized" counts only as the exact first
// argument; news items become notifications one per tick.
#include "AppFixture.h"
#include "Folders.h"
#include "Httpinterface.h"
#include "MainFixture.h"
#include "News.h"
#include "System.h"
#include "WebSocket.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QtTest>

#include <dirent.h>
#include <filesystem>
#include <fstream>

using namespace qv;
using namespace qv::app;
namespace fs = std::filesystem;

namespace {

int ThreadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// Threads end a moment after they are joined elsewhere (libcurl's resolver, for one): wait for the count.
bool ThreadsBackTo(int baseline) {
    return TAppFixture::WaitFor([&] { return ThreadCount() <= baseline; }, std::chrono::seconds(10));
}

// The entries of the log the start-up sequence chose, without their time prefix.
std::vector<std::string> LogLines(const TAppFixture& f) {
    std::vector<std::string> lines;
    std::ifstream in(fs::path(f.Config.LogDir) / "log.txt", std::ios::binary);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.size() >= 16 ? line.substr(16) : line);
    return lines;
}

bool LogHas(const TAppFixture& f, const std::string& text) {
    const auto lines = LogLines(f);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A port nothing listens on.
int ClosedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    return port;
}

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        Sim = std::make_unique<TServiceSim>();
        // Qt's D-Bus thread starts with the first use of the bus (the main window's tray watch) and stays for
        // the process: started here, it is in every baseline of the thread counts below.
        QDBusConnection::sessionBus();
    }
    void cleanupTestCase() { Sim.reset(); }
    void cleanup() { Sim->ClearForces(); }

    void failureEndsWithItsMessage_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("broken");  // what is wrong
        QTest::addColumn<QString>("message");
        QTest::newRow("no log folder") << int(ModeDeveloper) << "log folder" << "Unable to access logging dir";
        QTest::newRow("no preference folder") << int(ModeRuntime) << "preference folder"
                                              << "Unable to access preference dir";
        QTest::newRow("login refused (401)") << int(ModeDeveloper) << "401"
                                             << "This installation is not enabled to use the service";
        QTest::newRow("login answered 503") << int(ModeRuntime) << "503"
                                            << "Service temporarily unavailable, please try again later";
        QTest::newRow("no service at all") << int(ModeDeveloper) << "no service"
                                           << "Service temporarily unavailable, please try again later";
    }
    void failureEndsWithItsMessage() {
        QFETCH(int, mode);
        QFETCH(QString, broken);
        QFETCH(QString, message);
        const int baseline = ThreadCount();
        {
            TAppFixture f(mode);
            f.Config.LogDir.clear();  // the start-up sequence finds it
            TInstallationSettings settings =
                SettingsIn(f.Dir.Path, mode, mode == ModeDeveloper ? Sim->AccountId() : TServiceSim::DefaultRuntime,
                           Sim->Settings());
            // A plain file where a folder must be: neither the product folder nor anything under it can exist.
            const fs::path blocker = f.Dir.Path / "not-a-folder";
            std::ofstream(blocker) << "x";
            if (broken == "log folder") settings.LocalDataDir = blocker.string();
            if (broken == "preference folder") settings.CommonDataDir = blocker.string();
            if (broken == "401") Sim->ForceStatus("POST", "/api/v1/session", 401, 3);
            if (broken == "503") Sim->ForceStatus("POST", "/api/v1/session", 503, 3);
            if (broken == "no service") settings.Service.ApiPort = ClosedPort();

            TDialogRecorder dialogs;
            TMainUnderTest m(f, settings);
            QVERIFY(!m.Main->StartUp());
            QCOMPARE(dialogs.Texts(), QStringList{message});
            QCOMPARE(dialogs.Requests[0].Icon, TDialogIcon::Error);
            QCOMPARE(m.Seams.QuitCodes, std::vector<int>{0});
            // On record too (without a log folder it goes to standard error).
            if (broken != "log folder") QVERIFY(LogHas(f, message.toStdString()));
            // Nothing after the failing step ran.
            QVERIFY(!f.Context.Stream);
            QVERIFY(!m.Main->NewsThread());
            QVERIFY(!m.Main->NewsTimer().isActive());
            QVERIFY(!m.Main->CurrentConsole());
            QCOMPARE(f.Endpoints.GetCount(), 0);
            if (broken == "log folder") {
                // Before the preferences: no preference file or language value was touched.
                QVERIFY(f.Config.PreferenceFile.empty());
                QVERIFY(fs::is_empty(f.Dir.Path / "config"));
                QVERIFY(fs::is_empty(f.Dir.Path / "common"));
                QVERIFY(!f.Context.Http);
                QCOMPARE(ThreadCount(), baseline);  // the log-trimming thread did not start
            }
            if (broken == "preference folder") QVERIFY(!f.Context.Http);
            if (broken == "401" || broken == "503" || broken == "no service") {
                // The login's own error text comes first in the log, as text.
                const auto lines = LogLines(f);
                const auto at = std::find(lines.begin(), lines.end(), message.toStdString());
                QVERIFY(at != lines.begin() && at != lines.end());
                QVERIFY(!(at - 1)->empty());
                QVERIFY(f.Context.Http);  // kept until the teardown, without a session
            }
            m.Destroy();
            QVERIFY(!f.Context.Http);
            f.Log.StopTrimming();
        }
        QVERIFY2(ThreadsBackTo(baseline), qPrintable(QStringLiteral("%1 threads, %2 before")
                                                          .arg(ThreadCount())
                                                          .arg(baseline)));
    }

    void startUpRunsInEachMode_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("developer") << int(ModeDeveloper);
        QTest::newRow("runtime") << int(ModeRuntime);
    }
    void startUpRunsInEachMode() {
        QFETCH(int, mode);
        const int baseline = ThreadCount();
        {
            TAppFixture f(mode);
            const std::string account = mode == ModeDeveloper ? Sim->AccountId() : TServiceSim::DefaultRuntime;
            TDialogRecorder dialogs;
            TMainUnderTest m(f, SettingsIn(f.Dir.Path, mode, account, Sim->Settings()));
            Sim->ClearRecords();
            QVERIFY(m.Main->StartUp());
            QVERIFY(dialogs.Requests.empty());
            QVERIFY(m.Seams.QuitCodes.empty());
            QCOMPARE(f.Config.Version, std::string("1.00.03"));
            QCOMPARE(f.Config.LogDir, (f.Dir.Path / "data" / "Quorvantelix").string());
            const fs::path prefFolder = f.Dir.Path / (mode == ModeDeveloper ? "data" : "common") / "Quorvantelix";
            QCOMPARE(f.Config.PreferenceFile, (prefFolder / "Quorvantelix.cfg").string());
            QCOMPARE(f.Preference.Language, std::uint16_t(1033));
            QVERIFY(f.Log.IsEnabled());

            QVERIFY(f.Context.Http && f.Context.Stream);
            QVERIFY(TAppFixture::WaitFor([&] { return f.Context.Stream->IsConnected(); }));
            QVERIFY(m.Main->NewsThread());
            QVERIFY(m.Main->NewsTimer().isActive());
            QCOMPARE(m.Main->NewsTimer().interval(), 15000);
            if (mode == ModeDeveloper) {
                QCOMPARE(m.Main->CurrentConsole(), static_cast<QWidget*>(m.Developer.get()));
                QCOMPARE(f.Endpoints.GetCount(), 0);
            } else {
                QCOMPARE(m.Main->CurrentConsole(), static_cast<QWidget*>(m.Runtime.get()));
                QCOMPARE(f.Endpoints.GetCount(), 1);
                QCOMPARE(m.Runtime->RuntimeEndpoint, static_cast<TRuntime*>(f.Endpoints.GetEndpoint(0)));
                QCOMPARE(m.Runtime->RuntimeEndpoint->KeyId, account);
                QCOMPARE(m.Runtime->Page(), 0);
                // First runtime start: a generated password, saved protected.
                QCOMPARE(f.Preference.Password.size(), std::size_t(10));
                std::ifstream in(prefFolder / "Quorvantelix.cfg");
                const std::string file((std::istreambuf_iterator<char>(in)), {});
                QVERIFY(file.find("[Password]") != std::string::npos);
                QVERIFY(file.find(f.Preference.Password) == std::string::npos);
            }
            QVERIFY(!m.Main->Hidden());
            // A later show never repeats the sequence.
            QVERIFY(m.Main->StartUp());
            QCOMPARE(f.Endpoints.GetCount(), mode == ModeDeveloper ? 0 : 1);

            QElapsedTimer teardown;
            teardown.start();
            m.Destroy();
            QVERIFY(teardown.elapsed() < 10000);
            QVERIFY(!f.Context.Http && !f.Context.Stream);
            int logouts = 0;
            for (const auto& r : Sim->Requests("/api/v1/session"))
                logouts += r["method"] == "DELETE";
            QCOMPARE(logouts, 1);
            f.Log.StopTrimming();
        }
        QVERIFY(ThreadsBackTo(baseline));
    }

    void minimizedOnlyAsTheExactFirstArgument_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("hidden");
        QTest::newRow("-minimized") << QStringList{"Quorvantelix", "-minimized"} << true;
        QTest::newRow("other case") << QStringList{"Quorvantelix", "-Minimized"} << false;
        QTest::newRow("longer") << QStringList{"Quorvantelix", "-minimized2"} << false;
        QTest::newRow("second argument") << QStringList{"Quorvantelix", "x", "-minimized"} << false;
        QTest::newRow("none") << QStringList{"Quorvantelix"} << false;
    }
    void minimizedOnlyAsTheExactFirstArgument() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, hidden);
        TAppFixture f(ModeRuntime);
        TDialogRecorder dialogs;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeRuntime, TServiceSim::DefaultRuntime, Sim->Settings()),
                         arguments, true);
        m.Main->show();
        // The sequence runs queued after the first show; the toggle once more after that.
        QVERIFY(TAppFixture::WaitFor([&] { return m.Main->StartUpRan() && !m.Main->HideShowTimer().isActive(); }));
        QCoreApplication::processEvents();
        QCOMPARE(m.Main->Hidden(), hidden);
        QCOMPARE(m.Main->isVisible(), !hidden);
        // Hiding brings the still-running notice (on by default).
        QCOMPARE(int(dialogs.Requests.size()), hidden ? 1 : 0);
        if (hidden) QCOMPARE(dialogs.Requests[0].Text, QStringLiteral("Quorvantelix is still running"));
    }

    void newsItemsAreNotifiedOnePerTickInListOrder() {
        TAppFixture f(ModeDeveloper);
        Sim->SetNews(Sim->AccountId(), nlohmann::json::array({{{"id", "n1"}, {"level", "info"}, {"message", "First"}},
                                                             {{"id", "n2"}, {"level", "info"}, {"message", "Second"}},
                                                             {{"id", "n3"}, {"level", "info"}, {"message", "Third"}}}));
        TDialogRecorder dialogs;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeDeveloper, Sim->AccountId(), Sim->Settings()));
        QVERIFY(m.Main->StartUp());
        TNews& news = *m.Main->NewsThread();
        // The news thread's passes run on the test's clock.
        auto pass = [&] {
            f.Clock.Advance(TNews::PassInterval);
            f.Clock.Settle();
        };
        QVERIFY(TAppFixture::WaitFor([&] {
            pass();
            return news.GetCount() == 3;
        }));
        m.Seams.OnNotify = [](const QString& body) {
            if (body == QLatin1String("Second")) throw std::runtime_error("no notification service");
        };
        for (int expected = 2; expected >= 0; --expected) {
            m.Main->NewsTimerTimer();
            QVERIFY(m.Main->NewsTimer().isActive());  // the next tick 15 s after this one
            QVERIFY(TAppFixture::WaitFor([&] {
                pass();
                return news.GetCount() == expected;
            }));
        }
        m.Main->NewsTimerTimer();  // nothing left: nothing presented
        // The failed one is not offered again.
        QCOMPARE(m.Seams.Notified, (QStringList{"First", "Second", "Third"}));
        Sim->SetNews(Sim->AccountId(), nlohmann::json::array());
    }

private:
    std::unique_ptr<TServiceSim> Sim;
};

QTEST_MAIN(StartupTest)
#include "startup_test.moc"
