#pragma once
// The user-interface texts: one language file per language next to the program ("<program>.ITA.lng"), found
// once at start, and the lookup of a text by section, key and built-in English default in the current one.
// Lookups run on any thread; a language switch is serialised with them.

#include "IniFile.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace qv {

// One language file found by the scan.
struct TLanguage {
    std::string Code;         // the three characters between the program's name and ".lng", "ITA"
    std::string Name;         // [Identification] LanguageName, as the options dialog shows it
    std::uint16_t LangId = 0; // [Identification] LanguageId (LANGID), 1033 English, 1040 Italian
    std::string FileName;     // full path
    std::string Text() const { return Code + "=" + Name; }
};

class TUiTextHandler {
public:
    // Scans the folder of the running program for "<program>.???.lng".
    TUiTextHandler();
    // Scans `folder` for "<programBase>.???.lng" (tests, or a program that lives elsewhere).
    TUiTextHandler(const std::string& folder, const std::string& programBase);
    TUiTextHandler(const TUiTextHandler&) = delete;
    TUiTextHandler& operator=(const TUiTextHandler&) = delete;

    // Loads the language with that LANGID or, failing that, the first of the same primary language (low ten
    // bits); with notify set, then tells every form. Returns true when it failed. The previous language is
    // discarded first, also when the switch fails.
    bool SetLanguage(std::uint16_t langId, bool notify);
    // Tells every form to re-read its texts (the app installs how; nothing happens until it does).
    void NotifyForms();
    void SetFormNotifier(std::function<void()> notifier);

    // The text of key in section of the current language, or the default; "\n" becomes a line feed and "\\"
    // one backslash. Without a loaded language the default comes back unchanged.
    std::string GetText(const std::string& section, const std::string& key,
                        const std::string& defaultText) const;

    // The languages found, in the order of their file names; fixed after construction.
    const std::vector<TLanguage> Languages;
    // The current LANGID; 0 when none is loaded.
    std::atomic<std::uint16_t> LanguageId{0};

    // The escape step of GetText.
    static std::string Unescape(const std::string& value);
    // The folder and name (without extension) of the running program.
    static std::string ProgramFolder();
    static std::string ProgramBase();

private:
    static std::vector<TLanguage> Scan(const std::string& folder, const std::string& programBase);

    std::mutex SwitchMutex;                       // one switch at a time
    mutable std::shared_mutex Lock;               // guards LanguageFile
    std::shared_ptr<const TIniFile> LanguageFile; // none when no language is loaded
    std::mutex NotifierMutex;
    std::function<void()> FormNotifier;
};

} // namespace qv
