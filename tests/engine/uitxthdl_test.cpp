/*
 * Tests for the UI text handler. It scans a folder for language files named after a program, lists
 * the usable ones, switches the loaded language and serves unescaped texts from it. The
 * LanguageFolder fixture writes one file for each case the scan meets into a fresh temporary
 * directory: UTF-8 and UTF-16, a missing name or id, the wrong program, extension or code length,
 * and a directory. A handler lists languages when it is constructed but loads none until
 * SetLanguage, which returns true on failure and calls the form notifier only when asked to. The
 * last tests run lookups on other threads during switches and check the files shipped beside the
 * program.
 */
#include "TempDir.h"
#include "Uitxthdl.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace qv;

namespace {

// Puts the UTF-16 little-endian byte order mark in front of the converted text, so the handler
// must recognise that mark to read the ITA file.
std::string Utf16LE(const std::string& utf8) {
    return "\xFF\xFE" + Utf8ToUtf16(utf8, false);
}

// Builds the smallest file the scan lists: an Identification section with a name and a numeric id,
// then an Errors section holding the given lines.
std::string LanguageFile(const std::string& name, const std::string& id, const std::string& errors = {}) {
    return "[Identification]\nLanguageName=" + name + "\nLanguageId=" + id + "\n[Errors]\n" + errors;
}

// A program folder with every kind of file the scan meets.
class LanguageFolder : public ::testing::Test {
protected:
    LanguageFolder() {
        WriteFile(Dir.Path / "Prog.ENU.lng", LanguageFile("English", "1033",
                                                          "NoConnection=No connection to server\n"
                                                          "Two=First line\\nSecond line\n"
                                                          "Backslash=a\\\\b\n"
                                                          "PairThenN=a\\\\nb\n"
                                                          "EndsInBackslash=end\\\n"
                                                          "Other=a\\tb\n"
                                                          "Empty=\n"));
        // Written as UTF-16 with a byte order mark, yet listed and read like the UTF-8 files.
        WriteFile(Dir.Path / "Prog.ITA.lng",
                  Utf16LE(LanguageFile("Italiano", "1040", "NoConnection=Nessuna connessione al server\n")));
        // A second file with id 1040, so SetLanguage(1040) must choose between two files. It takes
        // the one listed first.
        WriteFile(Dir.Path / "Prog.ITX.lng", LanguageFile("Italiano bis", "1040", "NoConnection=bis\n"));
        // The lower-case program name and extension still match, and the listed code keeps its
        // case as 'ptb'.
        WriteFile(Dir.Path / "prog.ptb.LNG", LanguageFile("Portugu\xC3\xAAs", "1046"));
        WriteFile(Dir.Path / "Prog.DEU.lng", LanguageFile("", "1031")); // no name: not listed
        WriteFile(Dir.Path / "Prog.FRA.lng", LanguageFile("Fran\xC3\xA7"
                                                          "ais",
                                                          "abc")); // not a number
        // An id of 0 is not listed either, although it is a number.
        WriteFile(Dir.Path / "Prog.ESP.lng", LanguageFile("Espa\xC3\xB1ol", "0"));
        WriteFile(Dir.Path / "Prog.NLD.lng", "[Identification]\nLanguageName=Nederlands\n"); // no id
        // Only a three-letter code between the program name and the extension is listed, so XY and
        // RUSS are skipped, as are another program's prefix and the .txt file below.
        WriteFile(Dir.Path / "Prog.XY.lng", LanguageFile("Two letters", "1049"));
        WriteFile(Dir.Path / "Prog.RUSS.lng", LanguageFile("Four letters", "1049"));
        WriteFile(Dir.Path / "Other.ENU.lng", LanguageFile("Other program", "1049"));
        WriteFile(Dir.Path / "Prog.SVE.txt", LanguageFile("Wrong extension", "1053"));
        fs::create_directory(Dir.Path / "Prog.DIR.lng"); // cannot be read as a file: skipped
    }

