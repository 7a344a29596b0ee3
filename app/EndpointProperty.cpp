#include "EndpointProperty.h"

#include "AppEvents.h"
#include "Dialogs.h"
#include "Helpers.h"
#include "Shell.h"
#include "System.h"
#include "Uitxthdl.h"
#include "ui_EndpointProperty.h"

#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProxyStyle>
#include <QScrollBar>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>

namespace qv::app {

namespace {

constexpr int RowTunnelRole = Qt::UserRole;       // the TTunnel the row shows (null for a new row)
constexpr int RowTunnelIdRole = Qt::UserRole + 1; // that tunnel's service id, read when the row was made
constexpr int ColumnWidths[] = {124, 100, 120, 66};
constexpr int MinNameLength = 2;
constexpr int MaxNameLength = 20;
constexpr int MinPasswordLength = 8;
constexpr const char* KeyIdFormatDefault =
    "Entered Key ID is not in a valid format. Please enter a valid format or press escape to exit.";

const QString CustomService = QString::fromLatin1(ServiceTable.back().Name);

// Shows every password character as "*".
class TStarPasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// The port editor takes any number typed, so that OK can say a port out of range is not valid instead of the
// field silently dropping the digit that took it out of range (70000 would become 7000).
class TPortSpinBox : public QSpinBox {
public:
    using QSpinBox::QSpinBox;
    // Shows a cell's text as it is, also one that is not a valid port.
    void ShowText(const QString& text) { lineEdit()->setText(text); }

protected:
    QValidator::State validate(QString& input, int& position) const override {
        const QString typed = input.trimmed();
        QString checked = input;  // the spin box's own check may rewrite what it refuses
        const QValidator::State state = QSpinBox::validate(checked, position);
        if (state != QValidator::Invalid) {
            input = checked;
            return state;
        }
        const bool digits = !typed.isEmpty() &&
                            std::all_of(typed.begin(), typed.end(), [](QChar c) { return c.isDigit(); });
        return digits ? QValidator::Intermediate : QValidator::Invalid;
    }
};

// Characters as a user counts them (a character outside the BMP is one, not two).
qsizetype CharCount(const QString& text) { return text.toUcs4().size(); }

bool IsValidPortText(const QString& text) {
    bool ok = false;
    const int port = text.toInt(&ok, 10);
    return ok && port >= 1 && port <= 65535;
}

// A focus change that is only the window losing or regaining activation (a message box, a popup): not a
// user leaving the field.
bool IsWindowFocusChange(const QEvent* event) {
    const auto reason = static_cast<const QFocusEvent*>(event)->reason();
    return reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
}

// Whether the focus is in this cell editor, a popup of its own included (a popup is a window of its own,
// which isAncestorOf does not look into).
bool FocusIsWithin(const QWidget* editor) {
    for (const QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget())
        if (widget == editor) return true;
    return false;
}

}  // namespace

TEndpointPropertyForm::TEndpointPropertyForm(IShell& shell, TAppContext& context, QWidget* parent)
    : QDialog(parent), Shell(shell), Context(context), m_ui(std::make_unique<Ui::EndpointPropertyForm>()) {
    m_ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setFixedSize(483, 407);
    m_ui->NameEdit->setMaxLength(MaxNameLength);

    auto* passwordStyle = new TStarPasswordStyle;
    passwordStyle->setParent(this);
    m_ui->PasswordEdit->setStyle(passwordStyle);

    // The developer console's add and delete pictures.
    QIcon addIcon(QStringLiteral(":/icons/button-add.svg"));
    addIcon.addFile(QStringLiteral(":/icons/button-add-disabled.svg"), {}, QIcon::Disabled);
    m_ui->AddTunnelToolButton->setIcon(addIcon);
    QIcon deleteIcon(QStringLiteral(":/icons/button-delete.svg"));
    deleteIcon.addFile(QStringLiteral(":/icons/button-delete-disabled.svg"), {}, QIcon::Disabled);
    m_ui->DeleteTunnelToolButton->setIcon(deleteIcon);

    QTreeWidget* list = m_ui->TunnelsListView;
    list->header()->setSectionsMovable(false);
    list->header()->setSectionsClickable(false);
    for (int column = 0; column < 4; ++column)
        list->header()->resizeSection(column, ColumnWidths[column]);

    // The cell editors lie over the list as siblings of it, so that they are ordinary controls of the dialog
    // for keyboard focus and for assistive technology.
    QWidget* host = m_ui->TunnelsGroupBox;
    TunnelNameEdit = new QLineEdit(host);
    TunnelNameEdit->setObjectName(QStringLiteral("TunnelNameEdit"));
    IpAddressEdit = new QLineEdit(host);
    IpAddressEdit->setObjectName(QStringLiteral("IpAddressEdit"));
    ServiceComboBox = new QComboBox(host);
    ServiceComboBox->setObjectName(QStringLiteral("ServiceComboBox"));
    ServiceComboBox->setEditable(false);
    for (const auto& service : ServiceTable)
        ServiceComboBox->addItem(QString::fromLatin1(service.Name));
    TcpPortSpinEdit = new TPortSpinBox(host);
    TcpPortSpinEdit->setObjectName(QStringLiteral("TcpPortSpinEdit"));
    TcpPortSpinEdit->setRange(1, 65535);
    TcpPortSpinEdit->setAccelerated(true);
    int rowHeight = 0;
    for (int column = 0; column < 4; ++column) {
        QWidget* editor = CellEditor(column);
        editor->hide();
        editor->installEventFilter(this);
        rowHeight = std::max(rowHeight, editor->sizeHint().height());
    }
    // The spin box hands its keys to its own line edit; watch that one too.
    if (auto* spinText = TcpPortSpinEdit->findChild<QLineEdit*>()) spinText->installEventFilter(this);
    RowHeight = rowHeight;

    list->viewport()->installEventFilter(this);
    m_ui->KeyIdEdit->installEventFilter(this);
    KeyIdRefusal.setSingleShot(true);
    KeyIdRefusal.setInterval(0);
    connect(&KeyIdRefusal, &QTimer::timeout, this, &TEndpointPropertyForm::KeyIdRefused);
    connect(list->header(), &QHeaderView::sectionResized, this, [this] { PlaceOpenEditor(); });
    connect(list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { PlaceOpenEditor(); });
    // Delete is usable exactly while a row is selected, however it got selected (a click, +, OK's checks).
    connect(list, &QTreeWidget::itemSelectionChanged, this,
            [this] { m_ui->DeleteTunnelToolButton->setEnabled(SelectedRow() != nullptr); });
    connect(ServiceComboBox, &QComboBox::activated, this, &TEndpointPropertyForm::ServiceComboBoxChange);
    connect(m_ui->AddTunnelToolButton, &QToolButton::clicked, this,
            &TEndpointPropertyForm::AddTunnelToolButtonClick);
    connect(m_ui->DeleteTunnelToolButton, &QToolButton::clicked, this,
            &TEndpointPropertyForm::DeleteTunnelToolButtonClick);
    connect(m_ui->OkButton, &QPushButton::clicked, this, &TEndpointPropertyForm::OkButtonClick);
    connect(m_ui->CancelButton, &QPushButton::clicked, this, &TEndpointPropertyForm::CancelButtonClick);

    // Made after a language was chosen (the console makes its editor at the first Add or Edit): the texts of
    // the current language from the start, not only at the next switch.
    UpdateTexts();
    RegisterForm(this);
}

TEndpointPropertyForm::~TEndpointPropertyForm() { UnregisterForm(this); }

int TEndpointPropertyForm::ShowModal() {
    if (!Endpoint) return mrCancel;
    FormShow();
    if (QWidget* mainWindow = Shell.MainWindow(); mainWindow && mainWindow->isVisible())
        move(mainWindow->frameGeometry().center() - QPoint(width() / 2, height() / 2));
    return exec() == mrOk ? mrOk : mrCancel;
}

bool TEndpointPropertyForm::event(QEvent* event) {
    if (event->type() == UM_UPDATE_TEXTS) {
        UpdateTexts();
        return true;
    }
    return QDialog::event(event);
}

// ---- loading ----

void TEndpointPropertyForm::FormShow() {
    if (!Endpoint) return;
    CloseCellEditorsQuietly();
    DeletedIds.clear();

    const QString keyId = QString::fromStdString(Endpoint->GetDisplayKeyId());
    m_ui->KeyIdEdit->setText(keyId);
    m_ui->KeyIdEdit->setEnabled(keyId.isEmpty());
    KeyIdOnEnter = m_ui->KeyIdEdit->text();

    m_ui->PasswordEdit->setText(Endpoint->HasPassword ? QString::fromStdString(std::string(PasswordPlaceholder))
                                                      : QString());
    // A longer name from the service is shown whole rather than cut (and then saved cut) by the field.
    const QString name = QString::fromStdString(Endpoint->Name);
    m_ui->NameEdit->setMaxLength(std::max<int>(MaxNameLength, static_cast<int>(name.size())));
    m_ui->NameEdit->setText(name);
    m_ui->NameEdit->setFocus(Qt::OtherFocusReason);
    m_ui->LocationEdit->setText(QString::fromStdString(Endpoint->Location));

    QTreeWidget* list = m_ui->TunnelsListView;
    list->setUpdatesEnabled(false);
    list->clear();
    const int count = Endpoint->GetTunnelCount();
    for (int index = 0; index < count; ++index) {
        TTunnel* tunnel = Endpoint->GetTunnel(index);
        if (!tunnel) continue;
        const auto& service = ServiceTable[ServiceIndexForPort(tunnel->Port)];
        const int port = service.Port >= 0 ? service.Port : tunnel->Port;
        AddRow({QString::fromStdString(tunnel->Name), QString::fromStdString(tunnel->Ip),
                QString::fromLatin1(service.Name), QString::number(port)},
               tunnel);
    }
    list->setUpdatesEnabled(true);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    m_ui->AddTunnelToolButton->setEnabled(list->topLevelItemCount() < MaxTunnelRows);
    m_ui->DeleteTunnelToolButton->setEnabled(false);
}

QTreeWidgetItem* TEndpointPropertyForm::AddRow(const QStringList& cells, TTunnel* tunnel) {
    auto* row = new QTreeWidgetItem(m_ui->TunnelsListView, cells);
    row->setData(ColName, RowTunnelRole, QVariant::fromValue(reinterpret_cast<quintptr>(tunnel)));
    row->setData(ColName, RowTunnelIdRole, tunnel ? QString::fromStdString(tunnel->Id) : QString());
    row->setSizeHint(ColName, QSize(0, RowHeight));
    return row;
}

TTunnel* TEndpointPropertyForm::RowTunnel(const QTreeWidgetItem* row) const {
    return reinterpret_cast<TTunnel*>(row->data(ColName, RowTunnelRole).value<quintptr>());
}

bool TEndpointPropertyForm::IsEndpointTunnel(const TTunnel* tunnel) const {
    const int count = Endpoint->GetTunnelCount();
    for (int index = 0; index < count; ++index)
        if (Endpoint->GetTunnel(index) == tunnel) return true;
    return false;
}

bool TEndpointPropertyForm::IsBlankRow(const QTreeWidgetItem* row) {
    // The service cell is not looked at: choosing a service alone does not make a tunnel.
    return row->text(ColName).isEmpty() && row->text(ColIpAddress).isEmpty() && row->text(ColTcpPort).isEmpty();
}

QTreeWidgetItem* TEndpointPropertyForm::SelectedRow() const {
    const auto selected = m_ui->TunnelsListView->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

// ---- cell editors ----

QWidget* TEndpointPropertyForm::CellEditor(int column) const {
    switch (column) {
    case ColName: return TunnelNameEdit;
    case ColIpAddress: return IpAddressEdit;
    case ColService: return ServiceComboBox;
    case ColTcpPort: return TcpPortSpinEdit;
    default: return nullptr;
    }
}

int TEndpointPropertyForm::CellEditorColumn(const QObject* object) const {
    for (int column = 0; column < 4; ++column) {
        const QWidget* editor = CellEditor(column);
        if (object == editor || (object && object->parent() == editor)) return column;
    }
    return -1;
}

void TEndpointPropertyForm::EditCell(int column) {
    QTreeWidgetItem* row = SelectedRow();
    if (!row || column < ColName || column > ColTcpPort) return;
    // A named service's port always comes from the table; only "Custom..." has a port to type.
    if (column == ColTcpPort && row->text(ColService) != CustomService) {
        CommitCellEditor();
        return;
    }
    // The editor being left keeps what was typed, in its own row.
    WriteOpenEditor();

    const QString text = row->text(column);
    switch (column) {
    case ColName: TunnelNameEdit->setText(text); break;
    case ColIpAddress: IpAddressEdit->setText(text); break;
    case ColService: ServiceComboBox->setCurrentIndex(ServiceComboBox->findText(text, Qt::MatchExactly)); break;
    case ColTcpPort:
        if (IsValidPortText(text))
            TcpPortSpinEdit->setValue(text.toInt());
        else
            TcpPortSpinEdit->clear();
        break;
    }

    QTreeWidget* list = m_ui->TunnelsListView;
    list->scrollToItem(row);
    // The list does not scroll under an open editor.
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    OpenColumn = column;
    OpenRow = row;
    QWidget* editor = CellEditor(column);
    PlaceOpenEditor();
    editor->show();
    // Showing puts the spin box's last value back: a port that is not valid is shown as typed after it.
    if (column == ColTcpPort && !text.isEmpty() && !IsValidPortText(text))
        static_cast<TPortSpinBox*>(TcpPortSpinEdit)->ShowText(text);
    editor->raise();
    editor->setFocus(Qt::OtherFocusReason);
    if (column == ColName) TunnelNameEdit->selectAll();
    if (column == ColIpAddress) IpAddressEdit->selectAll();
    for (int other = 0; other < 4; ++other)
        if (other != column) CellEditor(other)->hide();
}

void TEndpointPropertyForm::PlaceOpenEditor() {
    if (OpenColumn < 0 || !OpenRow) return;
    QTreeWidget* list = m_ui->TunnelsListView;
    const QRect rowRect = list->visualItemRect(OpenRow);
    QRect cell(list->header()->sectionViewportPosition(OpenColumn), rowRect.y(),
               list->header()->sectionSize(OpenColumn), rowRect.height());
    cell &= list->viewport()->rect();
    const QPoint topLeft = list->viewport()->mapTo(m_ui->TunnelsGroupBox, cell.topLeft());
    CellEditor(OpenColumn)->setGeometry(QRect(topLeft, cell.size()));
}

void TEndpointPropertyForm::WriteOpenEditor() {
    if (OpenColumn < 0 || !OpenRow) return;
    QString text;
    switch (OpenColumn) {
    case ColName: text = TunnelNameEdit->text(); break;
    case ColIpAddress: text = IpAddressEdit->text(); break;
    case ColService: text = ServiceComboBox->currentIndex() >= 0 ? ServiceComboBox->currentText() : QString(); break;
    case ColTcpPort: text = TcpPortSpinEdit->cleanText(); break;
    }
    OpenRow->setText(OpenColumn, text.trimmed());
}

void TEndpointPropertyForm::CommitCellEditor() {
    if (OpenColumn >= 0) {
        WriteOpenEditor();
        QWidget* editor = CellEditor(OpenColumn);
        OpenColumn = -1;
        OpenRow = nullptr;
        // Hiding the focused editor would hand the focus to whatever comes next in the dialog.
        if (FocusIsWithin(editor)) m_ui->TunnelsListView->setFocus(Qt::OtherFocusReason);
        editor->hide();
    }
    m_ui->TunnelsListView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void TEndpointPropertyForm::CloseCellEditorsQuietly() {
    OpenColumn = -1;
    OpenRow = nullptr;
    for (int column = 0; column < 4; ++column)
        CellEditor(column)->hide();
}

void TEndpointPropertyForm::TunnelsListViewClick(const QPoint& position) {
    const QModelIndex index = m_ui->TunnelsListView->indexAt(position);
    if (index.isValid()) EditCell(index.column());
    m_ui->DeleteTunnelToolButton->setEnabled(SelectedRow() != nullptr);
}

void TEndpointPropertyForm::ServiceComboBoxChange(int index) {
    QTreeWidgetItem* row = OpenRow ? OpenRow : SelectedRow();
    if (!row) return;
    if (index < 0 || index >= static_cast<int>(ServiceTable.size())) {
        row->setText(ColTcpPort, QString());
        return;
    }
    const auto& service = ServiceTable[static_cast<std::size_t>(index)];
    if (service.Port < 0) {
        row->setText(ColService, CustomService);
        row->setText(ColTcpPort, QString());
        EditCell(ColTcpPort);
    } else {
        row->setText(ColTcpPort, QString::number(service.Port));
    }
}

void TEndpointPropertyForm::CellEditorKey(int column, int key) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        CommitCellEditor();
        return;
    }
    // TAB moves along the row; out of the port cell it commits.
    if (column < ColTcpPort)
        EditCell(column + 1);
    else
        CommitCellEditor();
}

bool TEndpointPropertyForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_ui->TunnelsListView->viewport()) {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            TunnelsListViewClick(static_cast<QMouseEvent*>(event)->position().toPoint());
        } else if (event->type() == QEvent::Wheel && OpenColumn >= 0) {
            return true;  // the open editor stays over its cell
        }
        return QDialog::eventFilter(watched, event);
    }

    if (watched == m_ui->KeyIdEdit) {
        switch (event->type()) {
        case QEvent::FocusIn:
            // Coming back after a refusal keeps what ESC restores.
            if (!IsWindowFocusChange(event) && !KeyIdPartlyTyped()) KeyIdOnEnter = m_ui->KeyIdEdit->text();
            break;
        case QEvent::FocusOut:
            if (!IsWindowFocusChange(event) && KeyIdPartlyTyped()) RefuseKeyId();
            break;
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
                m_ui->KeyIdEdit->setText(KeyIdOnEnter);
                return true;
            }
            break;
        case QEvent::MouseButtonRelease:
            // A click beside the empty mask puts the cursor past its end, where typing does nothing: an empty
            // field is typed from its first position.
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && KeyIdIsEmpty())
                m_ui->KeyIdEdit->setCursorPosition(0);
            break;
        default: break;
        }
        return QDialog::eventFilter(watched, event);
    }

    const int column = CellEditorColumn(watched);
    if (column >= 0) {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            switch (key) {
            case Qt::Key_Tab:
            case Qt::Key_Backtab:
            case Qt::Key_Return:
            case Qt::Key_Enter:
                CellEditorKey(column, key);
                return true;
            case Qt::Key_Escape: return true;
            default: break;
            }
        } else if (event->type() == QEvent::FocusOut && column == OpenColumn && !IsWindowFocusChange(event) &&
                   !FocusIsWithin(CellEditor(column))) {
            // Leaving the editor commits it (before a spin box puts back its last value over an empty text).
            // The service list's first showing hands the focus to the list as an ordinary focus change (later
            // ones as a popup's): the editor's own list is no leaving.
            CommitCellEditor();
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TEndpointPropertyForm::keyPressEvent(QKeyEvent* event) {
    // No dialog-level ENTER or ESC: the dialog closes only through its buttons.
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter: event->accept(); return;
    default: QDialog::keyPressEvent(event);
    }
}

