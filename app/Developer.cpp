/*
 * Runs the developer page: a tile list of the endpoints held by Context.Endpoints, the selected
 * endpoint's details and tunnels, and toolbar buttons that add, edit, delete, reload, connect and
 * disconnect. List items keep only the address of their TDeveloper, so every handler that runs a
 * modal loop reads the selection again afterwards and checks that the endpoint and its State are
 * still what was asked about. A one-second UpdateTimer tick redraws the tile pictures, the button
 * states, the stream status and the usage line. Less is drawn while the window is hidden.
 * InactivityTimer asks whether to drop a connection that has been idle too long. The form
 * registers for UM_UPDATE_TEXTS so a language change re-labels it.
 */
#include "Developer.h"

#include "AppEvents.h"
#include "Dialogs.h"
#include "EndpointProperty.h"
#include "EndpointTiles.h"
#include "Helpers.h"
#include "Jsonparser.h"
#include "Log.h"
#include "Shell.h"
#include "StatusRefresh.h"
#include "System.h"
#include "Uitxthdl.h"
#include "ui_Developer.h"

#include <QHeaderView>
#include <QIcon>
#include <QListWidgetItem>
#include <QShowEvent>
#include <QTimer>
#include <QTreeWidgetItem>

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qv::app {

namespace {

// The %s in the inactivity question.
constexpr const char* ProductName = "Quorvantelix";
// Items store the endpoint's address as a quintptr under this role; ItemEndpoint casts it back.
constexpr int EndpointRole = Qt::UserRole;       // the TDeveloper an item shows (not owned)

// A button's picture, drawn greyed by its own image while the button is disabled.
QIcon ButtonPicture(const char* name) {
    // Both files are added at 24x24; Qt picks the Disabled one whenever the button is disabled, so
    // no code has to swap pictures on enable changes.
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/button-%1.svg").arg(QLatin1String(name)), QSize(24, 24), QIcon::Normal);
    icon.addFile(QStringLiteral(":/icons/button-%1-disabled.svg").arg(QLatin1String(name)), QSize(24, 24),
                 QIcon::Disabled);
    return icon;
}

// The conversions of a printf format, in order ("%3.1f%%" gives "f").
std::string Conversions(const std::string& format) {
    // Each '%' is followed past its flags, width, precision and length letters, and the next
    // character is recorded unless it is another '%'. For example, "%ld then %-5s" gives "ds", and
    // a '%' at the very end adds nothing.
    std::string found;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        ++i;
        while (i < format.size() && std::string_view("-+ #0123456789.lhzjt").find(format[i]) != std::string_view::npos)
            ++i;
        if (i < format.size() && format[i] != '%') found += format[i];
    }
    return found;
}

// A language text used as a printf format. A translation whose conversions differ from the built-in text's
// would read the wrong arguments, so such a text falls back to the built-in one.
std::string CheckedFormat(const std::string& text, const char* defaultText) {
    // For the inactivity question the default gives "sd"; a translation with "%d" before "%s"
    // gives "ds", so the default text is used instead.
    return Conversions(text) == Conversions(defaultText) ? text : std::string(defaultText);
}

}  // namespace