    TTempDir Dir;
};

// Languages come out in file-name order, where 'ptb' comes last, each shown as code=name.
// Construction loads nothing, so LanguageId is 0 and GetText returns the default.
TEST_F(LanguageFolder, ScanListsUsableFilesInNameOrder) {
    TUiTextHandler texts(Dir.Path.string(), "Prog");
    std::vector<std::string> listed;
    std::vector<std::uint16_t> ids;
    for (const TLanguage& l : texts.Languages) {
        listed.push_back(l.Text());
        ids.push_back(l.LangId);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"ENU=English", "ITA=Italiano", "ITX=Italiano bis",
                                                "ptb=Portugu\xC3\xAAs"}));
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{1033, 1040, 1040, 1046}));
    EXPECT_EQ(texts.LanguageId.load(), 0);
    EXPECT_EQ(texts.GetText("Errors", "NoConnection", "default"), "default");
}

// Asked is passed to SetLanguage, Failed is its expected return (true means failure), and Loaded
// is the LanguageId expected afterwards.
struct SwitchCase {
    std::uint16_t Asked;
    bool Failed;
    std::uint16_t Loaded;
    const char* NoConnection; // the text then looked up
};

TEST_F(LanguageFolder, SetLanguageFallsBackToThePrimaryLanguage) {
    // An id with no listed file falls back to a listed one: 2064 loads 1040 and 3081 loads 1033.
    // When nothing fits, as for 1031 whose file has no name, SetLanguage fails, the earlier 1033
    // texts are dropped and LanguageId returns to 0.
    const SwitchCase cases[] = {
        {1033, false, 1033, "No connection to server"},
        {1040, false, 1040, "Nessuna connessione al server"}, // the first of two 1040 files, in UTF-16
        {2064, false, 1040, "Nessuna connessione al server"}, // Italian (Switzerland)
        {3081, false, 1033, "No connection to server"},       // English (Australia)
        {1046, false, 1046, "default"},                       // listed, key absent
        {1031, true, 0, "default"},                           // German: not listed
        {0, true, 0, "default"},
    };
    TUiTextHandler texts(Dir.Path.string(), "Prog");
    int notified = 0;
    // Counts notifier calls, so each row can check the count rose by one after a successful
    // notified switch and stayed the same after a failure.
    texts.SetFormNotifier([&] { ++notified; });
    for (const SwitchCase& c : cases) {
        // Switch from a loaded language each time, so a failure must also discard it.
        ASSERT_FALSE(texts.SetLanguage(1033, false));
        const int before = notified;
        EXPECT_EQ(texts.SetLanguage(c.Asked, true), c.Failed) << c.Asked;
        EXPECT_EQ(texts.LanguageId.load(), c.Loaded) << c.Asked;
        EXPECT_EQ(texts.GetText("Errors", "NoConnection", "default"), c.NoConnection) << c.Asked;
        EXPECT_EQ(notified, before + (c.Failed ? 0 : 1)) << c.Asked;
    }
    ASSERT_FALSE(texts.SetLanguage(1040, false));
    // Five rows succeed, each with notify set to true; the seven resetting switches to 1033 and
    // this switch to 1040 pass false.
    EXPECT_EQ(notified, 5); // a switch without notify tells nobody
}