// ---- key identifier field ----

bool TEndpointPropertyForm::KeyIdIsEmpty() const {
    QString typed = m_ui->KeyIdEdit->text();
    typed.remove(QLatin1Char('-'));
    return typed.trimmed().isEmpty();
}

bool TEndpointPropertyForm::KeyIdPartlyTyped() const {
    return m_ui->KeyIdEdit->isEnabled() && !m_ui->KeyIdEdit->hasAcceptableInput() && !KeyIdIsEmpty();
}

void TEndpointPropertyForm::RefuseKeyId() {
    // After the focus change has finished: take the focus back, then say why.
    if (!KeyIdRefusal.isActive()) KeyIdRefusal.start();
}

void TEndpointPropertyForm::KeyIdRefused() {
    if (!isVisible() || !KeyIdPartlyTyped()) return;
    m_ui->KeyIdEdit->setFocus(Qt::OtherFocusReason);
    Shell.ErrorMessage(Text("PropertyForm", "ErrorKeyIdFormat", KeyIdFormatDefault));
}

// ---- rows ----

void TEndpointPropertyForm::AddTunnelToolButtonClick() {
    QTreeWidget* list = m_ui->TunnelsListView;
    QTreeWidgetItem* row = AddRow({QString(), QString(), QString(), QString()}, nullptr);
    list->clearSelection();
    list->setCurrentItem(row);
    row->setSelected(true);
    list->scrollToItem(row);
    EditCell(ColName);
}

