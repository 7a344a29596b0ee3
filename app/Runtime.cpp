#include "Runtime.h"

#include "AppEvents.h"
#include "Helpers.h"
#include "Httpinterface.h"
#include "Jsonparser.h"
#include "Log.h"
#include "Shell.h"
#include "Ssh.h"
#include "System.h"
#include "Uitxthdl.h"
#include "ui_Runtime.h"

#include <QAction>
#include <QGuiApplication>
#include <QScreen>
#include <QToolButton>
#include <QTreeWidgetItem>

#include <charconv>
#include <exception>

namespace qv::app {

namespace {

constexpr const char* FormSection = "RuntimeForm";
constexpr const char* StatusSection = "Status";

// A whole number as the challenge's cost field gives it; fallback when it is not one.
int WholeNumberOr(const std::string& text, int fallback) {
    int value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') ++first;
    const auto [end, error] = std::from_chars(first, last, value);
    return (first == last || error != std::errc() || end != last) ? fallback : value;
}

}  // namespace

TRuntimeForm::TRuntimeForm(IShell& shell, TAppContext& context, QWidget* parent)
    : QWidget(parent), Shell(shell), Context(context), m_ui(std::make_unique<Ui::RuntimeForm>()) {
    m_ui->setupUi(this);
    m_ui->TunnelsListView->setColumnWidth(0, 200);
    m_ui->TunnelsListView->setColumnWidth(1, 170);

    GenerateAction = m_ui->PasswordEdit->addAction(QIcon(QStringLiteral(":/icons/password-generate.svg")),
                                                   QLineEdit::TrailingPosition);
    GenerateAction->setObjectName(QStringLiteral("PasswordEditRightButton"));
    connect(GenerateAction, &QAction::triggered, this, [this] { PasswordEditRightButtonClick(); });
    connect(m_ui->DisconnectButton, &QPushButton::clicked, this, [this] { DisconnectButtonClick(); });

    UpdateTimer.setInterval(UpdateInterval);
    connect(&UpdateTimer, &QTimer::timeout, this, [this] { UpdateTimerTimer(); });

    UpdateTexts();
    RegisterForm(this);
}

TRuntimeForm::~TRuntimeForm() {
    Token.Revoke();
    Worker.Abandon();
    Worker.Join();
    UnregisterForm(this);
}

// ---- pages and window size ----

void TRuntimeForm::SetPage(int page) {
    if (page != EndpointPage && page != ConnectionPage) return;
    if (page == Page()) return;
    m_ui->PageControl->setCurrentIndex(page);
    ApplyPageSize();
}

int TRuntimeForm::Page() const { return m_ui->PageControl->currentIndex(); }

void TRuntimeForm::ApplyPageSize() {
    // The sizes are the console's area; the main window adds its own menu when it shows one.
    Shell.SetClientSize(Page() == ConnectionPage ? ConnectionPageSize : EndpointPageSize);
    QWidget* window = Shell.MainWindow();
    if (window == nullptr) return;
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    const QSize frame = window->frameGeometry().size().expandedTo(window->size());
    window->move(area.center() - QPoint(frame.width() / 2, frame.height() / 2));
}

// ---- stream hand-over ----

TReceiverWatch TRuntimeForm::ReceiverWatch() const { return Token.Watch(); }

TStreamHandler TRuntimeForm::StreamHandler() {
    TStreamHandler handler;
    handler.WebSocketMessage = [this](const std::string& bytes, TStreamMessageType, bool) {
        WebSocketMessage(bytes);
    };
    handler.WebSocketAfterConnect = [this] { WebSocketAfterConnect(); };
    handler.WebSocketAfterDisconnect = [this] { WebSocketAfterDisconnect(); };
    return handler;
}

// ---- texts and password display ----

QString TRuntimeForm::Text(const char* section, const char* key, const char* defaultText) const {
    return QString::fromStdString(Context.Texts.GetText(section, key, defaultText));
}

void TRuntimeForm::UpdateTexts() {
    m_ui->KeyIdTitleLabel->setText(Text(FormSection, "KeyIdTitleLabel", "Key ID"));
    m_ui->PasswordTitleLabel->setText(Text(FormSection, "PasswordTitleLabel", "Password"));
    const QString hint = Text(FormSection, "HintChangePasswordButton", "Generate new password");
    GenerateAction->setText(hint);
    GenerateAction->setToolTip(hint);
    // The edit's button is a tool button the edit makes for the action; it is found and named by its hint.
    for (auto* button : m_ui->PasswordEdit->findChildren<QToolButton*>()) {
        button->setToolTip(hint);
        button->setAccessibleName(hint);
    }
    m_ui->OpenTunnelsLabel->setText(Text(FormSection, "OpenTunnelsLabel", "Open tunnels"));
    m_ui->TunnelsListView->headerItem()->setText(0, Text(FormSection, "ColumnName", "Name"));
    m_ui->TunnelsListView->headerItem()->setText(1, Text(FormSection, "ColumnLocalAddress", "Local address"));
    m_ui->DisconnectButton->setText(Text(FormSection, "DisconnectButton", "Disconnect"));
    // The status line follows the language at once rather than at the next tick.
    if (UpdateTimer.isActive()) UpdateTimerTimer();
}

void TRuntimeForm::ShowPassword() {
    const bool personal = Context.Preference.CustomPassword;
    // A personal password is never shown, a generated one always.
    m_ui->PasswordEdit->setEchoMode(personal ? QLineEdit::Password : QLineEdit::Normal);
    m_ui->PasswordEdit->setStyleSheet(personal ? QStringLiteral("lineedit-password-character: 42")
                                               : QString());
    GenerateAction->setVisible(!personal);
    m_ui->PasswordEdit->setText(QString::fromStdString(Context.Preference.Password));
}

bool TRuntimeForm::event(QEvent* event) {
    if (event->type() == UM_UPDATE_TEXTS) {
        UpdateTexts();
        return true;
    }
    if (event->type() == UM_UPDATE_PASSWORD) {
        ShowPassword();
        return true;
    }
    return QWidget::event(event);
}

void TRuntimeForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (Shown) return;
    Shown = true;
    FormShow();
}

