#pragma once
// Plain program-wide types: the configuration fixed at start and the user's preferences.
// Loading and saving preferences is the application's; the engine only reads them.

#include <cstdint>
#include <string>

namespace qv {

// Operating modes of an installation.
constexpr int ModeDeveloper = 1;
constexpr int ModeRuntime = 2;

struct TConfig {
    int Mode = 0;                // 1 developer, 2 runtime
    std::string Version;         // program version text, "1.00.03"
    std::string LogDir;          // folder of "log.txt"
    std::string PreferenceFile;  // full path of "Quorvantelix.cfg"
    std::string NewsFile;        // full path of "news.cfg"
};

struct TPreference {
    bool StartWithWindows = false;
    std::uint16_t Language = 0;  // language id (LANGID), 1033 English, 1040 Italian
    bool Logging = false;
    std::int32_t AutoDisconnectMinutes = 0;
    std::int32_t AutoDisconnectChoice = 0;
    bool CustomPassword = false;
    std::string Password;  // clear text in memory only
    bool ShowTrayMessage = false;
};

// Where the service is, from the installation settings (the API and news hosts default to build settings).
struct TServiceSettings {
    std::string ApiHost = QV_DEFAULT_API_HOST;
    int ApiPort = 3443;
    std::string NewsHost = QV_DEFAULT_NEWS_HOST;
    int NewsPort = 3443;
    std::string CaFile;          // extra trusted root certificates (PEM); empty = the system's roots only
    std::string KnownHostsFile;  // trusted SSH host keys, known_hosts format
};

// The start-up inputs and addresses of one installation ("Quorvantelix.ini").
struct TInstallationSettings {
    int Mode = 0;           // 1 developer, 2 runtime
    std::string AccountId;  // stored key-identifier form, AB-12345678
    TServiceSettings Service;
    std::string LocalDataDir;   // stands for the per-user local application-data folder
    std::string CommonDataDir;  // stands for the all-users application-data folder
    std::string ConfigDir;      // per-user settings (the language value, autostart entries)
};

}  // namespace qv
