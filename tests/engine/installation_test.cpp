/*
 * Tests how the installation settings are found and read. ReadInstallationSettings parses an INI
 * text into TInstallationSettings, FindInstallationFile chooses which file to read, and
 * LoadInstallationSettings does both in one call. Each returns an empty string on success and an
 * error text otherwise. The fixture saves four environment variables, fixes HOME, clears the
 * others and restores them all afterwards, so folder defaults built from the environment are
 * predictable. Read writes Quorvantelix.ini into a temporary folder before parsing it, so relative
 * paths in the text resolve against that folder.
 */
#include "Installation.h"
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace qv;

namespace {

// Each test starts from known environment values and puts them back afterwards.
class Installation : public ::testing::Test {
protected:
    // Values are saved before anything is changed, so the destructor puts back what the process
    // had before this test.
    Installation() {
        for (const char* name : {"QUORVANTELIX_INI", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"}) {
            const char* value = std::getenv(name);
            // An unset variable is saved as nullopt rather than as an empty string, so the
            // destructor can unset it instead of setting it to empty.
            Saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::unsetenv("QUORVANTELIX_INI");
        ::setenv("HOME", "/home/tester", 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // This runs even after a failed ASSERT ends a test early, so later tests see the original
    // environment.
    ~Installation() override {
        for (const auto& [name, value] : Saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    // Each call overwrites the same file, so one test can read several texts in turn into the same
    // settings object.
    std::string Read(const std::string& text, TInstallationSettings& settings) {
        const fs::path file = Dir.Path / "Quorvantelix.ini";
        WriteFile(file, text);
        return ReadInstallationSettings(file.string(), settings);
    }

    TTempDir Dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> Saved;
};

TEST_F(Installation, DefaultsForEverythingButModeAndAccount) {
    TInstallationSettings s;
    ASSERT_EQ(Read("[Installation]\nMode=1\nAccountId=AB-12345678\n", s), "");
    EXPECT_EQ(s.Mode, 1);
    EXPECT_EQ(s.AccountId, "AB-12345678");
    // Only Mode and AccountId are given, so the rest come from defaults. With HOME=/home/tester
    // and no XDG variables set, local data is HOME/.local/share and config is HOME/.config. Common
    // data is fixed at /var/lib.
    EXPECT_EQ(s.Service.ApiHost, QV_DEFAULT_API_HOST);
    EXPECT_EQ(s.Service.ApiPort, 3443);
    EXPECT_EQ(s.Service.NewsHost, QV_DEFAULT_NEWS_HOST);
    EXPECT_EQ(s.Service.NewsPort, 3443);
    EXPECT_EQ(s.Service.CaFile, "");
    EXPECT_EQ(s.Service.KnownHostsFile, "");
    EXPECT_EQ(s.LocalDataDir, "/home/tester/.local/share");
    EXPECT_EQ(s.CommonDataDir, "/var/lib");
    EXPECT_EQ(s.ConfigDir, "/home/tester/.config");

    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    ::setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
    // Section and key names match in lower case too. An absolute XDG_DATA_HOME replaces the
    // HOME-based default, while a relative XDG_CONFIG_HOME is ignored and the default stays.
    ASSERT_EQ(Read("[installation]\nmode=2\naccountid=CD-0000ABCD\n", s), "");
    EXPECT_EQ(s.Mode, 2);
    EXPECT_EQ(s.LocalDataDir, "/xdg/data");
    EXPECT_EQ(s.ConfigDir, "/home/tester/.config");
}

TEST_F(Installation, EveryKeyGiven) {
    TInstallationSettings s;
    // The ports differ from the 3443 default to show they were read from the text.
    ASSERT_EQ(Read("[Installation]\nMode=2\nAccountId=AB-12345678\n"
                   "[Service]\nApiHost=127.0.0.1\nApiPort=18443\nNewsHost=localhost\nNewsPort=18444\n"
                   "CaFile=sim/ca.pem\nKnownHostsFile=/abs/known_hosts\n"
                   "[Folders]\nLocalData=/data/local\nCommonData=common\nConfig=/data/config\n",
                   s),
              "");
    EXPECT_EQ(s.Service.ApiHost, "127.0.0.1");
    EXPECT_EQ(s.Service.ApiPort, 18443);
    EXPECT_EQ(s.Service.NewsHost, "localhost");
    EXPECT_EQ(s.Service.NewsPort, 18444);
    EXPECT_EQ(s.Service.CaFile, (Dir.Path / "sim/ca.pem").string()); // relative: from the file's folder
    EXPECT_EQ(s.Service.KnownHostsFile, "/abs/known_hosts");
    EXPECT_EQ(s.LocalDataDir, "/data/local");
    // CommonData follows the same rule as CaFile, while the absolute LocalData and Config values
    // are kept as written.
    EXPECT_EQ(s.CommonDataDir, (Dir.Path / "common").string());
    EXPECT_EQ(s.ConfigDir, "/data/config");
}

// The expected fragment is checked together with the file's name. Modes 0 and 3, a port of 0 or
// 65536, a negative port and a non-numeric value are all refused.
TEST_F(Installation, ErrorsNameWhatIsWrong) {
    const struct {
        std::string Text;
        const char* Expected; // part of the error text
    } cases[] = {
        {"", "no operating mode"},
        {"[Installation]\nAccountId=AB-12345678\n", "no operating mode"},
        {"[Installation]\nMode=\nAccountId=AB-12345678\n", "no operating mode"},
        {"[Installation]\nMode=3\nAccountId=AB-12345678\n", "operating mode \"3\" is neither"},
        {"[Installation]\nMode=0\nAccountId=AB-12345678\n", "operating mode \"0\" is neither"},
        {"[Installation]\nMode=developer\nAccountId=AB-12345678\n", "operating mode \"developer\""},
        {"[Installation]\nMode=1\n", "no account identifier"},
        {"[Installation]\nMode=1\nAccountId=\n", "no account identifier"},
        {"[Installation]\nMode=1\nAccountId=AB-12345678\n[Service]\nApiPort=0\n", "ApiPort \"0\""},
        {"[Installation]\nMode=1\nAccountId=AB-12345678\n[Service]\nApiPort=65536\n", "ApiPort \"65536\""},
        {"[Installation]\nMode=1\nAccountId=AB-12345678\n[Service]\nNewsPort=https\n", "NewsPort \"https\""},
        {"[Installation]\nMode=1\nAccountId=AB-12345678\n[Service]\nNewsPort=-1\n", "NewsPort \"-1\""},
    };
    for (const auto& c : cases) {
        TInstallationSettings s;
        // This is set before reading so that any write by a refused read would show.
        s.AccountId = "untouched";
        const std::string error = Read(c.Text, s);
        EXPECT_NE(error.find(c.Expected), std::string::npos) << c.Text << "\n-> " << error;
        EXPECT_NE(error.find("Quorvantelix.ini"), std::string::npos) << error;
        EXPECT_EQ(s.AccountId, "untouched"); // a failed read changes nothing
    }
}

TEST_F(Installation, MissingOrUnreadableFile) {
    TInstallationSettings s;
    EXPECT_NE(ReadInstallationSettings((Dir.Path / "none.ini").string(), s), "");
    // A path naming a folder must fail just as a missing file does.
    EXPECT_NE(ReadInstallationSettings(Dir.Path.string(), s), ""); // a folder
    // Root can read a file with no permission bits, so the locked case only runs for other users.
    if (::geteuid() != 0) {
        const fs::path locked = Dir.Path / "locked.ini";
        WriteFile(locked, "[Installation]\nMode=1\nAccountId=AB-12345678\n");
        ::chmod(locked.c_str(), 0);
        EXPECT_NE(ReadInstallationSettings(locked.string(), s), "");
    }
}

TEST_F(Installation, WhichFileIsRead) {
    const fs::path programFolder = Dir.Path / "bin";
    const fs::path system = Dir.Path / "etc.ini";
    fs::create_directory(programFolder);
    std::string file;

    // Preference order is QUORVANTELIX_INI when set, then Quorvantelix.ini in the program folder,
    // then the system file.
    EXPECT_NE(FindInstallationFile(file, programFolder.string(), system.string()), ""); // none at all
    WriteFile(system, "");
    // An empty file is enough to be chosen, because finding a file does not parse it.
    ASSERT_EQ(FindInstallationFile(file, programFolder.string(), system.string()), "");
    EXPECT_EQ(file, system.string());
    WriteFile(programFolder / "Quorvantelix.ini", "");
    ASSERT_EQ(FindInstallationFile(file, programFolder.string(), system.string()), "");
    EXPECT_EQ(file, (programFolder / "Quorvantelix.ini").string());

    const fs::path named = Dir.Path / "named.ini";
    ::setenv("QUORVANTELIX_INI", named.c_str(), 1);
    const std::string error = FindInstallationFile(file, programFolder.string(), system.string());
    // Although the program-folder and system files both exist, a missing named file is an error.
    EXPECT_NE(error.find("QUORVANTELIX_INI"), std::string::npos) << error; // named but missing: no fallback
    WriteFile(named, "[Installation]\nMode=2\nAccountId=EF-00000001\n");
    ASSERT_EQ(FindInstallationFile(file, programFolder.string(), system.string()), "");
    EXPECT_EQ(file, named.string());

    TInstallationSettings s;
    // No paths are passed here, yet the named file's account is read, so loading follows
    // QUORVANTELIX_INI too.
    ASSERT_EQ(LoadInstallationSettings(s), "");
    EXPECT_EQ(s.AccountId, "EF-00000001");
}

} // namespace

// The example shipped with an install must be a working file: it reads as a developer installation.
TEST(InstallationExample, ShippedExampleReads) {
    qv::TInstallationSettings settings;
    const std::string error =
        qv::ReadInstallationSettings(std::string(QV_SOURCE_DIR) + "/app/Quorvantelix.example.ini", settings);
    EXPECT_EQ(error, "");
    EXPECT_EQ(settings.Mode, qv::ModeDeveloper);
    EXPECT_EQ(settings.AccountId, "AB-12345678");
    EXPECT_EQ(settings.Service.ApiPort, 3443);
    // The example's known-hosts path is absolute and kept as written, unlike the relative paths
    // resolved in EveryKeyGiven.
    EXPECT_EQ(settings.Service.KnownHostsFile, "/etc/Quorvantelix/known_hosts");
}
