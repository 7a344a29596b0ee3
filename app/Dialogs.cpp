#include "Dialogs.h"

#include "Texts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>

namespace qv::app {

namespace {

constexpr const char* ProductCaption = "Quorvantelix";

TDialogs::THook& Hook() {
    static TDialogs::THook hook;
    return hook;
}

const TUiTextHandler*& TextsPointer() {
    static const TUiTextHandler* texts = nullptr;
    return texts;
}

QPointer<QWidget>& MainWindowPointer() {
    static QPointer<QWidget> window;
    return window;
}

// A message box that can centre itself on the main window. QMessageBox lays itself out and picks its place
// before it reaches its final size, so the centring runs once it is shown.
class TMessageBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;
    bool CentreOnMainWindow = false;

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        QWidget* main = MainWindowPointer().data();
        if (!CentreOnMainWindow || !main) return;
        // The main window's whole rectangle, frame included; a hidden window keeps its last one.
        move(TDialogs::CentredPosition(main->frameGeometry(), frameGeometry().size()));
    }
};

QMessageBox::Icon IconOf(TDialogIcon icon) {
    switch (icon) {
    case TDialogIcon::Error: return QMessageBox::Critical;
    case TDialogIcon::Warning: return QMessageBox::Warning;
    case TDialogIcon::Information: return QMessageBox::Information;
    case TDialogIcon::None: break;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

QPoint TDialogs::CentredPosition(const QRect& mainFrame, const QSize& dialog) {
    // C++ integer division truncates toward zero, as the placement rule asks.
    return {mainFrame.left() + mainFrame.width() / 2 - dialog.width() / 2,
            mainFrame.top() + mainFrame.height() / 2 - dialog.height() / 2};
}

void TDialogs::SetTestHook(THook hook) { Hook() = std::move(hook); }

void TDialogs::SetTexts(const TUiTextHandler* texts) { TextsPointer() = texts; }

QString TDialogs::ButtonCaption(const char* key, const char* defaultText) {
    const TUiTextHandler* texts = TextsPointer();
    return texts ? Text(*texts, "MainForm", key, defaultText) : QString::fromLatin1(defaultText);
}

void TDialogs::SetMainWindow(QWidget* mainWindow) { MainWindowPointer() = mainWindow; }

QWidget* TDialogs::MainWindow() { return MainWindowPointer().data(); }

TDialogAnswer TDialogs::Show(const TDialogRequest& request, QWidget* parent) {
    if (Hook()) return Hook()(request);

    if (!parent) parent = QApplication::activeModalWidget();
    if (!parent) parent = QApplication::activeWindow();
    // A hidden parent would keep the box off the screen's centre for no use; the main window's place is
    // handled by CentreOnMainWindow.
    if (parent && !parent->isVisible()) parent = nullptr;

    TMessageBox box(parent);
    box.setWindowTitle(QString::fromLatin1(ProductCaption));
    box.setIcon(IconOf(request.Icon));
    box.setTextFormat(Qt::PlainText);
    box.setText(request.Text);
    box.CentreOnMainWindow = request.Placement == TDialogPlacement::CentreOnMainWindow;

    QPushButton* ok = nullptr;
    QPushButton* yes = nullptr;
    QPushButton* no = nullptr;
    QPushButton* cancel = nullptr;
    // The standard buttons carry the language's captions (Qt's own would stay English); the roles keep ENTER,
    // ESC and the platform's button order.
    const auto yesButton = [&box] {
        return box.addButton(ButtonCaption("YesButton", "Yes"), QMessageBox::YesRole);
    };
    switch (request.Buttons) {
    case TDialogButtons::Ok:
        ok = box.addButton(request.OkCaption.isEmpty() ? ButtonCaption("OKButton", "OK") : request.OkCaption,
                           QMessageBox::AcceptRole);
        box.setDefaultButton(ok);
        box.setEscapeButton(ok);
        break;
    case TDialogButtons::YesNo:
        yes = yesButton();
        no = box.addButton(ButtonCaption("NoButton", "No"), QMessageBox::NoRole);
        box.setDefaultButton(yes);
        box.setEscapeButton(no);
        break;
    case TDialogButtons::YesCancel:
        yes = yesButton();
        cancel = box.addButton(ButtonCaption("CancelButton", "Cancel"), QMessageBox::RejectRole);
        box.setDefaultButton(yes);
        box.setEscapeButton(cancel);
        break;
    }

    QCheckBox* verification = nullptr;
    if (!request.VerificationText.isEmpty()) {
        verification = new QCheckBox(request.VerificationText);
        verification->setChecked(false);
        box.setCheckBox(verification);  // the box owns it
    }

    box.exec();

    TDialogAnswer answer;
    QAbstractButton* clicked = box.clickedButton();
    if (clicked && clicked == ok)
        answer.ModalResult = mrOk;
    else if (clicked && clicked == yes)
        answer.ModalResult = mrYes;
    else if (clicked && clicked == no)
        answer.ModalResult = mrNo;
    else if (clicked && clicked == cancel)
        answer.ModalResult = mrCancel;
    else
        answer.ModalResult = request.Buttons == TDialogButtons::Ok ? mrOk
                             : request.Buttons == TDialogButtons::YesNo ? mrNo
                                                                         : mrCancel;
    answer.VerificationTicked = verification && verification->isChecked();
    return answer;
}

}  // namespace qv::app