// GetText turns a backslash followed by n into a newline and two backslashes into one, scanning
// left to right. So two backslashes then n give one backslash followed by a literal n. Other
// escapes such as a backslash before t, and a lone trailing backslash, stay as written. Section
// and key names match regardless of case, and an empty value counts as present.
TEST_F(LanguageFolder, GetTextEscapesAndDefaults) {
    TUiTextHandler texts(Dir.Path.string(), "Prog");
    EXPECT_EQ(texts.GetText("Errors", "Two", "x\\ny"), "x\\ny"); // nothing loaded: default unchanged
    ASSERT_FALSE(texts.SetLanguage(1033, false));
    const struct {
        const char* Section;
        const char* Key;
        const char* Default;
        std::string Expected;
    } cases[] = {
        {"Errors", "Two", "", "First line\nSecond line"},
        {"Errors", "Backslash", "", "a\\b"},
        {"Errors", "PairThenN", "", "a\\nb"}, // the pair gives one backslash, the n stays
        {"Errors", "EndsInBackslash", "", "end\\"},
        {"Errors", "Other", "", "a\\tb"},
        {"Errors", "Empty", "default", ""},
        {"ERRORS", "nOcOnNeCtIoN", "", "No connection to server"},
        {"Errors", "Missing", "x\\ny\\\\z", "x\ny\\z"}, // a default in place of a key is unescaped too
        {"NoSuchSection", "Two", "d", "d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texts.GetText(c.Section, c.Key, c.Default), c.Expected) << c.Key;
}

// The file list is taken at construction, so a file deleted afterwards is still listed.
// SetLanguage then reports success and sets LanguageId to 1033, but serves only defaults, as if
// the file were empty.
TEST_F(LanguageFolder, VanishedFileLoadsAsEmpty) {
    TUiTextHandler texts(Dir.Path.string(), "Prog");
    fs::remove(Dir.Path / "Prog.ENU.lng");
    EXPECT_FALSE(texts.SetLanguage(1033, false));
    EXPECT_EQ(texts.LanguageId.load(), 1033);
    EXPECT_EQ(texts.GetText("Errors", "NoConnection", "default"), "default");
}

// With an empty folder or a missing one, nothing is listed, SetLanguage fails, and GetText falls
// back to its default.
TEST(UiTextHandler, NoLanguageFiles) {
    TTempDir dir;
    TUiTextHandler texts(dir.Path.string(), "Prog");
    EXPECT_TRUE(texts.Languages.empty());
    EXPECT_TRUE(texts.SetLanguage(1033, true));
    EXPECT_EQ(texts.GetText("Errors", "NoConnection", "No connection to server"), "No connection to server");
    TUiTextHandler missingFolder((dir.Path / "missing").string(), "Prog");
    EXPECT_TRUE(missingFolder.Languages.empty());
}

// Three readers call GetText while the main thread switches between 1033 and 1040 300 times. Any
// text other than the two known translations or the default means a lookup saw a half-done switch.
// The test waits for 1000 lookups in total before stopping the readers, so they have run whatever
// the thread timing.
TEST_F(LanguageFolder, LookupsOnOtherThreadsDuringSwitches) {
    TUiTextHandler texts(Dir.Path.string(), "Prog");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::string text = texts.GetText("Errors", "NoConnection", "default");
                if (text != "No connection to server" && text != "Nessuna connessione al server" &&
                    text != "default")
                    ++bad;
                ++lookups;
            }
        });
    }
    for (int i = 0; i < 300; ++i)
        texts.SetLanguage(i % 2 ? 1040 : 1033, true);
    while (lookups.load() < 1000)
        std::this_thread::yield();
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(ShippedLanguageFiles, AreFoundNextToTheProgramAndHoldTheSameKeys) {
    // Reads the real language files beside the running program for the name 'Quorvantelix'. There
    // must be exactly ENU and ITA, so adding a third shipped file means changing this test.
    TUiTextHandler texts(TUiTextHandler::ProgramFolder(), "Quorvantelix");
    ASSERT_EQ(texts.Languages.size(), 2u);
    EXPECT_EQ(texts.Languages[0].Text(), "ENU=English");
    EXPECT_EQ(texts.Languages[0].LangId, 1033);
    EXPECT_EQ(texts.Languages[1].Text(), "ITA=Italiano");
    EXPECT_EQ(texts.Languages[1].LangId, 1040);

    // Loads each listed file directly; Load returns an empty string on success.
    TIniFile english, italian;
    ASSERT_EQ(english.Load(texts.Languages[0].FileName, true), "");
    ASSERT_EQ(italian.Load(texts.Languages[1].FileName, true), "");
    // The sections and the keys in each section must be the same in both files, and every value
    // must be non-empty. A key added to one file but not the other fails here.
    EXPECT_EQ(english.ReadSections(), italian.ReadSections());
    for (const std::string& section : english.ReadSections()) {
        EXPECT_EQ(english.ReadSection(section), italian.ReadSection(section)) << section;
        for (const std::string& key : english.ReadSection(section)) {
            EXPECT_NE(english.ReadString(section, key, ""), "") << section << "/" << key;
            EXPECT_NE(italian.ReadString(section, key, ""), "") << section << "/" << key;
        }
    }
    // 2064 has no file of its own and falls back to the ITA file, whose text is compared as UTF-8
    // bytes.
    ASSERT_FALSE(texts.SetLanguage(2064, false));
    EXPECT_EQ(texts.GetText("Errors", "HttpStatusUserNotEnable", ""),
              "Questa installazione non \xC3\xA8 abilitata all'uso del servizio");
}

} // namespace