void TEndpointPropertyForm::DeleteTunnelToolButtonClick() {
    if (QTreeWidgetItem* row = SelectedRow()) {
        if (RowTunnel(row)) DeletedIds << row->data(ColName, RowTunnelIdRole).toString();
        if (OpenRow == row) OpenRow = nullptr;  // its editor is only hidden
        delete row;
        m_ui->TunnelsListView->clearSelection();
    }
    CommitCellEditor();
    m_ui->DeleteTunnelToolButton->setEnabled(false);
}

// ---- OK ----

QString TEndpointPropertyForm::Text(const char* section, const char* key, const char* defaultText) const {
    return QString::fromStdString(Context.Texts.GetText(section, key, defaultText));
}

void TEndpointPropertyForm::Fail(const char* section, const char* key, const char* defaultText) {
    Shell.ErrorMessage(Text(section, key, defaultText));
}

bool TEndpointPropertyForm::CheckFields() {
    QLineEdit* keyId = m_ui->KeyIdEdit;
    keyId->setText(keyId->text().trimmed());
    if (KeyIdIsEmpty()) {
        keyId->setFocus(Qt::OtherFocusReason);
        Fail("Errors", "KeyIdValid", "Enter a valid key identifier");
        return false;
    }
    if (keyId->isEnabled()) {
        // Also when OK was reached without leaving the field.
        if (KeyIdPartlyTyped()) {
            KeyIdRefusal.stop(); // one message, also when the field's own refusal is still to come
            keyId->setFocus(Qt::OtherFocusReason);
            Fail("PropertyForm", "ErrorKeyIdFormat", KeyIdFormatDefault);
            return false;
        }
        if (Context.Endpoints.FindByKeyId(NormalizeKeyId(keyId->text().toStdString()))) {
            keyId->setFocus(Qt::OtherFocusReason);
            Fail("Errors", "KeyIdAlreadyExist", "Key id already entered in list");
            return false;
        }
    }

    QLineEdit* password = m_ui->PasswordEdit;
    password->setText(password->text().trimmed());
    if (CharCount(password->text()) < MinPasswordLength) {
        password->setFocus(Qt::OtherFocusReason);
        Fail("Errors", "PasswordLength", "Password must be at least 8 characters long");
        return false;
    }

    QLineEdit* name = m_ui->NameEdit;
    name->setText(name->text().trimmed());
    if (CharCount(name->text()) < MinNameLength) {
        name->setFocus(Qt::OtherFocusReason);
        Fail("Errors", "NameLength", "Name must be at least 2 characters long");
        return false;
    }

    m_ui->LocationEdit->setText(m_ui->LocationEdit->text().trimmed());
    return true;
}

