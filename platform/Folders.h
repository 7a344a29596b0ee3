#pragma once
// The product's folders under the installation's data folders. No Qt.

#include "Config.h"

#include <string>

namespace qv::platform {

inline constexpr const char* ProductName = "Quorvantelix";

// What to do when the base folder itself is missing: a per-user base ($XDG_DATA_HOME, $XDG_CONFIG_HOME) is
// made with its missing parents, as the XDG base-directory rules ask; the all-users base is the installer's.
enum class TMissingBase { Create, Refuse };

// <base>/Quorvantelix, made when missing (mode 0700, as every folder made here); empty when the base is
// empty, missing and not to be made, or the folder cannot be made or is not a folder.
std::string EnsureProductFolder(const std::string& base, TMissingBase missing = TMissingBase::Refuse);

// Makes path and every missing folder above it (mode 0700, as XDG asks for folders it makes); true when path
// is a folder afterwards. For the per-user settings folders ($XDG_CONFIG_HOME and below).
bool EnsureFolderPath(const std::string& path);

// The preference folder's base for a mode: per-user local data in developer mode, common data otherwise.
std::string PreferenceBase(const TInstallationSettings& settings, int mode);

} // namespace qv::platform
