// The endpoint editor in process: loading, the cell editors and their keys, OK's checks with their messages
// and focus, and what OK sends to a fresh stand-in, in which order, when parts of it fail.

#include "AppEvents.h"
#include "AppFixture.h"
#include "Dialogs.h"
#include "EndpointProperty.h"
#include "FakeShell.h"
#include "Helpers.h"
#include "System.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <memory>

using namespace qv;
using namespace qv::app;
using json = nlohmann::json;

namespace {

// Drives TEndpointPropertyForm directly in the test process through TEditor, which finds the
// form's controls by object name and calls its methods, while the editor's own Shell collects
// every error message the form would show. Tests that send nothing use TAppFixture and a
// hand-built TDeveloper. Tests that save use TLoaded, which loads the endpoint list from the
// fixture's Sim and then clears its records, so Sent and LastBody see only what OK sends. Each
// test opens the form on an endpoint, edits fields or rows, then checks cells, focus, the open
// cell editor, Shell.Errors, the requests in order and the endpoint object afterwards. Data-driven
// tests pair a _data slot that fills QTest rows with the slot of the same name, which fetches
// them.
const QString Placeholder = QString::fromStdString(std::string(PasswordPlaceholder));
// The service entry that makes the port editable: rows holding it keep their own number instead of
// one fixed by the service, as rowShowsServiceAndPort expects for port 8080.
const QString Custom = QStringLiteral("Custom...");

// The dialog with a recording shell, reached through its controls' names.
class TEditor {
public:
    // Every editor gets its own shell, so Shell.Errors starts empty in each test and holds only
    // this form's messages.
    explicit TEditor(TAppContext& context) : Form(Shell, context) {}

    // Endpoint must be set before FormShow, which fills the fields and rows from it. With show
    // set, the window also goes on screen and the call waits until it is active, which every check
    // of QApplication::focusWidget or of a cell editor's visibility needs. Calling Open again
    // reruns FormShow on the same form, which deleteThenCancelKeepsTheTunnel and newEndpoint use
    // to check the refilled form.
    void Open(TDeveloper* endpoint, bool show = false) {
        Form.Endpoint = endpoint;
        Form.FormShow();
        if (show) {
            Form.show();
            QVERIFY(QTest::qWaitForWindowActive(&Form));
        }
    }
    // Each finder returns nullptr when no child has that object name, so a renamed control makes
    // the test crash at its first use rather than fail a compare.
    QLineEdit* Edit(const char* name) const { return Form.findChild<QLineEdit*>(name); }
    QTreeWidget* List() const { return Form.findChild<QTreeWidget*>("TunnelsListView"); }
    QToolButton* Button(const char* name) const { return Form.findChild<QToolButton*>(name); }
    QComboBox* Service() const { return Form.findChild<QComboBox*>("ServiceComboBox"); }
    QSpinBox* Port() const { return Form.findChild<QSpinBox*>("TcpPortSpinEdit"); }
    // Maps a list column to the one editor widget the form uses for that column on whichever row
    // is edited: 0 the name edit, 1 the address edit, 2 the service drop-down, any other number
    // the port spin box.
    QWidget* CellEditor(int column) const {
        switch (column) {
        case 0: return Edit("TunnelNameEdit");
        case 1: return Edit("IpAddressEdit");
        case 2: return Service();
        default: return Port();
        }
    }
    int Rows() const { return List()->topLevelItemCount(); }
    QStringList Cells(int row) const {
        QStringList cells;
        for (int column = 0; column < 4; ++column)
            cells << List()->topLevelItem(row)->text(column);
        return cells;
    }
    // Writes straight into the item without any editor, so no trimming and no service-to-port
    // filling happen; missing entries become empty text through QStringList::value, e.g. {"Z"}
    // leaves address, service and port empty.
    void SetCells(int row, const QStringList& cells) {
        for (int column = 0; column < 4; ++column)
            List()->topLevelItem(row)->setText(column, cells.value(column));
    }
    // Both calls are made: the current item is what EditCell and the form's editing act on, the
    // selection is what the Delete button and selectedItems follow.
    void Select(int row) {
        List()->setCurrentItem(List()->topLevelItem(row));
        List()->topLevelItem(row)->setSelected(true);
    }
    // A new row holding these cells, as if typed.
    void AddRow(const QStringList& cells) {
        // The + button leaves an editor open on the new row (serviceListOpensAtTheFirstTry types
        // into it at once); committing it here closes that editor before the cells are written
        // directly, so the written cells are the row's content when OK runs.
        Form.AddTunnelToolButtonClick();
        Form.CommitCellEditor();
        SetCells(Rows() - 1, cells);
    }
    // The user picks a service in the open drop-down.
    void ChooseService(const QString& name) {
        // findText gives -1 for a name not in the list, which would clear the current choice
        // rather than fail here.
        const int index = Service()->findText(name);
        Service()->setCurrentIndex(index);
        // setCurrentIndex alone does not emit QComboBox::activated, the signal Qt keeps for
        // choices made by the user, so it is emitted by hand to reach the form's handler as a real
        // pick would.
        emit Service()->activated(index);
    }
    // Where a click on this cell lands, in the list's viewport.
    QPoint CellCentre(int row, int column) const {
        // x comes from the header section and y from the item's rectangle, both in viewport
        // coordinates; a section starting at 120 with width 100 gives x = 120 + 100 / 2 = 170.
        const QRect rect = List()->visualItemRect(List()->topLevelItem(row));
        return {List()->header()->sectionViewportPosition(column) + List()->header()->sectionSize(column) / 2,
                rect.center().y()};
    }

    // Declared before Form because members are built in declaration order and Form's constructor
    // receives Shell by reference.
    TFakeShell Shell;
    TEndpointPropertyForm Form;
};

// An empty id marks a tunnel not yet saved, like a row added in the form; tests that load rows
// give each one an id so it counts as existing.
std::unique_ptr<TTunnel> MakeTunnel(const std::string& name, const std::string& ip, int port,
                                    const std::string& id = {}) {
    auto tunnel = std::make_unique<TTunnel>();
    tunnel->Id = id;
    tunnel->Name = name;
    tunnel->Ip = ip;
    tunnel->Port = port;
    return tunnel;
}

// "METHOD path" of every request the stand-in received since its records were cleared, login excluded.
QStringList Sent(const TServiceSim& sim) {
    QStringList sent;
    // Order is kept as received, which the save-order tests compare exactly; a request with method
    // POST and path /api/v1/endpoint/RT-00000010 becomes "POST /api/v1/endpoint/RT-00000010".
    for (const auto& request : sim.Requests())
        if (request["path"] != "/api/v1/session")
            sent << QString::fromStdString(request["method"].get<std::string>() + " " +
                                           request["path"].get<std::string>());
    return sent;
}

json LastBody(const TServiceSim& sim, const std::string& path) {
    const json requests = sim.Requests(path);
    // Returns json null when nothing was sent to that path, so a missing request shows up as null
    // rather than as a parse of nothing.
    if (requests.empty()) return nullptr;
    // Bodies are recorded as text and parsed here; only the last request to the path is read, e.g.
    // the third tunnel addition when three were sent.
    return json::parse(requests.back()["body"].get<std::string>());
}

// A stand-in whose account lists RT-00000010 with three tunnels (ids 11, 12, 13) and RT-00000011 with none.
json ThreeTunnelSeed() {
    // The tunnel ids 11, 12 and 13 reappear in the expected request paths of the save tests, and
    // RT-00000011 carries no password entry.
    return {{"accounts",
             {{"DV-00000001",
               {{"endpoints",
                 {{{"runtime", "RT-00000010"},
                   {"name", "Line 3"},
                   {"location", "Hall C"},
                   {"password", "secret99"},
                   {"tunnels",
                    {{{"id", "11"}, {"name", "Panel"}, {"ip", "10.0.0.11"}, {"port", "80"}},
                     {{"id", "12"}, {"name", "Drive"}, {"ip", "10.0.0.12"}, {"port", "8080"}},
                     {{"id", "13"}, {"name", "Shell"}, {"ip", "10.0.0.13"}, {"port", "22"}}}}},
                  {{"runtime", "RT-00000011"}, {"name", "Empty"}, {"location", ""}, {"tunnels", json::array()}}}}}}}},
            {"runtimes", {"RT-00000003"}}};
}

// A fixture with the stand-in's endpoint list loaded and its records cleared.
class TLoaded : public TServiceFixture {
public:
    // A null seed leaves the data to TServiceFixture; the tests rely on it holding RT-00000001
    // with a password and one tunnel, and RT-00000002 without a password and with one tunnel. Load
    // returns an error text, empty on success, and the throw stops the test before any form is
    // built. ClearRecords runs last so the loading requests never appear in Sent.
    explicit TLoaded(const json& seed = nullptr) : TServiceFixture(ModeDeveloper, seed) {
        const std::string error = Endpoints.Load(*Http);
        if (!error.empty()) throw std::runtime_error(error);
        Sim.ClearRecords();
    }
    // Gives nullptr when the key is not loaded or the endpoint found is not a TDeveloper; keys are
    // passed in the stored form without the middle dash.
    TDeveloper* Endpoint(const char* keyId) { return dynamic_cast<TDeveloper*>(Endpoints.FindByKeyId(keyId)); }
};

}  // namespace