bool TEndpointPropertyForm::CheckRows() {
    QTreeWidget* list = m_ui->TunnelsListView;
    for (int index = 0; index < list->topLevelItemCount(); ++index) {
        QTreeWidgetItem* row = list->topLevelItem(index);
        if (IsBlankRow(row)) continue;
        // Every test runs; the last one that fails decides.
        int failed = -1;
        const qsizetype nameLength = CharCount(row->text(ColName));
        if (nameLength < MinNameLength || nameLength > MaxNameLength) failed = ColName;
        if (!ValidateIpAddress(row->text(ColIpAddress).toStdString())) failed = ColIpAddress;
        if (row->text(ColService).isEmpty()) failed = ColService;
        if (!row->text(ColService).isEmpty() && !IsValidPortText(row->text(ColTcpPort))) failed = ColTcpPort;
        if (failed < 0) continue;

        list->clearSelection();
        list->setCurrentItem(row);
        row->setSelected(true);
        EditCell(failed);
        switch (failed) {
        case ColName: Fail("Errors", "NameLength", "Name must be at least 2 characters long"); break;
        case ColIpAddress: Fail("Errors", "IpAddress", "IP address must be in a valid format"); break;
        case ColService: Fail("Errors", "Service", "Select a service"); break;
        default: Fail("Errors", "tcp", "Enter a valid TCP port"); break;
        }
        return false;
    }
    return true;
}

