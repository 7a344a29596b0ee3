// The main window's shell without a network: the error box and the notices as the hook sees them, the close
// handling by mode and connection state, the hide/show toggle, the four actions, the exception handler (also
// through the application object), the termination signals turned into Exit by the application object, the tray
// and menu texts in both languages, and the about box's lines.
#include "Application.h"
#include "AppEvents.h"
#include "AppFixture.h"
#include "MainFixture.h"
#include "System.h"
#include "Texts.h"

#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QtTest>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

using namespace qv;
using namespace qv::app;
namespace fs = std::filesystem;

// Registers the close step as a metatype so that QTest::addColumn and QFETCH can carry it in the
// close-step rows.
Q_DECLARE_METATYPE(TMainForm::TCloseStep)

namespace {

// Reads the whole file in binary mode into one string, so the tests can search the saved
// preference lines. A file that cannot be opened yields an empty string rather than an error.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Collects the captions of a menu in order, writing each separator as "-". This lets one list
// comparison check the texts and where the separators fall.
QStringList MenuTexts(QMenu& menu) {
    QStringList texts;
    for (QAction* action : menu.actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

// A key-identifier field that refuses a partly typed value by throwing, as the editor's does.
class TThrowingEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    // Any key press throws, so a test key click sends a C++ exception out of Qt's event delivery.
    // The message is the text that the last test of the handler expects after its "Exception - "
    // prefix.
    void keyPressEvent(QKeyEvent*) override { throw std::runtime_error("'AB-12' is not a valid value"); }
};

}  // namespace

// Each private slot runs as one test, and a slot ending in _data supplies the rows for the slot of
// the same name. Every test builds its own TAppFixture and TMainUnderTest, so no state carries
// from one test to the next.
class MainTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The text carries percent signs and format markers, so any formatting step between the call
    // and the dialog or log would change it. Both the box and the single log line must hold it
    // exactly as given.
    void errorBoxShowsAndLogsTheTextLiterally() {
        TAppFixture f;
        // TDialogRecorder captures each dialog request instead of showing it, so the tests can
        // read the icon, buttons, caption, placement and text.
        TDialogRecorder dialogs;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeDeveloper, "DV-00000001"));
        const QString text = QStringLiteral("100% sure: %s %d %n stay");
        m.Main->ErrorMessage(text);
        QCOMPARE(dialogs.Texts(), QStringList{text});
        QCOMPARE(dialogs.Requests[0].Icon, TDialogIcon::Error);
        QCOMPARE(dialogs.Requests[0].Buttons, TDialogButtons::Ok);
        QCOMPARE(dialogs.Requests[0].OkCaption, QStringLiteral("OK"));
        QCOMPARE(dialogs.Requests[0].Placement, TDialogPlacement::OnParent);
        QCOMPARE(f.LogLines(), std::vector<std::string>{text.toStdString()});
    }

    // Once the window sits in the tray there is nothing to parent a dialog on, so the error box
    // must be centred on the main window instead.
    void dialogsCentreOnTheMainWindowWhileItIsInTheTray() {
        TAppFixture f;
        // The tray notice is switched off so that hiding raises no dialog, and the last recorded
        // request is the one under test.
        f.Preference.ShowTrayMessage = false;
        TDialogRecorder dialogs;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeDeveloper, "DV-00000001"));
        m.Main->show();
        m.Main->RequestToggle();
        // The toggle does not hide at once but goes through a timer, so the test polls for the
        // result.
        QVERIFY(TAppFixture::WaitFor([&] { return m.Main->Hidden(); }));
        m.Main->ErrorMessage(QStringLiteral("hidden"));
        QCOMPARE(dialogs.Requests.back().Placement, TDialogPlacement::CentreOnMainWindow);
        // The close confirmation always is.
        m.Main->RequestToggle();
        QVERIFY(TAppFixture::WaitFor([&] { return !m.Main->Hidden(); }));
        // The close question is centred on the main window even when the window is shown. Its text
        // is fixed, and it offers Yes and No.
        m.Main->ConfirmClose();
        QCOMPARE(dialogs.Requests.back().Placement, TDialogPlacement::CentreOnMainWindow);
        QCOMPARE(dialogs.Requests.back().Buttons, TDialogButtons::YesNo);
        QCOMPARE(dialogs.Requests.back().Text, QStringLiteral("A connection is active.\nProceed to close the program?"));
    }

    void stillRunningNoticeSavesItsAnswerAtOnce_data() {
        QTest::addColumn<bool>("ticked");
        QTest::newRow("ticked: never again") << true;
        QTest::newRow("unticked: next time too") << false;
    }
    // Hiding to the tray the first time raises the information notice. Its verification tick is
    // written to the preference file at once, without waiting for any later save.
    void stillRunningNoticeSavesItsAnswerAtOnce() {
        QFETCH(bool, ticked);
        TAppFixture f;
        // The recorder answers OK, with the notice's verification box set as the row gives it.
        TDialogRecorder dialogs({mrOk, ticked});
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeDeveloper, "DV-00000001"));
        // Preferences are loaded first, so the preference file exists and the notice starts
        // switched on, as the next line checks.
        QVERIFY(m.Main->LoadPreferences());
        QVERIFY(f.Preference.ShowTrayMessage);
        m.Main->show();
        m.Main->RequestToggle();
        QVERIFY(TAppFixture::WaitFor([&] { return m.Main->Hidden(); }));
        QCOMPARE(int(dialogs.Requests.size()), 1);
        const TDialogRequest& notice = dialogs.Requests[0];
        QCOMPARE(notice.Icon, TDialogIcon::Information);
        QCOMPARE(notice.Text, QStringLiteral("Quorvantelix is still running"));
        QCOMPARE(notice.VerificationText, QStringLiteral("Don't show this dialog again"));
        QCOMPARE(notice.Placement, TDialogPlacement::OnParent);  // the window was still shown
        QCOMPARE(f.Preference.ShowTrayMessage, !ticked);
        // The file is read straight after the notice, so a value found here shows the answer was
        // saved by the notice itself. A ticked box stores 0 and an unticked box stores 1.
        const std::string file = ReadText(f.Config.PreferenceFile);
        QVERIFY2(file.find(ticked ? "AppOnTrayIconShowMessage=0" : "AppOnTrayIconShowMessage=1") != std::string::npos,
                 file.c_str());
        // Back and to the tray again: the notice only while it is switched on.
        m.Main->RequestToggle();
        QVERIFY(TAppFixture::WaitFor([&] { return !m.Main->Hidden() && m.Main->isVisible(); }));
        m.Main->RequestToggle();
        QVERIFY(TAppFixture::WaitFor([&] { return m.Main->Hidden() && !m.Main->isVisible(); }));
        // A tick means no second notice, so one request stays one. Without the tick the second
        // hide adds a second notice, making two.
        QCOMPARE(int(dialogs.Requests.size()), ticked ? 1 : 2);
    }

    // Minimising is treated like a hide: the window leaves the task bar for the tray.
    void minimisingHidesToTheTray() {
        TAppFixture f;
        f.Preference.ShowTrayMessage = false;
        TDialogRecorder dialogs;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeDeveloper, "DV-00000001"));
        m.Main->show();
        // The window must be exposed before the minimise, so the state change applies to a window
        // that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(m.Main.get()));
        m.Main->setWindowState(Qt::WindowMinimized);
        QVERIFY(TAppFixture::WaitFor([&] { return m.Main->Hidden() && !m.Main->isVisible(); }));
        // The tray click brings it back, normal.
        Q_EMIT m.Main->TrayIcon().activated(QSystemTrayIcon::Trigger);
        QVERIFY(TAppFixture::WaitFor([&] { return !m.Main->Hidden() && m.Main->isVisible(); }));
        QVERIFY(!m.Main->isMinimized());
        // A right click only opens the menu.
        Q_EMIT m.Main->TrayIcon().activated(QSystemTrayIcon::Context);
        // Pending events are let through before the check, so a toggle that a context click had
        // wrongly scheduled would show as an active timer.
        QCoreApplication::processEvents();
        QVERIFY(!m.Main->HideShowTimer().isActive() && !m.Main->Hidden());
    }

    // Each row gives the mode, the state of the selected endpoint and the step expected from
    // TMainForm::CloseStep. The rows cover every state listed here in developer mode, plus two
    // runtime cases.
    void closeStepByModeAndState_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("state");  // -1: no endpoint selected
        QTest::addColumn<TMainForm::TCloseStep>("step");
        using S = TMainForm::TCloseStep;
        QTest::newRow("developer, nothing selected") << 1 << -1 << S::ExitThenClose;
        QTest::newRow("developer, idle") << 1 << int(TConnectionState::Idle) << S::Close;
        // Every state other than idle or nothing selected leads to the question before closing,
        // whatever stage the connection is in.
        const std::pair<const char*, TConnectionState> asking[] = {
            {"connected", TConnectionState::Connected},
            {"connect requested", TConnectionState::RequireConnectionData},
            {"starting SSH", TConnectionState::StartSsh},
            {"opening tunnels", TConnectionState::OpenTunnels},
            {"disconnecting", TConnectionState::Disconnection},
            {"not connected", TConnectionState::NotConnected},
            {"error", TConnectionState::Error}};
        for (const auto& [name, state] : asking)
            QTest::newRow(qPrintable(QStringLiteral("developer, %1").arg(QLatin1String(name))))
                << 1 << int(state) << S::AskFirst;
        // In runtime mode closing only hides, with or without an endpoint and whatever its state.
        QTest::newRow("runtime, nothing") << 2 << -1 << S::HideToTray;
        QTest::newRow("runtime, whatever the state") << 2 << int(TConnectionState::Connected) << S::HideToTray;
    }
    // CloseStep is called without any window, so the choice depends only on the mode and the
    // endpoint passed in. A null endpoint stands for nothing selected.
    void closeStepByModeAndState() {
        QFETCH(int, mode);
        QFETCH(int, state);
        QFETCH(TMainForm::TCloseStep, step);
        std::unique_ptr<TDeveloper> selected;
        if (state >= 0) {
            selected = std::make_unique<TDeveloper>("RT-00000001");
            selected->State.store(static_cast<TConnectionState>(state));
        }
        QCOMPARE(TMainForm::CloseStep(mode, selected.get()), step);
    }

    // Columns hold the mode, the endpoint state (-1 for none), and the answer to the close
    // question. They also hold whether the close event is accepted, the loop's exit codes, whether
    // a question was asked, whether a hide was scheduled, and whether a tray is available.
    void closingTheWindow_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("state");   // -1: no endpoint selected
        QTest::addColumn<int>("answer");  // to the close confirmation
        QTest::addColumn<bool>("closes");
        QTest::addColumn<std::vector<int>>("quit");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("hides");
        QTest::addColumn<bool>("tray");
        QTest::newRow("developer, nothing selected: exit, no question")
            << 1 << -1 << int(mrYes) << true << std::vector<int>{2} << false << false << true;
        QTest::newRow("developer, idle: closes without the exit command")
            << 1 << int(TConnectionState::Idle) << int(mrYes) << true << std::vector<int>{0} << false << false
            << true;
        QTest::newRow("developer, connected, Yes: exit")
            << 1 << int(TConnectionState::Connected) << int(mrYes) << true << std::vector<int>{2} << true << false
            << true;
        QTest::newRow("developer, connected, No: stays")
            << 1 << int(TConnectionState::Connected) << int(mrNo) << false << std::vector<int>{} << true << false
            << true;
        // Without a tray, developer mode still exits as it does with one.
        QTest::newRow("developer, no tray, nothing selected: exit as with one")
            << 1 << -1 << int(mrYes) << true << std::vector<int>{2} << false << false << false;
        QTest::newRow("runtime: to the tray")
            << 2 << -1 << int(mrYes) << false << std::vector<int>{} << false << true << true;
        // Without a tray, runtime mode does not hide the window, because it could not be reached
        // again. It minimises the window to the task bar instead.
        QTest::newRow("runtime, no tray: minimised, never out of reach")
            << 2 << -1 << int(mrYes) << false << std::vector<int>{} << false << true << false;
    }
    // Sends a real close event to the shown window and checks everything the close did:
    // acceptance, quit codes, the question, and the hide.
    void closingTheWindow() {
        QFETCH(int, mode);
        QFETCH(int, state);
        QFETCH(int, answer);
        QFETCH(bool, closes);
        QFETCH(std::vector<int>, quit);
        QFETCH(bool, asked);
        QFETCH(bool, hides);
        QFETCH(bool, tray);
        TAppFixture f(mode);
        f.Preference.ShowTrayMessage = false;
        TDialogRecorder dialogs({answer, false});
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, mode, mode == 1 ? "DV-00000001" : "RT-00000001"));
        // The tray's presence is set by the test, not detected from the desktop.
        m.Main->SetTrayAvailable(tray);
        std::unique_ptr<TDeveloper> selected;
        if (state >= 0) {
            selected = std::make_unique<TDeveloper>("RT-00000001");
            selected->State.store(static_cast<TConnectionState>(state));
        }
        // The form asks this callable for the selected endpoint when it handles the close. The
        // lambda captures the local pointer by reference, so the endpoint must live until the
        // close has been handled.
        m.Main->SelectedEndpoint = [&] { return selected.get(); };
        m.Main->show();
        QCloseEvent close;
        // sendEvent delivers the event synchronously, so the event's accepted flag can be read
        // straight afterwards.
        QCoreApplication::sendEvent(m.Main.get(), &close);
        QCOMPARE(close.isAccepted(), closes);
        // The exit command ends the loop with 2, a plain close with 0 (the process itself returns 0 anyway).
        std::vector<int> codes = m.Seams.QuitCodes;
        // Codes after a leading 2 are dropped, so an exit row checks only that the exit command
        // came first. A plain close must still show exactly {0}, and a refused close must show
        // nothing.
        if (!codes.empty() && codes.front() == 2) codes.resize(1);
        QCOMPARE(codes, quit);
        QCOMPARE(!dialogs.Requests.empty(), asked);
        // Right after the event, a hide shows only as the scheduled timer. The hidden state itself
        // is awaited on the next line.
        QCOMPARE(m.Main->HideShowTimer().isActive(), hides);
        if (hides) QVERIFY(TAppFixture::WaitFor([&] { return m.Main->Hidden(); }));
        // Hidden in the tray, or minimised on the task bar where the desktop still reaches it.
        if (hides) QCOMPARE(m.Main->isVisible(), !tray);
        if (hides) QCOMPARE(m.Main->isMinimized(), !tray);
    }

    // A second program start during the tray notice must not stack a second notice or undo the
    // hide. The next start must show the window again.
    void secondStartWhileTheNoticeIsUpIsDropped() {
        TAppFixture f;
        TDialogRecorder dialogs;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeDeveloper, "DV-00000001"));
        QVERIFY(m.Main->LoadPreferences());
        m.Main->show();
        // While the notice is up, a second start asks for the toggle and the modal loop runs it.
        bool again = false;
        // The answer callback runs while the notice counts as shown, standing in for the dialog's
        // modal loop. On the first call it requests the toggle and lets the timer fire inside that
        // loop, as a second start would.
        dialogs.Next = [&](const TDialogRequest&) {
            if (!again) {
                again = true;
                m.Main->RequestToggle();
                if (!TAppFixture::WaitFor([&] { return !m.Main->HideShowTimer().isActive(); }))
                    qWarning("the second start's toggle never ran");
            }
            return dialogs.Answer;
        };
        m.Main->RequestToggle();
        // Only the first toggle shows the notice, and the toggle made during the notice is
        // absorbed. The window ends hidden, with one recorded request.
        QVERIFY(TAppFixture::WaitFor([&] { return !m.Main->isVisible(); }));
        QCoreApplication::processEvents();
        QCOMPARE(int(dialogs.Requests.size()), 1);  // one notice, not two stacked
        QVERIFY(m.Main->Hidden());
        // The next start brings the window back, without a notice.
        m.Main->RequestToggle();
        QVERIFY(TAppFixture::WaitFor([&] { return m.Main->isVisible(); }));
        QVERIFY(!m.Main->Hidden());
        QCOMPARE(int(dialogs.Requests.size()), 1);
    }

    // With no tray the window has its own menu bar and can only be minimised. The bar holds the
    // same actions as the tray's menu and is added on top of the console's area.
    void withoutATrayTheWindowCarriesTheMenuAndIsOnlyMinimised() {
        TAppFixture f(ModeRuntime);
        f.Preference.ShowTrayMessage = false;
        TDialogRecorder dialogs;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeRuntime, "RT-00000001"));
        // The fixture starts with a tray, so the window's own menu bar is hidden.
        QVERIFY(!m.Main->WindowMenuBar().isVisibleTo(m.Main.get()));  // a tray: no menu of its own
        const int trayHeight = m.Main->height();
        m.Main->SetTrayAvailable(false);
        m.Main->show();
        QVERIFY(QTest::qWaitForWindowExposed(m.Main.get()));
        // The same four actions as the tray's menu, in the same order, with the same texts.
        QVERIFY(m.Main->WindowMenuBar().isVisible());
        // QList compares the action pointers, so both menus must hold the very same QAction
        // objects, not copies.
        QCOMPARE(m.Main->WindowMenu().actions(), m.Main->PopupMenu().actions());
        QCOMPARE(MenuTexts(m.Main->WindowMenu()), (QStringList{"Logs", "About", "-", "Option", "-", "Exit"}));
        // The console keeps its area: the window grows by the menu.
        QCOMPARE(m.Main->height(), trayHeight + m.Main->WindowMenuBar().height());
        // Exit from the window's menu ends the loop, as from the tray's.
        m.Main->WindowMenu().actions().back()->trigger();
        // Triggering Exit records its quit code through the loop, so the test waits for the code
        // rather than reading it at once.
        QVERIFY(TAppFixture::WaitFor([&] { return !m.Seams.QuitCodes.empty(); }));
        QCOMPARE(m.Seams.QuitCodes, std::vector<int>{2});

        // A second start minimises the window and brings it back; minimising by hand counts as away too.
        m.Main->RequestToggle();
        QVERIFY(TAppFixture::WaitFor([&] { return m.Main->Hidden(); }));
        QVERIFY(m.Main->isVisible() && m.Main->isMinimized());
        m.Main->RequestToggle();
        QVERIFY(TAppFixture::WaitFor([&] { return !m.Main->Hidden() && !m.Main->isMinimized(); }));
        // Minimising by hand marks the window hidden directly, with no toggle timer running.
        m.Main->setWindowState(Qt::WindowMinimized);
        QVERIFY(TAppFixture::WaitFor([&] { return m.Main->Hidden(); }));
        QVERIFY(m.Main->isVisible() && !m.Main->HideShowTimer().isActive());
        m.Main->setWindowState(Qt::WindowNoState);  // back from the task bar
        QVERIFY(TAppFixture::WaitFor([&] { return !m.Main->Hidden(); }));
    }

    // SetTrayAvailable acts at once, because the checks after each call do not wait. When the tray
    // comes, the icon gets the popup menu and the window's bar is hidden. When it goes, a window
    // that was in the tray returns minimised and keeps its hidden state.
    void aTrayThatComesOrGoesIsFollowed() {
        TAppFixture f;
        f.Preference.ShowTrayMessage = false;
        TDialogRecorder dialogs;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeDeveloper, "DV-00000001"));
        m.Main->SetTrayAvailable(false);
        m.Main->show();
        // A tray appears: the icon is there with the tray's menu, the window's own menu goes, and the
        // toggle hides to the tray again.
        m.Main->SetTrayAvailable(true);
        QVERIFY(!m.Main->WindowMenuBar().isVisibleTo(m.Main.get()));
        QCOMPARE(m.Main->TrayIcon().contextMenu(), &m.Main->PopupMenu());
        m.Main->RequestToggle();
        QVERIFY(TAppFixture::WaitFor([&] { return m.Main->Hidden() && !m.Main->isVisible(); }));
        // It goes away while the window is in it: the window comes back, minimised, with its menu.
        m.Main->SetTrayAvailable(false);
        QVERIFY(m.Main->isVisible() && m.Main->isMinimized() && m.Main->Hidden());
        QVERIFY(m.Main->WindowMenuBar().isVisibleTo(m.Main.get()));
        m.Main->RequestToggle();
        QVERIFY(TAppFixture::WaitFor([&] { return !m.Main->Hidden() && !m.Main->isMinimized(); }));
    }

    // A tray that comes or goes keeps the console's area for its mode and page; the window's own menu, shown
    // without a tray, comes on top of it.
    void aTrayThatComesOrGoesKeepsTheWindowsSize_data() {
        // Rows give the mode, the runtime page (or -1), and the client size the window must keep.
        // The developer window keeps a fixed 627 by 417.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("page"); // the runtime console's, -1 for the developer's window
        QTest::addColumn<QSize>("client");
        QTest::newRow("developer") << int(ModeDeveloper) << -1 << QSize(627, 417);
        QTest::newRow("runtime, key identifier page")
            << int(ModeRuntime) << int(EndpointPage) << TRuntimeForm::EndpointPageSize;
        QTest::newRow("runtime, tunnel page")
            << int(ModeRuntime) << int(ConnectionPage) << TRuntimeForm::ConnectionPageSize;
    }
    // The window's size is checked over three steps: shown without a tray, with a tray arriving,
    // and with the tray gone again.
    void aTrayThatComesOrGoesKeepsTheWindowsSize() {
        QFETCH(int, mode);
        QFETCH(int, page);
        QFETCH(QSize, client);
        TAppFixture f(mode);
        f.Preference.ShowTrayMessage = false;
        TDialogRecorder dialogs;
        TMainUnderTest m(f,
                         SettingsIn(f.Dir.Path, mode, mode == ModeDeveloper ? "DV-00000001" : "RT-00000001"));
        m.Main->SetTrayAvailable(false);
        m.Main->show();
        QVERIFY(QTest::qWaitForWindowExposed(m.Main.get()));
        if (page >= 0) {
            m.Main->ShowConsole(m.Runtime.get());
            m.Runtime->SetPage(page);
        }
        // The size hint is used because it gives the bar's height even while the bar is hidden.
        const int menu = m.Main->WindowMenuBar().sizeHint().height();
        QVERIFY(menu > 0);
        // Shown without a tray, then a tray comes, then it goes.
        for (const int step : {0, 1, 2}) {
            const bool tray = step == 1;
            if (step > 0) m.Main->SetTrayAvailable(tray);
            QCOMPARE(m.Main->size(), client + QSize(0, tray ? 0 : menu));
            if (page >= 0) {
                // The layout is activated so the console's geometry is updated before its size is
                // read, rather than on a later event.
                m.Main->layout()->activate();
                QCOMPARE(m.Runtime->size(), client);
            }
        }
    }

    // Rows give whether a log file exists, whether opening succeeds, and whether the error box is
    // expected. With no log nothing is opened and the box still appears. A failed open also raises
    // it.
    void logActionOpensTheLogOrSaysItCannot_data() {
        QTest::addColumn<bool>("logExists");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<bool>("error");
        QTest::newRow("nothing logged yet") << false << true << true;
        QTest::newRow("log there") << true << true << false;
        QTest::newRow("no handler for it") << true << false << true;
    }
    void logActionOpensTheLogOrSaysItCannot() {
        QFETCH(bool, logExists);
        QFETCH(bool, opens);
        QFETCH(bool, error);
        TAppFixture f;
        TDialogRecorder dialogs;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeDeveloper, "DV-00000001"));
        // This makes the open request succeed or fail on demand, without starting a real handler.
        m.Seams.OpenSucceeds = opens;
        // Writing a line creates the log file that the action asks to open.
        if (logExists) f.Log.Write("something");
        m.Main->LogActionExecute();
        // The action opens log.txt under the configured log directory. It opens nothing when no
        // log file exists.
        QCOMPARE(m.Seams.Opened, logExists ? QStringList{QString::fromStdString(f.Config.LogDir) + "/log.txt"}
                                           : QStringList{});
        QCOMPARE(dialogs.Texts(), error ? QStringList{"Unable to access logging dir"} : QStringList{});
    }

    // In runtime mode the options stay closed while the endpoint's status is busy. When it is
    // online they open, and developer mode opens them whatever the status.
    void optionsStayClosedWhileADeveloperIsAttached_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("shown");
        QTest::newRow("runtime, developer attached") << 2 << int(StatusBusy) << false;
        QTest::newRow("runtime, online") << 2 << int(StatusOnline) << true;
        QTest::newRow("developer mode") << 1 << int(StatusBusy) << true;
    }
    void optionsStayClosedWhileADeveloperIsAttached() {
        QFETCH(int, mode);
        QFETCH(int, status);
        QFETCH(bool, shown);
        TAppFixture f(mode);
        TDialogRecorder dialogs;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, mode, "RT-00000001"));
        // In runtime mode, an endpoint with the row's status is appended before the action runs.
        if (mode == ModeRuntime) f.Endpoints.Append(std::make_unique<TRuntime>("RT-00000001"))->Status = status;
        bool sawOptions = false;
        // Whatever comes up modally is looked at and closed: no waiting on a guess.
        QTimer::singleShot(0, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                sawOptions = modal == m.Options.get();
                modal->close();
            }
        });
        m.Main->OptionActionExecute();
        QCoreApplication::processEvents();
        QCOMPARE(sawOptions, shown);
    }

    // In both modes the exit action quits the loop with 2, and recorded no dialog since nothing
    // was connected.
    void exitActionEndsTheLoopWithTwo() {
        for (int mode : {ModeDeveloper, ModeRuntime}) {
            TAppFixture f(mode);
            TDialogRecorder dialogs;
            TMainUnderTest m(f, SettingsIn(f.Dir.Path, mode, "RT-00000001"));
            m.Main->ExitActionExecute();
            QCOMPARE(m.Seams.QuitCodes, std::vector<int>{2});
            QVERIFY(dialogs.Requests.empty());  // nothing to disconnect: no question, no message
        }
    }

    // Rows give the sender's object name, whether the sender is a line edit, and the boxes and log
    // lines expected.
    void exceptionHandler_data() {
        QTest::addColumn<QString>("senderName");
        QTest::addColumn<bool>("isEdit");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<std::vector<std::string>>("log");
        const QString keyIdMessage = QStringLiteral(
            "Entered Key ID is not in a valid format. Please enter a valid format or press escape to exit.");
        QTest::newRow("key-id field") << "KeyIdEdit" << true << QStringList{keyIdMessage}
                                      << std::vector<std::string>{keyIdMessage.toStdString()};
        // The name is matched without regard to case, so a differently cased key-id name still
        // gives the format message.
        QTest::newRow("key-id field, other case") << "keyidEDIT" << true << QStringList{keyIdMessage}
                                                  << std::vector<std::string>{keyIdMessage.toStdString()};
        // For another field, or a non-edit that has the key-id name, no box appears. The message
        // is only logged, with an "Exception - " prefix and its percent signs kept.
        QTest::newRow("another field") << "NameEdit" << true << QStringList{}
                                       << std::vector<std::string>{"Exception - 'AB-12' is 50% %s"};
        QTest::newRow("not an edit, same name") << "KeyIdEdit" << false << QStringList{}
                                                << std::vector<std::string>{"Exception - 'AB-12' is 50% %s"};
    }
    void exceptionHandler() {
        QFETCH(QString, senderName);
        QFETCH(bool, isEdit);
        QFETCH(QStringList, boxes);
        QFETCH(std::vector<std::string>, log);
        TAppFixture f;
        TDialogRecorder dialogs;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeDeveloper, "DV-00000001"));
        // The cast gives both branches of the conditional one pointer type. The unique_ptr then
        // owns either a parentless line edit or a plain object.
        std::unique_ptr<QObject> sender(isEdit ? static_cast<QObject*>(new QLineEdit) : new QObject);
        sender->setObjectName(senderName);
        m.Main->ApplicationEventsException(sender.get(), QStringLiteral("'AB-12' is 50% %s"));
        QCOMPARE(dialogs.Texts(), boxes);
        QCOMPARE(f.LogLines(), log);
    }

    // Goes through the application object, as a real exception would. An exception thrown from a
    // key event reaches the handler, and the test process keeps running.
    void exceptionOfAnEventHandlerReachesTheHandlerAndTheProgramGoesOn() {
        // This works only because main creates a TApplication as the application instance.
        auto* application = qobject_cast<TApplication*>(QCoreApplication::instance());
        QVERIFY(application);
        TAppFixture f;
        TDialogRecorder dialogs;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeDeveloper, "DV-00000001"));
        // The handler captures the form under test by reference, so it is cleared before the test
        // ends and the form is destroyed.
        application->SetExceptionHandler(
            [&](QObject* sender, const QString& message) { m.Main->ApplicationEventsException(sender, message); });
        TThrowingEdit edit;
        edit.setObjectName(QStringLiteral("KeyIdEdit"));
        QTest::keyClick(&edit, Qt::Key_A);
        TThrowingEdit other;
        other.setObjectName(QStringLiteral("OtherEdit"));
        QTest::keyClick(&other, Qt::Key_A);
        application->SetExceptionHandler({});
        // Only the key-id field raises a box. The other field's exception is logged, which is why
        // the last log line comes from it.
        QCOMPARE(dialogs.Requests.size(), std::size_t(1));
        QVERIFY(dialogs.Requests[0].Text.startsWith(QStringLiteral("Entered Key ID is not in a valid format")));
        QCOMPARE(f.LogLines().back(), std::string("Exception - 'AB-12' is not a valid value"));
    }

    void terminationSignalRunsTheExitFromTheLoopAndASecondEndsAtOnce_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    // Each termination signal is turned into a call of the exit callback from the event loop, not
    // from the signal handler. A second signal during the exit ends the process at once.
    void terminationSignalRunsTheExitFromTheLoopAndASecondEndsAtOnce() {
        QFETCH(int, signal);
        auto* application = qobject_cast<TApplication*>(QCoreApplication::instance());
        QVERIFY(application);
        int exits = 0;
        application->HandleTerminationSignals([&exits] { ++exits; });
        ::raise(signal);
        // The handler only wakes the loop: the exit runs there, not inside the handler.
        QCOMPARE(exits, 0);
        // The macro keeps processing events while it polls, so the loop can run the exit. It gives
        // up after 10000 milliseconds.
        QTRY_COMPARE_WITH_TIMEOUT(exits, 1, 10000);
        // The handler is cleared so the later fork and tests do not call the counter of this test.
        application->HandleTerminationSignals({});

        // A second signal while the exit runs ends the process it reaches: in a child of its own, which
        // touches no event loop.
#if defined(__SANITIZE_THREAD__)
        QSKIP("the thread checker does not deliver signals to a forked child of a threaded process");
#endif
        // The child installs a do-nothing exit and raises the signal twice. The first signal is
        // held for a loop that never runs, and the second must end the child. _exit leaves without
        // running the parent's destructors or exit handlers.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            application->HandleTerminationSignals([] {});
            ::alarm(10);  // a second signal that does not end it ends in SIGALRM instead
            ::raise(signal);
            ::raise(signal);
            ::_exit(0);
        }
        // The child's status must be a normal exit with code 128 plus the signal number, rather
        // than death by the signal. For SIGTERM, whose number is 15 on Linux, the code is 143.
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(WIFEXITED(status), "the second signal ends the process");
        QCOMPARE(WEXITSTATUS(status), 128 + signal);
    }

    // The menu captions, the about box's title and the version caption follow each language switch
    // without rebuilding the form.
    void menuAndTrayTextsFollowTheLanguage() {
        TAppFixture f;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeDeveloper, "DV-00000001"));
        // Before any language: the design captions.
        QCOMPARE(MenuTexts(m.Main->PopupMenu()), (QStringList{"Logs", "About", "-", "Option", "-", "Exit"}));
        QCOMPARE(m.Main->TrayIcon().toolTip(), QStringLiteral("Quorvantelix"));
        // A new form shows the idle tray picture.
        QCOMPARE(m.Main->TrayPicture(), int(TrayIdle));
        // The call is expected to return false. After it, the captions and about lines are the
        // translated set checked below.
        QVERIFY(!f.Texts.SetLanguage(1040, true));
        QCOMPARE(MenuTexts(m.Main->PopupMenu()), (QStringList{"Log", "Informazioni", "-", "Opzioni", "-", "Esci"}));
        QCOMPARE(m.About->windowTitle(), QStringLiteral("Informazioni"));
        QCOMPARE(m.About->VersionLine(), QStringLiteral("Versione software: 1.00.03"));
        // After switching back, the fourth caption reads "Options", not the design caption
        // "Option". The loaded texts therefore replace the design captions rather than restoring
        // them.
        QVERIFY(!f.Texts.SetLanguage(1033, true));
        QCOMPARE(MenuTexts(m.Main->PopupMenu()), (QStringList{"Logs", "About", "-", "Options", "-", "Exit"}));
        QCOMPARE(m.About->windowTitle(), QStringLiteral("About"));
    }

    // The about box shows the configured version and the account identifier, each after its
    // caption.
    void aboutBoxLines() {
        TAppFixture f;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeRuntime, "RT-0000ABCD"));
        QCOMPARE(f.Config.Version, std::string("1.00.03"));
        QCOMPARE(m.About->VersionLine(), QStringLiteral("Software version: 1.00.03"));
        QCOMPARE(m.About->AccountLine(), QStringLiteral("Account ID: RT-0000ABCD"));
        // Without a version the line ends after its caption.
        f.Config.Version.clear();
        QCOMPARE(m.About->VersionLine(), QStringLiteral("Software version: "));
    }

    // Each tray picture index is accepted and gives a non-null icon. An unknown index leaves the
    // last picture in place, and each status picture renders a 16 by 16 pixmap.
    void trayAndStatusPictures() {
        TAppFixture f;
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeDeveloper, "DV-00000001"));
        for (int index : {TrayConnected, TrayRuntimeNotReady, TrayDeveloperNotReady, TrayIdle}) {
            m.Main->SetTrayPicture(index);
            QCOMPARE(m.Main->TrayPicture(), index);
            QVERIFY(!m.Main->TrayIcon().icon().isNull());
        }
        m.Main->SetTrayPicture(7);  // no such picture: unchanged
        QCOMPARE(m.Main->TrayPicture(), int(TrayIdle));
        for (int index : {StatusOk, StatusFault, StatusUnused})
            QVERIFY(!m.Main->StatusPicture(index).pixmap(16, 16).isNull());
    }

    // Loading the preferences gives a 10-character password. A generated password is only proposed
    // unless storing is asked for. When storing is asked, it replaces the preference and rewrites
    // the preference file.
    void generatedPasswordIsStoredAndSavedOnlyWhenAsked() {
        TAppFixture f(ModeRuntime);
        TMainUnderTest m(f, SettingsIn(f.Dir.Path, ModeRuntime, "RT-00000001"));
        QVERIFY(m.Main->LoadPreferences());
        const std::string first = f.Preference.Password;
        QCOMPARE(first.size(), std::size_t(10));
        // Passing false returns a new 10-character password but leaves the stored one unchanged.
        const std::string proposed = m.Main->GeneratePassword(false);
        QCOMPARE(proposed.size(), std::size_t(10));
        QCOMPARE(f.Preference.Password, first);
        const std::string before = ReadText(f.Config.PreferenceFile);
        const std::string stored = m.Main->GeneratePassword(true);
        QCOMPARE(f.Preference.Password, stored);
        QVERIFY(ReadText(f.Config.PreferenceFile) != before);
    }
};

// The tests need TApplication as the application instance, because some of them cast to it for the
// exception handler and the signal handling.
int main(int argc, char** argv) {
    TApplication application(argc, argv);
    MainTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "main_test.moc"
