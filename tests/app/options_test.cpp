// The options dialog in process: the auto-disconnect scale, what each mode shows, and OK's checks and order
// (store, language switch, save, the password broadcast), with the main window played by a recording fake.

#include "AppEvents.h"
#include "AppFixture.h"
#include "FakeShell.h"
#include "Main.h"
#include "Options.h"
#include "Shell.h"
#include "System.h"
#include "TempDir.h"
#include "TempLog.h"
#include "Uitxthdl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>

#include <stdexcept>

using namespace qv;
using namespace qv::app;

namespace {

// Keeps what the preferences held at the last successful save.
class TRecordingShell : public TFakeShell {
public:
    // Holds a reference to the dialog's preferences, so each save copies them as they stand at
    // that moment; TDialog declares its Preference before this shell, so the reference is bound to
    // an object that already exists.
    explicit TRecordingShell(TPreference& preference) : Preference(preference) {
        // GeneratePassword hands these out in order, so successive unticks of the
        // personal-password box propose Proposal-1 and then Proposal-2.
        NextPasswords = {"Proposal-1", "Proposal-2", "Proposal-3"};
    }
    // The base call comes first, so when it throws (FailSave set) Saved is left as it was and
    // still holds the last successful save.
    bool SavePreferences() override {
        TFakeShell::SavePreferences();
        Saved = Preference;
        return true;
    }
    TPreference& Preference;
    TPreference Saved;
};

// A form that counts the program's window messages it receives.
class TProbeForm : public QObject {
public:
    // Registering here and unregistering in the destructor keeps broadcasts from reaching a probe
    // that has been destroyed.
    TProbeForm() { RegisterForm(this); }
    ~TProbeForm() override { UnregisterForm(this); }
    // Only counts the two program messages, then hands every event to QObject so the event's
    // handling is unchanged.
    bool event(QEvent* e) override {
        if (e->type() == UM_UPDATE_TEXTS) ++Texts;
        if (e->type() == UM_UPDATE_PASSWORD) ++Passwords;
        return QObject::event(e);
    }
    int Texts = 0;
    int Passwords = 0;
};

constexpr std::uint16_t English = 1033;
constexpr std::uint16_t Italian = 1040;

// One dialog with its collaborators; languages from the program's language files, or none.
struct TDialog {
    // Members are built in declaration order, so Empty already exists when Texts is pointed at it;
    // an empty directory gives the text handler no languages at all.
    explicit TDialog(int mode, bool withLanguages = true)
        : Texts(withLanguages ? std::string(QV_SOURCE_DIR "/lang") : Empty.Path.string(), "Quorvantelix") {
        Config.Mode = mode;
        Preference.Password = "Stored-pw1";
        Preference.Language = English;
        // A language switch makes the text handler broadcast UM_UPDATE_TEXTS, which the probe
        // counts and the dialog itself receives.
        Texts.SetFormNotifier([] { BroadcastToForms(UM_UPDATE_TEXTS); });
        if (withLanguages) Texts.SetLanguage(English, false);
        // The form is created last, after everything it is handed; tests still change Preference
        // afterwards because the controls are filled only when the form is shown.
        Form = std::make_unique<TOptionsForm>(Shell, Context);
    }

    template <typename T> T* Find(const char* name) const { return Form->findChild<T*>(name); }
    QLineEdit* Password() const { return Find<QLineEdit>("PasswordEdit"); }
    QLineEdit* Confirm() const { return Find<QLineEdit>("PasswordConfirmEdit"); }
    QCheckBox* Personal() const { return Find<QCheckBox>("CustomPasswordCheckBox"); }
    QSlider* TrackBar() const { return Find<QSlider>("SessionTrackBar"); }
    QComboBox* Languages() const { return Find<QComboBox>("LanguageComboBox"); }
    QString TimeLabel() const { return Find<QLabel>("SessionTimeLabel")->text(); }
    // A real mouse click runs OK's handler synchronously, so its effects can be checked on the
    // very next line.
    void Ok() const { QTest::mouseClick(Find<QPushButton>("OkButton"), Qt::LeftButton); }
    void Cancel() const { QTest::mouseClick(Find<QPushButton>("CancelButton"), Qt::LeftButton); }
    bool Closed() const { return !Form->isVisible(); }
    // Visibility alone cannot tell OK from Cancel; the Accepted result can.
    bool ClosedWithOk() const { return Closed() && Form->result() == QDialog::Accepted; }