bool TEndpointPropertyForm::TunnelRowsChanged() const {
    for (const QString& id : DeletedIds)
        if (Endpoint->FindTunnel(id.toStdString())) return true;
    QTreeWidget* list = m_ui->TunnelsListView;
    for (int index = 0; index < list->topLevelItemCount(); ++index) {
        const QTreeWidgetItem* row = list->topLevelItem(index);
        if (IsBlankRow(row)) continue;
        const TTunnel* tunnel = RowTunnel(row);
        if (!tunnel) return true;
        if (!IsEndpointTunnel(tunnel)) continue;
        if (tunnel->Name != row->text(ColName).toStdString() || tunnel->Ip != row->text(ColIpAddress).toStdString() ||
            tunnel->Port != row->text(ColTcpPort).toInt())
            return true;
    }
    return false;
}

void TEndpointPropertyForm::OkButtonClick() {
    if (!Endpoint) {
        done(mrCancel);
        return;
    }
    CommitCellEditor();
    if (!CheckFields() || !CheckRows()) return;

    // The worker uses the tunnels while a connection is being made or is up: they change only when idle.
    const bool idle = Endpoint->State.load(std::memory_order_acquire) == TConnectionState::Idle;
    if (!idle && TunnelRowsChanged()) {
        Fail("Errors", "TunnelsInUse",
             "The tunnels cannot be changed while the endpoint is connected. Disconnect it first.");
        return;
    }
    if (!Context.Http) {
        Fail("Errors", "NoConnection", "No connection to server");
        done(mrCancel);
        return;
    }
    Save(*Context.Http, idle);
}

