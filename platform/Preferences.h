#pragma once
// Loading and saving the user's preferences: the preference file "Quorvantelix.cfg" (INI, through the
// engine's IniFile), the per-user settings file that holds the display language, and the XDG autostart entry
// that stands for "start when the user logs in". No Qt.

#include "Config.h"

#include <functional>
#include <string>

namespace qv::platform {

struct TPreferencePaths {
    std::string
        DataFolder; // the mode's base folder: per-user local data (developer) or common data (runtime)
    std::string ConfigFolder; // $XDG_CONFIG_HOME: the language settings file and autostart/ live under it
    std::string ProgramPath;  // the program file's full path, for the autostart entry's Exec line
    std::string MachineIdFile = "/etc/machine-id"; // the key of the stored password is derived from it
};

// The paths of an installation for a mode: its preference base (PreferenceBase), its config folder and the
// program file.
TPreferencePaths PreferencePathsFor(const TInstallationSettings& settings, int mode, std::string programPath);

// Files under TPreferencePaths::ConfigFolder: the language value and the autostart entry.
inline constexpr const char* SettingsFileName =
    "Quorvantelix/Quorvantelix.ini"; // [Settings] Language=<decimal>
inline constexpr const char* AutostartFileName = "autostart/Quorvantelix.desktop";
inline constexpr const char* PreferenceFileName = "Quorvantelix.cfg";

class TPreferenceStore {
public:
    TPreferenceStore(TPreferencePaths paths, int mode);

    // Fills preference from the file, the language value and the autostart entry; sets config.PreferenceFile.
    // Returns false when the preference folder cannot be made or used. Throws std::runtime_error when the
    // file exists but cannot be read. In runtime mode an empty password is generated and saved, last:
    // generate(true) must make a password, set it as preference.Password and save (the main window's
    // GeneratePassword); its result is taken as the password when it did not set one. Without generate the
    // store does both itself.
    bool Load(TPreference& preference, TConfig& config, const std::function<std::string(bool)>& generate);
    // Writes the fields of the current mode, keeping every other key; throws std::runtime_error when the file
    // cannot be written (the language value and autostart entry are then not touched). Always true otherwise.
    bool Save(const TPreference& preference, const TConfig& config);

    // The autostart entry's Exec value: the quoted program path, one blank, "-minimized", escaped as desktop
    // entries require (for an ordinary path that is exactly "\"<path>\" -minimized"). Autostart reads as on
    // only when the entry's Exec equals this character for character.
    std::string AutostartCommand() const;

    std::string SettingsFile() const;  // empty without a config folder
    std::string AutostartFile() const; // empty without a config folder

private:
    void ReadLanguage(TPreference& preference) const;
    void ReadAutostart(TPreference& preference) const;
    void WriteLanguage(std::uint16_t language) const;
    void WriteAutostart(bool on) const;

    TPreferencePaths Paths;
    int Mode;
};

} // namespace qv::platform
