#include "Main.h"

#include "About.h"
#include "AppEvents.h"
#include "Developer.h"
#include "Dialogs.h"
#include "EndpointProperty.h"
#include "Folders.h"
#include "Helpers.h"
#include "Jsonparser.h"
#include "Httpinterface.h"
#include "Log.h"
#include "News.h"
#include "Options.h"
#include "Runtime.h"
#include "Secrets.h"
#include "System.h"
#include "Texts.h"
#include "TrayWatch.h"
#include "Uitxthdl.h"
#include "WebSocket.h"
#include "ui_Main.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLineEdit>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScopeGuard>
#include <QScreen>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QUrl>

#include <mutex>

namespace qv::app {

namespace {

QIcon Picture(const char* themeName, const char* file) {
    const QIcon own(QStringLiteral(":/icons/%1").arg(QLatin1String(file)));
    return themeName ? QIcon::fromTheme(QLatin1String(themeName), own) : own;
}

// The main window is a plain widget, which assistive technology would take for a pane: tell it that it is the
// program's window.
QAccessibleInterface* MainWindowAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("qv::app::TMainForm") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

platform::TPreferencePaths PathsFor(const TInstallationSettings& settings, int mode) {
    platform::TPreferencePaths paths;
    paths.DataFolder = platform::PreferenceBase(settings, mode);
    paths.ConfigFolder = settings.ConfigDir;
    paths.ProgramPath = QCoreApplication::applicationFilePath().toStdString();
    return paths;
}

}  // namespace

TMainForm::TMainForm(TAppContext& context, TInstallationSettings settings, QStringList arguments,
                     QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::MainForm>()), Context(context), Settings(std::move(settings)),
      Arguments(std::move(arguments)), Account(Settings.AccountId), Store(PathsFor(Settings, context.Config.Mode),
                                                                          context.Config.Mode) {
    static const bool accessibleInstalled = (QAccessible::installFactory(MainWindowAccessible), true);
    Q_UNUSED(accessibleInstalled);
    m_ui->setupUi(this);
    // A single, non-sizeable frame with the system menu and the minimise box.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(ClientSize);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    // FormCreate: the version text and the caption.
    Context.Config.Version = GetVersionInfoText("FixedFileVersion");
    setWindowTitle(QString::fromLatin1(ProductName));
    setAccessibleName(QString::fromLatin1(ProductName));
    setWindowIcon(Picture("quorvantelix", "quorvantelix.svg"));

    Quit = [](int code) { QCoreApplication::exit(code); };
    Open = [](const QString& file) { return QDesktopServices::openUrl(QUrl::fromLocalFile(file)); };
    Notify = [this](const QString& title, const QString& body) { Present(title, body); };
    SelectedEndpoint = [this]() -> TDeveloper* { return DeveloperForm ? DeveloperForm->SelectedEndpoint() : nullptr; };

    HideShowTimerObject.setSingleShot(true);
    HideShowTimerObject.setInterval(0);
    connect(&HideShowTimerObject, &QTimer::timeout, this, &TMainForm::HideShowTimerTimer);
    NewsTimerObject.setSingleShot(true);
    NewsTimerObject.setInterval(NewsInterval);
    connect(&NewsTimerObject, &QTimer::timeout, this, &TMainForm::NewsTimerTimer);

    // Queued: a modal dialog must not run inside the menu's own event (or an accessibility or D-Bus call).
    connect(m_ui->LogAction, &QAction::triggered, this, &TMainForm::LogActionExecute, Qt::QueuedConnection);
    connect(m_ui->AboutAction, &QAction::triggered, this, &TMainForm::AboutActionExecute, Qt::QueuedConnection);
    connect(m_ui->OptionAction, &QAction::triggered, this, &TMainForm::OptionActionExecute, Qt::QueuedConnection);
    connect(m_ui->ExitAction, &QAction::triggered, this, &TMainForm::ExitActionExecute, Qt::QueuedConnection);
    BuildMenus();
    Watch = new TTrayWatch(this);
    connect(Watch, &TTrayWatch::Changed, this, &TMainForm::SetTrayAvailable);
    SetTrayAvailable(Watch->Available());

    TDialogs::SetMainWindow(this);
    TDialogs::SetTexts(&Context.Texts);
    RegisterForm(this);
    // A language switch tells every form, in creation order, the main window first.
    Context.Texts.SetFormNotifier([] { BroadcastToForms(UM_UPDATE_TEXTS); });
}

TMainForm::~TMainForm() { Teardown(); }

void TMainForm::Teardown() {
    HideShowTimerObject.stop();
    NewsTimerObject.stop();
    Context.Texts.SetFormNotifier({});
    // No connection worker may use the REST client or a session from here on; a connect call or an SSH
    // connect under way is given up.
    Context.Endpoints.StopWorkers();
    // A connection still being made or up is ended at the service too, while the stream is there to say so.
    TellServiceConnectionsEnd();
    // Both threads are asked first so they wind down together; a thread never started is not waited for.
    if (Stream) Stream->Terminate();
    if (News) News->Terminate();
    if (Stream) Stream->WaitFor();
    if (News) News->WaitFor();
    Context.Stream = nullptr;
    Stream.reset();
    News.reset();
    // Every SSH session ends here, its forwards with it, not after the program's libraries have ended.
    Context.Endpoints.CloseSessions();
    Context.Http = nullptr;
    Http.reset();
    if (Tray) Tray->hide();
    UnregisterForm(this);
    if (TDialogs::MainWindow() == this) TDialogs::SetMainWindow(nullptr);
    TDialogs::SetTexts(nullptr);
}

void TMainForm::TellServiceConnectionsEnd() {
    if (!Stream || Context.Config.Mode != ModeDeveloper) return;
    std::vector<std::string> messages;
    {
        std::shared_lock lock(Context.Endpoints.Lock);
        for (const auto& endpoint : Context.Endpoints.Items) {
            const auto* developer = dynamic_cast<const TDeveloper*>(endpoint.get());
            if (!developer) continue;
            // Idle has nothing at the service, Disconnection was told already (or the service ended it), and a
            // failed attempt is told only while it still holds a session.
            switch (developer->State.load(std::memory_order_acquire)) {
            case TConnectionState::Idle:
            case TConnectionState::Disconnection:
                continue;
            case TConnectionState::Error:
            case TConnectionState::NotConnected:
                if (!developer->Ssh) continue;
                break;
            default:
                break;
            }
            messages.push_back(BuildStreamEndpointMessage(TStreamTopic::Disconnected, *developer));
        }
    }
    for (const std::string& message : messages)
        Stream->Send(message);
}

void TMainForm::SetForms(TEndpointPropertyForm* editor, TOptionsForm* options, TAboutForm* about,
                         TRuntimeForm* runtime, TDeveloperForm* developer) {
    EditorForm = editor;
    OptionsForm = options;
    AboutForm = about;
    RuntimeForm = runtime;
    DeveloperForm = developer;
}

QString TMainForm::Text(const char* section, const char* key, const char* defaultText) const {
    return app::Text(Context.Texts, section, key, defaultText);
}

// ---- tray ----

void TMainForm::BuildMenus() {
    TrayIcons = {Picture(nullptr, "tray-idle.svg"), Picture(nullptr, "tray-runtime-not-ready.svg"),
                 Picture(nullptr, "tray-connected.svg"), Picture(nullptr, "tray-developer-not-ready.svg")};
    StatusIcons = {Picture(nullptr, "status-ok.svg"), Picture(nullptr, "status-fault.svg"),
                   Picture(nullptr, "status-unused.svg")};
    m_ui->OptionAction->setIcon(Picture("preferences-system", "menu-options.svg"));
    m_ui->AboutAction->setIcon(Picture("help-about", "menu-about.svg"));
    m_ui->LogAction->setIcon(Picture("accessories-text-editor", "menu-log.svg"));
    m_ui->ExitAction->setIcon(Picture("application-exit", "menu-exit.svg"));

    Menu = new QMenu(this);
    Menu->setObjectName(QStringLiteral("PopupMenu"));
    Menu->addAction(m_ui->LogAction);
    Menu->addAction(m_ui->AboutAction);
    Menu->addSeparator();
    Menu->addAction(m_ui->OptionAction);
    Menu->addSeparator();
    Menu->addAction(m_ui->ExitAction);
    TrayHint = BalloonHint = BalloonTitle = QString::fromLatin1(ProductName);

    // The window's own menu, for desktops without a tray: the same actions, so the same texts and names.
    MenuBar = new QMenuBar(this);
    MenuBar->setObjectName(QStringLiteral("MenuBar"));
    OwnMenu = MenuBar->addMenu(QString::fromLatin1(ProductName));
    OwnMenu->setObjectName(QStringLiteral("WindowMenu"));
    OwnMenu->addActions(Menu->actions());
    m_ui->ConsoleLayout->setMenuBar(MenuBar);
}

void TMainForm::CreateTrayIcon() {
    Tray = new QSystemTrayIcon(this);
    Tray->setObjectName(QStringLiteral("TrayIcon"));
    Tray->setIcon(TrayIcons[TrayIndex]);
    Tray->setToolTip(TrayHint);
    Tray->setContextMenu(Menu);
    connect(Tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) RequestToggle();
    });
    Tray->show();
}

