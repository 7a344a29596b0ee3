#pragma once
// The main window: the program's one top-level window. It runs the start-up sequence on its first show, holds
// the console of the current mode, and provides the shell every other window relies on: the tray icon and its
// menu (on a desktop without a tray, the same menu in the window), the hide/show toggle, the error box and the
// other notices, the four menu actions, the handler of exceptions that reach the application, and the news
// notifications. Its destructor tears the session down.

#include "AppContext.h"
#include "Config.h"
#include "Preferences.h"
#include "Shell.h"

#include <QIcon>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMenu;
class QMenuBar;
class QSystemTrayIcon;

namespace Ui {
class MainForm;
}

namespace qv {
class TDeveloper;
class TNews;
}  // namespace qv

namespace qv::app {

class TAboutForm;
class TDeveloperForm;
class TEndpointPropertyForm;
class TOptionsForm;
class TRuntimeForm;
class TTrayWatch;

class TMainForm : public QWidget, public IShell {
    Q_OBJECT
public:
    static constexpr const char* ProductName = "Quorvantelix";
    static constexpr int NewsInterval = 15000;  // ms between two news notifications

    // settings: the installation's start-up inputs and addresses; arguments: the command line, program first.
    TMainForm(TAppContext& context, TInstallationSettings settings, QStringList arguments,
              QWidget* parent = nullptr);
    // Teardown: every developer worker stopped, the service told of the connections still being made or up,
    // the stream and news threads stopped and joined, every SSH session ended, then the REST client deleted
    // (ending the service login), then the tray icon hidden.
    ~TMainForm() override;

    // The other forms, as the entry creates them (any may be null in tests).
    void SetForms(TEndpointPropertyForm* editor, TOptionsForm* options, TAboutForm* about,
                  TRuntimeForm* runtime, TDeveloperForm* developer);

    // IShell
    void ErrorMessage(const QString& text) override;
    bool SavePreferences() override;
    std::string GeneratePassword(bool store) override;
    void SetTrayPicture(int index) override;
    int TrayPicture() const override;
    QIcon StatusPicture(int index) const override;
    std::string AccountId() const override;
    QWidget* MainWindow() override { return this; }
    void SetClientSize(const QSize& client) override;

    // Preferences of the current mode from the preference file, the language value and the autostart entry;
    // false when the preference folder cannot be used. Throws when the file exists but cannot be read.
    bool LoadPreferences();

    // The start-up sequence (run once, queued after the first show). False when it failed and asked the loop
    // to end.
    bool StartUp();
    bool StartUpRan() const { return StartUpDone; }

    // Notices.
    void ShowStillRunning();
    int ConfirmClose();

    // Puts a console into the client area (nothing when it is already there).
    void ShowConsole(QWidget* form);
    QWidget* CurrentConsole() const { return Console; }

    // Hide/show: any trigger asks for the toggle, which runs on its own a moment later. Without a tray the
    // window is minimised instead of hidden, so the desktop's task bar still reaches it.
    void RequestToggle();
    void HideShowTimerTimer();
    bool Hidden() const { return IsHidden; }

    // Whether the desktop has a tray now (the tray watch tells; tests set it). Without one the window carries
    // the four actions in a menu of its own; the tray icon is made the first time one is there.
    void SetTrayAvailable(bool available);
    bool TrayAvailable() const { return TrayHere; }

    void UpdateTexts();

    // The menu actions.
    void LogActionExecute();
    void AboutActionExecute();
    void OptionActionExecute();
    void ExitActionExecute();

    // An exception that reached the application, thrown while `sender` handled an event.
    void ApplicationEventsException(QObject* sender, const QString& message);

    // One news notification, if an item waits.
    void NewsTimerTimer();

    // What closing the window does, by mode and (developer mode) the selected endpoint.
    enum class TCloseStep { ExitThenClose, Close, AskFirst, HideToTray };
    static TCloseStep CloseStep(int mode, const TDeveloper* selected);

    QSystemTrayIcon& TrayIcon() { return *Tray; }  // once a tray was available
    QMenu& PopupMenu() { return *Menu; }
    QMenuBar& WindowMenuBar() { return *MenuBar; }
    QMenu& WindowMenu() { return *OwnMenu; }
    QTimer& NewsTimer() { return NewsTimerObject; }
    QTimer& HideShowTimer() { return HideShowTimerObject; }
    TNews* NewsThread() const { return News.get(); }
    // The language the news requests send, for the REST client's news thread (main thread writes, any reads).
    std::uint16_t NewsLanguage() const { return NewsLanguageValue.load(); }

    // Seams the entry leaves at their defaults and tests replace.
    std::function<void(int)> Quit;                   // ends the message loop with the given code
    std::function<bool(const QString& file)> Open;   // opens a file with the desktop's handler
    std::function<void(const QString& title, const QString& body)> Notify;  // presents one news item
    std::function<TDeveloper*()> SelectedEndpoint;   // the developer console's selection
    bool StartUpOnFirstShow = true;                  // tests of the shell alone switch the sequence off

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString Text(const char* section, const char* key, const char* defaultText) const;
    void Present(const QString& title, const QString& body);
    void BuildMenus();
    void CreateTrayIcon();
    void ApplyWindowSize();
    void Teardown();
    // Developer mode: "disconnected" on the stream for every endpoint whose connection is being made or is up.
    void TellServiceConnectionsEnd();

    std::unique_ptr<Ui::MainForm> m_ui;
    TAppContext& Context;
    const TInstallationSettings Settings;
    const QStringList Arguments;
    const std::string Account;
    platform::TPreferenceStore Store;

    TEndpointPropertyForm* EditorForm = nullptr;
    TOptionsForm* OptionsForm = nullptr;
    TAboutForm* AboutForm = nullptr;
    TRuntimeForm* RuntimeForm = nullptr;
    TDeveloperForm* DeveloperForm = nullptr;

    // The console's area: the developer console's, until the runtime console sets its page's.
    QSize ClientSize{627, 417};
    TTrayWatch* Watch = nullptr;
    bool TrayHere = false;
    QSystemTrayIcon* Tray = nullptr;
    QMenu* Menu = nullptr;
    QMenuBar* MenuBar = nullptr;
    QMenu* OwnMenu = nullptr;
    QString TrayHint;
    std::vector<QIcon> TrayIcons;
    std::vector<QIcon> StatusIcons;
    int TrayIndex = TrayIdle;
    QString BalloonHint;
    QString BalloonTitle;

    QTimer HideShowTimerObject;
    QTimer NewsTimerObject;
    QPointer<QWidget> Console;
    bool IsHidden = false;
    bool ShowAgain = true;
    bool NoticeOpen = false;
    bool StartUpQueued = false;
    bool StartUpDone = false;
    std::atomic<std::uint16_t> NewsLanguageValue{1033};

    std::unique_ptr<THttpInterface> Http;
    std::unique_ptr<TWebSocketThread> Stream;
    std::unique_ptr<TNews> News;
};

}  // namespace qv::app
