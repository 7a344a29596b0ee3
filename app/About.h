#pragma once
// The about box: the product logo, the program's version text and the installation's account identifier.

#include "AppContext.h"

#include <QDialog>

#include <memory>

namespace Ui {
class AboutForm;
}

namespace qv::app {

class IShell;

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    TAboutForm(IShell& shell, TAppContext& context, QWidget* parent = nullptr);
    ~TAboutForm() override;

    // Fills the version and account lines (each show, and after a language change).
    void FormShow();
    // Re-reads the caption, then the lines.
    void UpdateTexts();

    QString VersionLine() const;
    QString AccountLine() const;

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    std::unique_ptr<Ui::AboutForm> m_ui;
    IShell& Shell;
    TAppContext& Context;
};

}  // namespace qv::app
