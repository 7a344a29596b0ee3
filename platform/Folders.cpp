/*
 * Creates folders on demand, each with mode 0700. EnsureFolderPath recurses up to the first
 * existing ancestor and then creates downward. EnsureProductFolder appends ProductName to a base,
 * creating the base first only when asked. Both decide success by a final stat rather than by
 * mkdir's result, so a folder that already exists or appears meanwhile still counts.
 */
#include "Folders.h"

#include <cerrno>
#include <sys/stat.h>

namespace qv::platform {

namespace {

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string EnsureProductFolder(const std::string& base, TMissingBase missing) {
    if (base.empty()) return {};
    if (missing == TMissingBase::Create && !EnsureFolderPath(base)) return {};
    std::string folder = base;
    if (folder.back() != '/') folder += '/';
    folder += ProductName;
    if (!IsFolder(folder)) ::mkdir(folder.c_str(), 0700);
    return IsFolder(folder) ? folder : std::string();
}

bool EnsureFolderPath(const std::string& path) {
    if (path.empty()) return false;
    if (IsFolder(path)) return true;
    const std::size_t slash = path.find_last_of('/');
    // The slash > 0 test stops the recursion at the root: for "/a/b" it recurses into "/a", and
    // for "/a" it does not recurse into "".
    if (slash != std::string::npos && slash > 0 && !EnsureFolderPath(path.substr(0, slash))) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return IsFolder(path);
}

std::string PreferenceBase(const TInstallationSettings& settings, int mode) {
    return mode == ModeDeveloper ? settings.LocalDataDir : settings.CommonDataDir;
}

} // namespace qv::platform