TDeveloperForm::TDeveloperForm(IShell& shell, TAppContext& context, QWidget* parent)
    : QWidget(parent), Shell(shell), Context(context), m_ui(std::make_unique<Ui::DeveloperForm>()) {
    m_ui->setupUi(this);
    setObjectName(QStringLiteral("DeveloperForm"));

    // Each timer is a child of the form, so it goes with it; none is started here, and FormShow
    // starts UpdateTimer.
    auto makeTimer = [this](const char* name, int interval) {
        auto* timer = new QTimer(this);
        timer->setObjectName(QLatin1String(name));
        timer->setInterval(interval);
        return timer;
    };
    UpdateTimer = makeTimer("UpdateTimer", 1000);
    ConnectionTimer = makeTimer("ConnectionTimer", 1000);
    ShowErrorTimer = makeTimer("ShowErrorTimer", 1500);
    InactivityTimer = makeTimer("InactivityTimer", 1000);
    connect(UpdateTimer, &QTimer::timeout, this, &TDeveloperForm::UpdateTimerTimer);
    connect(ConnectionTimer, &QTimer::timeout, this, &TDeveloperForm::ConnectionTimerTimer);
    connect(ShowErrorTimer, &QTimer::timeout, this, &TDeveloperForm::ShowErrorTimerTimer);
    connect(InactivityTimer, &QTimer::timeout, this, &TDeveloperForm::InactivityTimerTimer);

    auto* list = m_ui->EndpointsListView;
    SetUpTileList(list);
    connect(list, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current, QListWidgetItem*) { EndpointsListViewChange(current); });
    connect(list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem*) { EndpointsListViewDblClick(); });

    const int offlineWidths[] = {108, 90, 98, 66};
    for (int i = 0; i < 4; ++i) m_ui->OfflineTunnelsListView->setColumnWidth(i, offlineWidths[i]);
    const int onlineWidths[] = {110, 120, 120};
    for (int i = 0; i < 3; ++i) m_ui->OnlineTunnelsListView->setColumnWidth(i, onlineWidths[i]);

    connect(m_ui->ConnectToolButton, &QToolButton::clicked, this, [this] { ConnectToolButtonClick(); });
    connect(m_ui->DisconnectToolButton, &QToolButton::clicked, this, [this] { DisconnectToolButtonClick(); });
    connect(m_ui->AddEndpointToolButton, &QToolButton::clicked, this, [this] { AddEndpointToolButtonClick(); });
    connect(m_ui->DeleteEndpointToolButton, &QToolButton::clicked, this,
            [this] { DeleteEndpointToolButtonClick(); });
    connect(m_ui->EditEndpointToolButton, &QToolButton::clicked, this, [this] { EditEndpointToolButtonClick(); });
    connect(m_ui->UpdateEndpointToolButton, &QToolButton::clicked, this,
            [this] { UpdateEndpointToolButtonClick(); });
    SetButtonPictures();
    // The status refresher gets a watch of this form's token, which the destructor revokes before
    // anything else.
    StatusRefresh = std::make_unique<TStatusRefresh>(Context, Token.Watch());

    // Joins the broadcast list so UM_UPDATE_TEXTS reaches event().
    RegisterForm(this);
}

TDeveloperForm::~TDeveloperForm() {
    // The token is revoked first, then Destroying is set and the form leaves the broadcast list.
    Token.Revoke();
    Destroying = true;
    UnregisterForm(this);
}

TReceiverWatch TDeveloperForm::ReceiverWatch() const { return Token.Watch(); }

TStreamHandler TDeveloperForm::StreamHandler() {
    TStreamHandler handler;
    // Only the message bytes are passed on; the message type and the flag are ignored. The lambda
    // holds a bare this, so it is only usable while the form exists.
    handler.WebSocketMessage = [this](const std::string& bytes, TStreamMessageType, bool) {
        WebSocketMessage(bytes);
    };
    return handler;
}

void TDeveloperForm::SetButtonPictures() {
    m_ui->AddEndpointToolButton->setIcon(ButtonPicture("add"));
    m_ui->DeleteEndpointToolButton->setIcon(ButtonPicture("delete"));
    m_ui->EditEndpointToolButton->setIcon(ButtonPicture("edit"));
    m_ui->UpdateEndpointToolButton->setIcon(ButtonPicture("update"));
    m_ui->ConnectToolButton->setIcon(ButtonPicture("connect"));
    m_ui->DisconnectToolButton->setIcon(ButtonPicture("disconnect"));
}

QString TDeveloperForm::Text(const char* section, const char* key, const char* defaultText) const {
    return QString::fromStdString(Context.Texts.GetText(section, key, defaultText));
}

bool TDeveloperForm::event(QEvent* event) {
    if (event->type() == UM_UPDATE_TEXTS) {
        UpdateTexts();
        return true;
    }
    return QWidget::event(event);
}

// Shown starts false, so only the first show loads the list and starts the timer; later shows run
// one tick at once.
void TDeveloperForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!Shown) {
        Shown = true;
        FormShow();
    } else {
        // Back from the tray: what the hidden ticks left out, at once.
        UpdateTimerTimer();
    }
}

// Before the first show the form counts as seen, so a tick run then does the full update;
// afterwards only a visible form does.
bool TDeveloperForm::Seen() const { return !Shown || isVisible(); }

