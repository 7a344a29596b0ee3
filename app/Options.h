#pragma once
// The options dialog: autostart, display language, logging, and the mode's own page (auto-disconnect minutes
// in developer mode, the personal password in runtime mode).
// (Placeholder with the contract the main window relies on; the dialog's own work replaces the rest.)

#include "AppContext.h"

#include <QDialog>

namespace qv::app {

class IShell;

class TOptionsForm : public QDialog {
    Q_OBJECT
public:
    TOptionsForm(IShell& shell, TAppContext& context, QWidget* parent = nullptr);

    // Shows the dialog modally; returns mrOk or mrCancel.
    int ShowModal();

private:
    IShell& Shell;
    TAppContext& Context;
};

}  // namespace qv::app
