#pragma once
// The installation settings: operating mode, account identifier, where the service is and which folders stand
// for the per-user and all-users data folders. Read once at start from an INI file:
//   the file named by QUORVANTELIX_INI when that is set, else "Quorvantelix.ini" next to the program, else
//   /etc/Quorvantelix/Quorvantelix.ini.
//   [Installation] Mode=1|2, AccountId=AB-12345678
//   [Service]      ApiHost, ApiPort=3443, NewsHost, NewsPort=3443, CaFile, KnownHostsFile
//   [Folders]      LocalData ($XDG_DATA_HOME or ~/.local/share), CommonData (/var/lib),
//                  Config ($XDG_CONFIG_HOME or ~/.config)
// Relative paths in the file are taken from the file's own folder.

#include "Config.h"

#include <string>

namespace qv {

constexpr const char* InstallationFileVariable = "QUORVANTELIX_INI";
constexpr const char* InstallationFileName = "Quorvantelix.ini";
constexpr const char* SystemInstallationFile = "/etc/Quorvantelix/Quorvantelix.ini";

// The file to read, by the rule above; error text when none of them exists (empty = success).
std::string FindInstallationFile(std::string& fileName);
// The same rule with the program's folder and the system-wide file given (tests).
std::string FindInstallationFile(std::string& fileName, const std::string& programFolder,
                                 const std::string& systemFile);

// Reads one installation file into `settings`; error text when the file is missing or unreadable, has no
// mode or account identifier, a mode other than 1 and 2, or a port that is not a whole number from 1 to
// 65535.
std::string ReadInstallationSettings(const std::string& fileName, TInstallationSettings& settings);

// FindInstallationFile, then ReadInstallationSettings.
std::string LoadInstallationSettings(TInstallationSettings& settings);

} // namespace qv
