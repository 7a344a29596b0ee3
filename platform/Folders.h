#pragma once
// The product's folders under the installation's data folders. No Qt.

#include "Config.h"

#include <string>

namespace qv::platform {

inline constexpr const char* ProductName = "Quorvantelix";

// <base>/Quorvantelix, made (one level) when missing; empty when the base is empty or the folder cannot be
// made or is not a folder. Created with mode 0700.
std::string EnsureProductFolder(const std::string& base);

// Makes path and every missing folder above it (mode 0700, as XDG asks for folders it makes); true when path
// is a folder afterwards. For the per-user settings folders ($XDG_CONFIG_HOME and below).
bool EnsureFolderPath(const std::string& path);

// The preference folder's base for a mode: per-user local data in developer mode, common data otherwise.
std::string PreferenceBase(const TInstallationSettings& settings, int mode);

} // namespace qv::platform
