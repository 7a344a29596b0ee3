#pragma once
// The options dialog: autostart, display language, logging, and the mode's own page (auto-disconnect minutes
// in developer mode, the personal password in runtime mode). OK checks, stores into the preferences, switches
// the language when it changed, saves and tells every form that the password may have changed; Cancel stores
// nothing.

#include "AppContext.h"

#include <QDialog>

#include <memory>

namespace Ui {
class OptionsForm;
}

namespace qv::app {

class IShell;

// The auto-disconnect scale of the track bar: 0 off, 15, 30, then whole hours 1 to 8.
inline constexpr int SessionPositions = 11;
int PositionToMinutes(int position);
int MinutesToPosition(int minutes);

class TOptionsForm : public QDialog {
    Q_OBJECT
public:
    static constexpr int MinPasswordLength = 8;

    TOptionsForm(IShell& shell, TAppContext& context, QWidget* parent = nullptr);
    ~TOptionsForm() override;

    // Shows the dialog modally; returns mrOk or mrCancel.
    int ShowModal();

    // Minutes of the track bar's current position.
    int SessionMinutes = 0;

    // Handlers, public so that tests reach the dialog's logic without a modal loop.
    void FormShow();
    void UpdateTexts();
    void SessionTrackBarChange();
    void CustomPasswordCheckBoxClick();
    void OkButtonClick();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool DeveloperMode() const;
    QString Text(const char* key, const char* defaultText) const;

    IShell& Shell;
    TAppContext& Context;
    std::unique_ptr<Ui::OptionsForm> m_ui;
};

}  // namespace qv::app
