#include "Options.h"

#include "Dialogs.h"

namespace qv::app {

TOptionsForm::TOptionsForm(IShell& shell, TAppContext& context, QWidget* parent)
    : QDialog(parent), Shell(shell), Context(context) {}

int TOptionsForm::ShowModal() { return exec() == QDialog::Accepted ? mrOk : mrCancel; }

}  // namespace qv::app
