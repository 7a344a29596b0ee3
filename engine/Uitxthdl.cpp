/*
 * Finds the language files that sit beside the program, switches between them by LANGID and serves
 * texts with their escapes resolved. The constructor runs Scan once, which lists the matching
 * files in name order and keeps those whose [Identification] section gives a name and a valid
 * LANGID. SetLanguage holds SwitchMutex for the whole switch, but takes Lock only briefly, to
 * clear the current file and later to publish the new one. GetText reads under the shared Lock, so
 * any thread sees either no file or a fully loaded one.
 */
#include "Uitxthdl.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace qv {

namespace {

// When the link cannot be read, the empty path yields an empty folder and base, so Scan finds no
// languages.
fs::path ProgramPath() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : path;
}

// Matches "<base>.???.lng" without regard to case, as the file search of the original platform does.
bool MatchesPattern(const std::string& name, const std::string& base, std::string& code) {
    const std::string dotLng = ".lng";
    // With base "qv" the name must be 10 characters long, as in "qv.ITA.lng"; the code is any
    // three characters at that place.
    if (name.size() != base.size() + 1 + 3 + dotLng.size()) return false;
    if (!EqualsNoCase(std::string_view(name).substr(0, base.size()), base) || name[base.size()] != '.' ||
        !EqualsNoCase(std::string_view(name).substr(base.size() + 4), dotLng))
        return false;
    code = name.substr(base.size() + 1, 3);
    return true;
}

} // namespace

std::string TUiTextHandler::ProgramFolder() {
    return ProgramPath().parent_path().string();
}

std::string TUiTextHandler::ProgramBase() {
    return ProgramPath().stem().string();
}

TUiTextHandler::TUiTextHandler() : TUiTextHandler(ProgramFolder(), ProgramBase()) {}

TUiTextHandler::TUiTextHandler(const std::string& folder, const std::string& programBase)
    : Languages(Scan(folder, programBase)) {}

std::vector<TLanguage> TUiTextHandler::Scan(const std::string& folder, const std::string& programBase) {
    std::vector<TLanguage> languages;
    if (folder.empty() || programBase.empty()) return languages;
    // Directory order differs between file systems; name order makes "the file found first" the same
    // everywhere.
    std::vector<std::pair<std::string, std::string>> matches; // file name, code
    std::error_code ec;
    // An error opening or reading the folder ends the loop quietly, keeping only the matches found
    // so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string code;
        const std::string name = it->path().filename().string();
        if (MatchesPattern(name, programBase, code)) matches.emplace_back(name, code);
    }
    // The code is part of the file name, so the name alone sets the order; the comparison is by
    // byte and respects case.
    std::sort(matches.begin(), matches.end());

    for (const auto& [name, code] : matches) {
        TIniFile ini;
        const std::string fileName = (fs::path(folder) / name).string();
        if (!ini.Load(fileName, true).empty()) continue; // unreadable: skipped
        TLanguage language;
        language.Code = code;
        language.Name = ini.ReadString("Identification", "LanguageName", "");
        const std::int64_t id = ini.ReadInteger("Identification", "LanguageId", 0);
        // Only 1 to 65535 fit the 16-bit LANGID: 1040 is kept, while 0 or 70000 drops the file.
        if (language.Name.empty() || id <= 0 || id > 0xFFFF) continue;
        language.LangId = static_cast<std::uint16_t>(id);
        language.FileName = fileName;
        languages.push_back(std::move(language));
    }
    return languages;
}

bool TUiTextHandler::SetLanguage(std::uint16_t langId, bool notify) {
    std::lock_guard switchLock(SwitchMutex);
    {
        std::unique_lock lock(Lock);
        // The old file is cleared before any lookup, so every failure path below leaves no
        // language loaded.
        LanguageFile.reset();
        LanguageId = 0;
    }
    auto found = std::find_if(Languages.begin(), Languages.end(),
                              [&](const TLanguage& l) { return l.LangId == langId; });
    // Primary-language fallback: asking for 2064 (0x810) finds 1040 (0x410), since both have 0x10
    // in their low ten bits.
    if (found == Languages.end())
        found = std::find_if(Languages.begin(), Languages.end(),
                             [&](const TLanguage& l) { return (l.LangId & 0x3FF) == (langId & 0x3FF); });
    if (found == Languages.end()) return true;

    LanguageId = found->LangId;
    try {
        // A file that has vanished since the scan reads as empty: every lookup then gives its default.
        auto file = std::make_shared<TIniFile>();
        if (!file->Load(found->FileName).empty()) return true;
        {
            std::unique_lock lock(Lock);
            LanguageFile = std::move(file);
        }
        // The notifier runs outside Lock, so forms that call GetText while re-reading their texts
        // do not block on it.
        if (notify) NotifyForms();
    } catch (...) {
        return true;
    }
    return false;
}

void TUiTextHandler::SetFormNotifier(std::function<void()> notifier) {
    std::lock_guard lock(NotifierMutex);
    FormNotifier = std::move(notifier);
}

void TUiTextHandler::NotifyForms() {
    std::function<void()> notifier;
    {
        std::lock_guard lock(NotifierMutex);
        // The copy lets the notifier run without NotifierMutex held, so it may call
        // SetFormNotifier itself.
        notifier = FormNotifier;
    }
    if (notifier) notifier();
}

std::string TUiTextHandler::GetText(const std::string& section, const std::string& key,
                                    const std::string& defaultText) const {
    std::string value;
    {
        std::shared_lock lock(Lock);
        if (!LanguageFile) return defaultText;
        value = LanguageFile->ReadString(section, key, defaultText);
    }
    return Unescape(value);
}

std::string TUiTextHandler::Unescape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    // Pairs are consumed left to right: backslash-backslash-n gives one backslash then "n", while
    // any other backslash, including a trailing one, stays as written.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += value[i];
        }
    }
    return out;
}

} // namespace qv