void TMainForm::SetTrayAvailable(bool available) {
    TrayHere = available;
    if (available && !Tray) CreateTrayIcon();
    MenuBar->setVisible(!available);
    ApplyWindowSize();
    // A tray that went away leaves a window hidden in it out of reach: it comes back minimised.
    if (!available && IsHidden && !isVisible()) showMinimized();
}

void TMainForm::SetClientSize(const QSize& client) {
    ClientSize = client;
    ApplyWindowSize();
}

void TMainForm::ApplyWindowSize() {
    // The console keeps its client area, for its mode and page; the window's own menu comes on top of it.
    setFixedSize(ClientSize.width(),
                 ClientSize.height() + (MenuBar->isVisibleTo(this) ? MenuBar->sizeHint().height() : 0));
}

void TMainForm::SetTrayPicture(int index) {
    // The consoles set it every second; each new icon is a signal to the tray host, so only a change is sent.
    if (index < 0 || index >= int(TrayIcons.size()) || index == TrayIndex) return;
    TrayIndex = index;
    if (Tray) Tray->setIcon(TrayIcons[index]);
}

int TMainForm::TrayPicture() const { return TrayIndex; }

QIcon TMainForm::StatusPicture(int index) const {
    return index >= 0 && index < int(StatusIcons.size()) ? StatusIcons[index] : QIcon();
}