void TRuntimeForm::FormShow() {
    if (RuntimeEndpoint != nullptr)
        m_ui->KeyIdLabel->setText(QString::fromStdString(RuntimeEndpoint->GetDisplayKeyId()));
    ShowPassword();
    ApplyPageSize();
    UpdateTimer.start();
}

void TRuntimeForm::PasswordEditRightButtonClick() {
    std::string password;
    try {
        password = Shell.GeneratePassword(true);
    } catch (const std::exception& e) {
        // The new password is in use even when it could not be saved.
        Log(e.what());
        password = Context.Preference.Password;
    }
    m_ui->PasswordEdit->setText(QString::fromStdString(password));
}

// ---- status ----

int TRuntimeForm::StreamStatus() const {
    return Context.Stream != nullptr && Context.Stream->IsConnected() ? StatusOnline : StatusOffline;
}

void TRuntimeForm::SetStatus(int status) {
    if (RuntimeEndpoint != nullptr) RuntimeEndpoint->Status = status;
}

void TRuntimeForm::SetStatusIcon(int index) {
    m_ui->StatusImage->clear();
    if (index != StatusOk && index != StatusFault) return;
    m_ui->StatusImage->setPixmap(Shell.StatusPicture(index).pixmap(QSize(16, 16)));
}

void TRuntimeForm::WebSocketAfterConnect() {
    AfterWork([this] {
        if (RuntimeEndpoint != nullptr && RuntimeEndpoint->Status != StatusBusy) SetStatus(StatusOnline);
    });
}

void TRuntimeForm::WebSocketAfterDisconnect() {
    AfterWork([this] {
        if (RuntimeEndpoint != nullptr && RuntimeEndpoint->Status != StatusBusy) SetStatus(StatusOffline);
    });
}

void TRuntimeForm::UpdateTimerTimer() {
    UpdateTimer.stop();
    if (RuntimeEndpoint != nullptr) {
        switch (RuntimeEndpoint->Status) {
        case StatusOffline:
            m_ui->StatusLabel->setText(
                Text(StatusSection, "NotReady", "Not ready. Please check your connection"));
            SetStatusIcon(StatusFault);
            Shell.SetTrayPicture(TrayRuntimeNotReady);
            break;
        case StatusOnline:
            m_ui->StatusLabel->setText(Text(StatusSection, "ReadyToConnect", "Ready to connect"));
            SetStatusIcon(StatusOk);
            Shell.SetTrayPicture(TrayIdle);
            break;
        case StatusBusy:
            // While work runs it owns the session; the next refresh after it looks again.
            if (Working() || !RuntimeEndpoint->Ssh) break;
            if (RuntimeEndpoint->Ssh->Connected()) {
                m_ui->StatusLabel->setText(Text(StatusSection, "Connected", "Connected"));
                SetStatusIcon(StatusOk);
                Shell.SetTrayPicture(TrayConnected);
            } else {
                // The SSH server dropped us while a developer was attached.
                m_ui->StatusLabel->setText(
                    Text(StatusSection, "NotConnected", "Not connected. Please check your connection"));
                SetStatusIcon(StatusFault);
                Shell.SetTrayPicture(TrayIdle);
                SetPage(EndpointPage);
                // While the stream is up the service is told, so that it ends the connection for the developer
                // too; the next refresh then shows the stream's state rather than a fault that is gone.
                const int streamStatus = StreamStatus();
                CloseConnection(streamStatus == StatusOnline);
                SetStatus(streamStatus);
            }
            break;
        default:
            break;
        }
    }
    UpdateTimer.start();
}

