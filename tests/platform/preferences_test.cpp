/*
 * Tests for the preference store, which reads and writes a per-product preference file, a separate
 * language settings file and an autostart desktop entry. Each fixture test builds a private tree
 * in a temporary folder and points the store at it through TPreferencePaths. Load and Save each
 * make a fresh TPreferenceStore, so only Preference and Config_ carry state between them; Load
 * also passes a password generator that counts its calls. Table tests cover how values, passwords,
 * encodings, language numbers and autostart entries are read, and what a save keeps, rewrites or
 * refuses. ExecArguments parses an Exec line on its own terms to check what the store writes.
 */
#include "Folders.h"
#include "IniFile.h"
#include "Preferences.h"
#include "Secrets.h"
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Table rows show their name in failure messages.
template <class TCase>
requires requires(const TCase& c) {
    c.Name;
}
// Google Test finds this overload by argument-dependent lookup, because the case structs live in
// this namespace. The constraint limits it to types with a Name member, so a failing row prints
// its name instead of its raw bytes.
void PrintTo(const TCase& c, std::ostream* os) {
    *os << c.Name;
}

// Keeps the setuid, setgid and sticky bits as well as the permissions, so 0700 only matches
// exactly. A stat failure gives 0, which makes a missing path fail any mode check instead of
// passing by accident.
unsigned ModeBits(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A desktop entry's Exec value read back the way a desktop session does: the string escapes first, then the
// quoting of arguments, then "%%". Written from the desktop entry rules, not from the code under test.
std::vector<std::string> ExecArguments(std::string_view value) {
    // First pass undoes string escapes. \s, \n, \t and \r become their characters, and any other
    // escaped character, including a backslash, stands for itself. A backslash in the last
    // position is kept as it is.
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        const char c = value[++i];
        text += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    // Second pass splits on spaces outside quotes; inside quotes a backslash takes the next
    // character literally. Example: the file text "/opt/a\\$b" becomes "/opt/a\$b" after the first
    // pass and /opt/a$b after this one.
    std::vector<std::string> arguments;
    std::string current;
    // any marks that an argument has begun, so "" yields an empty argument while a run of spaces
    // yields none.
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < text.size()) {
                current += text[++i];
            } else {
                current += c;
            }
        } else if (c == '"') {
            // An opening quote starts an argument even if nothing follows before the closing
            // quote.
            quoted = any = true;
        } else if (c == ' ') {
            if (any) arguments.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) arguments.push_back(current);
    // Each "%%" loses one character, and the search resumes one past that spot, so "%%%%" ends as
    // "%%" and not "%".
    for (std::string& argument : arguments)
        for (std::size_t at = argument.find("%%"); at != std::string::npos; at = argument.find("%%", at + 1))
            argument.erase(at, 1);
    return arguments;
}

// Each test gets its own data, config and machine identity; the program path is a plain one unless a test
// says otherwise. Load runs with a generator that does what the main window does: new password, set, save.
class PreferenceStoreTest : public ::testing::Test {
protected:
    // Only the data base is created. The config folder is left missing, so tests can see whether
    // the store makes it. The machine identity file has to exist for passwords to be protected;
    // one test removes it after loading.
    void SetUp() override {
        fs::create_directories(Data);
        WriteFile(MachineId, "3d5c9a0e7f1b4e2a8c6d0f9b1a2e3c4d\n");
    }

    // Fields in the order data folder, config folder, program path, machine identity file, as the
    // PreferencePathsFor test reads them back.
    TPreferencePaths Paths() const { return {Data.string(), Config.string(), Program, MachineId.string()}; }
    // Where the tests expect the store to put the product folder, preference file, language file
    // and autostart entry.
    fs::path Folder() const { return Data / "Quorvantelix"; }
    fs::path File() const { return Folder() / "Quorvantelix.cfg"; }
    fs::path LanguageFile() const { return Config / "Quorvantelix" / "Quorvantelix.ini"; }
    fs::path AutostartFolder() const { return Config / "autostart"; }
    fs::path AutostartEntry() const { return AutostartFolder() / "Quorvantelix.desktop"; }

    void WritePreferences(const std::string& text) {
        fs::create_directories(Folder());
        WriteFile(File(), text);
    }
    void WriteLanguage(const std::string& text) {
        fs::create_directories(LanguageFile().parent_path());
        WriteFile(LanguageFile(), text);
    }
    void WriteAutostart(const std::string& exec, const std::string& extra = {}) {
        fs::create_directories(AutostartFolder());
        WriteFile(AutostartEntry(),
                  "[Desktop Entry]\nType=Application\nName=Quorvantelix\nExec=" + exec + "\n" + extra);
    }
    // Asks a store for the Exec value it would write for the current Program. A test that changes
    // Program must do so before calling this.
    std::string Command() const { return TPreferenceStore(Paths(), ModeRuntime).AutostartCommand(); }

