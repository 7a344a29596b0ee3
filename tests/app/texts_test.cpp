// Language texts: both language files hold the same sections and keys, the shell's keys are in them, and a
// language text used as a format takes its one argument and nothing else.
#include "IniFile.h"
#include "Texts.h"

#include <QtTest>

#include <set>
#include <string>

using namespace qv;
using namespace qv::app;

namespace {

// Reads one language file into a set of "section/key" strings. For example, key OKButton in
// section MainForm becomes "MainForm/OKButton", the form the literal keys below use.
std::set<std::string> KeysOf(const std::string& file) {
    TIniFile ini;
    // Any non-empty result from Load counts as a failure and gives an empty set. A missing or
    // unreadable file thus looks like a file with no keys.
    if (!ini.Load(file, true).empty()) return {};
    std::set<std::string> keys;
    for (const std::string& section : ini.ReadSections())
        for (const std::string& key : ini.ReadSection(section))
            keys.insert(section + "/" + key);
    return keys;
}

// Relies on string-literal concatenation, so the tests read the language files from the source
// tree.
const std::string LangFolder = QV_SOURCE_DIR "/lang/";

}  // namespace

class TextsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Worked cases: "100%% of %s" with "it" gives "100% of it", since "%%" collapses and the first
    // "%s" takes the argument. The argument's own "%" signs go in verbatim. A second "%s", other
    // conversions and a lone trailing "%" stay as written.
    void formatTakesOneTextArgument_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("result");
        QTest::newRow("plain") << "Software version: %s" << "1.00.03" << "Software version: 1.00.03";
        QTest::newRow("empty argument") << "Software version: %s" << "" << "Software version: ";
        QTest::newRow("argument with %") << "Account ID: %s" << "50% %s %d" << "Account ID: 50% %s %d";
        QTest::newRow("second %s stays") << "%s and %s" << "x" << "x and %s";
        QTest::newRow("escaped percent") << "100%% of %s" << "it" << "100% of it";
        QTest::newRow("other conversions stay") << "%d %n %x %s" << "y" << "%d %n %x y";
        QTest::newRow("trailing percent") << "odd %" << "z" << "odd %";
        QTest::newRow("no placeholder") << "About" << "ignored" << "About";
    }
    void formatTakesOneTextArgument() {
        QFETCH(QString, format);
        QFETCH(QString, argument);
        QFETCH(QString, result);
        QCOMPARE(FormatText(format, argument), result);
    }

    // Checks both directions, so a key missing from either file is listed. All differences go into
    // one failure message. The non-empty check on the English set stops a load failure from
    // passing with two empty sets.
    void languageFilesHoldTheSameKeys() {
        const auto english = KeysOf(LangFolder + "Quorvantelix.ENU.lng");
        const auto italian = KeysOf(LangFolder + "Quorvantelix.ITA.lng");
        QVERIFY(!english.empty());
        QStringList onlyOne;
        for (const auto& key : english)
            if (!italian.count(key)) onlyOne << QString::fromStdString("ENU only: " + key);
        for (const auto& key : italian)
            if (!english.count(key)) onlyOne << QString::fromStdString("ITA only: " + key);
        QVERIFY2(onlyOne.isEmpty(), qPrintable(onlyOne.join(QLatin1Char('\n'))));
    }

    // Only the Italian file is checked; with the previous test, each key is then in the English
    // file too. QVERIFY2 stops at the first missing key and names it.
    void shellKeysAreTranslated() {
        const auto italian = KeysOf(LangFolder + "Quorvantelix.ITA.lng");
        for (const char* key :
             {"MainForm/TrayBalloonHint", "MainForm/TrayBalloonTitle", "MainForm/TrayHint", "MainForm/LogCaption",
              "MainForm/AboutCaption", "MainForm/OptionCaption", "MainForm/ExitCaption", "MainForm/OKButton",
              "MainForm/YesButton", "MainForm/NoButton", "MainForm/CancelButton",
              "MainForm/NotShowAgain", "MainForm/StillRunning", "MainForm/CloseConfirm", "Errors/NoLogDir",
              "Errors/NoPreferenceDir", "Errors/ServiceUnavailable", "Errors/HttpStatusUserNotEnable",
              "PropertyForm/ErrorKeyIdFormat", "AboutForm/Caption", "AboutForm/SwVersion",
              "AboutForm/SerialNumber"})
            QVERIFY2(italian.count(key), key);
    }
};

QTEST_MAIN(TextsTest)
#include "texts_test.moc"