// Each private slot is one Qt Test case; a slot ending in _data supplies rows for the slot of the
// same name, which runs once per row. Every case builds its own fixture and editor, so no state
// passes from one case to the next.
class EndpointPropertyTest : public QObject {
    Q_OBJECT

private slots:
    // ---- loading ----

    void addButtonIsSetAtShowBelowFifteenRows_data() {
        // Fourteen rows leave the + button enabled and fifteen disable it, so fifteen rows is the
        // limit FormShow applies.
        QTest::addColumn<int>("tunnels");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("14 tunnels") << 14 << true;
        QTest::newRow("15 tunnels") << 15 << false;
    }
    void addButtonIsSetAtShowBelowFifteenRows() {
        QFETCH(int, tunnels);
        QFETCH(bool, enabled);
        TAppFixture f;
        TDeveloper endpoint("AB-12345678", "Press", "Hall");
        // Tunnel ids are the loop index as text, so every row is an existing tunnel with an id of
        // its own.
        for (int i = 0; i < tunnels; ++i)
            endpoint.AppendTunnel(MakeTunnel("T" + std::to_string(i), "10.0.0.1", 80, std::to_string(i)));
        TEditor editor(f.Context);
        editor.Open(&endpoint);
        QCOMPARE(editor.Rows(), tunnels);
        QCOMPARE(editor.Button("AddTunnelToolButton")->isEnabled(), enabled);

        // Rows added or deleted during the showing leave the button as the show set it.
        if (enabled) {
            // Enabled at 14: one more row makes 15, yet the button must stay enabled because only
            // FormShow sets it.
            editor.Form.AddTunnelToolButtonClick();
            QCOMPARE(editor.Rows(), tunnels + 1);
        } else {
            // Disabled at 15: deleting a row makes 14, yet the button must stay disabled.
            editor.Select(0);
            editor.Form.DeleteTunnelToolButtonClick();
            QCOMPARE(editor.Rows(), tunnels - 1);
        }
        QCOMPARE(editor.Button("AddTunnelToolButton")->isEnabled(), enabled);
    }

    void rowShowsServiceAndPort_data() {
        // 80 and 22 belong to named services and are shown with them; a port with no named
        // service, like 8080, shows as Custom... with its number.
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("portText");
        QTest::newRow("80 is HTTP") << 80 << "HTTP" << "80";
        QTest::newRow("8080 is custom") << 8080 << Custom << "8080";
        QTest::newRow("22 is SSH") << 22 << "SSH" << "22";
    }
    void rowShowsServiceAndPort() {
        QFETCH(int, port);
        QFETCH(QString, service);
        QFETCH(QString, portText);
        TAppFixture f;
        TDeveloper endpoint("AB-12345678", "Press", "Hall");
        endpoint.AppendTunnel(MakeTunnel("Web", "192.168.0.10", port, "5"));
        TEditor editor(f.Context);
        editor.Open(&endpoint);
        QCOMPARE(editor.Cells(0), (QStringList{"Web", "192.168.0.10", service, portText}));
    }

    void fieldsOfExistingAndNewEndpoint_data() {
        QTest::addColumn<QString>("keyId");
        QTest::addColumn<bool>("hasPassword");
        QTest::addColumn<QString>("shownKeyId");
        QTest::addColumn<bool>("keyIdEnabled");
        QTest::addColumn<QString>("password");
        // KeyId is stored as 11 characters and shown with a second dash, AB-12345678 as
        // AB-1234-5678. A new endpoint has an empty KeyId, shows only the mask's two dashes, and
        // is the only case where the field can be edited.
        QTest::newRow("existing with password") << "AB-12345678" << true << "AB-1234-5678" << false << Placeholder;
        QTest::newRow("existing without password") << "AB-12345678" << false << "AB-1234-5678" << false << "";
        QTest::newRow("new") << "" << false << "--" << true << "";
    }
    void fieldsOfExistingAndNewEndpoint() {
        QFETCH(QString, keyId);
        QFETCH(bool, hasPassword);
        QFETCH(QString, shownKeyId);
        QFETCH(bool, keyIdEnabled);
        QFETCH(QString, password);
        TAppFixture f;
        // A new endpoint gets empty name and location, so the name and location checks below
        // compare empty text.
        TDeveloper endpoint(keyId.toStdString(), keyId.isEmpty() ? "" : "Press 1", keyId.isEmpty() ? "" : "Hall A");
        // HasPassword alone decides whether the placeholder is shown; what the Password member
        // holds never reaches the field.
        endpoint.HasPassword = hasPassword;
        endpoint.Password = "typed before"; // the editor password is never shown
        TEditor editor(f.Context);
        editor.Open(&endpoint, true);
        QCOMPARE(editor.Edit("KeyIdEdit")->text(), shownKeyId);
        QCOMPARE(editor.Edit("KeyIdEdit")->isEnabled(), keyIdEnabled);
        QCOMPARE(editor.Edit("PasswordEdit")->text(), password);
        QCOMPARE(editor.Edit("NameEdit")->text(), QString::fromStdString(endpoint.Name));
        QCOMPARE(editor.Edit("LocationEdit")->text(), QString::fromStdString(endpoint.Location));
        QCOMPARE(QApplication::focusWidget(), editor.Edit("NameEdit"));
        // No row is selected after loading, so Delete starts disabled.
        QVERIFY(!editor.Button("DeleteTunnelToolButton")->isEnabled());
    }

    void showModalWithoutEndpointCancels() {
        TAppFixture f;
        TEditor editor(f.Context);
        // With Endpoint never set, ShowModal returns at once with mrCancel and the window is never
        // shown.
        QCOMPARE(editor.Form.ShowModal(), int(mrCancel));
        QVERIFY(!editor.Form.isVisible());
    }

