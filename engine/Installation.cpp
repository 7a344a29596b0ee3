/*
 * Finds the installation settings file and reads it into a TInstallationSettings.
 * FindInstallationFile takes the file named by the InstallationFileVariable environment variable
 * when set, else InstallationFileName in the program's folder, else the system file.
 * ReadInstallationSettings loads the file with TIniFile, requires a valid Mode and AccountId,
 * reads the service hosts and ports and the folders, and resolves relative paths against the
 * file's own folder. LoadInstallationSettings runs both in that order.
 */
#include "Installation.h"

#include "IniFile.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qv {

namespace {

const char* Section = "Installation";

// An unset variable and an empty one both give "".
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// HOME comes first, then the password database, and "/" as the last resort.
std::string HomeFolder() {
    std::string home = Environment("HOME");
    if (!home.empty()) return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

// An XDG base folder: the variable when it names an absolute path (relative ones are to be ignored), else
// the given folder under the home folder.
std::string XdgFolder(const char* variable, const char* underHome) {
    const std::string value = Environment(variable);
    if (!value.empty() && value.front() == '/') return value;
    return (fs::path(HomeFolder()) / underHome).string();
}

bool Exists(const std::string& fileName) {
    std::error_code ec;
    // The error_code overload makes an inaccessible path count as missing instead of throwing.
    return fs::exists(fileName, ec);
}

std::string ProgramFolder() {
    std::error_code ec;
    // /proc/self/exe links to the running program on Linux; an empty result means no program
    // folder.
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : program.parent_path().string();
}

} // namespace

std::string FindInstallationFile(std::string& fileName, const std::string& programFolder,
                                 const std::string& systemFile) {
    // Cleared first, so on failure fileName is empty.
    fileName.clear();
    const std::string named = Environment(InstallationFileVariable);
    if (!named.empty()) {
        // A file named in the environment must exist; there is no fallback to the other places.
        if (!Exists(named))
            return "The installation settings file \"" + named + "\" named by " + InstallationFileVariable +
                   " does not exist";
        fileName = named;
        return {};
    }
    const std::string local =
        programFolder.empty() ? std::string() : (fs::path(programFolder) / InstallationFileName).string();
    if (!local.empty() && Exists(local)) {
        fileName = local;
        return {};
    }
    if (Exists(systemFile)) {
        fileName = systemFile;
        return {};
    }
    return "No installation settings: neither \"" + local + "\" nor \"" + systemFile + "\" exists";
}

std::string FindInstallationFile(std::string& fileName) {
    return FindInstallationFile(fileName, ProgramFolder(), SystemInstallationFile);
}

std::string ReadInstallationSettings(const std::string& fileName, TInstallationSettings& settings) {
    const std::string where = "Installation settings \"" + fileName + "\": ";
    TIniFile ini;
    if (std::string error = ini.Load(fileName, true); !error.empty()) return where + error;

    TInstallationSettings read;
    // Mode is read as text first to tell a missing value from a bad one: "abc" reads as 0 and is
    // reported with its text.
    const std::string mode = ini.ReadString(Section, "Mode", "");
    if (mode.empty())
        return where + "no operating mode ([Installation] Mode=1 for developer or 2 for runtime)";
    read.Mode = static_cast<int>(ini.ReadInteger(Section, "Mode", 0));
    if (read.Mode != ModeDeveloper && read.Mode != ModeRuntime)
        return where + "operating mode \"" + mode + "\" is neither 1 (developer) nor 2 (runtime)";
    read.AccountId = ini.ReadString(Section, "AccountId", "");
    if (read.AccountId.empty()) return where + "no account identifier ([Installation] AccountId)";

    // Relative paths are taken from the settings file's own folder, not from wherever the program started.
    const fs::path base = fs::absolute(fs::path(fileName)).parent_path();
    auto path = [&](const char* section, const char* key, const std::string& defaultValue) {
        const std::string value = ini.ReadString(section, key, "");
        if (value.empty()) return defaultValue;
        // Joining an absolute value replaces base, so absolute paths are kept; "data" beside
        // /opt/qv/x.ini gives /opt/qv/data.
        return (base / value).lexically_normal().string();
    };
    std::string error;
    // Only the first bad port is reported; "70000" keeps the default and sets the error, which is
    // returned once both ports are read.
    auto port = [&](const char* key, int defaultValue) {
        const std::string text = ini.ReadString("Service", key, "");
        if (text.empty()) return defaultValue;
        const std::int64_t value = ini.ReadInteger("Service", key, -1);
        if (value < 1 || value > 65535) {
            if (error.empty())
                error = where + "[Service] " + key + " \"" + text + "\" is not a port number from 1 to 65535";
            return defaultValue;
        }
        return static_cast<int>(value);
    };

    TServiceSettings& service = read.Service;
    service.ApiHost = ini.ReadString("Service", "ApiHost", service.ApiHost);
    // An empty ApiHost= reads as "" and falls back to the default of a fresh TServiceSettings.
    if (service.ApiHost.empty()) service.ApiHost = TServiceSettings().ApiHost;
    service.ApiPort = port("ApiPort", service.ApiPort);
    service.NewsHost = ini.ReadString("Service", "NewsHost", service.NewsHost);
    if (service.NewsHost.empty()) service.NewsHost = TServiceSettings().NewsHost;
    service.NewsPort = port("NewsPort", service.NewsPort);
    if (!error.empty()) return error;
    service.CaFile = path("Service", "CaFile", "");
    service.KnownHostsFile = path("Service", "KnownHostsFile", "");

    read.LocalDataDir = path("Folders", "LocalData", XdgFolder("XDG_DATA_HOME", ".local/share"));
    read.CommonDataDir = path("Folders", "CommonData", "/var/lib");
    read.ConfigDir = path("Folders", "Config", XdgFolder("XDG_CONFIG_HOME", ".config"));

    // settings is assigned only here, so after any error the caller's settings stay untouched.
    settings = std::move(read);
    return {};
}

std::string LoadInstallationSettings(TInstallationSettings& settings) {
    std::string fileName;
    if (std::string error = FindInstallationFile(fileName); !error.empty()) return error;
    return ReadInstallationSettings(fileName, settings);
}

} // namespace qv
