#pragma once
// The main window: the program's one top-level window, holding the console of the current mode, with the
// shell every other window relies on (error box, tray, hide/show toggle).

#include "AppContext.h"
#include "Shell.h"

#include <QWidget>

#include <memory>

namespace Ui {
class MainForm;
}

namespace qv::app {

class TMainForm : public QWidget, public IShell {
    Q_OBJECT
public:
    TMainForm(TAppContext& context, std::string accountId, QWidget* parent = nullptr);
    ~TMainForm() override;

    // IShell
    void ErrorMessage(const QString& text) override;
    bool SavePreferences() override;
    std::string GeneratePassword(bool store) override;
    void SetTrayPicture(int index) override;
    int TrayPicture() const override;
    QIcon StatusPicture(int index) const override;
    std::string AccountId() const override;
    QWidget* MainWindow() override { return this; }

    bool Hidden() const { return IsHidden; }

private:
    std::unique_ptr<Ui::MainForm> m_ui;
    TAppContext& Context;
    const std::string Account;
    bool IsHidden = false;
    int TrayIndex = TrayIdle;
};

}  // namespace qv::app
