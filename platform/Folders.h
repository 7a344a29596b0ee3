#pragma once
// The product's folders under the installation's data folders. No Qt.

#include "Config.h"

#include <string>

namespace qv::platform {

inline constexpr const char* ProductName = "Quorvantelix";

// <base>/Quorvantelix, made (one level) when missing; empty when the base is empty or the folder cannot be
// made or is not a folder. Created with mode 0700.
std::string EnsureProductFolder(const std::string& base);

// The preference folder's base for a mode: per-user local data in developer mode, common data otherwise.
std::string PreferenceBase(const TInstallationSettings& settings, int mode);

}  // namespace qv::platform
