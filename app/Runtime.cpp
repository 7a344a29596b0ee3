#include "Runtime.h"

namespace qv::app {

TRuntimeForm::TRuntimeForm(IShell& shell, TAppContext& context, QWidget* parent)
    : QWidget(parent), Shell(shell), Context(context) {}

TRuntimeForm::~TRuntimeForm() { Token.Revoke(); }

void TRuntimeForm::SetPage(int page) { CurrentPage = page; }

int TRuntimeForm::Page() const { return CurrentPage; }

TReceiverWatch TRuntimeForm::ReceiverWatch() const { return Token.Watch(); }

TStreamHandler TRuntimeForm::StreamHandler() { return {}; }

std::string TRuntimeForm::CloseConnection(bool) { return {}; }

}  // namespace qv::app