void TDeveloperForm::UpdateTexts() {
    const char* section = "DeveloperForm";
    m_ui->NameLabel->setText(Text(section, "NameLabel", "Name"));
    m_ui->LocationLabel->setText(Text(section, "LocationLabel", "Location"));
    m_ui->KeyIdLabel->setText(Text(section, "KeyIdLabel", "Key ID"));
    const struct {
        QToolButton* Button;
        const char* Key;
        const char* Default;
    } hints[] = {{m_ui->AddEndpointToolButton, "AddEndpointHint", "Add endpoint"},
                 {m_ui->DeleteEndpointToolButton, "DeleteEndpointHint", "Delete endpoint"},
                 {m_ui->EditEndpointToolButton, "EditEndpointHint", "Edit endpoint"},
                 {m_ui->UpdateEndpointToolButton, "UpdateEndpointHint", "Update"},
                 {m_ui->ConnectToolButton, "ConnectHint", "Connect"},
                 {m_ui->DisconnectToolButton, "DisconnectHint", "Disconnect"}};
    // Each button gets the same text as its tooltip, its caption and its accessible name.
    for (const auto& hint : hints) {
        const QString text = Text(section, hint.Key, hint.Default);
        hint.Button->setToolTip(text);
        hint.Button->setText(text);
        hint.Button->setAccessibleName(text);
    }
    QTreeWidgetItem* offline = m_ui->OfflineTunnelsListView->headerItem();
    offline->setText(0, Text(section, "ColumnName", "Name"));
    offline->setText(1, Text(section, "ColumnIpAddress", "IP address"));
    offline->setText(2, Text(section, "ColumnService", "Service"));
    offline->setText(3, Text(section, "ColumnTcpPort", "TCP port"));
    QTreeWidgetItem* online = m_ui->OnlineTunnelsListView->headerItem();
    online->setText(0, Text(section, "ColumnName", "Name"));
    online->setText(1, Text(section, "ColumnLocalAddress", "Local address"));
    online->setText(2, Text(section, "ColumnRemoteAddress", "Remote address"));
    // What a screen reader calls the two lists.
    m_ui->OfflineTunnelsListView->setAccessibleName(Text(section, "TunnelsList", "Tunnels"));
    m_ui->OnlineTunnelsListView->setAccessibleName(Text(section, "OpenTunnelsList", "Open tunnels"));
}

void TDeveloperForm::FormShow() {
    // The first tab is shown, the list is loaded and the one-second tick starts.
    m_ui->TunnelPageControl->setCurrentIndex(0);
    LoadEndpoints();
    UpdateTimer->start();
}

// ---- the endpoint list ------------------------------------------------------------------------------------

TDeveloper* TDeveloperForm::ItemEndpoint(const QListWidgetItem* item) {
    // A null item gives null, and so does an item whose role data was cleared, as the delete
    // handler does.
    if (!item) return nullptr;
    return reinterpret_cast<TDeveloper*>(item->data(EndpointRole).value<quintptr>());
}

