/*
 * Shows the about box: a fixed-size dialog with the logo drawn from an SVG and two labels for the
 * program's version and the account identifier. The two lines are rebuilt by FormShow from the
 * language texts on every show and after each UM_UPDATE_TEXTS broadcast, which reaches the box
 * because the constructor registers it for broadcasts and the destructor removes it. Each show
 * also centres the box on the shell's main window.
 */
#include "About.h"

#include "AppEvents.h"
#include "Dialogs.h"
#include "Shell.h"
#include "Texts.h"
#include "ui_About.h"

#include <QPainter>
#include <QPixmap>
#include <QShowEvent>
#include <QSvgRenderer>

namespace qv::app {

TAboutForm::TAboutForm(IShell& shell, TAppContext& context, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::AboutForm>()), Shell(shell), Context(context) {
    m_ui->setupUi(this);
    // Only the close box.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(280, 294);
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    setFont(font);

    // The logo scaled proportionally into its place, sharp at any screen scale.
    QSvgRenderer logo(QStringLiteral(":/icons/logo.svg"));
    // The pixmap is made in device pixels and then tagged with the ratio, so at a ratio of 2 a
    // logo scaled to 120x60 is drawn into 240x120 pixels but laid out as 120x60.
    const qreal ratio = devicePixelRatioF();
    QSize size = logo.defaultSize().scaled(m_ui->LogoImage->size(), Qt::KeepAspectRatio);
    QPixmap pixmap(size * ratio);
    // A new QPixmap's content is undefined; filling it first keeps the area around the logo
    // transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    logo.render(&painter);
    // The painter is ended before the pixmap is tagged and handed to the label, so it no longer
    // draws into it.
    painter.end();
    pixmap.setDevicePixelRatio(ratio);
    m_ui->LogoImage->setPixmap(pixmap);

    setWindowTitle(QStringLiteral("About"));
    FormShow();
    RegisterForm(this);
}

TAboutForm::~TAboutForm() { UnregisterForm(this); }

QString TAboutForm::VersionLine() const {
    // The language text, or the built-in default, gets the configured version as its one argument.
    return FormatText(Text(Context.Texts, "AboutForm", "SwVersion", "Software version: %s"),
                      QString::fromStdString(Context.Config.Version));
}

QString TAboutForm::AccountLine() const {
    return FormatText(Text(Context.Texts, "AboutForm", "SerialNumber", "Account ID: %s"),
                      QString::fromStdString(Shell.AccountId()));
}

void TAboutForm::FormShow() {
    m_ui->SwVersionLabel->setText(VersionLine());
    m_ui->SerialNumberLabel->setText(AccountLine());
}

void TAboutForm::UpdateTexts() {
    setWindowTitle(Text(Context.Texts, "AboutForm", "Caption", "About"));
    FormShow();
}

bool TAboutForm::event(QEvent* event) {
    // The text update is consumed here; every other event goes on to QDialog.
    if (event->type() == UM_UPDATE_TEXTS) {
        UpdateTexts();
        return true;
    }
    return QDialog::event(event);
}

void TAboutForm::showEvent(QShowEvent* event) {
    // The lines are refreshed before the base class shows the box. Centring is skipped when there
    // is no main window or the box is the main window itself.
    FormShow();
    QDialog::showEvent(event);
    // Centred on the main window.
    if (QWidget* main = Shell.MainWindow(); main && main != this)
        move(TDialogs::CentredPosition(main->frameGeometry(), frameGeometry().size()));
}

}  // namespace qv::app