    TTempDir Empty;
    TTempLog Log;
    TConfig Config;
    TPreference Preference;
    TEndpoints Endpoints;
    TUiTextHandler Texts;
    TQueueDispatcher Dispatcher;
    TRecordingShell Shell{Preference};
    TAppContext Context{Config, Preference, Endpoints, Log.Log, Texts, Dispatcher, SystemClock()};
    // The probe is declared before Form and therefore outlives it, so it is still registered for
    // anything the form broadcasts while being torn down.
    TProbeForm Probe;
    std::unique_ptr<TOptionsForm> Form;
};

}  // namespace

class OptionsDialogTest : public QObject {
    Q_OBJECT

private slots:
    void scale_data();
    void scale();
    void storedMinutesOpenAtTheirPositionAndOkStoresThePositionsMinutes_data();
    void storedMinutesOpenAtTheirPositionAndOkStoresThePositionsMinutes();
    void timeLabel_data();
    void timeLabel();
    void showFillsTheDialogFromThePreferences_data();
    void showFillsTheDialogFromThePreferences();
    void withoutLanguageFilesOkDoesNothingAndCancelCloses();
    void sameLanguageSavesAndTellsThePasswordButNotTheTexts();
    void otherLanguageSwitchesEveryFormOnce();
    void runtimePasswordChecks_data();
    void runtimePasswordChecks();
    void untickingProposesAPasswordThatOnlyOkStores();
    void developerModeNeverTouchesThePassword();
    void saveFailureKeepsTheDialogOpenAndLogs();
    void optionsActionRefusedWhileADeveloperIsAttached_data();
    void optionsActionRefusedWhileADeveloperIsAttached();
};

// Positions and minutes of the scale, both ways.
void OptionsDialogTest::scale_data() {
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("minutes");
    // Indexed by slider position, for example position 3 maps to 60 minutes and position 10 to
    // 480.
    const int minutes[] = {0, 15, 30, 60, 120, 180, 240, 300, 360, 420, 480};
    for (int position = 0; position < SessionPositions; ++position)
        QTest::addRow("position %d", position) << position << minutes[position];
}

void OptionsDialogTest::scale() {
    QFETCH(int, position);
    QFETCH(int, minutes);
    QCOMPARE(PositionToMinutes(position), minutes);
    // The two conversions are checked against each other, so every scale value must map back to
    // its own position.
    QCOMPARE(MinutesToPosition(minutes), position);
}

void OptionsDialogTest::storedMinutesOpenAtTheirPositionAndOkStoresThePositionsMinutes_data() {
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("saved");
    QTest::newRow("on the scale: 0") << 0 << 0 << 0;
    QTest::newRow("on the scale: 30") << 30 << 2 << 30;
    QTest::newRow("on the scale: 480") << 480 << 10 << 480;
    // A stored 45 lies between 30 (position 2) and 60 (position 3); it opens at position 3, and OK
    // stores 60.
    QTest::newRow("between: 45") << 45 << 3 << 60;
    QTest::newRow("between: 7") << 7 << 0 << 0;
    // A stored 90 lies between 60 and 120 but also opens at position 3, so OK stores 60.
    QTest::newRow("between: 90") << 90 << 3 << 60;
    // Values past the last position clamp to position 10, so 600 is saved as 480.
    QTest::newRow("beyond the scale: 600") << 600 << 10 << 480;
}