std::string TMainForm::AccountId() const { return Account; }

// ---- dialogs ----

void TMainForm::ErrorMessage(const QString& text) {
    // On record first, so the message stays even when no box can be shown.
    Context.Log.Write("%s", text.toUtf8().constData());
    TDialogRequest request;
    request.Icon = TDialogIcon::Error;
    request.Text = text;
    request.OkCaption = Text("MainForm", "OKButton", "OK");
    request.Placement = IsHidden ? TDialogPlacement::CentreOnMainWindow : TDialogPlacement::OnParent;
    TDialogs::Show(request, nullptr);
}

void TMainForm::ShowStillRunning() {
    ShowAgain = true;
    TDialogRequest request;
    request.Icon = TDialogIcon::Information;
    request.Text = Text("MainForm", "StillRunning", "Quorvantelix is still running");
    request.VerificationText = Text("MainForm", "NotShowAgain", "Don't show this dialog again");
    request.Placement = IsHidden ? TDialogPlacement::CentreOnMainWindow : TDialogPlacement::OnParent;
    const TDialogAnswer answer = TDialogs::Show(request, this);
    // Each click of the box inverts the flag; its final state is what counts.
    ShowAgain = !answer.VerificationTicked;
    Context.Preference.ShowTrayMessage = ShowAgain;
    SavePreferences();
}

int TMainForm::ConfirmClose() {
    TDialogRequest request;
    request.Icon = TDialogIcon::Warning;
    request.Buttons = TDialogButtons::YesNo;
    request.Text = Text("MainForm", "CloseConfirm", "A connection is active.\nProceed to close the program?");
    request.Placement = TDialogPlacement::CentreOnMainWindow;
    return TDialogs::Show(request, this).ModalResult;
}

// ---- preferences ----

bool TMainForm::LoadPreferences() {
    const bool loaded =
        Store.Load(Context.Preference, Context.Config, [this](bool store) { return GeneratePassword(store); });
    NewsLanguageValue.store(Context.Preference.Language);
    return loaded;
}

bool TMainForm::SavePreferences() {
    const bool saved = Store.Save(Context.Preference, Context.Config);
    NewsLanguageValue.store(Context.Preference.Language);
    return saved;
}

std::string TMainForm::GeneratePassword(bool store) {
    std::string password = platform::GenerateRandomPassword();
    if (store) {
        Context.Preference.Password = password;
        SavePreferences();
    }
    return password;
}

// ---- start-up ----

void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (StartUpQueued || !StartUpOnFirstShow) return;
    StartUpQueued = true;
    // Queued, so the window is on the screen (and dialogs centre on it) before the sequence runs.
    QMetaObject::invokeMethod(this, [this] { StartUp(); }, Qt::QueuedConnection);
}