void TEndpointPropertyForm::Save(THttpInterface& http, bool saveTunnels) {
    // Removed tunnels first; their failures are not reported (the tunnel then stays in the endpoint).
    for (const QString& id : std::as_const(DeletedIds))
        if (TTunnel* tunnel = Endpoint->FindTunnel(id.toStdString())) Endpoint->DeleteTunnel(tunnel, http);
    DeletedIds.clear();

    const bool isNew = m_ui->KeyIdEdit->isEnabled();
    // An existing endpoint keeps its key identifier as stored, whatever the mask made of it for display.
    if (isNew) Endpoint->SetKeyId(m_ui->KeyIdEdit->text().toStdString());
    Endpoint->Password = m_ui->PasswordEdit->text().toStdString();
    Endpoint->Name = m_ui->NameEdit->text().toStdString();
    Endpoint->Location = m_ui->LocationEdit->text().toStdString();

    std::string error;
    if (isNew) {
        // The caller owns a new endpoint until the list takes it; it gets it back otherwise.
        std::unique_ptr<TDeveloper> owned(Endpoint);
        struct TGiveBack {
            std::unique_ptr<TDeveloper>& Owned;
            ~TGiveBack() { (void)Owned.release(); }
        } giveBack{owned};
        error = Context.Endpoints.AddEndpoint(owned, http, Context.Texts);
        // Accepted with a reply that could not be read: the list did not take it, so it is not saved.
        if (error.empty() && owned)
            error = Text("Errors", "UnableToReadReplay", "Unable to read replay from server").toStdString();
    } else {
        error = Context.Endpoints.UpdateEndpoint(*Endpoint, http);
    }
    if (!error.empty()) {
        Shell.ErrorMessage(QString::fromStdString(error));
        done(mrCancel);
        return;
    }
    // The service now holds the password it was given: the next showing offers it as unchanged instead of
    // asking for it again (the endpoint reply does not say).
    if (!Endpoint->Password.empty() && Endpoint->Password != PasswordPlaceholder) Endpoint->HasPassword = true;

    if (saveTunnels) {
        QTreeWidget* list = m_ui->TunnelsListView;
        for (int index = 0; index < list->topLevelItemCount(); ++index) {
            const QTreeWidgetItem* row = list->topLevelItem(index);
            if (IsBlankRow(row)) continue;
            TTunnel* tunnel = RowTunnel(row);
            if (tunnel && !IsEndpointTunnel(tunnel)) continue;  // gone from the endpoint meanwhile
            std::unique_ptr<TTunnel> added;
            if (!tunnel) {
                added = std::make_unique<TTunnel>();
                tunnel = added.get();
            }
            tunnel->Name = row->text(ColName).toStdString();
            tunnel->Ip = row->text(ColIpAddress).toStdString();
            tunnel->Port = row->text(ColTcpPort).toInt();
            // A refused new tunnel is dropped with `added`.
            error = added ? Endpoint->AddTunnel(added, http) : Endpoint->UpdateTunnel(*tunnel, http);
            if (!error.empty()) Shell.ErrorMessage(QString::fromStdString(error));
        }
    }
    done(mrOk);
}

