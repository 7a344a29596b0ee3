#pragma once
// The one place that builds the program's message boxes and questions (the error box, notices, yes/no and
// yes/cancel questions, the auto-disconnect question with its "Remember my choice" box). Every dialog carries
// the product name as caption and answers with its modal result. Tests answer dialogs here through
// SetTestHook instead of clicking a real modal box.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>

class QWidget;

namespace qv {
class TUiTextHandler;
}

namespace qv::app {

// Modal results with the values the class library gives them; the remembered auto-disconnect answer is stored
// as one of these numbers.
enum TModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

enum class TDialogIcon { None, Error, Warning, Information };
enum class TDialogButtons { Ok, YesNo, YesCancel };

// Where the dialog appears: on its parent (the active window), or centred on the main window's rectangle
// keeping its own size.
enum class TDialogPlacement { OnParent, CentreOnMainWindow };

struct TDialogRequest {
    TDialogIcon Icon = TDialogIcon::None;
    TDialogButtons Buttons = TDialogButtons::Ok;
    QString Text;               // shown literally, never used as a format
    QString OkCaption;          // caption of the OK button when not empty, else the language's
    QString VerificationText;   // a tick box under the text when not empty
    TDialogPlacement Placement = TDialogPlacement::OnParent;
};

struct TDialogAnswer {
    int ModalResult = mrNone;
    bool VerificationTicked = false;  // the tick box's state when the dialog closed
};

class TDialogs {
public:
    // Shows the dialog modally and returns its answer. parent may be null (the active window is used).
    static TDialogAnswer Show(const TDialogRequest& request, QWidget* parent = nullptr);

    // Tests: every dialog goes to the hook instead of the screen while one is set. Reset with {}.
    using THook = std::function<TDialogAnswer(const TDialogRequest&)>;
    static void SetTestHook(THook hook);

    // Where the standard buttons' captions (OK, Yes, No, Cancel) come from: section "MainForm" of the current
    // language, looked up each time a dialog is built. Without texts, the built-in English ones.
    static void SetTexts(const TUiTextHandler* texts);
    // The caption of a standard button: "OKButton", "YesButton", "NoButton" or "CancelButton".
    static QString ButtonCaption(const char* key, const char* defaultText);

    // The main window that CentreOnMainWindow centres on (set by the main window at construction).
    static void SetMainWindow(QWidget* mainWindow);
    static QWidget* MainWindow();

    // Top-left corner of a window of frame size `dialog` centred on the frame rectangle `mainFrame`; halves
    // are truncated toward zero, so the dialog keeps its exact size.
    static QPoint CentredPosition(const QRect& mainFrame, const QSize& dialog);
};

}  // namespace qv::app
