#include "Developer.h"

namespace qv::app {

TDeveloperForm::TDeveloperForm(IShell& shell, TAppContext& context, QWidget* parent)
    : QWidget(parent), Shell(shell), Context(context) {}

TDeveloperForm::~TDeveloperForm() { Token.Revoke(); }

TReceiverWatch TDeveloperForm::ReceiverWatch() const { return Token.Watch(); }

TStreamHandler TDeveloperForm::StreamHandler() { return {}; }

TDeveloper* TDeveloperForm::SelectedEndpoint() const { return nullptr; }

void TDeveloperForm::DisconnectToolButtonClick() {}

}  // namespace qv::app