void OptionsDialogTest::storedMinutesOpenAtTheirPositionAndOkStoresThePositionsMinutes() {
    QFETCH(int, stored);
    QFETCH(int, position);
    QFETCH(int, saved);
    // Developer mode keeps the password checks out of the way, so OK's result depends only on the
    // slider.
    TDialog d(ModeDeveloper);
    d.Preference.AutoDisconnectMinutes = stored;
    d.Form->show();
    QCOMPARE(d.TrackBar()->value(), position);
    d.Ok();
    QVERIFY(d.ClosedWithOk());
    QCOMPARE(d.Preference.AutoDisconnectMinutes, saved);
    QCOMPARE(d.Shell.Saved.AutoDisconnectMinutes, saved);
}

void OptionsDialogTest::timeLabel_data() {
    QTest::addColumn<int>("position");
    QTest::addColumn<std::uint16_t>("language");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0 << English << "Off";
    QTest::newRow("1") << 1 << English << "15 minutes";
    QTest::newRow("2") << 2 << English << "30 minutes";
    QTest::newRow("3") << 3 << English << "1 hour";
    QTest::newRow("4") << 4 << English << "2 hours";
    QTest::newRow("10") << 10 << English << "8 hours";
    QTest::newRow("Italian 1") << 1 << Italian << "15 minuti";
    QTest::newRow("Italian 4") << 4 << Italian << "2 ore";
}

void OptionsDialogTest::timeLabel() {
    QFETCH(int, position);
    QFETCH(std::uint16_t, language);
    QFETCH(QString, text);
    TDialog d(ModeDeveloper);
    d.Texts.SetLanguage(language, true);
    // With 480 stored the slider opens at position 10, so every row except the last moves it and
    // fires the label update; the last row checks the text that showing the form put there.
    d.Preference.AutoDisconnectMinutes = 480;
    d.Form->show();
    d.TrackBar()->setValue(position);
    QCOMPARE(d.TimeLabel(), text);
    // SessionMinutes follows the slider before OK; nothing has been written to the preferences
    // yet.
    QCOMPARE(d.Form->SessionMinutes, PositionToMinutes(position));
}

// Which page shows and what FormShow puts into the controls, per mode.
void OptionsDialogTest::showFillsTheDialogFromThePreferences_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("personal");
    QTest::addColumn<QString>("page");
    QTest::newRow("developer") << ModeDeveloper << false << "DeveloperTabSheet";
    QTest::newRow("runtime, generated password") << ModeRuntime << false << "RuntimeTabSheet";
    QTest::newRow("runtime, personal password") << ModeRuntime << true << "RuntimeTabSheet";
    // Mode 0 is neither of the two named modes and still gets the runtime page.
    QTest::newRow("unknown mode counts as runtime") << 0 << true << "RuntimeTabSheet";
}

void OptionsDialogTest::showFillsTheDialogFromThePreferences() {
    QFETCH(int, mode);
    QFETCH(bool, personal);
    QFETCH(QString, page);
    TDialog d(mode);
    d.Preference.CustomPassword = personal;
    d.Preference.StartWithWindows = true;
    d.Preference.Logging = true;
    // Preference.Language stays English, yet the combo box is expected to show Italian, so the
    // selection follows the text handler's current language.
    d.Texts.SetLanguage(Italian, false);
    // Whatever the edits held from an earlier showing is replaced.
    d.Password()->setText("left over");
    // Setting the opposite state lets the test see that showing the form overwrites it.
    d.Personal()->setChecked(!personal);

    d.Form->show();
    QCOMPARE(d.Find<QStackedWidget>("PageControl")->currentWidget()->objectName(), page);
    QVERIFY(d.Find<QCheckBox>("StartupCheckBox")->isChecked());
    QVERIFY(d.Find<QCheckBox>("LoggigCheckBox")->isChecked());
    QCOMPARE(d.Languages()->currentData().toInt(), int(Italian));
    QCOMPARE(d.Languages()->currentText(), QString("Italiano"));
    // Developer mode hides the password page, so its controls are not checked.
    if (mode == ModeDeveloper) return;
    QCOMPARE(d.Personal()->isChecked(), personal);
    QCOMPARE(d.Password()->isEnabled(), personal);
    QCOMPARE(d.Confirm()->isEnabled(), personal);
    QCOMPARE(d.Password()->text(), QString("Stored-pw1"));
    QCOMPARE(d.Confirm()->text(), QString("Stored-pw1"));
}