void TEndpointPropertyForm::CancelButtonClick() { done(mrCancel); }

// ---- texts ----

void TEndpointPropertyForm::UpdateTexts() {
    const auto text = [this](const char* key, const char* defaultText) {
        return Text("PropertyForm", key, defaultText);
    };
    setWindowTitle(text("Caption", "Properties"));
    m_ui->NameLabel->setText(text("NameLabel", "Name"));
    m_ui->LocationLabel->setText(text("LocationLabel", "Location"));
    m_ui->KeyIdLabel->setText(text("KeyIdLabel", "Key ID"));
    m_ui->PasswordLabel->setText(text("PasswordLabel", "Password"));
    m_ui->TunnelsGroupBox->setTitle(text("TunnelsGroupBox", "Tunnels"));
    m_ui->AddTunnelToolButton->setToolTip(text("AddTunnelHint", "Add"));
    m_ui->DeleteTunnelToolButton->setToolTip(text("DelteTunnelHint", "Delete"));
    QTreeWidgetItem* header = m_ui->TunnelsListView->headerItem();
    header->setText(ColName, text("ColumnName", "Name"));
    header->setText(ColIpAddress, text("ColumnIpAddress", "IP address"));
    header->setText(ColService, text("ColumnService", "Service"));
    header->setText(ColTcpPort, text("ColumnTcpPort", "TCP port"));
    m_ui->OkButton->setText(text("OkButton", "OK"));
    m_ui->CancelButton->setText(text("CancelButton", "Cancel"));
    UpdateAccessibleNames();
}

void TEndpointPropertyForm::UpdateAccessibleNames() {
    // Controls are named after the texts a sighted user reads next to them.
    m_ui->NameEdit->setAccessibleName(m_ui->NameLabel->text());
    m_ui->LocationEdit->setAccessibleName(m_ui->LocationLabel->text());
    m_ui->KeyIdEdit->setAccessibleName(m_ui->KeyIdLabel->text());
    m_ui->PasswordEdit->setAccessibleName(m_ui->PasswordLabel->text());
    m_ui->TunnelsGroupBox->setAccessibleName(m_ui->TunnelsGroupBox->title());
    m_ui->TunnelsListView->setAccessibleName(m_ui->TunnelsGroupBox->title());
    m_ui->AddTunnelToolButton->setAccessibleName(m_ui->AddTunnelToolButton->toolTip());
    m_ui->DeleteTunnelToolButton->setAccessibleName(m_ui->DeleteTunnelToolButton->toolTip());
    const QTreeWidgetItem* header = m_ui->TunnelsListView->headerItem();
    for (int column = 0; column < 4; ++column)
        CellEditor(column)->setAccessibleName(header->text(column));
}

}  // namespace qv::app