// ---- stream messages ----

void TRuntimeForm::Send(const std::string& text) {
    if (Context.Stream != nullptr) Context.Stream->Send(text);
}

void TRuntimeForm::Log(const std::string& text) { Context.Log.Write("%s", text.c_str()); }

std::string TRuntimeForm::ApiHost() const {
    return Context.Http != nullptr ? Context.Http->ApiHost() : std::string(QV_DEFAULT_API_HOST);
}

void TRuntimeForm::WebSocketMessage(const std::string& bytes) {
    if (bytes.empty() || RuntimeEndpoint == nullptr) return;
    AfterWork([this, bytes] { HandleMessage(bytes); }, [this, bytes] { Preempt(bytes); });
}

void TRuntimeForm::HandleMessage(const std::string& bytes) {
    TPayload payload;
    switch (ParseStreamMessage(bytes, payload)) {
    case TStreamTopic::Connect:
        ConnectOrder(bytes, payload.Argument);
        break;
    case TStreamTopic::Disconnect:
        // Only the connection this order names; the tag is compared exactly.
        if (payload.Argument != Tag) break;
        StartWork(
            TWork::Close,
            [this, runtime = RuntimeEndpoint, stream = Context.Stream] {
                Worker.Close(*runtime, true, stream, Context.Log, Worker.Token());
            },
            [this] {
                SetStatus(StreamStatus());
                SetPage(EndpointPage);
            });
        break;
    case TStreamTopic::Status:
        SetStatus(StreamStatus());
        break;
    case TStreamTopic::Password:
        AnswerPassword(payload.Password);
        break;
    default:
        break;
    }
}

void TRuntimeForm::Preempt(const std::string& bytes) {
    TPayload payload;
    switch (ParseStreamMessage(bytes, payload)) {
    case TStreamTopic::Connect:
        // A new connection replaces whatever is being opened or closed: no use waiting for the server.
        if ((Work == TWork::Connect || Work == TWork::Close) && Readable(bytes)) Worker.Abandon();
        break;
    case TStreamTopic::Disconnect:
        // The order being opened is ended by its own disconnect order: give the opening up, and let the
        // order's tag stand whatever came of it, so that the disconnect order (held) finds it and tells the
        // service.
        if (Work == TWork::Connect && payload.Argument == WorkTag) {
            WorkTagOnEnd = true;
            Worker.Abandon();
        }
        break;
    default:
        break;
    }
}

void TRuntimeForm::AfterWork(std::function<void()> event, std::function<void()> preempt) {
    if (Working()) {
        if (preempt) preempt();
        Held.push_back({std::move(event), std::move(preempt)});
        return;
    }
    event();
}

void TRuntimeForm::StartWork(TWork kind, std::function<void()> job, std::function<void()> done) {
    Work = kind;
    const unsigned id = ++WorkId;
    try {
        Worker.Start(std::move(job), Context.Dispatcher, Token.Watch(),
                     [this, id, done = std::move(done)] { WorkDone(id, done); });
    } catch (const std::exception& e) {
        // No thread for the work: nothing of it was done, and the console goes on with what comes next.
        Work = TWork::None;
        Log(e.what());
    }
    RefreshControls();
}

void TRuntimeForm::WorkDone(unsigned id, const std::function<void()>& done) {
    if (id != WorkId || !Working()) return;
    Worker.Join();
    Work = TWork::None;
    done();
    // The events held meanwhile, in arrival order, until one of them starts work again.
    while (!Working() && !Held.empty()) {
        THeldEvent event = std::move(Held.front());
        Held.pop_front();
        event.Handle();
        // Work started by a held event meets the events held behind it as if they arrived now.
        if (Working())
            for (const THeldEvent& later : Held)
                if (later.Preempt) later.Preempt();
    }
    RefreshControls();
}

void TRuntimeForm::RefreshControls() {
    // Disconnect waits only for a close already under way.
    m_ui->DisconnectButton->setEnabled(Work != TWork::Close && !ButtonCloseHeld);
}

bool TRuntimeForm::Readable(const std::string& order) const {
    TRuntime probe(RuntimeEndpoint->KeyId);
    return !ParseRuntimeConnect(order, probe, ApiHost());
}

