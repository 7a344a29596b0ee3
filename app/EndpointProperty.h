#pragma once
// The endpoint editor: a modal dialog for an endpoint's name, location, key identifier, password and tunnels.
//
// The tunnel rows are a working copy edited in place, one cell editor per column; nothing reaches the endpoint
// or the service until OK has passed every check. OK then sends, in this order: the deletions of removed
// tunnels, the endpoint itself (added or updated), then every tunnel row (updated or added).

#include "AppContext.h"

#include <QDialog>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <string>

class QComboBox;
class QLineEdit;
class QSpinBox;
class QTreeWidgetItem;

namespace qv {
class TDeveloper;
class THttpInterface;
class TTunnel;
}  // namespace qv

namespace Ui {
class EndpointPropertyForm;
}

namespace qv::app {

class IShell;

class TEndpointPropertyForm : public QDialog {
    Q_OBJECT
public:
    TEndpointPropertyForm(IShell& shell, TAppContext& context, QWidget* parent = nullptr);
    ~TEndpointPropertyForm() override;

    // The endpoint to edit (not owned); a new one has an empty key identifier. For a new endpoint the caller
    // keeps ownership: after mrOk it belongs to the endpoint list, after mrCancel the caller disposes of it.
    TDeveloper* Endpoint = nullptr;
    // Shows the dialog modally (loading the endpoint on every show); returns mrOk or mrCancel.
    int ShowModal();

    // Columns of the tunnel list, and the rows a showing starts with below which a row may be added.
    enum TColumn : int { ColName = 0, ColIpAddress = 1, ColService = 2, ColTcpPort = 3 };
    static constexpr int MaxTunnelRows = 15;

    // The form's handlers, reachable from tests without showing the window.
    void FormShow();          // loads the endpoint into the fields and rows
    void OkButtonClick();     // checks, then saves; closes with mrOk or mrCancel
    void CancelButtonClick(); // closes with mrCancel, nothing sent
    void AddTunnelToolButtonClick();
    void DeleteTunnelToolButtonClick();
    // Opens the cell editor of the column on the selected row (nothing without one, or for a column
    // outside 0..3). The port cell opens only for "Custom...", otherwise the open editor is committed.
    void EditCell(int column);
    // A click at this point of the list's viewport: opens the clicked cell's editor.
    void TunnelsListViewClick(const QPoint& position);
    // The service drop-down's choice changed (an index of its items, -1 for none).
    void ServiceComboBoxChange(int index);
    // Writes the open cell editor's trimmed text into its cell and hides it.
    void CommitCellEditor();
    void UpdateTexts();

    // The column whose editor is open, -1 when none.
    int OpenEditorColumn() const { return OpenColumn; }
    // Service ids of the rows deleted during this showing, in order.
    const QStringList& DeletedTunnelIds() const { return DeletedIds; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QTreeWidgetItem* SelectedRow() const;
    QWidget* CellEditor(int column) const;
    int CellEditorColumn(const QObject* object) const;
    void PlaceOpenEditor();
    void WriteOpenEditor();
    void CloseCellEditorsQuietly();
    void CellEditorKey(int column, int key);
    QTreeWidgetItem* AddRow(const QStringList& cells, TTunnel* tunnel);
    TTunnel* RowTunnel(const QTreeWidgetItem* row) const;
    bool IsEndpointTunnel(const TTunnel* tunnel) const;
    static bool IsBlankRow(const QTreeWidgetItem* row);
    bool KeyIdIsEmpty() const;
    bool KeyIdPartlyTyped() const;
    void RefuseKeyId();
    void KeyIdRefused();
    // OK's checks in their order; each shows its message, moves the focus and returns false on a failure.
    bool CheckFields();
    bool CheckRows();
    bool TunnelRowsChanged() const;
    void Save(THttpInterface& http, bool saveTunnels);
    void Fail(const char* section, const char* key, const char* defaultText);
    QString Text(const char* section, const char* key, const char* defaultText) const;
    void UpdateAccessibleNames();

    IShell& Shell;
    TAppContext& Context;
    std::unique_ptr<Ui::EndpointPropertyForm> m_ui;
    QLineEdit* TunnelNameEdit = nullptr;
    QLineEdit* IpAddressEdit = nullptr;
    QComboBox* ServiceComboBox = nullptr;
    QSpinBox* TcpPortSpinEdit = nullptr;
    QStringList DeletedIds;
    int OpenColumn = -1;                       // the open cell editor's column
    QTreeWidgetItem* OpenRow = nullptr;        // the row the open editor writes into
    QString KeyIdOnEnter;                      // what ESC in the key identifier field restores
    QTimer KeyIdRefusal;                       // the field's refusal, once the focus change is over
    int RowHeight = 0;                         // fits the tallest cell editor
};

}  // namespace qv::app