    // Config_.Mode is set to the same mode as the store. When the store calls the generator with
    // save true, the generator stores the password in Preference and saves at once, so the file
    // exists once Load returns. Generated counts every call, whatever the flag.
    bool Load(int mode) {
        TPreferenceStore store(Paths(), mode);
        Config_.Mode = mode;
        return store.Load(Preference, Config_, [&](bool save) {
            ++Generated;
            std::string password = GenerateRandomPassword();
            if (save) {
                Preference.Password = password;
                store.Save(Preference, Config_);
            }
            return password;
        });
    }
    // Save uses whatever Load left in Config_, including PreferenceFile, unless a test overwrites
    // it.
    void Save(int mode) { TPreferenceStore(Paths(), mode).Save(Preference, Config_); }

    // A load error is reported through the string result; an empty string means success and is
    // checked here without stopping the test.
    TIniFile Stored() const {
        TIniFile ini;
        EXPECT_EQ(ini.Load(File().string(), true), "");
        return ini;
    }

    TTempDir Dir;
    fs::path Data = Dir.Path / "data", Config = Dir.Path / "config", MachineId = Dir.Path / "machine-id";
    std::string Program = "/opt/Quorvantelix/bin/Quorvantelix";
    TPreference Preference;
    // The trailing underscore keeps this apart from the Config path member.
    TConfig Config_;
    int Generated = 0;
};

// Developer mode with no file: the product folder is created private, defaults are taken, the
// generator is not called and nothing is written.
TEST_F(PreferenceStoreTest, FirstStartInDeveloperModeTakesDefaultsAndWritesNothing) {
    ASSERT_TRUE(Load(ModeDeveloper));
    EXPECT_EQ(Config_.PreferenceFile, File().string());
    EXPECT_EQ(ModeBits(Folder()), 0700u);
    EXPECT_TRUE(Preference.ShowTrayMessage);
    EXPECT_TRUE(Preference.Logging);
    EXPECT_EQ(Preference.AutoDisconnectMinutes, 15);
    EXPECT_EQ(Preference.AutoDisconnectChoice, 0);
    EXPECT_EQ(Preference.Language, 1033);
    EXPECT_FALSE(Preference.StartWithWindows);
    EXPECT_TRUE(Preference.Password.empty());
    EXPECT_EQ(Generated, 0);
    EXPECT_FALSE(fs::exists(File()));
    EXPECT_FALSE(fs::exists(Config)) << "reading makes no settings folder";
}

TEST_F(PreferenceStoreTest, FirstStartInRuntimeModeGeneratesAndSavesEverything) {
    // Writing the entry with the store's own command makes StartWithWindows read as on.
    WriteAutostart(Command()); // autostart already on for this program
    ASSERT_TRUE(Load(ModeRuntime));
    // With no file in runtime mode, exactly one 10-character password is generated and saved
    // through the fixture's generator.
    EXPECT_EQ(Generated, 1);
    ASSERT_EQ(Preference.Password.size(), 10u);
    EXPECT_TRUE(Preference.StartWithWindows);

    EXPECT_EQ(ModeBits(File()), 0600u);
    const TIniFile ini = Stored();
    EXPECT_EQ(ini.ReadString("General", "Startup", ""), "1");
    EXPECT_EQ(ini.ReadString("General", "AppOnTrayIconShowMessage", ""), "1");
    EXPECT_EQ(ini.ReadString("Logs", "Enable", ""), "1");
    EXPECT_EQ(ini.ReadString("Password", "Custom", ""), "0");
    // With Custom 0, runtime mode writes no auto-disconnection section and no custom password key.
    EXPECT_FALSE(ini.SectionExists("Auto disconnection"));
    EXPECT_FALSE(ini.ValueExists("Password", "Custom password"));
    const std::string stored = ini.ReadString("Password", "Password", "");
    // The stored value must not contain the clear password, yet it must unprotect with this
    // machine's identity.
    EXPECT_THAT(stored, Not(HasSubstr(Preference.Password)));
    EXPECT_EQ(UnprotectPassword(stored, MachineId.string()), Preference.Password);

    TIniFile language;
    ASSERT_EQ(language.Load(LanguageFile().string(), true), "");
    EXPECT_EQ(language.ReadString("Settings", "Language", ""), "1033");
    EXPECT_TRUE(fs::exists(AutostartEntry()));

    // The next start reads the same password back and generates none.
    TPreference before = Preference;
    // Clearing Preference forces the second Load to take the password from the file.
    Preference = {};
    ASSERT_TRUE(Load(ModeRuntime));
    EXPECT_EQ(Generated, 1);
    EXPECT_EQ(Preference.Password, before.Password);
}