bool TMainForm::StartUp() {
    if (StartUpDone) return true;
    StartUpDone = true;
    TConfig& config = Context.Config;

    // 1. The log folder, with its per-user base when a fresh account has none yet. Its message comes before
    // any language is set: the built-in text.
    config.LogDir = platform::EnsureProductFolder(Settings.LocalDataDir, platform::TMissingBase::Create);
    if (config.LogDir.empty()) {
        ErrorMessage(Text("Errors", "NoLogDir", "Unable to access logging dir"));
        Quit(0);
        return false;
    }
    // 2.
    Context.Log.StartTrimming();
    // 3.
    if (!LoadPreferences()) {
        ErrorMessage(Text("Errors", "NoPreferenceDir", "Unable to access preference dir"));
        Quit(0);
        return false;
    }
    Context.Log.SetEnabled(Context.Preference.Logging);
    // 4. No fitting language file keeps the built-in texts.
    Context.Texts.SetLanguage(Context.Preference.Language, true);

    // 5. The REST client and its login.
    Http = std::make_unique<THttpInterface>(Account, Settings.Service, config, Context.Preference);
    Http->SetLanguageSource([this] { return NewsLanguage(); });
    Context.Http = Http.get();
    std::string error;
    if (Http->Login(error, 3)) {
        Context.Log.Write("%s", error.c_str());
        ErrorMessage(Http->GetHeldStatus() == 401
                         ? Text("Errors", "HttpStatusUserNotEnable",
                                "This installation is not enabled to use the service")
                         : Text("Errors", "ServiceUnavailable",
                                "Service temporarily unavailable, please try again later"));
        Quit(0);
        return false;
    }

    // 6. The event stream, routed to the console of this mode.
    Stream = std::make_unique<TWebSocketThread>(*Http, config.Mode, Context.Dispatcher, Settings.Service,
                                                Context.Log, Context.Texts);
    if (config.Mode == ModeDeveloper && DeveloperForm)
        Stream->SetHandler(config.Mode, DeveloperForm->ReceiverWatch(), DeveloperForm->StreamHandler());
    else if (config.Mode != ModeDeveloper && RuntimeForm)
        Stream->SetHandler(config.Mode, RuntimeForm->ReceiverWatch(), RuntimeForm->StreamHandler());
    Context.Stream = Stream.get();
    Stream->Start();

    // 7. News.
    News = std::make_unique<TNews>(*Http, platform::PreferenceBase(Settings, config.Mode), Context.Clock, config,
                                   Context.Log);
    News->Start();
    NewsTimerObject.start();

    // 8. The console of this mode.
    if (config.Mode == ModeDeveloper) {
        if (DeveloperForm) ShowConsole(DeveloperForm);
    } else {
        TEndpoint* runtime = Context.Endpoints.Append(std::make_unique<TRuntime>(Account));
        if (RuntimeForm) {
            RuntimeForm->RuntimeEndpoint = static_cast<TRuntime*>(runtime);
            RuntimeForm->SetPage(0);
            ShowConsole(RuntimeForm);
        }
    }

    // 9. Only the first argument counts, and only exactly so.
    if (Arguments.size() > 1 && Arguments[1] == QLatin1String("-minimized")) RequestToggle();
    return true;
}

void TMainForm::ShowConsole(QWidget* form) {
    if (!form || form == Console) return;
    QWidget* previous = Console;
    form->setParent(this);
    m_ui->ConsoleLayout->addWidget(form);
    form->show();
    form->setFocus();
    if (previous) previous->hide();
    Console = form;
}

// ---- window events ----

bool TMainForm::event(QEvent* event) {
    if (event->type() == UM_UPDATE_TEXTS) {
        UpdateTexts();
        return true;
    }
    return QWidget::event(event);
}

void TMainForm::UpdateTexts() {
    BalloonHint = Text("MainForm", "TrayBalloonHint", ProductName);
    BalloonTitle = Text("MainForm", "TrayBalloonTitle", ProductName);
    TrayHint = Text("MainForm", "TrayHint", ProductName);
    if (Tray) Tray->setToolTip(TrayHint);
    m_ui->LogAction->setText(Text("MainForm", "LogCaption", "Logs"));
    m_ui->AboutAction->setText(Text("MainForm", "AboutCaption", "About"));
    m_ui->OptionAction->setText(Text("MainForm", "OptionCaption", "Options"));
    m_ui->ExitAction->setText(Text("MainForm", "ExitCaption", "Exit"));
    NewsLanguageValue.store(Context.Preference.Language);
}

TMainForm::TCloseStep TMainForm::CloseStep(int mode, const TDeveloper* selected) {
    if (mode != ModeDeveloper) return TCloseStep::HideToTray;
    if (!selected) return TCloseStep::ExitThenClose;
    if (selected->State.load(std::memory_order_acquire) == TConnectionState::Idle) return TCloseStep::Close;
    return TCloseStep::AskFirst;
}