void OptionsDialogTest::withoutLanguageFilesOkDoesNothingAndCancelCloses() {
    TDialog d(ModeRuntime, false);
    d.Form->show();
    // With no languages there is no selection, and OK then does nothing: no save, no broadcast, no
    // error message, and the dialog stays open.
    QCOMPARE(d.Languages()->count(), 0);
    QCOMPARE(d.Languages()->currentIndex(), -1);

    d.Ok();
    QVERIFY(!d.Closed());
    QCOMPARE(d.Shell.Saves, 0);
    QCOMPARE(d.Probe.Passwords, 0);
    QVERIFY(d.Shell.Errors.isEmpty());

    d.Cancel();
    QVERIFY(d.Closed());
    QCOMPARE(d.Form->result(), int(QDialog::Rejected));
}

void OptionsDialogTest::sameLanguageSavesAndTellsThePasswordButNotTheTexts() {
    TDialog d(ModeRuntime);
    d.Form->show();
    QCOMPARE(d.Languages()->currentData().toInt(), int(English));
    d.Find<QCheckBox>("StartupCheckBox")->setChecked(true);
    d.Ok();
    QVERIFY(d.ClosedWithOk());
    // Choosing the language that is already current triggers no text broadcast, but a successful
    // OK always sends the password broadcast once.
    QCOMPARE(d.Probe.Texts, 0);
    QCOMPARE(d.Probe.Passwords, 1);
    QCOMPARE(d.Shell.Saves, 1);
    QVERIFY(d.Shell.Saved.StartWithWindows);
    QCOMPARE(d.Shell.Saved.Language, English);
}

void OptionsDialogTest::otherLanguageSwitchesEveryFormOnce() {
    TDialog d(ModeDeveloper);
    d.Form->show();
    // The English title is checked first so that the Italian title after OK proves the dialog was
    // retranslated.
    QCOMPARE(d.Form->windowTitle(), QString("Options"));
    d.Languages()->setCurrentIndex(d.Languages()->findData(int(Italian)));
    d.Ok();
    QVERIFY(d.ClosedWithOk());
    // Exactly one text broadcast was sent, from the language switch, and it comes before the
    // save's password broadcast.
    QCOMPARE(d.Probe.Texts, 1);
    QCOMPARE(d.Probe.Passwords, 1);
    // LanguageId is atomic, which is why it is read with load().
    QCOMPARE(d.Texts.LanguageId.load(), Italian);
    QCOMPARE(d.Shell.Saved.Language, Italian);
    // The dialog is one of the forms told.
    QCOMPARE(d.Form->windowTitle(), QString("Opzioni"));
    QCOMPARE(d.Find<QCheckBox>("StartupCheckBox")->text(), QString("Avvia Quorvantelix quando accedo"));
}

// OK's password checks in runtime mode, on the edits' contents as typed.
void OptionsDialogTest::runtimePasswordChecks_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<QString>("error"); // empty: accepted
    QTest::newRow("seven characters") << "abcdefg" << "abcdefg" << "Minimum password length is 8 characters";
    // The blank counts toward the minimum of 8; nothing trims the input.
    QTest::newRow("seven plus a blank") << "abcdefg " << "abcdefg " << "";
    QTest::newRow("eight blanks") << "        " << "        " << "";
    // The comparison is case-sensitive, so a single different case is a mismatch.
    QTest::newRow("letters in another case") << "abcdefgh" << "abcdefgH" << "Entered passwords don't match";
    QTest::newRow("confirmation shorter") << "abcdefgh" << "abcdefg" << "Entered passwords don't match";
    // When both rules fail, only the length message is shown, because length is checked first.
    QTest::newRow("short and different: length first") << "abc" << "xyz" << "Minimum password length is 8 characters";
    // Length is counted in characters: this is 8 characters, although it takes 10 bytes in UTF-8.
    QTest::newRow("eight non-ASCII characters") << "pässwörd" << "pässwörd" << "";
}

