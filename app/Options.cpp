/*
 * Implements the options dialog behind TOptionsForm. The constructor fills the language list once
 * and wires the controls. Each non-spontaneous show centres the dialog and lets FormShow copy the
 * current preferences into the controls of the mode's page. OkButtonClick validates the fields,
 * writes them back into Context.Preference, saves through the shell, broadcasts UM_UPDATE_PASSWORD
 * and accepts. The auto-disconnect slider and the stored minutes are converted by
 * PositionToMinutes and MinutesToPosition, and SessionMinutes follows the slider.
 */
#include "Options.h"

#include "AppEvents.h"
#include "Dialogs.h"
#include "Log.h"
#include "Shell.h"
#include "Uitxthdl.h"
#include "ui_Options.h"

#include <QShowEvent>

#include <exception>

namespace qv::app {

namespace {

constexpr const char* Section = "OptionsForm";

// Fills the first "%d" of a language text with the number. The text comes from a file, so it is never used
// as a printf format: a stray "%s" in it must not read memory.
QString FillNumber(QString text, int number) {
    // Only the first "%d" is replaced; a text without one comes back unchanged.
    const qsizetype at = text.indexOf(QLatin1String("%d"));
    if (at >= 0) text.replace(at, 2, QString::number(number));
    return text;
}

}  // namespace

// Positions 1 and 2 are quarter hours (15, 30); from 3 on each step is a whole hour, so 3 gives 60
// and 10 gives 480. Negative positions count as off.
int PositionToMinutes(int position) {
    if (position <= 0) return 0;
    if (position <= 2) return position * 15;
    return position * 60 - 120;
}

// The inverse of PositionToMinutes, rounding down: 30 gives 2, 60 gives 3 and 90 also gives 3 (90
// / 60 + 2).
int MinutesToPosition(int minutes) {
    if (minutes == 0) return 0;
    if (minutes >= 60) return minutes / 60 + 2;
    return minutes / 15;
}

TOptionsForm::TOptionsForm(IShell& shell, TAppContext& context, QWidget* parent)
    : QDialog(parent), Shell(shell), Context(context), m_ui(std::make_unique<Ui::OptionsForm>()) {
    m_ui->setupUi(this);
    // The dialog keeps the size the form was designed with.
    setFixedSize(size());
    // The language list does not change while the program runs.
    for (const TLanguage& language : Context.Texts.Languages)
        m_ui->LanguageComboBox->addItem(QString::fromStdString(language.Name), int(language.LangId));
    // No language is selected until FormShow picks the current one, and OK does nothing while none
    // is selected.
    m_ui->LanguageComboBox->setCurrentIndex(-1);

    connect(m_ui->SessionTrackBar, &QSlider::valueChanged, this, [this] { SessionTrackBarChange(); });
    // Every change of the tick, by the user or by FormShow, runs the handler.
    connect(m_ui->CustomPasswordCheckBox, &QCheckBox::toggled, this, [this] { CustomPasswordCheckBoxClick(); });
    connect(m_ui->OkButton, &QPushButton::clicked, this, [this] { OkButtonClick(); });
    // Cancel rejects without touching the preferences.
    connect(m_ui->CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    UpdateTexts();
    RegisterForm(this);
}

TOptionsForm::~TOptionsForm() { UnregisterForm(this); }

int TOptionsForm::ShowModal() { return exec() == QDialog::Accepted ? mrOk : mrCancel; }

bool TOptionsForm::DeveloperMode() const { return Context.Config.Mode == ModeDeveloper; }

QString TOptionsForm::Text(const char* key, const char* defaultText) const {
    return QString::fromStdString(Context.Texts.GetText(Section, key, defaultText));
}

bool TOptionsForm::event(QEvent* event) {
    // The language switch is consumed here, so the dialog re-reads its texts even while it is
    // open.
    if (event->type() == UM_UPDATE_TEXTS) {
        UpdateTexts();
        return true;
    }
    return QDialog::event(event);
}

void TOptionsForm::showEvent(QShowEvent* event) {
    // Centred on the main window, every time it is shown.
    if (!event->spontaneous()) {
        if (QWidget* main = Shell.MainWindow(); main != nullptr && main != this) {
            const QRect area = main->frameGeometry();
            move(area.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
        }
        FormShow();
    }
    QDialog::showEvent(event);
}

void TOptionsForm::FormShow() {
    const TPreference& preference = Context.Preference;
    SessionMinutes = preference.AutoDisconnectMinutes;
    if (DeveloperMode()) {
        m_ui->PageControl->setCurrentWidget(m_ui->DeveloperTabSheet);
        m_ui->SessionTrackBar->setValue(MinutesToPosition(preference.AutoDisconnectMinutes));
        // The label follows the position also when setValue did not move the bar.
        SessionTrackBarChange();
    } else {
        m_ui->PageControl->setCurrentWidget(m_ui->RuntimeTabSheet);
        // setChecked fires the tick's handler only when the state changes, so the edits are filled
        // explicitly below in either case.
        m_ui->CustomPasswordCheckBox->setChecked(preference.CustomPassword);
        m_ui->PasswordEdit->setEnabled(preference.CustomPassword);
        m_ui->PasswordConfirmEdit->setEnabled(preference.CustomPassword);
        // Whatever the tick's handler proposed is replaced by the stored password.
        const QString password = QString::fromStdString(preference.Password);
        m_ui->PasswordEdit->setText(password);
        m_ui->PasswordConfirmEdit->setText(password);
    }
    m_ui->StartupCheckBox->setChecked(preference.StartWithWindows);
    // findData gives -1 when the current language id is not in the list, which leaves the combo
    // empty and OK inert.
    m_ui->LanguageComboBox->setCurrentIndex(
        m_ui->LanguageComboBox->findData(int(Context.Texts.LanguageId.load())));
    m_ui->LoggigCheckBox->setChecked(preference.Logging);
}

void TOptionsForm::SessionTrackBarChange() {
    const int position = m_ui->SessionTrackBar->value();
    SessionMinutes = PositionToMinutes(position);
    QString text;
    // For example, position 3 gives 60 minutes and "1 hour", and position 5 gives 180 minutes and
    // "3 hours".
    if (position <= 0)
        text = Text("SessionOffTimeLabel", "Off");
    else if (position <= 2)
        text = FillNumber(Text("SessionMinutesTimeLabel", "%d minutes"), SessionMinutes);
    else if (position == 3)
        text = FillNumber(Text("SessionHourTimeLabel", "%d hour"), SessionMinutes / 60);
    else
        text = FillNumber(Text("SessionHoursTimeLabel", "%d hours"), SessionMinutes / 60);
    m_ui->SessionTimeLabel->setText(text);
}

void TOptionsForm::CustomPasswordCheckBoxClick() {
    const bool personal = m_ui->CustomPasswordCheckBox->isChecked();
    m_ui->PasswordEdit->setEnabled(personal);
    m_ui->PasswordConfirmEdit->setEnabled(personal);
    // Ticked shows the stored password for editing; unticked asks the shell for a generated one.
    if (personal) {
        const QString password = QString::fromStdString(Context.Preference.Password);
        m_ui->PasswordEdit->setText(password);
        m_ui->PasswordConfirmEdit->setText(password);
        m_ui->PasswordEdit->setFocus();
    } else {
        // Only a proposal: nothing is stored before OK.
        const QString password = QString::fromStdString(Shell.GeneratePassword(false));
        m_ui->PasswordEdit->setText(password);
        m_ui->PasswordConfirmEdit->setText(password);
    }
}

void TOptionsForm::OkButtonClick() {
    // Without a selected language OK neither validates nor stores anything.
    if (m_ui->LanguageComboBox->currentIndex() < 0) return;

    if (!DeveloperMode()) {
        // Counted as typed: characters, nothing trimmed.
        const QString password = m_ui->PasswordEdit->text();
        // toUcs4 counts code points, so a character outside the basic plane counts once, not as
        // two UTF-16 units.
        if (password.toUcs4().size() < MinPasswordLength) {
            Shell.ErrorMessage(
                FillNumber(Text("MinPasswordLength", "Minimum password length is %d characters"),
                           MinPasswordLength));
            m_ui->PasswordEdit->setFocus();
            return;
        }
        if (m_ui->PasswordConfirmEdit->text() != password) {
            Shell.ErrorMessage(Text("PasswordNotMatch", "Entered passwords don't match"));
            m_ui->PasswordEdit->setFocus();
            return;
        }
    }

    TPreference& preference = Context.Preference;
    if (DeveloperMode()) {
        // Each mode stores only its own page: developer mode leaves the password alone, and
        // runtime mode leaves the minutes alone.
        preference.AutoDisconnectMinutes = PositionToMinutes(m_ui->SessionTrackBar->value());
    } else {
        preference.CustomPassword = m_ui->CustomPasswordCheckBox->isChecked();
        preference.Password = m_ui->PasswordEdit->text().toStdString();
    }
    preference.StartWithWindows = m_ui->StartupCheckBox->isChecked();

    const auto language = static_cast<std::uint16_t>(m_ui->LanguageComboBox->currentData().toInt());
    // Every form, this one included, re-reads its texts on the switch; a failed switch is not reported.
    if (language != Context.Texts.LanguageId.load()) Context.Texts.SetLanguage(language, true);
    preference.Language = language;

    preference.Logging = m_ui->LoggigCheckBox->isChecked();
    // Logging takes effect at once, before the save, and stays in effect even if the save then
    // throws.
    Context.Log.SetEnabled(preference.Logging);

    try {
        // The boolean result is not checked; only an exception keeps the dialog open.
        Shell.SavePreferences();
    } catch (const std::exception& e) {
        // The values stay in the preferences; the dialog stays open so the user can try again or cancel.
        Context.Log.Write("%s", e.what());
        return;
    }
    // Forms hear about the password only after a save that did not throw.
    BroadcastToForms(UM_UPDATE_PASSWORD);
    done(QDialog::Accepted);
}

void TOptionsForm::UpdateTexts() {
    setWindowTitle(Text("Caption", "Options"));
    m_ui->GeneralGroupBox->setTitle(Text("GeneralGroupBox", "General"));
    m_ui->LanguageLabel->setText(Text("LanguageLabel", "Display language"));
    m_ui->StartupCheckBox->setText(Text("StartupCheckBox", "Start Quorvantelix when I log in"));
    m_ui->ConnectionGroupBox->setTitle(Text("ConnectionGroupBox", "Connection"));
    m_ui->SessionLabel->setText(Text("SessionLabel", "Timing out inactive session"));
    // Re-renders the session label in the new language for the slider's current position.
    SessionTrackBarChange();
    m_ui->LogGroupBox->setTitle(Text("LogGroupBox", "Log files"));
    m_ui->LoggigCheckBox->setText(Text("LoggigCheckBox", "Enable logging"));
    m_ui->PasswordGroupBox->setTitle(Text("PasswordGroupBox", "Password"));
    m_ui->CustomPasswordCheckBox->setText(Text("CustomPasswordCheckBox", "Use personal password"));
    m_ui->CustomPasswordLabel->setText(Text("CustomPasswordLabel", "Password"));
    m_ui->CustomPasswordConfirmLabel->setText(Text("CustomPasswordConfirmLabel", "Confirm password"));
    m_ui->OkButton->setText(Text("OkButton", "OK"));
    m_ui->CancelButton->setText(Text("CancelButton", "Cancel"));
}

}  // namespace qv::app