void TRuntimeForm::ConnectOrder(const std::string& text, const std::string& tag) {
    // An order that cannot be read completely is refused before anything changes: a half-read order would
    // open a connection the service did not describe.
    if (!Readable(text)) {
        Log("Connect order refused: it cannot be read completely");
        return;
    }
    const bool replaced = RuntimeEndpoint->Ssh != nullptr || RuntimeEndpoint->GetTunnelCount() > 0;
    WorkTag = tag;
    WorkTagOnEnd = false;
    auto outcome = std::make_shared<TConnectOutcome>();
    StartWork(
        TWork::Connect,
        [this, outcome, text, replaced, runtime = RuntimeEndpoint, host = ApiHost(), stream = Context.Stream] {
            *outcome = Worker.Connect(*runtime, text, host, replaced, stream, Context.Log);
        },
        [this, outcome, tag, replaced] { ShowConnection(*outcome, tag, replaced); });
}

void TRuntimeForm::ShowConnection(const TConnectOutcome& outcome, const std::string& tag, bool replaced) {
    if (WorkTagOnEnd) Tag = tag;
    if (!outcome.Opened) {
        // A failed order leaves the console as it was, unless it replaced a connection: that one is gone.
        if (replaced) {
            SetStatus(StreamStatus());
            Shell.SetTrayPicture(TrayIdle);
            SetPage(EndpointPage);
        }
        return;
    }
    QTreeWidget* list = m_ui->TunnelsListView;
    list->setUpdatesEnabled(false);
    list->clear();
    for (const TOpenedTunnel& tunnel : outcome.Rows) {
        auto* row = new QTreeWidgetItem(list);
        row->setText(0, QString::fromStdString(tunnel.Name));
        row->setText(1, QString::fromStdString(tunnel.Address));
    }
    list->setUpdatesEnabled(true);
    Shell.SetTrayPicture(TrayConnected);
    SetPage(ConnectionPage);
    SetStatus(StatusBusy);
    Tag = tag;
}

std::string TRuntimeForm::CloseConnection(bool notice) {
    if (RuntimeEndpoint == nullptr) return {};
    if (Working()) {
        // Given up, the work ends promptly (its SSH waits end at once); its end is not heard.
        Worker.Abandon();
        Worker.Join();
        Work = TWork::None;
        ++WorkId;
        Held.clear();
        ButtonCloseHeld = false;
        RefreshControls();
    }
    return Worker.Drop(*RuntimeEndpoint, notice, Context.Stream, Context.Log);
}

void TRuntimeForm::DisconnectButtonClick() {
    if (RuntimeEndpoint == nullptr) return;
    if (Working()) {
        // The customer ends what is being opened as well: no use waiting for the server.
        if (ButtonCloseHeld) return;
        ButtonCloseHeld = true;
        AfterWork(
            [this] {
                ButtonCloseHeld = false;
                CloseByButton();
            },
            [this] {
                if (Work == TWork::Connect) Worker.Abandon();
            });
        RefreshControls();
        return;
    }
    CloseByButton();
}

void TRuntimeForm::CloseByButton() {
    auto error = std::make_shared<std::string>();
    StartWork(
        TWork::Close,
        [this, error, runtime = RuntimeEndpoint, stream = Context.Stream] {
            *error = Worker.Close(*runtime, true, stream, Context.Log, Worker.Token());
        },
        [this, error] {
            // The connection is gone: the console shows so before any box, and the status follows the stream
            // at once instead of waiting for the service.
            Shell.SetTrayPicture(TrayIdle);
            SetPage(EndpointPage);
            SetStatus(StreamStatus());
            UpdateTimerTimer();
            // A close given up for a new connection failed on purpose: nothing for the customer to read.
            if (error->empty() || Worker.WasAbandoned()) return;
            // The box comes once this end of work is through, and stream events go on meanwhile: what they
            // did stands, and the console's state is taken afresh when the box closes.
            QTimer::singleShot(0, this, [this, error] {
                Shell.ErrorMessage(QString::fromStdString(*error));
                UpdateTimerTimer();
                RefreshControls();
            });
        });
}

void TRuntimeForm::AnswerPassword(const std::string& challenge) {
    // "$<version>$<cost>$<salt>": the leading "$" is dropped, text after a third "$" too.
    std::string version, cost, salt;
    SplitText(challenge.empty() ? std::string_view() : std::string_view(challenge).substr(1), '$',
              {&version, &cost, &salt});
    const int rounds = WholeNumberOr(cost, 10);
    // The service chooses the cost; one that would hold the answer for seconds or days is refused as bcrypt
    // refuses one it cannot compute: no answer.
    if (rounds > MaxChallengeCost) return;
    StartWork(
        TWork::Answer,
        [password = Context.Preference.Password, rounds, salt, stream = Context.Stream] {
            TRuntimeWorker::Answer(password, rounds, salt, stream);
        },
        [] {});
}

}  // namespace qv::app
