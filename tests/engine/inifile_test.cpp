/*
 * Tests an INI reader and writer over files and raw bytes. It detects UTF-8 with or without BOM
 * and UTF-16 in either byte order, and saves back in the encoding it read. Lookups ignore case,
 * and the first section or key of a given name wins. Typed reads fall back to defaults on text
 * that is not a plain decimal. Writes refuse text that could not be read back the same way. Saves
 * keep unknown lines, spacing, duplicates and permissions, and replace the file through a
 * temporary that later saves clean up after a kill. Round trips are checked by reloading into a
 * fresh TIniFile.
 */
#include "IniFile.h"
#include "TempDir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace qv;

namespace {

// "[Identification]\nLanguageName=Italiano è\nLanguageId=1040\n" in each encoding the reader accepts.
struct EncodingCase {
    const char* Name;
    std::string Bytes;
    TIniEncoding Encoding;
    // The prefix Save must write. Empty means UTF-8 without BOM, and the test then checks none is
    // added.
    std::string Bom;
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.Name;
}

// Each character of ascii becomes one 16-bit unit in the chosen byte order. '#' becomes è only
// when withAccent is set (otherwise it stays '#'), and '@' becomes two units. For example, 'A'
// gives bytes 0x41 0x00 in little-endian and 0x00 0x41 in big-endian.
std::string Utf16(const std::string& ascii, bool bigEndian, bool withAccent) {
    std::string out;
    auto unit = [&](unsigned u) {
        // For 0x00E8, hi is 0x00 and lo is 0xE8; for 0xD83D, hi is 0xD8 and lo is 0x3D.
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    };
    for (char c : ascii) {
        if (c == '#' && withAccent)
            unit(0x00E8); // è
        else if (c == '@')
            unit(0xD83D), unit(0xDE00); // U+1F600 as a surrogate pair
        else
            unit(static_cast<unsigned char>(c));
    }
    return out;
}

// Utf16 turns '#' into è and '@' into U+1F600. PlainUtf8 spells the same text directly as UTF-8
// bytes, both with CRLF line ends.
const std::string Plain = "[Identification]\r\nLanguageName=Italiano #\r\nLanguageId=1040\r\nEmoji=@\r\n";
const std::string PlainUtf8 = "[Identification]\r\nLanguageName=Italiano \xC3\xA8\r\nLanguageId=1040\r\n"
                              "Emoji=\xF0\x9F\x98\x80\r\n";

class IniEncoding : public ::testing::TestWithParam<EncodingCase> {};

// The section and key are read in other letter cases to show lookups ignore case. A new key is
// written so Save has a change to make. The saved bytes' prefix is checked, then a fresh object
// reloads them.
TEST_P(IniEncoding, ReadsTextAndWritesBackInTheSameEncoding) {
    const EncodingCase& c = GetParam();
    TTempDir dir;
    const fs::path file = dir.Path / "lang.lng";
    WriteFile(file, c.Bytes);

    TIniFile ini;
    ASSERT_EQ(ini.Load(file.string()), "");
    EXPECT_EQ(ini.GetEncoding(), c.Encoding);
    EXPECT_EQ(ini.ReadString("identification", "LANGUAGENAME", ""), "Italiano \xC3\xA8");
    EXPECT_EQ(ini.ReadInteger("Identification", "LanguageId", 0), 1040);
    EXPECT_EQ(ini.ReadString("Identification", "Emoji", ""), "\xF0\x9F\x98\x80");

    ASSERT_TRUE(ini.WriteString("Identification", "Extra", "\xC3\xA0")); // à
    ASSERT_EQ(ini.Save(), "");
    const std::string saved = ReadFile(file);
    EXPECT_TRUE(saved.starts_with(c.Bom)) << c.Name;
    if (c.Bom.empty()) {
        EXPECT_FALSE(saved.starts_with("\xEF\xBB\xBF"));
    }

    TIniFile again;
    ASSERT_EQ(again.Load(file.string()), "");
    EXPECT_EQ(again.GetEncoding(), c.Encoding);
    EXPECT_EQ(again.ReadString("Identification", "LanguageName", ""), "Italiano \xC3\xA8");
    EXPECT_EQ(again.ReadString("Identification", "Emoji", ""), "\xF0\x9F\x98\x80");
    EXPECT_EQ(again.ReadString("Identification", "Extra", ""), "\xC3\xA0");
}

INSTANTIATE_TEST_SUITE_P(Encodings, IniEncoding,
                         ::testing::Values(EncodingCase{"Utf8", PlainUtf8, TIniEncoding::Utf8, ""},
                                           EncodingCase{"Utf8Bom", "\xEF\xBB\xBF" + PlainUtf8,
                                                        TIniEncoding::Utf8Bom, "\xEF\xBB\xBF"},
                                           EncodingCase{"Utf16LE", "\xFF\xFE" + Utf16(Plain, false, true),
                                                        TIniEncoding::Utf16LE, "\xFF\xFE"},
                                           EncodingCase{"Utf16BE", "\xFE\xFF" + Utf16(Plain, true, true),
                                                        TIniEncoding::Utf16BE, "\xFE\xFF"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(IniFile, BrokenUtf16DoesNotStopTheRead) {
    // A lone high surrogate and an odd trailing byte become U+FFFD; the lines around them still read.
    std::string bytes = "\xFF\xFE" + Utf16("[S]\nA=1\nB=", false, false);
    // The lone high surrogate is followed by a newline unit instead of a low surrogate. The
    // trailing "x" makes the byte count odd, leaving half a unit at the end.
    bytes += std::string("\x00\xD8", 2); // lone high surrogate
    bytes += Utf16("\nC=3\n", false, false) + "x";
    TIniFile ini;
    ini.LoadFromBytes(bytes);
    EXPECT_EQ(ini.ReadInteger("S", "A", 0), 1);
    EXPECT_EQ(ini.ReadString("S", "B", ""), "\xEF\xBF\xBD");
    EXPECT_EQ(ini.ReadInteger("S", "C", 0), 3);
}

TEST(IniFile, ReadingRules) {
    TIniFile ini;
    // The text covers a key before any section, a padded header, a comment line, a repeated key in
    // another case, a value containing '=', a line without '=', a repeated section, lone CR line
    // ends and an unclosed bracket.
    ini.LoadFromBytes("Orphan=before any section\n"
                      "  [ Errors ]  \n"
                      "; Comment=not a key\n"
                      "\n"
                      "  Timeout  =  Time out  \n"
                      "TIMEOUT=second occurrence\n"
                      "Equation=a=b\n"
                      "Empty=\n"
                      "no equals sign here\n"
                      "[errors]\n"
                      "Hidden=in the repeated section\n"
                      "[Status]\r"
                      "Mac=lone CR\r"
                      "[Half\n"
                      "Half=1\n");
    EXPECT_EQ(ini.ReadString("errors", "timeout", "d"), "Time out"); // trimmed, any case, first counts
    EXPECT_EQ(ini.ReadString("Errors", "Equation", "d"), "a=b");
    EXPECT_EQ(ini.ReadString("Errors", "Empty", "d"), ""); // present but empty: not the default
    EXPECT_TRUE(ini.ValueExists("Errors", "Empty"));
    EXPECT_EQ(ini.ReadString("Errors", "Hidden", "d"), "d"); // the first [Errors] counts
    EXPECT_EQ(ini.ReadString("Errors", "; Comment", "d"), "d");
    EXPECT_EQ(ini.ReadString("", "Orphan", "d"), "d");
    EXPECT_EQ(ini.ReadString("Status", "Mac", "d"), "lone CR");
    // "[Half" has no closing bracket, so it is no section header; its following key stays in [Status].
    EXPECT_EQ(ini.ReadInteger("Status", "Half", 0), 1);
    // Sections are listed once, in the file's first spelling; the repeated [errors] adds nothing.
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Errors", "Status"}));
    // Keys come in file order under their first spelling, so the second TIMEOUT, the comment and
    // the line without '=' are not listed.
    EXPECT_EQ(ini.ReadSection("ERRORS"), (std::vector<std::string>{"Timeout", "Equation", "Empty"}));
}

// A missing file loads as empty and every read gives its default, unless the second argument is
// true, which turns a missing file into an error. A folder is always an error.
TEST(IniFile, MissingAndUnreadableFiles) {
    TTempDir dir;
    TIniFile ini;
    EXPECT_EQ(ini.Load((dir.Path / "missing.cfg").string()), "");
    EXPECT_EQ(ini.ReadString("A", "B", "default"), "default");
    EXPECT_NE(ini.Load((dir.Path / "missing.cfg").string(), true), "");
    EXPECT_NE(ini.Load(dir.Path.string()), ""); // a folder cannot be read as a file
}

struct NumberCase {
    const char* Value;
    std::int64_t Integer; // read with default -1
    bool Bool;            // read with default false
};

TEST(IniFile, IntegersAndBooleans) {
    // Integers accept an optional single sign and leading zeros, decimal digits only. Anything
    // else, including 20 nines that overflow int64, gives the default. A bool is true for any
    // nonzero integer and takes its default when the text is no integer.
    const NumberCase cases[] = {
        {"12", 12, true},   {"-5", -5, true},    {"+7", 7, true},      {"0", 0, false},
        {"007", 7, true},   {"abc", -1, false},  {"12abc", -1, false}, {"", -1, false},
        {"1.5", -1, false}, {"0x10", -1, false}, {"+-1", -1, false},   {"99999999999999999999", -1, false},
    };
    for (const NumberCase& c : cases) {
        TIniFile ini;
        ini.LoadFromBytes(std::string("[N]\nV=") + c.Value + "\n");
        EXPECT_EQ(ini.ReadInteger("N", "V", -1), c.Integer) << c.Value;
        EXPECT_EQ(ini.ReadBool("N", "V", false), c.Bool) << c.Value;
    }
    TIniFile ini;
    EXPECT_TRUE(ini.ReadBool("N", "Missing", true));
    // Writing to an empty object creates the section. Bools are written as 1 and 0, and lines end
    // in LF.
    ini.WriteBool("N", "On", true);
    ini.WriteBool("N", "Off", false);
    ini.WriteInteger("N", "Big", -1234567890123);
    EXPECT_EQ(ini.ToBytes(), "[N]\nOn=1\nOff=0\nBig=-1234567890123\n");
}

// The section is found without case ("general" hits [General]), and the key keeps its spelling. A
// new key goes after the section's last key, before its blank line. A new section goes at the end
// of the file. EraseSection drops the header and its keys, while DeleteKey leaves an empty [Logs]
// header. Comments, unknown keys with their spacing, and duplicate keys survive untouched.
TEST(IniFile, SaveKeepsWhatItDoesNotKnow) {
    TTempDir dir;
    const fs::path file = dir.Path / "Quorvantelix.cfg";
    WriteFile(file, "; written by hand\n"
                    "[General]\n"
                    "Startup=0\n"
                    "  Unknown =  kept\n"
                    "\n"
                    "[Password]\n"
                    "Password=secret\n"
                    "Password=duplicate kept\n"
                    "\n"
                    "[Old]\n"
                    "Gone=1\n"
                    "[Logs]\n"
                    "Enable=1\n");
    TIniFile ini;
    ASSERT_EQ(ini.Load(file.string()), "");
    ini.WriteBool("general", "startup", true); // replaces the value, keeps the file's spelling of the name
    ini.WriteString("General", "AppOnTrayIconShowMessage", "1");
    ini.WriteInteger("Auto disconnection", "Minutes", 15);
    ini.EraseSection("OLD");
    ini.DeleteKey("Logs", "Enable");
    ASSERT_EQ(ini.Save(), "");
    EXPECT_EQ(ReadFile(file), "; written by hand\n"
                              "[General]\n"
                              "Startup=1\n"
                              "  Unknown =  kept\n"
                              "AppOnTrayIconShowMessage=1\n"
                              "\n"
                              "[Password]\n"
                              "Password=secret\n"
                              "Password=duplicate kept\n"
                              "\n"
                              "[Logs]\n"
                              "[Auto disconnection]\n"
                              "Minutes=15\n");
    // Nothing left beside the file (the temporary file was renamed over it).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path), fs::directory_iterator()), 1);
}

TEST(IniFile, RefusesWhatCouldNotBeReadBack) {
    struct Case {
        const char* Section;
        const char* Key;
        const char* Value;
    };
    // Refused: line breaks in any part, '=' in a key, a key that starts with ';' or '[', an empty
    // key, and leading or trailing blanks or tabs in a section, key or value. Each refusal must
    // leave the object with no bytes at all.
    const Case refused[] = {
        {"S", "Key", "line\nbreak"}, {"S", "Key", "cr\rhere"},  {"S", "Ke=y", "v"},
        {"S", ";Key", "v"},          {"S", "[Key", "v]"},       {"S", "", "v"},
        {"S", " Key", "v"},          {"S\n[T]", "Key", "v"},    {" S", "Key", "v"},
        {"S", "Key", " leading"},    {"S", "Key", "trailing "}, {"S", "Key", "\ttab"},
        {"S", "Key", " "},
    };
    for (const Case& c : refused) {
        TIniFile ini;
        EXPECT_FALSE(ini.WriteString(c.Section, c.Key, c.Value)) << c.Key << " " << c.Value;
        EXPECT_EQ(ini.ToBytes(), "");
    }
    TIniFile ini;
    // Brackets and semicolons inside a key, inner blanks and '=' in a value, and an empty value
    // are accepted and read back as written.
    EXPECT_TRUE(ini.WriteString("News", "id-with [brackets] and ; semicolons", "1"));
    EXPECT_TRUE(ini.WriteString("S", "Inner", "blanks  inside = kept"));
    EXPECT_TRUE(ini.WriteString("S", "Empty", ""));
    TIniFile back;
    back.LoadFromBytes(ini.ToBytes());
    EXPECT_EQ(back.ReadInteger("News", "id-with [brackets] and ; semicolons", 0), 1);
    EXPECT_EQ(back.ReadString("S", "Inner", "-"), "blanks  inside = kept");
    EXPECT_EQ(back.ReadString("S", "Empty", "-"), "");
}

// Temporaries that a killed save left beside a file are cleared by the next save of that file; a save still
// running (its temporary locked) and other files' temporaries are left alone.
TEST(IniFile, NextSaveClearsTemporariesOfKilledSaves) {
    TTempDir dir;
    const fs::path file = dir.Path / "Quorvantelix.cfg";
    // The value is 8 << 20 = 8388608 bytes, which makes each save slow enough for a kill to land
    // while its temporary exists.
    const std::string content = "[General]\nBig=" + std::string(8 << 20, 'x') + "\n";
    TIniFile ini;
    ini.LoadFromBytes(content);
    ASSERT_EQ(ini.Save(file.string()), "");
    auto others = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.Path))
            if (entry.path() != file) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };

    // Saves killed while their temporary exists: the first kill that leaves one behind is enough.
    for (int round = 0; round < 20 && others().empty(); ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop; it ends only by SIGKILL, so it never returns into
            // the test.
            for (;;)
                ini.Save(file.string());
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (others().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_FALSE(others().empty()) << "no save was caught mid-way";

    // Beside them: a save still running, another file's temporary, and a file of the user's.
    const fs::path live = dir.Path / "Quorvantelix.cfg.tmp-Live01";
    WriteFile(live, "in progress");
    const int liveFd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(liveFd, 0);
    ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);
    WriteFile(dir.Path / "news.cfg.tmp-Other1", "another file's");
    WriteFile(dir.Path / "Quorvantelix.cfg.backup", "the user's");

    TIniFile next;
    ASSERT_EQ(next.Load(file.string()), "");
    // The full 8 MiB value shows the kills never left the file itself half written.
    EXPECT_EQ(next.ReadString("General", "Big", "").size(), std::size_t(8 << 20)) << "a whole version";
    ASSERT_TRUE(next.WriteInteger("General", "Startup", 1));
    ASSERT_EQ(next.Save(), "");
    // The sorted list keeps only the locked temporary, the other file's temporary and the backup;
    // every temporary from the killed saves is gone.
    EXPECT_EQ(others(), (std::vector<std::string>{"Quorvantelix.cfg.backup", "Quorvantelix.cfg.tmp-Live01",
                                                  "news.cfg.tmp-Other1"}));
    ::close(liveFd);
    TIniFile back;
    ASSERT_EQ(back.Load(file.string()), "");
    EXPECT_EQ(back.ReadInteger("General", "Startup", 0), 1);
}

// The 0640 mode survives a save even though the file is replaced through a temporary.
TEST(IniFile, SaveKeepsPermissionsAndReportsFailure) {
    TTempDir dir;
    const fs::path file = dir.Path / "news.cfg";
    WriteFile(file, "[News]\n");
    ::chmod(file.c_str(), 0640);
    TIniFile ini;
    ASSERT_EQ(ini.Load(file.string()), "");
    ini.WriteInteger("News", "a1", 1);
    ASSERT_EQ(ini.Save(), "");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A save to a missing folder returns an error that names the path and leaves the loaded file's
    // contents as they were.
    const std::string error = ini.Save((dir.Path / "no-such-folder" / "news.cfg").string());
    EXPECT_NE(error.find("no-such-folder"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(file), "[News]\na1=1\n");
}

} // namespace
