#include "EndpointProperty.h"

#include "Dialogs.h"

namespace qv::app {

TEndpointPropertyForm::TEndpointPropertyForm(IShell& shell, TAppContext& context, QWidget* parent)
    : QDialog(parent), Shell(shell), Context(context) {}

int TEndpointPropertyForm::ShowModal() { return exec() == QDialog::Accepted ? mrOk : mrCancel; }

}  // namespace qv::app