    void textsFollowTheLanguage() {
        TAppFixture f;
        // The case requires SetLanguage to return false for language 1040; the expected texts
        // below are the ones that language must give.
        QVERIFY(!f.Texts.SetLanguage(1040, false));
        TEditor editor(f.Context);
        // UM_UPDATE_TEXTS makes the form apply the current texts again; the checks cover the
        // title, the header of column 3, a tool tip and the accessible names of a line edit and of
        // the spin box.
        QEvent update(UM_UPDATE_TEXTS);
        QCoreApplication::sendEvent(&editor.Form, &update);
        QCOMPARE(editor.Form.windowTitle(), QStringLiteral("Proprietà"));
        QCOMPARE(editor.List()->headerItem()->text(3), QStringLiteral("Porta TCP"));
        QCOMPARE(editor.Button("DeleteTunnelToolButton")->toolTip(), QStringLiteral("Elimina"));
        QCOMPARE(editor.Edit("KeyIdEdit")->accessibleName(), QStringLiteral("ID chiave"));
        QCOMPARE(editor.Port()->accessibleName(), QStringLiteral("Porta TCP"));
    }

    // An editor made after the language was chosen (the console makes its own at the first Add) shows that
    // language at once, without waiting for the next switch.
    void editorMadeAfterALanguageSwitchShowsIt() {
        TAppFixture f;
        QVERIFY(!f.Texts.SetLanguage(1040, false));
        TEditor editor(f.Context);
        // No UM_UPDATE_TEXTS is sent here: the constructor must apply the current language itself,
        // down to the Cancel button's text and the + button's tool tip.
        QCOMPARE(editor.Form.windowTitle(), QStringLiteral("Proprietà"));
        QCOMPARE(editor.Edit("NameEdit")->accessibleName(), QStringLiteral("Nome"));
        QCOMPARE(editor.List()->headerItem()->text(2), QStringLiteral("Servizio"));
        QCOMPARE(editor.Form.findChild<QPushButton*>("CancelButton")->text(), QStringLiteral("Annulla"));
        QCOMPARE(editor.Button("AddTunnelToolButton")->toolTip(), QStringLiteral("Aggiungi"));
    }

    // ---- cell editors ----

    void clickOpensTheClickedCellsEditor_data() {
        // opened is the column whose editor should be open after the click, -1 for none: the port
        // of a named service is fixed by the service, so clicking it opens nothing.
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("service");
        QTest::addColumn<int>("opened");
        QTest::newRow("name") << 0 << "HTTP" << 0;
        QTest::newRow("address") << 1 << "HTTP" << 1;
        QTest::newRow("service") << 2 << "HTTP" << 2;
        QTest::newRow("port of a named service") << 3 << "HTTP" << -1;
        QTest::newRow("port of a custom service") << 3 << Custom << 3;
    }
    void clickOpensTheClickedCellsEditor() {
        QFETCH(int, column);
        QFETCH(QString, service);
        QFETCH(int, opened);
        TAppFixture f;
        TDeveloper endpoint("AB-12345678", "Press", "Hall");
        // Port 80 gives row 0 the HTTP service and 8080 gives it Custom..., which decides whether
        // its port cell is editable.
        endpoint.AppendTunnel(MakeTunnel("Web", "10.0.0.1", service == Custom ? 8080 : 80, "5"));
        endpoint.AppendTunnel(MakeTunnel("Other", "10.0.0.2", 22, "6"));
        TEditor editor(f.Context);
        editor.Open(&endpoint, true);

        // An editor is open on the other row with something typed: the click commits it.
        editor.Select(1);
        // The name editor opens on row 1 and takes the typing, so the click on row 0 must both
        // commit "Typed" into row 1 and open the clicked cell of row 0.
        editor.Form.EditCell(0);
        QTest::keyClicks(editor.CellEditor(0), "Typed");
        QTest::mouseClick(editor.List()->viewport(), Qt::LeftButton, {}, editor.CellCentre(0, column));

        QCOMPARE(editor.Cells(1).at(0), QStringLiteral("Typed"));
        QCOMPARE(editor.Form.OpenEditorColumn(), opened);
        QVERIFY(editor.Button("DeleteTunnelToolButton")->isEnabled());
        // Only the opened column's editor may be visible; with opened = -1 all four are hidden.
        for (int c = 0; c < 4; ++c)
            QCOMPARE(editor.CellEditor(c)->isVisible(), c == opened);
        if (opened >= 0) {
            QCOMPARE(QApplication::focusWidget(), editor.CellEditor(opened));
            // The editor's top-left is mapped from its parent into the viewport and its rectangle
            // must overlap the viewport, so the editor sits over the list.
            QVERIFY(editor.List()->viewport()->geometry().intersects(
                QRect(editor.List()->viewport()->mapFrom(editor.CellEditor(opened)->parentWidget(),
                                                         editor.CellEditor(opened)->pos()),
                      editor.CellEditor(opened)->size())));
        }
    }

    void serviceChoiceFillsThePort_data() {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("opened");
        // Picking SSH writes 22 into the port and keeps the service editor open; picking Custom...
        // empties the port and moves the editing to column 3 for a number.
        QTest::newRow("SSH puts 22") << "SSH" << "22" << 2;
        QTest::newRow("Custom... empties the port and opens it") << Custom << "" << 3;
    }
    void serviceChoiceFillsThePort() {
        QFETCH(QString, choice);
        QFETCH(QString, port);
        QFETCH(int, opened);
        TAppFixture f;
        TDeveloper endpoint("AB-12345678", "Press", "Hall");
        endpoint.AppendTunnel(MakeTunnel("Web", "10.0.0.1", 80, "5"));
        TEditor editor(f.Context);
        editor.Open(&endpoint, true);
        editor.Select(0);
        editor.Form.EditCell(2);
        editor.ChooseService(choice);
        QCOMPARE(editor.Cells(0).at(3), port);
        QCOMPARE(editor.Form.OpenEditorColumn(), opened);
        // The commit acts on whichever editor is open, service or port, and the service cell must
        // hold the choice either way.
        editor.Form.CommitCellEditor();
        QCOMPARE(editor.Cells(0).at(2), choice);
    }