QListWidgetItem* TDeveloperForm::SelectedItem() const {
    // One selection at most: it is the current item but after a deselection, which the scan below finds.
    QListWidgetItem* current = m_ui->EndpointsListView->currentItem();
    if (current && current->isSelected()) return current;
    const auto selected = m_ui->EndpointsListView->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

TDeveloper* TDeveloperForm::SelectedEndpoint() const { return ItemEndpoint(SelectedItem()); }

bool TDeveloperForm::IsListed(const TEndpoint* endpoint) const {
    // The shared lock keeps the item list from changing while it is scanned; only the address is
    // compared.
    std::shared_lock lock(Context.Endpoints.Lock);
    return std::any_of(Context.Endpoints.Items.begin(), Context.Endpoints.Items.end(),
                       [endpoint](const auto& item) { return item.get() == endpoint; });
}

void TDeveloperForm::AddItem(TDeveloper* endpoint) {
    auto* item = new QListWidgetItem(QString::fromStdString(endpoint->Name));
    // A new tile starts as offline; the first tick sets its real picture from the endpoint's
    // status.
    SetTilePicture(item, EndpointOffline);
    item->setData(LocationRole, QString::fromStdString(endpoint->Location));
    item->setData(Qt::AccessibleDescriptionRole, QString::fromStdString(endpoint->Location));
    item->setData(EndpointRole, QVariant::fromValue(reinterpret_cast<quintptr>(endpoint)));
    m_ui->EndpointsListView->addItem(item);
}

void TDeveloperForm::LoadEndpoints() {
    bool boxShown = false;
    // Without a REST client nothing is fetched, and the list shows what Context.Endpoints already
    // holds.
    if (Context.Http) {
        const std::string error = Context.Endpoints.Load(*Context.Http);
        boxShown = !error.empty();
        if (boxShown) Shell.ErrorMessage(QString::fromStdString(error));
    }
    // The refresher is told of the load even when nothing was fetched or the load failed.
    StatusRefresh->ListLoaded();
    // An endpoint whose connection the display follows stays selected (one may begin while the box is open).
    const TDeveloper* following = SelectedEndpoint();
    // An Idle endpoint is not kept; the selection then falls back to the first row.
    if (following && following->State.load() == TConnectionState::Idle) following = nullptr;
    auto* list = m_ui->EndpointsListView;
    {
        // Blocking the list's signals stops currentItemChanged from firing for each removed or
        // added item. The single change comes from setCurrentRow below, after the blocker is gone.
        const QSignalBlocker blocker(list);
        list->setUpdatesEnabled(false);
        list->clear();
        for (int i = 0; i < Context.Endpoints.GetCount(); ++i)
            if (auto* developer = dynamic_cast<TDeveloper*>(Context.Endpoints.GetEndpoint(i))) AddItem(developer);
        list->setUpdatesEnabled(true);
    }
    // With no items nothing is selected, so delete and edit are disabled and the detail labels are
    // cleared.
    if (list->count() == 0) {
        m_ui->DeleteEndpointToolButton->setEnabled(false);
        m_ui->EditEndpointToolButton->setEnabled(false);
        EndpointsListViewChange(nullptr);
    } else {
        // The row of the followed endpoint is searched; for example, if it sits in row 3, row 3
        // becomes current. With none followed, or none found, row 0 is used.
        int row = 0;
        for (int i = 0; following && i < list->count(); ++i)
            if (ItemEndpoint(list->item(i)) == following) row = i;
        list->setCurrentRow(row);
    }
    // Resume runs only after an error box was shown.
    if (boxShown) Resume();
}

void TDeveloperForm::EndpointsListViewChange(QListWidgetItem* item) {
    TDeveloper* endpoint = ItemEndpoint(item);
    // A null endpoint clears only the three labels; the tunnel rows stay, which is why the delete
    // handler clears them itself.
    if (!endpoint) {
        m_ui->KeyIdEditLabel->setText(QString());
        m_ui->NameEditLabel->setText(QString());
        m_ui->LocationEditLabel->setText(QString());
        return;
    }
    m_ui->KeyIdEditLabel->setText(QString::fromStdString(endpoint->GetDisplayKeyId()));
    m_ui->NameEditLabel->setText(QString::fromStdString(endpoint->Name));
    m_ui->LocationEditLabel->setText(QString::fromStdString(endpoint->Location));

    auto* tunnels = m_ui->OfflineTunnelsListView;
    tunnels->setUpdatesEnabled(false);
    tunnels->clear();
    for (int i = 0; i < endpoint->GetTunnelCount(); ++i) {
        const TTunnel* tunnel = endpoint->GetTunnel(i);
        // Null tunnel entries get no row.
        if (!tunnel) continue;
        auto* row = new QTreeWidgetItem(tunnels);
        row->setText(0, QString::fromStdString(tunnel->Name));
        row->setText(1, QString::fromStdString(tunnel->Ip));
        row->setText(2, QString::fromStdString(ServiceNameForPort(tunnel->Port)));
        row->setText(3, QString::number(tunnel->Port));
    }
    tunnels->setUpdatesEnabled(true);
    // The tick runs at once so the buttons match the new selection without waiting a second.
    UpdateTimerTimer();
}

int TDeveloperForm::ShowEditor(TDeveloper& endpoint) {
    // A set hook replaces the editor dialog entirely.
    if (EditorHook) return EditorHook(endpoint);
    // The editor is made once, as a child of the form, and reused. Its Endpoint points at the
    // endpoint only while the modal loop runs.
    if (!Editor) Editor = new TEndpointPropertyForm(Shell, Context, this);
    Editor->Endpoint = &endpoint;
    const int result = Editor->ShowModal();
    Editor->Endpoint = nullptr;
    return result;
}

void TDeveloperForm::AddEndpointToolButtonClick() {
    // The new endpoint stays owned by this unique_ptr unless the editor has put it into
    // Context.Endpoints.
    auto fresh = std::make_unique<TDeveloper>();
    const int result = ShowEditor(*fresh);
    // An editor that created the endpoint on the service has handed it to the list; anything else is ours.
    TDeveloper* added = IsListed(fresh.get()) ? fresh.release() : nullptr;
    if (!added) {
        // Also on OK: a creation the editor could not read back is not in the list, and an item must not
        // point at an endpoint nobody keeps.
        fresh.reset();
        Resume();
        return;
    }
    // A listed endpoint whose editor did not return OK gets no tile until the next LoadEndpoints.
    if (result == mrOk) {
        AddItem(added);
        // A connection that began while the editor was open keeps the selection: the display follows it.
        const TDeveloper* selected = SelectedEndpoint();
        if (!selected || selected->State.load() == TConnectionState::Idle)
            m_ui->EndpointsListView->setCurrentRow(m_ui->EndpointsListView->count() - 1);
    }
    Resume();
}

void TDeveloperForm::DeleteEndpointToolButtonClick() {
    QListWidgetItem* item = SelectedItem();
    if (!item) return;
    const QString question = Text("DeveloperForm", "ConfirmDeleteEndpoint",
                                  "Are you sure you want to delete selected endpoint?");
    // The endpoint asked about is noted before the question, so it can be compared afterwards.
    const TDeveloper* asked = ItemEndpoint(item);
    const int answer = ConfirmDialog(question);
    // The question ran a modal loop: the item may be gone by now, and a connection of the endpoint (the
    // service's "connect") may have begun, which keeps it.
    item = SelectedItem();
    TDeveloper* endpoint = ItemEndpoint(item);
    // Deletion goes ahead only on Yes, when the same endpoint is still selected, Idle, and a REST
    // client exists.
    if (answer != mrYes || !endpoint || endpoint != asked ||
        endpoint->State.load() != TConnectionState::Idle || !Context.Http) {
        Resume();
        return;
    }
    // On a service error the tile stays and the message is shown.
    const std::string error = Context.Endpoints.DeleteEndpoint(endpoint, *Context.Http);
    if (!error.empty()) {
        Shell.ErrorMessage(QString::fromStdString(error));
        Resume();
        return;
    }
    auto* list = m_ui->EndpointsListView;
    {
        const QSignalBlocker blocker(list);
        // The item's address is cleared before the item is deleted, and the block keeps the
        // removal and deselection from firing change handlers.
        item->setData(EndpointRole, QVariant());
        delete list->takeItem(list->row(item));
        list->setCurrentRow(-1);
        list->clearSelection();
    }
    // The labels and the tunnel rows are both cleared, since the null case above leaves the rows.
    EndpointsListViewChange(nullptr);
    m_ui->OfflineTunnelsListView->clear();
    Resume();
}

void TDeveloperForm::EditEndpointToolButtonClick() {
    TDeveloper* endpoint = SelectedEndpoint();
    if (!endpoint) return;
    const int result = ShowEditor(*endpoint);
    // The editor's modal loop may have changed the selection: update the item that shows this endpoint.
    auto* list = m_ui->EndpointsListView;
    // The result is checked in the loop condition, so any answer but OK updates nothing. The
    // endpoint's tile is searched rather than the selected one.
    for (int i = 0; result == mrOk && i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        if (ItemEndpoint(item) != endpoint) continue;
        item->setText(QString::fromStdString(endpoint->Name));
        item->setData(LocationRole, QString::fromStdString(endpoint->Location));
        item->setData(Qt::AccessibleDescriptionRole, QString::fromStdString(endpoint->Location));
        EndpointsListViewChange(item);
        break;
    }
    Resume();
}

void TDeveloperForm::UpdateEndpointToolButtonClick() {
    // The stream is closed first, then the list is fetched again.
    if (Context.Stream) Context.Stream->Close();
    LoadEndpoints();
}

void TDeveloperForm::ConnectToolButtonClick() {
    TDeveloper* endpoint = SelectedEndpoint();
    // Only an endpoint whose status is online can be connected.
    if (!endpoint || endpoint->Status != StatusOnline) return;
    // A request counts from Idle, or connected (a new connection replaces the one the service let go); an
    // attempt under way, an error not yet acknowledged or a teardown is left to finish.
    const TConnectionState state = endpoint->State.load();
    if (state != TConnectionState::Idle && state != TConnectionState::Connected) return;
    const auto& endpoints = Context.Endpoints;
    // A connection needs both some time and some data left; either at zero or below shows the
    // limit message.
    if (endpoints.RemainingTime.count() <= 0 || endpoints.RemainingData <= 0) {
        Shell.ErrorMessage(
            Text("DeveloperForm", "DataExceeded", "Usage thresholds exceeded./nContact technical support."));
        Resume();
        return;
    }
    // Without a REST client the worker would have nothing to call the service with.
    if (!Context.Http) return;
    RequestConnection(*endpoint);
    // While the attempt runs, the list and every button but disconnect are disabled, and
    // ConnectionTimer starts.
    m_ui->AddEndpointToolButton->setEnabled(false);
    m_ui->DeleteEndpointToolButton->setEnabled(false);
    m_ui->EditEndpointToolButton->setEnabled(false);
    m_ui->UpdateEndpointToolButton->setEnabled(false);
    m_ui->ConnectToolButton->setEnabled(false);
    m_ui->EndpointsListView->setEnabled(false);
    ConnectionTimer->start();
}

void TDeveloperForm::DisconnectToolButtonClick() {
    DisconnectSelected(true);
    // The tray goes back to idle even when nothing was selected or busy.
    Shell.SetTrayPicture(TrayIdle);
}

void TDeveloperForm::DisconnectSelected(bool notify) {
    TDeveloper* endpoint = SelectedEndpoint();
    // Only a busy endpoint is moved to Disconnection; notify chooses whether the end is also
    // reported.
    if (!endpoint || endpoint->Status != StatusBusy) return;
    endpoint->State.store(TConnectionState::Disconnection);
    if (notify) TellConnectionOver(*endpoint);
}

void TDeveloperForm::EndpointsListViewDblClick() {
    TDeveloper* endpoint = SelectedEndpoint();
    if (!endpoint) return;
    // A double-click toggles: a busy endpoint is disconnected, any other is connected if the
    // connect rules allow it.
    if (endpoint->Status == StatusBusy)
        DisconnectToolButtonClick();
    else
        ConnectToolButtonClick();
}

int TDeveloperForm::ConfirmDialog(const QString& text) {
    // A Yes/Cancel box with no icon, over this form; the caller compares the result with mrYes.
    TDialogRequest request;
    request.Icon = TDialogIcon::None;
    request.Buttons = TDialogButtons::YesCancel;
    request.Text = text;
    request.Placement = TDialogPlacement::OnParent;
    return TDialogs::Show(request, this).ModalResult;
}

// ---- the connection display -------------------------------------------------------------------------------

bool TDeveloperForm::StreamOpen() const { return Context.Stream && Context.Stream->IsConnected(); }

bool TDeveloperForm::StatusRefreshBusy() const {
    return StatusRefresh->Busy();
}

void TDeveloperForm::StreamSend(const std::string& text) {
    // Nothing is sent while there is no stream.
    if (Context.Stream) Context.Stream->Send(text);
}

void TDeveloperForm::SetStatusIcon(int k) {
    // Set every second: only a change repaints (a label cleared meanwhile counts as a change).
    const bool picture = k == StatusOk || k == StatusFault;
    // Example: k is StatusOk, the same as last time, and the pixmap is still there, so nothing
    // happens. If the label lost its pixmap, the check fails and the picture is set again.
    if (k == StatusPictureShown && m_ui->StatusImage->pixmap().isNull() != picture) return;
    StatusPictureShown = k;
    m_ui->StatusImage->clear();
    if (picture) m_ui->StatusImage->setPixmap(Shell.StatusPicture(k).pixmap(16, 16));
}

void TDeveloperForm::UpdateEndpointIcon(int index, int status) {
    QListWidgetItem* item = m_ui->EndpointsListView->item(index);
    TDeveloper* endpoint = ItemEndpoint(item);
    if (!endpoint) return;
    const bool connected = endpoint->State.load() == TConnectionState::Connected;
    // For a connected endpoint the tile picture only changes on Busy. Offline or Online while
    // connected act only when the stream is open: Offline starts the teardown, and Online asks for
    // the connection again.
    switch (status) {
    case StatusOffline:
        if (!connected) {
            SetTilePicture(item, EndpointOffline);
        } else if (StreamOpen()) {
            endpoint->State.store(TConnectionState::Disconnection);
            endpoint->ServiceHolds.store(false); // the service, reporting the runtime gone, holds nothing
        }
        break;
    case StatusOnline:
        if (!connected)
            SetTilePicture(item, EndpointOnline);
        else if (StreamOpen())
            RequestConnection(*endpoint);
        break;
    case StatusBusy:
        // A busy endpoint shows connected when this program holds the connection, and busy
        // otherwise.
        SetTilePicture(item, connected ? EndpointConnected : EndpointBusy);
        break;
    default:
        break;
    }
}

void TDeveloperForm::UpdateTimerTimer() {
    // The timer is stopped here and started at the end, so the next tick comes a full second after
    // this one ends. A direct call from a show or a selection change also restarts that second.
    UpdateTimer->stop();
    RefreshStatusAfterReconnect();
    TellPendingEnds();
    // Hidden in the tray, the tick does only what is seen or acted on elsewhere: the tray's picture and the
    // tile rule's requests for a connected endpoint. The pictures and labels follow when the window shows.
    const bool seen = Seen();
    auto* list = m_ui->EndpointsListView;
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        TDeveloper* endpoint = ItemEndpoint(item);
        // Hidden, only connected endpoints are processed, because the tile rule may act on them.
        if (!endpoint || (!seen && endpoint->State.load() != TConnectionState::Connected)) continue;
        // Tiles with an empty name are left alone.
        if (!item->text().isEmpty()) UpdateEndpointIcon(i, endpoint->Status);
    }

    // The tray picture is set on every tick; the label and status icon only when the form is seen.
    // The lambda returns whether the stream is open.
    auto showStreamState = [this, seen] {
        const bool open = StreamOpen();
        Shell.SetTrayPicture(open ? TrayIdle : TrayDeveloperNotReady);
        if (!seen) return open;
        if (open)
            m_ui->StatusLabel->setText(Text("Status", "ReadyToConnect", "Ready to connect"));
        else
            m_ui->StatusLabel->setText(Text("Status", "NotReady", "Not ready. Please check your connection"));
        SetStatusIcon(open ? StatusOk : StatusFault);
        return open;
    };

    QListWidgetItem* selected = SelectedItem();
    TDeveloper* endpoint = ItemEndpoint(selected);
    // With an Idle endpoint selected, add, delete and edit follow the stream state. Connect needs
    // the endpoint online with at least one tunnel.
    if (selected && endpoint && endpoint->State.load() == TConnectionState::Idle) {
        const bool open = showStreamState();
        m_ui->AddEndpointToolButton->setEnabled(open);
        m_ui->DeleteEndpointToolButton->setEnabled(open);
        m_ui->EditEndpointToolButton->setEnabled(open);
        m_ui->TunnelPageControl->setCurrentIndex(0);
        list->setEnabled(true);
        m_ui->UpdateEndpointToolButton->setEnabled(true);
        m_ui->DisconnectToolButton->setEnabled(false);
        m_ui->ConnectToolButton->setEnabled(endpoint->Status == StatusOnline && endpoint->GetTunnelCount() > 0);
    } else if (!selected) {
        showStreamState();
        m_ui->DeleteEndpointToolButton->setEnabled(false);
        m_ui->EditEndpointToolButton->setEnabled(false);
        m_ui->ConnectToolButton->setEnabled(false);
    }

    const auto& endpoints = Context.Endpoints;
    if (seen) {
        // Example: with the built-in text, a remaining text R and 7.5 percent, the label reads
        // "Remaining: R | 7.5% data". A translation with other conversions falls back to the
        // default.
        const char* usageDefault = "Remaining: %s | %3.1f%% data";
        const std::string usage =
            CheckedFormat(Context.Texts.GetText("DeveloperForm", "UsageLabel", usageDefault), usageDefault);
        const std::string remaining = endpoints.GetRemainingTimeText();
        m_ui->UsageLabel->setText(
            QString::asprintf(usage.c_str(), remaining.c_str(), endpoints.GetRemainingDataPercent()));
    }

    // The limits override any enabling above, so connect stays off once time or data is used up.
    if (m_ui->ConnectToolButton->isEnabled() &&
        (endpoints.RemainingTime.count() <= 0 || endpoints.RemainingData <= 0))
        m_ui->ConnectToolButton->setEnabled(false);
    UpdateTimer->start();
}