void OptionsDialogTest::runtimePasswordChecks() {
    QFETCH(QString, password);
    QFETCH(QString, confirm);
    QFETCH(QString, error);
    TDialog d(ModeRuntime);
    d.Form->show();
    // This is ticked after show, because show resets the box from the stored preferences.
    d.Personal()->setChecked(true);
    d.Password()->setText(password);
    d.Confirm()->setText(confirm);
    d.Ok();

    if (error.isEmpty()) {
        QVERIFY(d.ClosedWithOk());
        QVERIFY(d.Shell.Errors.isEmpty());
        QCOMPARE(d.Preference.Password, password.toStdString());
        QVERIFY(d.Preference.CustomPassword);
        QCOMPARE(d.Shell.Saves, 1);
    } else {
        QVERIFY(!d.Closed());
        QCOMPARE(d.Shell.Errors, QStringList{error});
        // On a failed check, focus goes back to the password edit.
        QCOMPARE(d.Form->focusWidget(), d.Password());
        QCOMPARE(d.Preference.Password, std::string("Stored-pw1"));
        // A failed check leaves the preferences exactly as they were, including the unticked
        // personal flag.
        QVERIFY(!d.Preference.CustomPassword);
        QCOMPARE(d.Shell.Saves, 0);
        QCOMPARE(d.Probe.Passwords, 0);
    }
}

void OptionsDialogTest::untickingProposesAPasswordThatOnlyOkStores() {
    TDialog d(ModeRuntime);
    d.Preference.CustomPassword = true;
    d.Form->show();
    QCOMPARE(d.Password()->text(), QString("Stored-pw1"));

    // Unticking takes a proposal from the shell and disables the edits, but the preferences change
    // only on OK.
    d.Personal()->click();
    QCOMPARE(d.Password()->text(), QString("Proposal-1"));
    QCOMPARE(d.Confirm()->text(), QString("Proposal-1"));
    QVERIFY(!d.Password()->isEnabled());
    QCOMPARE(d.Preference.Password, std::string("Stored-pw1"));
    d.Cancel();
    QCOMPARE(d.Preference.Password, std::string("Stored-pw1"));
    QVERIFY(d.Preference.CustomPassword);
    QCOMPARE(d.Shell.Saves, 0);

    // Shown again: the stored state comes back; unticking again proposes a new one, and OK stores it.
    d.Form->show();
    QVERIFY(d.Personal()->isChecked());
    QCOMPARE(d.Password()->text(), QString("Stored-pw1"));
    d.Personal()->click();
    QCOMPARE(d.Password()->text(), QString("Proposal-2"));
    d.Ok();
    QVERIFY(d.ClosedWithOk());
    QCOMPARE(d.Preference.Password, std::string("Proposal-2"));
    QVERIFY(!d.Preference.CustomPassword);
    QCOMPARE(d.Shell.Saved.Password, std::string("Proposal-2"));
    QCOMPARE(d.Probe.Passwords, 1);

    // Ticking shows the stored password, editable.
    d.Form->show();
    // Ticking the box again shows the stored generated password, enabled, and moves focus to the
    // edit.
    d.Personal()->click();
    QVERIFY(d.Password()->isEnabled());
    QCOMPARE(d.Password()->text(), QString("Proposal-2"));
    QCOMPARE(d.Form->focusWidget(), d.Password());
}