    // The service list opens at the first try in a fresh dialog, by keyboard and by mouse, and a service
    // picked in it is the row's: its first showing moves the focus into the list, which is no leaving of the
    // cell editor.
    void serviceListOpensAtTheFirstTry_data() {
        QTest::addColumn<QString>("opening");
        QTest::addColumn<bool>("pickByMouse");
        QTest::newRow("F4, picked by mouse") << "F4" << true;
        QTest::newRow("Alt+Down, picked by keyboard") << "Alt+Down" << false;
        QTest::newRow("a click, picked by keyboard") << "click" << false;
    }
    void serviceListOpensAtTheFirstTry() {
        QFETCH(QString, opening);
        QFETCH(bool, pickByMouse);
        TAppFixture f;
        // A default TDeveloper is a new endpoint with no rows, the state the first + meets in a
        // fresh dialog.
        TDeveloper endpoint;
        TEditor editor(f.Context);
        editor.Open(&endpoint, true);
        // + opens the name editor on the new row, so typing goes there; each TAB commits the open
        // editor and opens the next column's.
        editor.Form.AddTunnelToolButtonClick();
        QTest::keyClicks(editor.CellEditor(0), "Shell");
        QTest::keyClick(editor.CellEditor(0), Qt::Key_Tab);
        QTest::keyClicks(editor.CellEditor(1), "10.0.0.22");
        QTest::keyClick(editor.CellEditor(1), Qt::Key_Tab);
        QComboBox* service = editor.Service();
        QCOMPARE(QApplication::focusWidget(), service);

        // Three ways of opening the drop-down: F4 and Alt+Down are keys QComboBox handles itself,
        // the third is a mouse click on the closed box.
        if (opening == "F4")
            QTest::keyClick(service, Qt::Key_F4);
        else if (opening == "Alt+Down")
            QTest::keyClick(service, Qt::Key_Down, Qt::AltModifier);
        else
            QTest::mouseClick(service, Qt::LeftButton, {}, service->rect().center());
        QAbstractItemView* list = service->view();
        // The popup opens through the event loop, so the test waits up to 5000 ms for it;
        // meanwhile the cell editor must stay open on column 2, as the focus moving into the popup
        // is not a leaving of it.
        QVERIFY(QTest::qWaitFor([&] { return list->isVisible(); }, 5000));
        QCOMPARE(editor.Form.OpenEditorColumn(), 2);
        QVERIFY(service->isVisible());

        // The SSH entry is looked up by its text, so the order of services in the list does not
        // matter here.
        const QModelIndex ssh = service->model()->index(service->findText("SSH"), 0);
        if (pickByMouse) {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(ssh).center());
        } else {
            list->setCurrentIndex(ssh);
            QTest::keyClick(list, Qt::Key_Return);
        }
        // After the pick the popup closes, the port holds 22 and the focus is back on the still
        // open service box; the TAB that follows commits the row and, as for any named service,
        // opens no port editor.
        QVERIFY(QTest::qWaitFor([&] { return !list->isVisible(); }, 5000));
        QCOMPARE(editor.Cells(0).at(3), QStringLiteral("22"));
        QCOMPARE(editor.Form.OpenEditorColumn(), 2);
        QCOMPARE(QApplication::focusWidget(), service);
        QTest::keyClick(service, Qt::Key_Tab);
        QCOMPARE(editor.Cells(0), (QStringList{"Shell", "10.0.0.22", "SSH", "22"}));
    }

    void keysInTheCellEditors_data() {
        QTest::addColumn<QString>("service");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("cell");
        QTest::addColumn<int>("opened");
        const int tab = Qt::Key_Tab;
        const int enter = Qt::Key_Return;
        // opened is the editor expected afterwards: TAB goes from name to address to service, then
        // to the port only for Custom..., while ENTER always closes; ESC keeps the editor open and
        // the row at "Old", and name and address are stored trimmed.
        QTest::newRow("TAB in the name") << "HTTP" << 0 << "Web" << tab << "Web" << 1;
        QTest::newRow("TAB in the address") << "HTTP" << 1 << "10.0.0.9" << tab << "10.0.0.9" << 2;
        QTest::newRow("TAB in a named service") << "SSH" << 2 << "" << tab << "SSH" << -1;
        QTest::newRow("TAB in a custom service") << Custom << 2 << "" << tab << Custom << 3;
        QTest::newRow("TAB in the port") << Custom << 3 << "8080" << tab << "8080" << -1;
        QTest::newRow("ENTER in the name") << "HTTP" << 0 << "Web" << enter << "Web" << -1;
        QTest::newRow("ENTER in the address") << "HTTP" << 1 << "10.0.0.9" << enter << "10.0.0.9" << -1;
        QTest::newRow("ENTER in the service") << "SSH" << 2 << "" << enter << "SSH" << -1;
        QTest::newRow("ENTER in the port") << Custom << 3 << "8080" << enter << "8080" << -1;
        QTest::newRow("ESC is ignored") << "HTTP" << 0 << "Web" << int(Qt::Key_Escape) << "Old" << 0;
        QTest::newRow("name trimmed") << "HTTP" << 0 << " Web " << enter << "Web" << -1;
        QTest::newRow("address trimmed") << "HTTP" << 1 << " 10.0.0.9 " << enter << "10.0.0.9" << -1;
    }
    void keysInTheCellEditors() {
        QFETCH(QString, service);
        QFETCH(int, column);
        QFETCH(QString, typed);
        QFETCH(int, key);
        QFETCH(QString, cell);
        QFETCH(int, opened);
        TAppFixture f;
        TDeveloper endpoint("AB-12345678", "Press", "Hall");
        TEditor editor(f.Context);
        editor.Open(&endpoint, true);
        // The port cell is left empty for Custom... and set to 80 otherwise, as a real choice of
        // that service would leave it.
        editor.AddRow({"Old", "10.0.0.1", service, service == Custom ? "" : "80"});
        editor.Select(0);
        editor.Form.EditCell(column);
        QCOMPARE(editor.Form.OpenEditorColumn(), column);
        // In the service column typed is empty and the key acts on the service picked here first.
        if (column == 2) editor.ChooseService(service);
        // The expected cells hold the typed text alone, so the text the editor opened with must
        // not remain in front of it.
        QTest::keyClicks(editor.CellEditor(column), typed);
        QTest::keyClick(editor.CellEditor(column), Qt::Key(key));

        QCOMPARE(editor.Cells(0).at(column), cell);
        QCOMPARE(editor.Form.OpenEditorColumn(), opened);
        // None of these keys may reach the dialog: ESC and ENTER inside a cell editor never close
        // the form.
        QVERIFY(editor.Form.isVisible());
        if (opened >= 0) QCOMPARE(QApplication::focusWidget(), editor.CellEditor(opened));
    }

    // Leaving an editor for another control commits it; an emptied port stays empty (the spin box would put
    // back its last value on its own).
    void leavingACellEditorCommitsIt_data() {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("cell");
        // The leading space is dropped on commit, as for the other trimmed columns.
        QTest::newRow("address") << 1 << " 10.9.9.9" << "10.9.9.9";
        QTest::newRow("emptied port") << 3 << "" << "";
        QTest::newRow("typed port") << 3 << "4840" << "4840";
        // Kept whole for OK to refuse, never cut to 7000.
        QTest::newRow("port out of range") << 3 << "70000" << "70000";
    }
    void leavingACellEditorCommitsIt() {
        QFETCH(int, column);
        QFETCH(QString, typed);
        QFETCH(QString, cell);
        TAppFixture f;
        TDeveloper endpoint("AB-12345678", "Press", "Hall");
        endpoint.AppendTunnel(MakeTunnel("Web", "10.0.0.1", 8080, "5"));
        TEditor editor(f.Context);
        editor.Open(&endpoint, true);
        editor.Select(0);
        editor.Form.EditCell(column);
        QWidget* cellEditor = editor.CellEditor(column);
        // Ctrl+A then Delete empties the editor first, so the typed text is the whole value; with
        // nothing typed the port cell ends up empty.
        QTest::keyClick(cellEditor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(cellEditor, Qt::Key_Delete);
        QTest::keyClicks(cellEditor, typed);
        // MouseFocusReason imitates a click elsewhere: the focus change alone must commit and hide
        // the editor, and the focus must stay where it went.
        editor.Edit("LocationEdit")->setFocus(Qt::MouseFocusReason);
        QCOMPARE(editor.Cells(0).at(column), cell);
        QCOMPARE(editor.Form.OpenEditorColumn(), -1);
        QVERIFY(!cellEditor->isVisible());
        QCOMPARE(QApplication::focusWidget(), editor.Edit("LocationEdit"));
    }

    void dialogLevelKeysDoNothing() {
        TAppFixture f;
        TDeveloper endpoint("AB-12345678", "Press", "Hall");
        TEditor editor(f.Context);
        editor.Open(&endpoint, true);
        // None of these keys closes the form or moves the focus out of an ordinary field, so
        // neither ESC nor ENTER acts as Cancel or OK here.
        for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Down}) {
            QTest::keyClick(editor.Edit("NameEdit"), key);
            QVERIFY(editor.Form.isVisible());
            QCOMPARE(QApplication::focusWidget(), editor.Edit("NameEdit"));
        }
        editor.Form.findChild<QPushButton*>("OkButton")->setFocus();
        // Even with the focus on OK, Return does not press it: the form stays open and no message
        // is shown.
        QTest::keyClick(editor.Form.findChild<QPushButton*>("OkButton"), Qt::Key_Return);
        QVERIFY(editor.Form.isVisible());
        QVERIFY(editor.Shell.Errors.isEmpty());
    }

    void partlyTypedKeyIdRefusedOnLeaving() {
        TAppFixture f;
        TDeveloper endpoint;
        TEditor editor(f.Context);
        editor.Open(&endpoint, true);
        QLineEdit* keyId = editor.Edit("KeyIdEdit");
        keyId->setFocus(Qt::TabFocusReason);
        // The mask uppercases the input; "ab12" fills four of the ten places.
        QTest::keyClicks(keyId, "ab12");
        editor.Edit("PasswordEdit")->setFocus(Qt::TabFocusReason);

        const QString message = QStringLiteral("Entered Key ID is not in a valid format. Please enter a valid format "
                                               "or press escape to exit.");
        // The refusal arrives through the event loop after the focus has moved, so the test waits
        // for it instead of checking at once.
        QVERIFY(TAppFixture::WaitFor([&] { return !editor.Shell.Errors.isEmpty(); }));
        QCOMPARE(editor.Shell.Errors, QStringList{message});
        // The focus is taken back to the key field, and text() leaves out the unfilled mask
        // places, giving "AB-12-".
        QCOMPARE(QApplication::focusWidget(), keyId);
        QCOMPARE(keyId->text(), QStringLiteral("AB-12-"));

        // ESC restores the field as it was before typing, and then it may be left.
        QTest::keyClick(keyId, Qt::Key_Escape);
        // ESC goes back to the text from before this editing, here empty and shown as the two
        // dashes; the next leave passes with no new message, so the count stays 1.
        QCOMPARE(keyId->text(), QStringLiteral("--"));
        editor.Edit("PasswordEdit")->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        QCOMPARE(QApplication::focusWidget(), editor.Edit("PasswordEdit"));
        QCOMPARE(editor.Shell.Errors.size(), 1);

        // A complete key identifier leaves without a word.
        keyId->setFocus(Qt::TabFocusReason);
        // Ten characters fill the mask, shown as AB-1234-5678, and leaving adds no message.
        QTest::keyClicks(keyId, "ab12345678");
        editor.Edit("NameEdit")->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        QCOMPARE(keyId->text(), QStringLiteral("AB-1234-5678"));
        QCOMPARE(editor.Shell.Errors.size(), 1);
    }

    // A click into the middle of the empty field, past the mask's end, puts the cursor at the first position,
    // where typing fills the field.
    void clickIntoTheEmptyKeyIdTypesFromTheStart_data() {
        QTest::addColumn<bool>("focusedBefore");
        QTest::newRow("the click gives the focus") << false;
        QTest::newRow("the field has the focus") << true;
    }
    void clickIntoTheEmptyKeyIdTypesFromTheStart() {
        QFETCH(bool, focusedBefore);
        TAppFixture f;
        TDeveloper endpoint;
        TEditor editor(f.Context);
        editor.Open(&endpoint, true);
        QLineEdit* keyId = editor.Edit("KeyIdEdit");
        // Either the click gives the focus or the field already has it; both cases must put the
        // cursor at position 0.
        if (focusedBefore) keyId->setFocus(Qt::TabFocusReason);
        QTest::mouseClick(keyId, Qt::LeftButton, {}, keyId->rect().center());
        QCOMPARE(QApplication::focusWidget(), keyId);
        QCOMPARE(keyId->cursorPosition(), 0);
        QTest::keyClicks(keyId, "ab12");
        // displayText shows the blanks as underscores, so "AB-12__-____" proves the four
        // characters went into the first places, not after the click point.
        QCOMPARE(keyId->displayText(), QStringLiteral("AB-12__-____"));
    }

    // OK reached in the same turn as the focus leaving the field (a quick click): one message, not two.
    void partlyTypedKeyIdAndOkSayItOnce() {
        TAppFixture f;
        TDeveloper endpoint;
        TEditor editor(f.Context);
        editor.Open(&endpoint, true);
        QLineEdit* keyId = editor.Edit("KeyIdEdit");
        keyId->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(keyId, "ab12");
        // The focus leaves the field and OK runs before any event is processed, as with a quick
        // mouse click; only one of the two refusals may reach the shell.
        editor.Form.findChild<QPushButton*>("OkButton")->setFocus(Qt::MouseFocusReason);
        editor.Form.OkButtonClick();
        QCoreApplication::processEvents(); // the field's refusal would be due now
        QCOMPARE(editor.Shell.Errors.size(), 1);
        QCOMPARE(QApplication::focusWidget(), keyId);
    }

    // ---- OK's checks ----

    void keyIdChecks_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message");
        // typed is put in with setText, without keystrokes; RT-0000-0001 matches an endpoint
        // already in the loaded list.
        QTest::newRow("empty") << "" << "Enter a valid key identifier";
        QTest::newRow("already in the list") << "RT-0000-0001" << "Key id already entered in list";
        QTest::newRow("partly typed") << "RT-0000"
                                      << "Entered Key ID is not in a valid format. Please enter a valid format or "
                                         "press escape to exit.";
    }
    void keyIdChecks() {
        QFETCH(QString, typed);
        QFETCH(QString, message);
        TLoaded s;
        TDeveloper endpoint;
        TEditor editor(s.Context);
        editor.Open(&endpoint, true);
        editor.Edit("KeyIdEdit")->setText(typed);
        editor.Edit("NameEdit")->setText("New one");
        editor.Edit("PasswordEdit")->setText("password1");
        editor.Form.OkButtonClick();
        // value(0) yields empty text when no message came, so a missing refusal fails this compare
        // rather than crashing.
        QCOMPARE(editor.Shell.Errors.value(0), message);
        QCOMPARE(QApplication::focusWidget(), editor.Edit("KeyIdEdit"));
        QVERIFY(editor.Form.isVisible());
        // Every refusal happens before any request, so Sim records nothing.
        QCOMPARE(Sent(s.Sim), QStringList{});
    }

    void passwordPlaceholder_data() {
        QTest::addColumn<QString>("keyId");
        QTest::addColumn<int>("result");
        // RT-00000001 loads with a password, so its field shows the placeholder; RT-00000002 has
        // none, so the field is empty and OK refuses it as too short. A result of 0 means the form
        // was not closed.
        QTest::newRow("service holds a password") << "RT-00000001" << int(mrOk);
        QTest::newRow("service holds none") << "RT-00000002" << 0;
    }
    void passwordPlaceholder() {
        QFETCH(QString, keyId);
        QFETCH(int, result);
        TLoaded s;
        TDeveloper* endpoint = s.Endpoint(keyId.toLatin1().constData());
        TEditor editor(s.Context);
        editor.Open(endpoint, true);
        editor.Form.OkButtonClick();
        QCOMPARE(editor.Form.result(), result);
        if (result == mrOk) {
            QCOMPARE(editor.Shell.Errors, QStringList{});
            // A placeholder left unchanged is kept in Password, and the update body then has no
            // password key at all.
            QCOMPARE(endpoint->Password, std::string(PasswordPlaceholder));
            const json body = LastBody(s.Sim, "/api/v1/endpoint/" + keyId.toStdString());
            QVERIFY(body.is_object());
            QVERIFY(!body.contains("password"));
        } else {
            QCOMPARE(editor.Shell.Errors, QStringList{"Password must be at least 8 characters long"});
            QCOMPARE(QApplication::focusWidget(), editor.Edit("PasswordEdit"));
            QCOMPARE(Sent(s.Sim), QStringList{});
        }
    }

    void fieldChecks_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("focus");
        // " pass123 " is 7 characters once trimmed and " P " is 1, so lengths are counted after
        // trimming; after OK the password field also holds the trimmed text.
        QTest::newRow("password of 7") << " pass123 " << "Press" << "Password must be at least 8 characters long"
                                       << "PasswordEdit";
        QTest::newRow("name of 1") << "password1" << " P " << "Name must be at least 2 characters long"
                                   << "NameEdit";
        QTest::newRow("empty name") << "password1" << "" << "Name must be at least 2 characters long"
                                    << "NameEdit";
    }
    void fieldChecks() {
        QFETCH(QString, password);
        QFETCH(QString, name);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        TLoaded s;
        TEditor editor(s.Context);
        editor.Open(s.Endpoint("RT-00000002"), true);
        editor.Edit("PasswordEdit")->setText(password);
        editor.Edit("NameEdit")->setText(name);
        editor.Form.OkButtonClick();
        QCOMPARE(editor.Shell.Errors, QStringList{message});
        // The focus goes to the field that failed, compared here by object name.
        QCOMPARE(QApplication::focusWidget()->objectName(), focus);
        QCOMPARE(editor.Edit("PasswordEdit")->text(), password.trimmed());
        QCOMPARE(Sent(s.Sim), QStringList{});
    }

    void addressCheck_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        QTest::newRow("192.168.0.254") << "192.168.0.254" << true;
        QTest::newRow("0.0.0.0") << "0.0.0.0" << true;
        QTest::newRow("010.001.002.003") << "010.001.002.003" << true;
        QTest::newRow("192.168.0.255") << "192.168.0.255" << false;
        QTest::newRow("256.1.1.1") << "256.1.1.1" << false;
        QTest::newRow("1.2.3") << "1.2.3" << false;
        QTest::newRow("1.2.3.4.5") << "1.2.3.4.5" << false;
        QTest::newRow("a.b.c.d") << "a.b.c.d" << false;
        QTest::newRow("empty") << "" << false;
    }
    void addressCheck() {
        QFETCH(QString, address);
        QFETCH(bool, valid);
        TLoaded s;
        TDeveloper* endpoint = s.Endpoint("RT-00000002");
        endpoint->Name = "Press 2"; // the seed's name may be anything; the check wants two characters
        TEditor editor(s.Context);
        editor.Open(endpoint, true);
        editor.Edit("PasswordEdit")->setText("password1");
        // The added row carries the address under test; with the loaded tunnel of RT-00000002, a
        // saved endpoint ends with two.
        editor.AddRow({"Panel", address, "HTTP", "80"});
        editor.Form.OkButtonClick();
        if (valid) {
            QCOMPARE(editor.Shell.Errors, QStringList{});
            QCOMPARE(editor.Form.result(), int(mrOk));
            const json body = LastBody(s.Sim, "/api/v1/endpoint/RT-00000002/tunnel");
            QCOMPARE(QString::fromStdString(body.value("ip", "")), address); // kept as typed
            QCOMPARE(endpoint->GetTunnelCount(), 2);
        } else {
            QCOMPARE(editor.Shell.Errors, QStringList{"IP address must be in a valid format"});
            // A refused address opens the address editor on the failing row.
            QCOMPARE(editor.Form.OpenEditorColumn(), 1);
            QVERIFY(editor.Form.isVisible());
            QCOMPARE(Sent(s.Sim), QStringList{});
        }
    }

    // The last failing test of a row decides which message is shown and which editor opens.
    void rowChecks_data() {
        QTest::addColumn<QStringList>("cells");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("column");
        // Twenty-one characters are refused with the same message as a one-character name, so the
        // name test bounds the length on both sides.
        const QString name21 = QStringLiteral("N").repeated(21);
        // Name "A" and a bad address together report the address, which follows from the rule
        // above with the address tested after the name.
        QTest::newRow("one-character name and bad address")
            << QStringList{"A", "999.1.1.1", "HTTP", "80"} << "IP address must be in a valid format" << 1;
        QTest::newRow("name of 21") << QStringList{name21, "10.0.0.1", "HTTP", "80"}
                                    << "Name must be at least 2 characters long" << 0;
        QTest::newRow("no service") << QStringList{"Web", "10.0.0.1", "", "80"} << "Select a service" << 2;
        // With name, address and port wrong as well, the missing service is reported, so the
        // service test comes after the name and address tests.
        QTest::newRow("no service beats bad name") << QStringList{"W", "1.2.3", "", ""} << "Select a service" << 2;
        // A Custom... row needs a whole number from 1 to 65535: empty text, letters, 0, 65536 and
        // 80.5 are all refused.
        QTest::newRow("custom without port") << QStringList{"Web", "10.0.0.1", Custom, ""} << "Enter a valid TCP port"
                                             << 3;
        QTest::newRow("port not a number") << QStringList{"Web", "10.0.0.1", Custom, "8o8o"}
                                           << "Enter a valid TCP port" << 3;
        QTest::newRow("port 0") << QStringList{"Web", "10.0.0.1", Custom, "0"} << "Enter a valid TCP port" << 3;
        QTest::newRow("port 65536") << QStringList{"Web", "10.0.0.1", Custom, "65536"} << "Enter a valid TCP port"
                                    << 3;
        QTest::newRow("port with decimals") << QStringList{"Web", "10.0.0.1", Custom, "80.5"}
                                            << "Enter a valid TCP port" << 3;
    }
    void rowChecks() {
        QFETCH(QStringList, cells);
        QFETCH(QString, message);
        QFETCH(int, column);
        TLoaded s;
        TDeveloper* endpoint = s.Endpoint("RT-00000002");
        endpoint->Name = "Press 2";
        TEditor editor(s.Context);
        editor.Open(endpoint, true);
        editor.Edit("PasswordEdit")->setText("password1");
        // Rows are 0 the loaded tunnel, 1 "Good", 2 the row under test and 3 "Z"; the checks go
        // top to bottom and stop at row 2.
        editor.AddRow({"Good", "10.0.0.1", "HTTP", "80"});
        editor.AddRow(cells);
        editor.AddRow({"Z", "", "", ""}); // fails too, but the first failing row is the one reported
        editor.Form.OkButtonClick();
        QCOMPARE(editor.Shell.Errors, QStringList{message});
        QCOMPARE(editor.Form.OpenEditorColumn(), column);
        // The failing row becomes the selected one, index 2, and its editor takes the focus.
        QCOMPARE(editor.List()->selectedItems().value(0), editor.List()->topLevelItem(2));
        QCOMPARE(QApplication::focusWidget(), editor.CellEditor(column));
        QCOMPARE(Sent(s.Sim), QStringList{});
    }

    // A port typed out of range is said as such by OK, as 0 is, and its editor opens on what was typed.
    void typedPortOutOfRangeIsRefusedByOk() {
        TLoaded s;
        TDeveloper* endpoint = s.Endpoint("RT-00000002");
        endpoint->Name = "Press 2";
        TEditor editor(s.Context);
        editor.Open(endpoint, true);
        editor.Edit("PasswordEdit")->setText("password1");
        editor.AddRow({"Web", "10.0.0.1", Custom, ""});
        // The new last row is made current first, since EditCell opens the editor on the current
        // row.
        editor.Select(editor.Rows() - 1);
        editor.Form.EditCell(3);
        QTest::keyClicks(editor.Port(), "70000");
        // ENTER commits 70000 as typed, not held to the spin box's range.
        QTest::keyClick(editor.Port(), Qt::Key_Return);
        QCOMPARE(editor.Cells(editor.Rows() - 1).at(3), QStringLiteral("70000"));
        editor.Form.OkButtonClick();
        QCOMPARE(editor.Shell.Errors, QStringList{"Enter a valid TCP port"});
        QCOMPARE(editor.Form.OpenEditorColumn(), 3);
        // The port editor reopened by OK shows the refused text, so the user corrects what was
        // typed.
        QCOMPARE(editor.Port()->text(), QStringLiteral("70000"));
        QCOMPARE(Sent(s.Sim), QStringList{});
    }

    void rowWithOnlyAServiceIsBlank() {
        TLoaded s;
        TDeveloper* endpoint = s.Endpoint("RT-00000002");
        endpoint->Name = "Press 2";
        TEditor editor(s.Context);
        editor.Open(endpoint, true);
        editor.Edit("PasswordEdit")->setText("password1");
        // A row with only Custom... chosen and everything else empty counts as blank: OK neither
        // refuses nor sends it, and the port editor left open does not stop OK.
        editor.Form.AddTunnelToolButtonClick();
        editor.Form.EditCell(2);
        editor.ChooseService(Custom);
        QCOMPARE(editor.Form.OpenEditorColumn(), 3);
        editor.Form.OkButtonClick();
        QCOMPARE(editor.Shell.Errors, QStringList{});
        QCOMPARE(editor.Form.result(), int(mrOk));
        // The expected path uses the loaded tunnel's id as read back from the object.
        const std::string tunnelId = endpoint->GetTunnel(0)->Id;
        QCOMPARE(Sent(s.Sim), (QStringList{"POST /api/v1/endpoint/RT-00000002",
                                           QString::fromStdString("POST /api/v1/endpoint/RT-00000002/tunnel/" +
                                                                  tunnelId)}));
        QCOMPARE(endpoint->GetTunnelCount(), 1);
    }

    // ---- what OK sends ----

    void okOnUnchangedEndpointUpdatesEveryRow() {
        TLoaded s(ThreeTunnelSeed());
        TDeveloper* endpoint = s.Endpoint("RT-00000010");
        TEditor editor(s.Context);
        editor.Open(endpoint, true);
        editor.Form.OkButtonClick();
        QCOMPARE(editor.Shell.Errors, QStringList{});
        QCOMPARE(editor.Form.result(), int(mrOk));
        // Even with nothing changed, OK posts the endpoint first and then every loaded row by its
        // id, in list order.
        QCOMPARE(Sent(s.Sim), (QStringList{"POST /api/v1/endpoint/RT-00000010",
                                           "POST /api/v1/endpoint/RT-00000010/tunnel/11",
                                           "POST /api/v1/endpoint/RT-00000010/tunnel/12",
                                           "POST /api/v1/endpoint/RT-00000010/tunnel/13"}));
    }

    void saveOrderIsDeletionsEndpointThenRows() {
        TLoaded s(ThreeTunnelSeed());
        TDeveloper* endpoint = s.Endpoint("RT-00000010");
        TEditor editor(s.Context);
        editor.Open(endpoint, true);
        editor.Select(1);
        // Deleting a loaded row only records its id, 12, until OK; the row's selection goes with
        // it, so Delete is disabled.
        editor.Form.DeleteTunnelToolButtonClick();
        QCOMPARE(editor.Form.DeletedTunnelIds(), QStringList{"12"});
        QVERIFY(!editor.Button("DeleteTunnelToolButton")->isEnabled());
        editor.AddRow({"Camera", "10.0.0.20", Custom, "554"});
        // Row 0 gets a new name, address, HTTPS and 443 written directly; the save must carry them
        // into tunnel 11.
        editor.SetCells(0, {"Panel 2", "10.0.0.111", "HTTPS", "443"});
        editor.Form.OkButtonClick();
        QCOMPARE(editor.Shell.Errors, QStringList{});
        QCOMPARE(editor.Form.result(), int(mrOk));
        // Deletions go first, then the endpoint, then the remaining loaded rows by id, and last
        // the new row, posted to the tunnel path without an id.
        QCOMPARE(Sent(s.Sim), (QStringList{"DELETE /api/v1/endpoint/RT-00000010/tunnel/12",
                                           "POST /api/v1/endpoint/RT-00000010",
                                           "POST /api/v1/endpoint/RT-00000010/tunnel/11",
                                           "POST /api/v1/endpoint/RT-00000010/tunnel/13",
                                           "POST /api/v1/endpoint/RT-00000010/tunnel"}));
        // A successful save empties the deletion list, and the object mirrors the list: 12 gone,
        // 11 updated, Camera appended third with port 554.
        QCOMPARE(editor.Form.DeletedTunnelIds(), QStringList{});
        QCOMPARE(endpoint->GetTunnelCount(), 3);
        QVERIFY(!endpoint->FindTunnel("12"));
        QCOMPARE(endpoint->FindTunnel("11")->Name, std::string("Panel 2"));
        QCOMPARE(endpoint->FindTunnel("11")->Port, 443);
        QCOMPARE(endpoint->GetTunnel(2)->Name, std::string("Camera"));
        QCOMPARE(endpoint->GetTunnel(2)->Port, 554);
    }

    // Delete follows the selection whichever way a row got selected: + selects its new row.
    void deleteButtonFollowsTheSelection() {
        TAppFixture f;
        TDeveloper endpoint("AB-12345678", "Press", "Hall");
        endpoint.AppendTunnel(MakeTunnel("Web", "10.0.0.1", 8080, "5"));
        TEditor editor(f.Context);
        editor.Open(&endpoint, true);
        QToolButton* remove = editor.Button("DeleteTunnelToolButton");
        QVERIFY(!remove->isEnabled());
        // + selects its new row and so enables Delete; deleting that row leaves nothing selected,
        // so Delete stays off until a row is selected.
        editor.Form.AddTunnelToolButtonClick();
        QVERIFY(remove->isEnabled());
        editor.Form.DeleteTunnelToolButtonClick();
        QCOMPARE(editor.Rows(), 1);
        QVERIFY(!remove->isEnabled());
        editor.Select(0);
        QVERIFY(remove->isEnabled());
    }

    void deletedNewRowSendsNothing() {
        TLoaded s(ThreeTunnelSeed());
        TDeveloper* endpoint = s.Endpoint("RT-00000011");
        // The Password member is emptied and the field typed in afresh, so the field checks pass
        // on the typed value.
        endpoint->Password = "";
        TEditor editor(s.Context);
        editor.Open(endpoint, true);
        editor.Edit("PasswordEdit")->setText("password1");
        editor.AddRow({"Camera", "10.0.0.20", Custom, "554"});
        editor.Select(0);
        editor.Form.DeleteTunnelToolButtonClick();
        // A row added and deleted in the same showing never had an id, so nothing is recorded for
        // deletion and only the endpoint is posted.
        QCOMPARE(editor.Form.DeletedTunnelIds(), QStringList{});
        editor.Form.OkButtonClick();
        QCOMPARE(editor.Form.result(), int(mrOk));
        QCOMPARE(Sent(s.Sim), QStringList{"POST /api/v1/endpoint/RT-00000011"});
        QCOMPARE(endpoint->GetTunnelCount(), 0);
    }

    void deleteThenCancelKeepsTheTunnel() {
        TLoaded s;
        TDeveloper* endpoint = s.Endpoint("RT-00000001");
        TEditor editor(s.Context);
        editor.Open(endpoint, true);
        editor.Select(0);
        editor.Form.EditCell(1); // an open editor on the deleted row is only hidden
        editor.Form.DeleteTunnelToolButtonClick();
        // The row is gone from the list, and the address editor that was open on it is closed.
        QCOMPARE(editor.Rows(), 0);
        QCOMPARE(editor.Form.OpenEditorColumn(), -1);
        // Cancel sends nothing and leaves the object's one tunnel in place.
        editor.Form.CancelButtonClick();
        QCOMPARE(editor.Form.result(), int(mrCancel));
        QCOMPARE(Sent(s.Sim), QStringList{});
        QCOMPARE(endpoint->GetTunnelCount(), 1);

        // Reopening refills the list from the object and drops the deletion recorded in the
        // cancelled showing.
        editor.Open(endpoint);
        QCOMPARE(editor.Rows(), 1);
        QCOMPARE(editor.Form.DeletedTunnelIds(), QStringList{});
    }

    void failedEndpointUpdateCancelsWithoutTunnels() {
        TLoaded s;
        TDeveloper* endpoint = s.Endpoint("RT-00000001");
        // The endpoint update answers 500, so the save stops at its first request.
        s.Sim.ForceStatus("POST", "/api/v1/endpoint/RT-00000001", 500);
        TEditor editor(s.Context);
        editor.Open(endpoint, true);
        editor.Edit("NameEdit")->setText("Renamed");
        editor.AddRow({"Camera", "10.0.0.20", Custom, "554"});
        editor.Form.OkButtonClick();
        // A failed endpoint update closes with mrCancel, shows one non-empty message and sends no
        // tunnel request, so the Camera row is neither sent nor added to the object.
        QCOMPARE(editor.Form.result(), int(mrCancel));
        QCOMPARE(editor.Shell.Errors.size(), 1);
        QVERIFY(!editor.Shell.Errors.first().isEmpty());
        QCOMPARE(Sent(s.Sim), QStringList{"POST /api/v1/endpoint/RT-00000001"});
        QCOMPARE(endpoint->Name, std::string("Renamed")); // what the dialog wrote stays in the object
        QCOMPARE(endpoint->GetTunnelCount(), 1);
    }

    void failedTunnelAdditionIsReportedAndTheOthersSaved() {
        TLoaded s(ThreeTunnelSeed());
        TDeveloper* endpoint = s.Endpoint("RT-00000011");
        TEditor editor(s.Context);
        editor.Open(endpoint, true);
        editor.Edit("PasswordEdit")->setText("password1");
        editor.AddRow({"First", "10.0.0.1", "HTTP", "80"});
        editor.AddRow({"Second", "10.0.0.2", "SSH", "22"});
        editor.AddRow({"Third", "10.0.0.3", Custom, "8443"});
        // The failure is forced on the tunnel path; only the first addition fails, as the kept
        // Second and Third show.
        s.Sim.ForceStatus("POST", "/api/v1/endpoint/RT-00000011/tunnel", 500, 1,
                          json{{"error", "tunnel refused"}});
        editor.Form.OkButtonClick();
        // A failed tunnel addition still lets the save end with mrOk; one message reports it and
        // the other additions go on.
        QCOMPARE(editor.Form.result(), int(mrOk));
        QCOMPARE(editor.Shell.Errors.size(), 1);
        QCOMPARE(Sent(s.Sim), (QStringList{"POST /api/v1/endpoint/RT-00000011",
                                           "POST /api/v1/endpoint/RT-00000011/tunnel",
                                           "POST /api/v1/endpoint/RT-00000011/tunnel",
                                           "POST /api/v1/endpoint/RT-00000011/tunnel"}));
        QCOMPARE(endpoint->GetTunnelCount(), 2); // the refused one is not kept
        QCOMPARE(endpoint->GetTunnel(0)->Name, std::string("Second"));
        QCOMPARE(endpoint->GetTunnel(1)->Name, std::string("Third"));
        // The kept tunnels carry the ids the service gave them.
        QVERIFY(!endpoint->GetTunnel(1)->Id.empty());

        // The service holds the two as well.
        TEndpoints fresh;
        // A second list loaded straight from the service checks the saved state apart from the
        // edited object.
        QCOMPARE(fresh.Load(*s.Http), std::string());
        QCOMPARE(fresh.FindByKeyId("RT-00000011")->GetTunnelCount(), 2);
    }

    void newEndpoint_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("result");
        // RT-0000-0003 is accepted by the service and closes the form with mrOk; RT-0000-0099 is
        // refused and closes it with mrCancel.
        QTest::newRow("a runtime the service knows") << "RT-0000-0003" << int(mrOk);
        QTest::newRow("an unknown key identifier") << "RT-0000-0099" << int(mrCancel);
    }
    void newEndpoint() {
        QFETCH(QString, typed);
        QFETCH(int, result);
        TLoaded s;
        // Held in a unique_ptr because the endpoint list takes the object over only when the save
        // succeeds.
        auto endpoint = std::make_unique<TDeveloper>();
        TEditor editor(s.Context);
        editor.Open(endpoint.get(), true);
        editor.Edit("KeyIdEdit")->setText(typed);
        editor.Edit("NameEdit")->setText("New press");
        editor.Edit("PasswordEdit")->setText("password1");
        editor.AddRow({"Panel", "10.0.0.5", "VNC", "5900"});
        editor.Form.OkButtonClick();
        QCOMPARE(editor.Form.result(), result);
        // The stored key drops the middle dash: "RT-0000-0003" gives mid(3) "0000-0003", then
        // "00000003", then "RT-00000003". KeyId is written even when the save fails.
        const std::string stored = "RT-" + typed.mid(3).remove('-').toStdString();
        QCOMPARE(endpoint->KeyId, stored);
        if (result == mrOk) {
            TDeveloper* added = endpoint.release(); // the list owns it now
            QCOMPARE(s.Endpoints.FindByKeyId(stored), added);
            QCOMPARE(editor.Shell.Errors, QStringList{});
            QCOMPARE(added->GetTunnelCount(), 1);
            const json body = LastBody(s.Sim, "/api/v1/endpoint/" + stored);
            // The typed password goes in the create body.
            QCOMPARE(body.value("password", ""), std::string("password1"));
            // Edited again, it offers the password the service now holds as unchanged.
            editor.Open(added);
            QCOMPARE(editor.Edit("PasswordEdit")->text(), Placeholder);
        } else {
            QVERIFY(!s.Endpoints.FindByKeyId(stored));
            QCOMPARE(editor.Shell.Errors, QStringList{"Enter a valid key identifier"});
            // Only the create request was tried; the tunnel row was not sent after the refusal.
            QCOMPARE(Sent(s.Sim), QStringList{QString::fromStdString("POST /api/v1/endpoint/" + stored)});
        }
    }

    void tunnelsOfAnEndpointInUse_data() {
        QTest::addColumn<bool>("changed");
        QTest::newRow("tunnels changed") << true;
        QTest::newRow("tunnels unchanged") << false;
    }
    void tunnelsOfAnEndpointInUse() {
        QFETCH(bool, changed);
        TLoaded s;
        TDeveloper* endpoint = s.Endpoint("RT-00000001");
        endpoint->State.store(TConnectionState::Error); // a state the worker leaves alone
        TEditor editor(s.Context);
        editor.Open(endpoint, true);
        editor.Edit("LocationEdit")->setText("Hall B");
        // In the Error state a changed row makes OK refuse before writing anything: Location stays
        // "Hall A" and nothing is sent.
        if (changed) editor.SetCells(0, {"VNC 2", "127.0.0.1", Custom, "5901"});
        editor.Form.OkButtonClick();
        if (changed) {
            QCOMPARE(editor.Shell.Errors,
                     QStringList{"The tunnels cannot be changed while the endpoint is connected. Disconnect it "
                                 "first."});
            QVERIFY(editor.Form.isVisible());
            QCOMPARE(Sent(s.Sim), QStringList{});
            QCOMPARE(endpoint->Location, std::string("Hall A"));
        } else {
            // Unchanged rows let OK save the endpoint alone; unlike
            // okOnUnchangedEndpointUpdatesEveryRow, no tunnel is posted in this state.
            QCOMPARE(editor.Shell.Errors, QStringList{});
            QCOMPARE(editor.Form.result(), int(mrOk));
            QCOMPARE(Sent(s.Sim), QStringList{"POST /api/v1/endpoint/RT-00000001"});
        }
        // The endpoint's state goes back to Idle at the end of the case.
        endpoint->State.store(TConnectionState::Idle);
    }
};

// QTEST_MAIN supplies main, which creates the application object the widgets need and runs every
// slot; the .moc include provides the meta-object code for the Q_OBJECT class defined in this
// source file.
QTEST_MAIN(EndpointPropertyTest)
#include "endpointproperty_test.moc"