void TDeveloperForm::RefreshStatusAfterReconnect() {
    // Idle, or connected (a connection the service ended while the stream was away shows as online and is taken
    // up again by the tile rule). An attempt under way is left to settle first: its connect call holds the REST
    // client, and a status read before the grant would look like a connection the service let go.
    const TDeveloper* endpoint = SelectedEndpoint();
    // No selection counts as Idle, so the refresh is allowed.
    const TConnectionState state = endpoint ? endpoint->State.load() : TConnectionState::Idle;
    StatusRefresh->Tick(state == TConnectionState::Idle || state == TConnectionState::Connected);
}

void TDeveloperForm::InactivityTimerTimer() {
    // With no selection the handler returns without stopping the timer, so it keeps ticking.
    TDeveloper* endpoint = SelectedEndpoint();
    if (!endpoint) return;
    InactivityTimer->stop();
    const int minutes = Context.Preference.AutoDisconnectMinutes;
    // While the question is open a new connection's count goes on; it asks once the question is answered.
    if (endpoint->State.load() != TConnectionState::Connected || minutes <= 0 || Asking) {
        InactivityTimer->start();
        return;
    }
    const auto now = Context.Clock.Now();
    // Any open connection counts as activity and moves the start of the idle span to now.
    if (endpoint->GetConnectionCount() > 0) LastActivity = now;
    // Whole minutes are counted, truncated: after 9 minutes 59 seconds idle, a 10-minute setting
    // does not ask yet.
    const auto idle = std::chrono::duration_cast<std::chrono::minutes>(now - LastActivity).count();
    if (idle < minutes) {
        InactivityTimer->start();
        return;
    }
    const char* questionDefault =
        "No active connections to %s have been detected for %d minutes.\nDo you want to disconnect?";
    const std::string question = CheckedFormat(
        Context.Texts.GetText("DeveloperForm", "NoActiveConnection", questionDefault), questionDefault);
    const QString text = QString::asprintf(question.c_str(), ProductName, static_cast<int>(minutes));
    // The grant count before the question tells afterwards whether the connection was replaced
    // meanwhile.
    const unsigned grant = endpoint->Grants.load();
    // Asking makes ticks during the question restart the timer without asking again.
    Asking = true;
    const int answer = AskAutoDisconnect(text);
    Asking = false;
    // The answer is about the connection it was asked for: one that ended, or was replaced, while the
    // question was open is left alone (a new one has its own count).
    const TDeveloper* current = SelectedEndpoint();
    if (answer == mrYes && current == endpoint && endpoint->Grants.load() == grant &&
        endpoint->State.load() == TConnectionState::Connected)
        DisconnectToolButtonClick();
    Resume();
}

int TDeveloperForm::AskAutoDisconnect(const QString& text) {
    TDialogRequest request;
    request.Icon = TDialogIcon::Information;
    request.Buttons = TDialogButtons::YesNo;
    request.Text = text;
    request.VerificationText = Text("MainForm", "RememberChoice", "Remember my choice");
    request.Placement = TDialogPlacement::CentreOnMainWindow;
    // The choice is only stored when the box comes back ticked.
    RememberChoice = false;  // the box starts unticked
    const TDialogAnswer answer = TDialogs::Show(request, this);
    RememberChoice = answer.VerificationTicked;
    if (RememberChoice) {
        // The answer is kept in the preferences. A failure to save is shown as an error, and the
        // answer is still returned.
        Context.Preference.AutoDisconnectChoice = answer.ModalResult;
        try {
            Shell.SavePreferences();
        } catch (const std::exception& e) {
            Shell.ErrorMessage(QString::fromUtf8(e.what()));
        }
    }
    return answer.ModalResult;
}

}  // namespace qv::app
