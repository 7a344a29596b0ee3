#include "Main.h"

#include "AppEvents.h"
#include "Dialogs.h"
#include "Log.h"
#include "ui_Main.h"

namespace qv::app {

TMainForm::TMainForm(TAppContext& context, std::string accountId, QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::MainForm>()), Context(context), Account(std::move(accountId)) {
    m_ui->setupUi(this);
    setWindowTitle(QStringLiteral("Quorvantelix"));
    setAccessibleName(QStringLiteral("Quorvantelix"));
    TDialogs::SetMainWindow(this);
    RegisterForm(this);
}

TMainForm::~TMainForm() {
    UnregisterForm(this);
    TDialogs::SetMainWindow(nullptr);
}

void TMainForm::ErrorMessage(const QString& text) {
    // On record first, so the message stays even when no box can be shown.
    Context.Log.Write("%s", text.toUtf8().constData());
    TDialogRequest request;
    request.Icon = TDialogIcon::Error;
    request.Text = text;
    request.Placement = IsHidden ? TDialogPlacement::CentreOnMainWindow : TDialogPlacement::OnParent;
    TDialogs::Show(request, nullptr);
}

bool TMainForm::SavePreferences() { return true; }

std::string TMainForm::GeneratePassword(bool) { return {}; }

void TMainForm::SetTrayPicture(int index) { TrayIndex = index; }

int TMainForm::TrayPicture() const { return TrayIndex; }

QIcon TMainForm::StatusPicture(int) const { return {}; }

std::string TMainForm::AccountId() const { return Account; }

}  // namespace qv::app