TEST_F(PreferenceStoreTest, FolderThatCannotBeUsed) {
    Data = Dir.Path / "missing" / "data"; // one level is made, not two
    EXPECT_FALSE(Load(ModeDeveloper));
    Data = Dir.Path / "data";
    // The product folder's path is taken by a plain file, so the store cannot use it as a folder.
    WriteFile(Folder(), "a file where the folder belongs");
    EXPECT_FALSE(Load(ModeRuntime));
    // An empty base yields an empty result rather than a folder.
    EXPECT_EQ(EnsureProductFolder(""), "");
}

// The product folder under a base that a fresh account may not have yet.
struct TFolderCase {
    const char* Name;
    const char* Base;   // below the test folder; "file" is a plain file
    // Missing says what EnsureProductFolder does when the base does not exist; Made says whether a
    // folder is expected back.
    TMissingBase Missing;
    bool Made;
};

class ProductFolderTest : public ::testing::TestWithParam<TFolderCase> {};

TEST_P(ProductFolderTest, MissingBaseMadePrivateOnlyWhenPerUser) {
    const TFolderCase& c = GetParam();
    TTempDir dir;
    fs::create_directories(dir.Path / "existing");
    WriteFile(dir.Path / "file", "not a folder");
    const fs::path base = dir.Path / c.Base;
    const std::string folder = EnsureProductFolder(base.string(), c.Missing);
    if (!c.Made) {
        EXPECT_EQ(folder, "");
        EXPECT_FALSE(fs::is_directory(base / ProductName));
        return;
    }
    EXPECT_EQ(folder, (base / ProductName).string());
    // Every folder made here is the user's alone; one that was there keeps its mode.
    for (fs::path p = base / ProductName; p != dir.Path && p != dir.Path / "existing"; p = p.parent_path())
        EXPECT_EQ(ModeBits(p), 0700u) << p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProductFolderTest,
    ::testing::Values(TFolderCase{"ExistingBase", "existing", TMissingBase::Refuse, true},
                      TFolderCase{"FreshAccountDataHome", "home/.local/share", TMissingBase::Create, true},
                      TFolderCase{"MissingBelowExisting", "existing/a/b", TMissingBase::Create, true},
                      TFolderCase{"MissingAllUsersBase", "var/lib", TMissingBase::Refuse, false},
                      TFolderCase{"BaseIsAFile", "file", TMissingBase::Create, false},
                      TFolderCase{"BelowAFile", "file/share", TMissingBase::Create, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(PreferenceBase, ByMode) {
    TInstallationSettings settings;
    settings.LocalDataDir = "/home/u/.local/share";
    settings.CommonDataDir = "/var/lib";
    // Developer mode uses the local data folder and runtime mode uses the common one.
    EXPECT_EQ(PreferenceBase(settings, ModeDeveloper), "/home/u/.local/share");
    EXPECT_EQ(PreferenceBase(settings, ModeRuntime), "/var/lib");
    settings.ConfigDir = "/home/u/.config";
    const TPreferencePaths paths = PreferencePathsFor(settings, ModeDeveloper, "/usr/bin/Quorvantelix");
    EXPECT_EQ(paths.DataFolder, "/home/u/.local/share");
    EXPECT_EQ(paths.ConfigFolder, "/home/u/.config");
    EXPECT_EQ(paths.ProgramPath, "/usr/bin/Quorvantelix");
    // The machine identity path is fixed; it is not taken from the settings.
    EXPECT_EQ(paths.MachineIdFile, "/etc/machine-id");
}

// What a given preference file reads as.
struct TReadCase {
    const char* Name;
    int Mode;
    const char* File;
    bool ShowTrayMessage;
    bool Logging;
    int Minutes;
    int Choice;
    bool Custom;
    // Compared only when not null; expected values in the runtime rows reflect that those rows
    // read no auto-disconnection.
    const char* Password;
};

class PreferenceReadTest : public PreferenceStoreTest, public ::testing::WithParamInterface<TReadCase> {};

TEST_P(PreferenceReadTest, Fields) {
    const TReadCase& c = GetParam();
    WritePreferences(c.File);
    ASSERT_TRUE(Load(c.Mode));
    EXPECT_EQ(Preference.ShowTrayMessage, c.ShowTrayMessage);
    EXPECT_EQ(Preference.Logging, c.Logging);
    EXPECT_EQ(Preference.AutoDisconnectMinutes, c.Minutes);
    EXPECT_EQ(Preference.AutoDisconnectChoice, c.Choice);
    EXPECT_EQ(Preference.CustomPassword, c.Custom);
    if (c.Password) {
        EXPECT_EQ(Preference.Password, c.Password);
    }
}

// The key is matched only under the spelling Choise. Any nonzero integer is true, so -1 and 2 are
// on. Values that are not whole numbers fall back to the defaults.
INSTANTIATE_TEST_SUITE_P(
    Files, PreferenceReadTest,
    ::testing::Values(
        TReadCase{"Written", ModeDeveloper,
                  "[General]\nAppOnTrayIconShowMessage=0\n[Logs]\nEnable=0\n"
                  "[Auto disconnection]\nMinutes=30\nChoise=6\n",
                  false, false, 30, 6, false, ""},
        TReadCase{"BooleansAreIntegers", ModeDeveloper,
                  "[General]\nAppOnTrayIconShowMessage=-1\n[Logs]\nEnable=2\n", true, true, 15, 0, false, ""},
        TReadCase{"NotNumbersReadAsDefaults", ModeDeveloper,
                  "[General]\nAppOnTrayIconShowMessage=false\n[Logs]\nEnable=\n"
                  "[Auto disconnection]\nMinutes=ten\nChoise=3x\n",
                  true, true, 15, 0, false, ""},
        TReadCase{"BeyondThirtyTwoBitsReadsAsDefault", ModeDeveloper,
                  "[Logs]\nEnable=4294967296\n[Auto disconnection]\nMinutes=2147483648\nChoise=-2147483648\n",
                  true, true, 15, -2147483648, false, ""},
        TReadCase{"ChoiceSpelledOtherwiseIsNotRead", ModeDeveloper, "[Auto disconnection]\nChoice=6\n", true,
                  true, 15, 0, false, ""},
        TReadCase{"NamesIgnoreCase", ModeDeveloper, "[LOGS]\nenable=0\n[auto DISCONNECTION]\nminutes=5\n",
                  true, false, 5, 0, false, ""},
        TReadCase{"DeveloperReadsNoPassword", ModeDeveloper, "[Password]\nCustom=1\nCustom password=abc\n",
                  true, true, 15, 0, false, ""},
        TReadCase{"RuntimeReadsNoAutoDisconnection", ModeRuntime,
                  "[Auto disconnection]\nMinutes=30\nChoise=6\n[Password]\nPassword=Kept1234\n", true, true,
                  0, 0, false, "Kept1234"},
        TReadCase{"CustomChoosesTheKey", ModeRuntime,
                  "[Password]\nCustom=1\nCustom password=Mine\nPassword=Generated\n", true, true, 0, 0, true,
                  "Mine"},
        TReadCase{"NotCustomChoosesTheOtherKey", ModeRuntime,
                  "[Password]\nCustom=0\nCustom password=Mine\nPassword=Generated\n", true, true, 0, 0, false,
                  "Generated"},
        TReadCase{"UnprotectableTakenAsClear", ModeRuntime,
                  "[Password]\nPassword=qvp1:AAAAAAAAAAAAAAAAAAAAAAAAAAAA\n", true, true, 0, 0, false,
                  "qvp1:AAAAAAAAAAAAAAAAAAAAAAAAAAAA"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PreferenceStoreTest, PasswordProtectedOnAnotherMachineIsTakenAsClear) {
    const std::string other = (Dir.Path / "other-id").string();
    WriteFile(other, "ffffffffffffffffffffffffffffffff\n");
    // Protected with a different identity file, so this machine cannot unprotect it. It is kept
    // verbatim, and its presence stops a new one from being generated.
    const std::string foreign = ProtectPassword("Secret99", other);
    WritePreferences("[Password]\nPassword=" + foreign + "\n");
    ASSERT_TRUE(Load(ModeRuntime));
    EXPECT_EQ(Preference.Password, foreign);
    EXPECT_EQ(Generated, 0);
}

TEST_F(PreferenceStoreTest, ClearPasswordIsWrittenProtectedAtTheNextSave) {
    WritePreferences("[Password]\nCustom=0\nPassword=Hello123\n");
    ASSERT_TRUE(Load(ModeRuntime));
    EXPECT_EQ(Preference.Password, "Hello123");
    EXPECT_EQ(Generated, 0);
    // Loading a clear password rewrites nothing; protection happens only when the file is saved.
    EXPECT_THAT(ReadFile(File()), HasSubstr("Password=Hello123")) << "nothing written on load";
    Save(ModeRuntime);
    const std::string stored = Stored().ReadString("Password", "Password", "");
    EXPECT_TRUE(stored.starts_with("qvp1:")) << stored;
    EXPECT_THAT(ReadFile(File()), Not(HasSubstr("Hello123")));
    EXPECT_EQ(UnprotectPassword(stored, MachineId.string()), "Hello123");
}

TEST_F(PreferenceStoreTest, CustomWithoutCustomPasswordGeneratesOneUnderIt) {
    // Custom is on but the custom password key is absent, so the generator runs.
    WritePreferences("[Password]\nCustom=1\nPassword=OldGenerated\n");
    ASSERT_TRUE(Load(ModeRuntime));
    EXPECT_EQ(Generated, 1);
    EXPECT_TRUE(Preference.CustomPassword);
    ASSERT_EQ(Preference.Password.size(), 10u);
    const TIniFile ini = Stored();
    EXPECT_EQ(ini.ReadString("Password", "Custom", ""), "1");
    EXPECT_EQ(UnprotectPassword(ini.ReadString("Password", "Custom password", ""), MachineId.string()),
              Preference.Password);
    // The generated password is saved protected under the custom key, and the Password key keeps
    // its old value.
    EXPECT_EQ(ini.ReadString("Password", "Password", ""), "OldGenerated")
        << "the other key keeps what it held";
}

TEST_F(PreferenceStoreTest, WithoutGeneratorTheStoreGeneratesAndSaves) {
    TPreferenceStore store(Paths(), ModeRuntime);
    Config_.Mode = ModeRuntime;
    // With a null generator, the store makes the password and saves the file itself.
    ASSERT_TRUE(store.Load(Preference, Config_, nullptr));
    ASSERT_EQ(Preference.Password.size(), 10u);
    EXPECT_EQ(UnprotectPassword(Stored().ReadString("Password", "Password", ""), MachineId.string()),
              Preference.Password);
}

// A save writes the current mode's keys and leaves every other line of the file as it was.
struct TKeepCase {
    const char* Name;
    int Mode;
    // Substrings that must appear in the saved file, in addition to the unknown lines every mode
    // must keep.
    std::vector<std::string> Expected; // lines kept unchanged and lines the save must produce
};

class PreferenceKeepTest : public PreferenceStoreTest, public ::testing::WithParamInterface<TKeepCase> {};

// The file mixes a comment, an unknown section and key, clear passwords and auto-disconnection
// values. Logging and auto-disconnection change before the save. Enable=0 is expected in both
// modes.
TEST_P(PreferenceKeepTest, OtherKeysSurvive) {
    const TKeepCase& c = GetParam();
    WritePreferences(std::string("; a comment\n[Unknown]\nKey=Value\n[General]\nOther=x\n") +
                     "[Password]\nCustom=1\nCustom password=ClearOne\nPassword=ClearTwo\n"
                     "[Auto disconnection]\nMinutes=45\nChoise=7\n");
    ASSERT_TRUE(Load(c.Mode));
    Preference.Logging = false;
    Preference.AutoDisconnectMinutes = 20;
    Preference.AutoDisconnectChoice = 2;
    Save(c.Mode);
    const std::string text = ReadFile(File());
    for (const char* line : {"; a comment\n", "[Unknown]\nKey=Value\n", "Other=x\n"})
        EXPECT_THAT(text, HasSubstr(line));
    for (const std::string& lines : c.Expected)
        EXPECT_THAT(text, HasSubstr(lines));
    EXPECT_THAT(text, HasSubstr("Enable=0\n"));
}

// Developer mode rewrites auto-disconnection as 20 and 2 and leaves the clear passwords alone.
// Runtime leaves 45 and 7, protects the custom password and keeps the Password key clear.
INSTANTIATE_TEST_SUITE_P(
    Modes, PreferenceKeepTest,
    ::testing::Values(TKeepCase{"Developer",
                                ModeDeveloper,
                                {"[Password]\nCustom=1\nCustom password=ClearOne\nPassword=ClearTwo\n",
                                 "[Auto disconnection]\nMinutes=20\nChoise=2\n"}},
                      TKeepCase{"Runtime",
                                ModeRuntime,
                                {"[Auto disconnection]\nMinutes=45\nChoise=7\n",
                                 "[Password]\nCustom=1\nCustom password=qvp1:", "\nPassword=ClearTwo\n"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// The file keeps the encoding it was read in when it had a byte-order mark; without one it is UTF-8.
struct TEncodingCase {
    const char* Name;
    std::string Mark;
    TIniEncoding Encoding;
};

class PreferenceEncodingTest : public PreferenceStoreTest,
                               public ::testing::WithParamInterface<TEncodingCase> {};

// The file is built by TIniFile in each encoding, loaded and saved in developer mode, and then
// checked for its leading bytes and its non-ASCII content.
TEST_P(PreferenceEncodingTest, Kept) {
    const TEncodingCase& c = GetParam();
    TIniFile original;
    original.SetEncoding(c.Encoding);
    original.WriteString("Notes", "Città", "caffè ✓");
    original.WriteString("Logs", "Enable", "0");
    WritePreferences(original.ToBytes());
    ASSERT_TRUE(Load(ModeDeveloper));
    EXPECT_FALSE(Preference.Logging);
    Save(ModeDeveloper);
    const std::string bytes = ReadFile(File());
    EXPECT_TRUE(bytes.starts_with(c.Mark));
    if (c.Mark.empty()) {
        // Without a mark, nothing precedes the first section header.
        EXPECT_TRUE(bytes.starts_with("[Notes]"));
    }
    const TIniFile saved = Stored();
    EXPECT_EQ(saved.GetEncoding(), c.Encoding);
    EXPECT_EQ(saved.ReadString("Notes", "Città", ""), "caffè ✓");
    // Developer mode writes the auto-disconnection default even though the file never had it.
    EXPECT_EQ(saved.ReadString("Auto disconnection", "Minutes", ""), "15");
    EXPECT_FALSE(saved.SectionExists("Password")) << "developer mode writes no password";
}

INSTANTIATE_TEST_SUITE_P(Encodings, PreferenceEncodingTest,
                         ::testing::Values(TEncodingCase{"Utf16LE", "\xFF\xFE", TIniEncoding::Utf16LE},
                                           TEncodingCase{"Utf16BE", "\xFE\xFF", TIniEncoding::Utf16BE},
                                           TEncodingCase{"Utf8Bom", "\xEF\xBB\xBF", TIniEncoding::Utf8Bom},
                                           TEncodingCase{"NoMark", "", TIniEncoding::Utf8}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PreferenceStoreTest, SavedFileIsPrivateEvenWhenItWasNot) {
    WritePreferences("[Logs]\nEnable=1\n");
    // The file is made readable by others before the save.
    fs::permissions(File(), fs::perms(0644));
    ASSERT_TRUE(Load(ModeDeveloper));
    Save(ModeDeveloper);
    EXPECT_EQ(ModeBits(File()), 0600u);
}

TEST_F(PreferenceStoreTest, FileThatCannotBeReadThrows) {
    // Load must throw, not return false, when the file exists but cannot be read.
    fs::create_directories(File()); // a folder where the file belongs: exists, cannot be read as a file
    EXPECT_THROW(Load(ModeDeveloper), std::runtime_error);
    // Save writes to Config_.PreferenceFile, so it is pointed at the folder here.
    Config_.PreferenceFile = File().string();
    EXPECT_THROW(Save(ModeDeveloper), std::runtime_error);
}

// A save whose file cannot be written raises the error and leaves the language value and the autostart entry
// as they were, whichever way autostart is set.
class PreferenceUnwritableTest : public PreferenceStoreTest, public ::testing::WithParamInterface<bool> {};

// With the parameter true, no entry exists and none may appear. With it false, an entry exists and
// must survive. The test passes only if the failing preference file write stops the save before
// the language or autostart step changes anything.
TEST_P(PreferenceUnwritableTest, LeavesLanguageAndAutostartAlone) {
    const bool autostart = GetParam();
    WriteLanguage("[Settings]\nLanguage=1040\n");
    if (!autostart) WriteAutostart(Command());
    ASSERT_TRUE(Load(ModeDeveloper));
    Preference.StartWithWindows = autostart;
    Preference.Language = 1033;
    Config_.PreferenceFile = (Dir.Path / "gone" / "Quorvantelix.cfg").string();
    EXPECT_THROW(Save(ModeDeveloper), std::runtime_error);
    EXPECT_EQ(ReadFile(LanguageFile()), "[Settings]\nLanguage=1040\n");
    EXPECT_EQ(fs::exists(AutostartEntry()), !autostart);
}

// Runs once with autostart off and once with it on.
INSTANTIATE_TEST_SUITE_P(Autostart, PreferenceUnwritableTest, ::testing::Bool());

TEST_F(PreferenceStoreTest, PasswordThatCannotBeProtectedIsNotWritten) {
    WritePreferences("[Password]\nPassword=Hello123\n");
    WriteLanguage("[Settings]\nLanguage=1040\n");
    ASSERT_TRUE(Load(ModeRuntime));
    // The identity is removed after loading, so the save in runtime mode cannot protect the
    // password.
    fs::remove(MachineId);
    Preference.Language = 1033;
    EXPECT_THROW(Save(ModeRuntime), std::runtime_error);
    // Neither the preference file nor the language file may be partly rewritten when protection
    // fails.
    EXPECT_EQ(ReadFile(File()), "[Password]\nPassword=Hello123\n");
    EXPECT_EQ(ReadFile(LanguageFile()), "[Settings]\nLanguage=1040\n");
}

// The language value: only a 32-bit integer counts, its low 16 bits are the language, and 0 or nothing is
// 1033.
struct TLanguageCase {
    const char* Name;
    // When null, no language settings file is written, so the default must come from its absence.
    const char* File; // nullptr: no settings file
    int Language;
};

class LanguageReadTest : public PreferenceStoreTest, public ::testing::WithParamInterface<TLanguageCase> {};

TEST_P(LanguageReadTest, Language) {
    const TLanguageCase& c = GetParam();
    if (c.File) WriteLanguage(c.File);
    ASSERT_TRUE(Load(ModeDeveloper));
    EXPECT_EQ(Preference.Language, c.Language);
}

// 66576 is 65536 plus 1040, so its low 16 bits are 1040. 4294968336 is 2^32 plus 1040 and is too
// wide, so the default applies. 4294967295 and -1 both keep 65535 in their low 16 bits. 65536 has
// low bits of 0, which counts as zero and gives 1033.
INSTANTIATE_TEST_SUITE_P(
    Values, LanguageReadTest,
    ::testing::Values(TLanguageCase{"Italian", "[Settings]\nLanguage=1040\n", 1040},
                      TLanguageCase{"NoFile", nullptr, 1033},
                      TLanguageCase{"NoValue", "[Settings]\nOther=1\n", 1033},
                      TLanguageCase{"Zero", "[Settings]\nLanguage=0\n", 1033},
                      TLanguageCase{"NotANumber", "[Settings]\nLanguage=Italian\n", 1033},
                      TLanguageCase{"NotAnInteger", "[Settings]\nLanguage=1040.0\n", 1033},
                      TLanguageCase{"Empty", "[Settings]\nLanguage=\n", 1033},
                      TLanguageCase{"WiderThan32Bits", "[Settings]\nLanguage=4294968336\n", 1033},
                      TLanguageCase{"LowSixteenBits", "[Settings]\nLanguage=66576\n", 1040},
                      TLanguageCase{"Unsigned32Bits", "[Settings]\nLanguage=4294967295\n", 65535},
                      TLanguageCase{"Negative", "[Settings]\nLanguage=-1\n", 65535},
                      TLanguageCase{"HighBitsOnly", "[Settings]\nLanguage=65536\n", 1033}),
    [](const auto& info) { return std::string(info.param.Name); });

// Only the Language key changes; other keys and sections of the settings file stay.
TEST_F(PreferenceStoreTest, LanguageWrittenOnEverySaveKeepingOtherSettings) {
    WriteLanguage("[Settings]\nLanguage=1033\nTheme=dark\n[Other]\nA=1\n");
    ASSERT_TRUE(Load(ModeDeveloper));
    Preference.Language = 1040;
    Save(ModeDeveloper);
    TIniFile language;
    ASSERT_EQ(language.Load(LanguageFile().string(), true), "");
    EXPECT_EQ(language.ReadString("Settings", "Language", ""), "1040");
    EXPECT_EQ(language.ReadString("Settings", "Theme", ""), "dark");
    EXPECT_EQ(language.ReadString("Other", "A", ""), "1");
}

TEST_F(PreferenceStoreTest, LanguageAndAutostartFailuresAreIgnored) {
    fs::create_directories(Config.parent_path());
    // A file where the config folder belongs means neither the language file nor the autostart
    // folder can be used.
    WriteFile(Config, "a file where the config folder belongs");
    ASSERT_TRUE(Load(ModeDeveloper));
    EXPECT_EQ(Preference.Language, 1033);
    Preference.StartWithWindows = true;
    // Save still returns true and writes the preference file; the language and autostart failures
    // do not count as errors.
    EXPECT_TRUE(TPreferenceStore(Paths(), ModeDeveloper).Save(Preference, Config_));
    EXPECT_TRUE(fs::exists(File()));
}

// The autostart entry read back: on only when its Exec is, character for character, what a save writes for
// this program; anything else is off, and the next save (autostart still off) removes it.
struct TAutostartCase {
    const char* Name;
    // nullptr writes the entry with Command(), and an empty string writes no entry. This is the
    // test at 586.
    const char* Exec;  // nullptr: the program's own command; "": no entry at all
    const char* Extra; // further lines of the entry
    bool On;
};

class AutostartReadTest : public PreferenceStoreTest, public ::testing::WithParamInterface<TAutostartCase> {};

TEST_P(AutostartReadTest, ReadAndNextSave) {
    const TAutostartCase& c = GetParam();
    // The folder always exists here, so NoEntry reads as off. In the test at 605 the folder is
    // missing, and the field is left unchanged.
    fs::create_directories(AutostartFolder());
    if (!c.Exec || *c.Exec) WriteAutostart(c.Exec ? c.Exec : Command(), c.Extra);
    ASSERT_TRUE(Load(ModeDeveloper));
    EXPECT_EQ(Preference.StartWithWindows, c.On);
    Save(ModeDeveloper);
    // The save keeps the entry only when it read as on; every other row has its entry removed.
    EXPECT_EQ(fs::exists(AutostartEntry()), c.On);
}

// Only an exact match of the program's own command counts. Letter case, quoting and the argument
// all matter, and Hidden or a disabled flag turns a matching entry off.
INSTANTIATE_TEST_SUITE_P(
    Entries, AutostartReadTest,
    ::testing::Values(
        TAutostartCase{"Matching", nullptr, "", true}, TAutostartCase{"NoEntry", "", "", false},
        TAutostartCase{"ProgramMoved", "\"/usr/local/bin/Quorvantelix\" -minimized", "", false},
        TAutostartCase{"OtherLetterCase", "\"/opt/quorvantelix/bin/Quorvantelix\" -minimized", "", false},
        TAutostartCase{"Unquoted", "/opt/Quorvantelix/bin/Quorvantelix -minimized", "", false},
        TAutostartCase{"OtherArgument", "\"/opt/Quorvantelix/bin/Quorvantelix\" -MINIMIZED", "", false},
        TAutostartCase{"HiddenEntry", nullptr, "Hidden=true\n", false},
        TAutostartCase{"DisabledEntry", nullptr, "X-GNOME-Autostart-enabled=false\n", false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PreferenceStoreTest, NoAutostartFolderLeavesTheFieldAsItWas) {
    Preference.StartWithWindows = true;
    ASSERT_TRUE(Load(ModeDeveloper));
    EXPECT_TRUE(Preference.StartWithWindows);
}

TEST_F(PreferenceStoreTest, SwitchingAutostartOffRemovesOnlyOurEntry) {
    fs::create_directories(AutostartFolder());
    WriteFile(AutostartFolder() / "other.desktop",
              "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n");
    // A name that only begins like our entry must not be taken for it.
    WriteFile(AutostartFolder() / "Quorvantelix.desktop.bak", "kept");
    ASSERT_TRUE(Load(ModeDeveloper));
    Preference.StartWithWindows = true;
    Save(ModeDeveloper);
    ASSERT_TRUE(fs::exists(AutostartEntry()));
    Preference.StartWithWindows = false;
    Save(ModeDeveloper);
    EXPECT_FALSE(fs::exists(AutostartEntry()));
    EXPECT_EQ(ReadFile(AutostartFolder() / "other.desktop"),
              "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n");
    EXPECT_EQ(ReadFile(AutostartFolder() / "Quorvantelix.desktop.bak"), "kept");
    // Counting the files shows the save left nothing else behind in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(AutostartFolder()))
        ++entries;
    EXPECT_EQ(entries, 2u);
}

// The Exec line of the entry: the program path quoted as desktop entries require, whatever it holds, and read
// back as on by the next start.
struct TExecCase {
    const char* Name;
    const char* Program;
    const char* Exec; // as it stands in the file
};

class AutostartExecTest : public PreferenceStoreTest, public ::testing::WithParamInterface<TExecCase> {};

TEST_P(AutostartExecTest, WrittenValidAndReadBack) {
    const TExecCase& c = GetParam();
    // Set before Load and Command, because both use the program path.
    Program = c.Program;
    ASSERT_TRUE(Load(ModeDeveloper));
    Preference.StartWithWindows = true;
    Save(ModeDeveloper);

    const std::string entry = ReadFile(AutostartEntry());
    EXPECT_THAT(entry, HasSubstr(std::string("\nExec=") + c.Exec + "\n"));
    EXPECT_EQ(Command(), c.Exec);
    // Parsed independently, the Exec value must give back exactly the program path and -minimized.
    EXPECT_THAT(ExecArguments(c.Exec), ::testing::ElementsAre(c.Program, "-minimized"));
    for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Quorvantelix\n",
                             "\nX-GNOME-Autostart-enabled=true\n"})
        EXPECT_THAT(entry, HasSubstr(line));
    // Any exit status other than 0 from the shell command fails the test, with the entry's text
    // printed.
    const std::string validate = "desktop-file-validate '" + AutostartEntry().string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(validate.c_str()), 0) << entry;

    // The field is cleared so that only the entry written above can turn it back on.
    Preference.StartWithWindows = false;
    ASSERT_TRUE(Load(ModeDeveloper));
    EXPECT_TRUE(Preference.StartWithWindows);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AutostartExecTest,
    ::testing::Values(
        TExecCase{"Plain", "/usr/bin/Quorvantelix", R"("/usr/bin/Quorvantelix" -minimized)"},
        TExecCase{"Blank", "/opt/My Apps/Quorvantelix", R"("/opt/My Apps/Quorvantelix" -minimized)"},
        TExecCase{"Dollar", "/opt/a$b/Quorvantelix", R"("/opt/a\\$b/Quorvantelix" -minimized)"},
        TExecCase{"Backslash", R"(/opt/a\b/Quorvantelix)", R"("/opt/a\\\\b/Quorvantelix" -minimized)"},
        TExecCase{"Quote", R"(/opt/"q"/Quorvantelix)", R"("/opt/\\"q\\"/Quorvantelix" -minimized)"},
        TExecCase{"Backtick", "/opt/`x`/Quorvantelix", R"("/opt/\\`x\\`/Quorvantelix" -minimized)"},
        TExecCase{"Percent", "/opt/100%/Quorvantelix", R"("/opt/100%%/Quorvantelix" -minimized)"},
        TExecCase{"Reserved", "/opt/a&b;(c)/Quorvantelix", R"("/opt/a&b;(c)/Quorvantelix" -minimized)"}),
    [](const auto& info) { return std::string(info.param.Name); });

} // namespace
} // namespace qv::platform