void TMainForm::closeEvent(QCloseEvent* event) {
    switch (CloseStep(Context.Config.Mode, SelectedEndpoint ? SelectedEndpoint() : nullptr)) {
    case TCloseStep::HideToTray:
        // In runtime mode only the exit command ends the program.
        event->ignore();
        RequestToggle();
        return;
    case TCloseStep::AskFirst:
        if (ConfirmClose() != mrYes) {
            event->ignore();
            return;
        }
        ExitActionExecute();
        break;
    case TCloseStep::ExitThenClose:
        ExitActionExecute();
        break;
    case TCloseStep::Close:
        Quit(0);
        break;
    }
    event->accept();
}

void TMainForm::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    if (isMinimized() && !IsHidden) {
        // Minimising sends the window to the tray; without one it stays minimised, away all the same.
        if (TrayHere)
            RequestToggle();
        else
            IsHidden = true;
    } else if (!isMinimized() && IsHidden && isVisible()) {
        IsHidden = false;  // brought back from the task bar
    }
}

// ---- hide/show ----

void TMainForm::RequestToggle() { HideShowTimerObject.start(); }

void TMainForm::HideShowTimerTimer() {
    HideShowTimerObject.stop();
    // A toggle asked for while the still-running notice is up (a second start) is dropped: the window is on its
    // way out already, and a second notice would leave the flag saying the opposite of the window.
    if (NoticeOpen) return;
    if (IsHidden) {
        IsHidden = false;
        showNormal();
        raise();
        activateWindow();
        return;
    }
    if (Context.Preference.ShowTrayMessage) {
        // The notice comes while the window is still visible.
        NoticeOpen = true;
        const auto closed = qScopeGuard([this] { NoticeOpen = false; });
        ShowStillRunning();
    }
    IsHidden = true;
    if (TrayHere)
        hide();
    else
        showMinimized();  // nothing hides the window out of reach
}

// ---- actions ----

void TMainForm::LogActionExecute() {
    const QString file = QString::fromStdString(Context.Config.LogDir) + QStringLiteral("/log.txt");
    if (Context.Config.LogDir.empty() || !QFileInfo(file).isFile() || !Open(file))
        ErrorMessage(Text("Errors", "NoLogDir", "Unable to access logging dir"));
}

void TMainForm::AboutActionExecute() {
    if (AboutForm) AboutForm->exec();
}

void TMainForm::OptionActionExecute() {
    if (Context.Config.Mode != ModeDeveloper) {
        // While a developer is attached the options stay closed, without a word.
        std::shared_lock lock(Context.Endpoints.Lock);
        if (!Context.Endpoints.Items.empty() && Context.Endpoints.Items[0]->Status == StatusBusy) return;
    }
    if (OptionsForm) OptionsForm->ShowModal();
}

void TMainForm::ExitActionExecute() {
    if (Context.Config.Mode == ModeDeveloper) {
        if (DeveloperForm) DeveloperForm->DisconnectToolButtonClick();
    } else if (RuntimeForm) {
        RuntimeForm->CloseConnection(true);  // its error text is not shown
    }
    Quit(2);
}

// ---- exceptions ----

void TMainForm::ApplicationEventsException(QObject* sender, const QString& message) {
    if (sender && qobject_cast<QLineEdit*>(sender) &&
        sender->objectName().compare(QLatin1String("KeyIdEdit"), Qt::CaseInsensitive) == 0) {
        // A partly typed key identifier was refused: its own message, not the exception's.
        ErrorMessage(Text("PropertyForm", "ErrorKeyIdFormat",
                          "Entered Key ID is not in a valid format. Please enter a valid format or press escape "
                          "to exit."));
        return;
    }
    Context.Log.Write("Exception - %s", message.toUtf8().constData());
}

// ---- news ----

void TMainForm::NewsTimerTimer() {
    NewsTimerObject.stop();
    if (News)
        News->PresentNext([this](const std::string& message) {
            Notify(QString::fromLatin1(ProductName), QString::fromStdString(message));
        });
    NewsTimerObject.start();
}

void TMainForm::Present(const QString& title, const QString& body) {
    // The desktop's notification service; the tray's own message when there is none.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    call << QString::fromLatin1(ProductName) << uint(0) << QStringLiteral("quorvantelix") << title << body
         << QStringList() << QVariantMap() << int(-1);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (Tray) Tray->showMessage(title, body, QSystemTrayIcon::Information);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, title, body](QDBusPendingCallWatcher* w) {
        if (w->isError() && Tray) Tray->showMessage(title, body, QSystemTrayIcon::Information);
        w->deleteLater();
    });
}

}  // namespace qv::app