void OptionsDialogTest::developerModeNeverTouchesThePassword() {
    TDialog d(ModeDeveloper);
    // In runtime mode this would fail the 8-character minimum; in developer mode the password is
    // never checked.
    d.Preference.Password = "short";
    d.Preference.CustomPassword = true;
    d.Form->show();
    // Whatever the hidden password page holds plays no part.
    d.Password()->setText("x");
    d.Confirm()->setText("y");
    d.Personal()->setChecked(false);
    // Position 4 is 120 minutes.
    d.TrackBar()->setValue(4);
    d.Ok();
    QVERIFY(d.ClosedWithOk());
    QVERIFY(d.Shell.Errors.isEmpty());
    QCOMPARE(d.Preference.Password, std::string("short"));
    QVERIFY(d.Preference.CustomPassword);
    QCOMPARE(d.Preference.AutoDisconnectMinutes, 120);
}

void OptionsDialogTest::saveFailureKeepsTheDialogOpenAndLogs() {
    TDialog d(ModeRuntime);
    // The failing save throws, and the form turns that into one log line while the dialog stays
    // open.
    d.Shell.FailSave = true;
    d.Form->show();
    d.Find<QCheckBox>("LoggigCheckBox")->setChecked(true);
    d.Ok();
    QVERIFY(!d.Closed());
    QCOMPARE(d.Probe.Passwords, 0);
    // The new values are in the preferences all the same.
    QVERIFY(d.Preference.Logging);
    const auto lines = d.Log.Lines();
    QCOMPARE(lines.size(), std::size_t(1));
    QCOMPARE(lines[0], std::string("Preference file cannot be written"));

    d.Shell.FailSave = false;
    // Retrying with the save working closes the dialog, and only now is the password broadcast
    // sent.
    d.Ok();
    QVERIFY(d.ClosedWithOk());
    QCOMPARE(d.Probe.Passwords, 1);
}

// The main window's Options action in runtime mode keeps the dialog closed while a developer is attached.
void OptionsDialogTest::optionsActionRefusedWhileADeveloperIsAttached_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("opens");
    QTest::newRow("runtime, not ready") << ModeRuntime << int(StatusOffline) << true;
    QTest::newRow("runtime, ready") << ModeRuntime << int(StatusOnline) << true;
    QTest::newRow("runtime, developer attached") << ModeRuntime << int(StatusBusy) << false;
    // Developer mode opens the dialog whatever status the first endpoint has.
    QTest::newRow("developer mode, first endpoint busy") << ModeDeveloper << int(StatusBusy) << true;
}

void OptionsDialogTest::optionsActionRefusedWhileADeveloperIsAttached() {
    QFETCH(int, mode);
    QFETCH(int, status);
    QFETCH(bool, opens);
    TAppFixture f(mode);
    TInstallationSettings settings;
    settings.Mode = mode;
    settings.AccountId = mode == ModeRuntime ? "RT-00000001" : "DV-00000001";
    // Every directory points into the fixture's temporary directory.
    settings.LocalDataDir = settings.CommonDataDir = settings.ConfigDir = f.Dir.Path.string();
    TMainForm main(f.Context, settings, {"Quorvantelix"});
    TOptionsForm options(main, f.Context, &main);
    // Only the options form is given to the main window; the other form slots are null.
    main.SetForms(nullptr, &options, nullptr, nullptr, nullptr);
    // The endpoint's status decides whether the Options action opens the dialog.
    f.Endpoints.Append(std::make_unique<TRuntime>(settings.AccountId))->Status = status;

    // An opened dialog is closed again from inside its own modal loop.
    bool opened = false;
    // The timer can fire only while an event loop runs; if the action refuses, no modal loop
    // starts and opened stays false.
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (!options.isVisible()) return;
        opened = true;
        // Rejecting the dialog ends its modal loop, so OptionActionExecute returns and the test
        // can go on.
        options.reject();
    });
    closer.start();
    main.OptionActionExecute();
    QCOMPARE(opened, opens);
}

QTEST_MAIN(OptionsDialogTest)
#include "options_test.moc"
