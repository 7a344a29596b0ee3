/*
 * Reads and writes one mode's preferences from three sources: the INI preference file, the
 * language settings file and the XDG autostart entry. Load resolves config.PreferenceFile inside
 * the product folder and fills fields from all three sources. It defaults the language and, in
 * runtime mode, may create a password. Save needs that file name, rewrites only the current mode's
 * keys and protects the password. It updates the language and autostart only after the INI save
 * succeeded. Autostart reads as on only when the entry's Exec equals AutostartCommand, so reading
 * and writing share the same quoting and escaping helpers.
 */
#include "Preferences.h"

#include "Folders.h"
#include "IniFile.h"
#include "Secrets.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::platform {

namespace {

constexpr const char* SectionGeneral = "General";
constexpr const char* SectionLogs = "Logs";
constexpr const char* SectionAutoDisconnect = "Auto disconnection";
constexpr const char* SectionPassword = "Password";
constexpr const char* SectionSettings = "Settings";

constexpr std::uint16_t DefaultLanguage = 1033;

// Integer fields are 32 bits wide: a number outside that range is as good as no number.
std::int32_t ReadInt32(const TIniFile& ini, const char* section, const char* key, std::int32_t defaultValue) {
    // ReadInteger yields 64 bits; a value such as 4294967296 falls back to defaultValue instead of
    // being truncated.
    const std::int64_t value = ini.ReadInteger(section, key, defaultValue);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return defaultValue;
    return static_cast<std::int32_t>(value);
}

bool ReadFlag(const TIniFile& ini, const char* section, const char* key, bool defaultValue) {
    // Any in-range nonzero value is true: "2" gives true, and an out-of-range value gives the
    // default.
    return ReadInt32(ini, section, key, defaultValue ? 1 : 0) != 0;
}

const char* PasswordKey(bool custom) {
    // The key follows CustomPassword, so a custom password and a generated one sit under separate
    // keys.
    return custom ? "Custom password" : "Password";
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    // With no slash the result is "."; "a/b" gives "a", and "/x" gives an empty string.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Whole file; false when it cannot be read (missing included).
bool ReadWholeFile(const std::string& fileName, std::string& bytes) {
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Cleared only after open succeeds, so a failed open leaves bytes as it was. A read error
    // after some data keeps the partial bytes, but the function returns false.
    bytes.clear();
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// The quoting of one Exec argument: in double quotes, with ", `, $ and \ escaped by a backslash, and "%"
// doubled because a lone one would start a field code.
std::string QuoteExecArgument(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        // For example, a$b% becomes "a\$b%%".
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// The escapes of a desktop entry string value, applied over the quoting.
std::string EscapeDesktopString(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case ' ':
            // Only a leading blank needs \s; inner blanks stay as they are.
            out += i == 0 ? "\\s" : " ";
            break;
        default:
            out += text[i];
        }
    }
    return out;
}

// What an autostart entry says about starting us: its Exec value as written, and whether the session would
// skip it (Hidden=true, or the GNOME switch set to false).
struct TAutostartEntry {
    bool HasExec = false;
    std::string Exec;
    bool Skipped = false;
};

TAutostartEntry ParseDesktopEntry(std::string_view text) {
    TAutostartEntry entry;
    // The seen flags make the first occurrence of each key win; later duplicates are ignored.
    bool inEntry = false, seenEntry = false, seenHidden = false, seenEnabled = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still handled, because npos empties the rest of the
        // text.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Only the first "Desktop Entry" group counts; keys are case-sensitive in desktop entries.
            inEntry = !seenEntry && line == "[Desktop Entry]";
            // Once seenEntry is set, a later group header turns inEntry off for good, even a
            // repeated [Desktop Entry].
            seenEntry = seenEntry || inEntry;
            continue;
        }
        if (!inEntry) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        // Trimming affects only blanks next to '='. Trailing blanks on the value stay, so an Exec
        // with a trailing blank never matches AutostartCommand.
        while (!key.empty() && key.back() == ' ')
            key.remove_suffix(1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        if (key == "Exec" && !entry.HasExec) {
            entry.HasExec = true;
            entry.Exec = value;
        } else if (key == "Hidden" && !seenHidden) {
            seenHidden = true;
            // Skipped is only ever set, never cleared, and any value other than exactly "true"
            // leaves it alone.
            entry.Skipped = entry.Skipped || value == "true";
        } else if (key == "X-GNOME-Autostart-enabled" && !seenEnabled) {
            seenEnabled = true;
            entry.Skipped = entry.Skipped || value == "false";
        }
    }
    return entry;
}

} // namespace

TPreferencePaths PreferencePathsFor(const TInstallationSettings& settings, int mode,
                                    std::string programPath) {
    TPreferencePaths paths;
    // MachineIdFile keeps its default from the struct.
    paths.DataFolder = PreferenceBase(settings, mode);
    paths.ConfigFolder = settings.ConfigDir;
    paths.ProgramPath = std::move(programPath);
    return paths;
}

TPreferenceStore::TPreferenceStore(TPreferencePaths paths, int mode) : Paths(std::move(paths)), Mode(mode) {}

std::string TPreferenceStore::SettingsFile() const {
    return Paths.ConfigFolder.empty() ? std::string() : Paths.ConfigFolder + "/" + SettingsFileName;
}

std::string TPreferenceStore::AutostartFile() const {
    return Paths.ConfigFolder.empty() ? std::string() : Paths.ConfigFolder + "/" + AutostartFileName;
}

std::string TPreferenceStore::AutostartCommand() const {
    return EscapeDesktopString(QuoteExecArgument(Paths.ProgramPath) + " -minimized");
}

bool TPreferenceStore::Load(TPreference& preference, TConfig& config,
                            const std::function<std::string(bool)>& generate) {
    // The base uses the default Refuse, so a missing DataFolder is not created and Load returns
    // false.
    const std::string folder = EnsureProductFolder(Paths.DataFolder);
    if (folder.empty()) return false;
    config.PreferenceFile = folder + "/" + PreferenceFileName;

    TIniFile ini;
    if (const std::string error = ini.Load(config.PreferenceFile); !error.empty())
        throw std::runtime_error(error);

    preference.ShowTrayMessage = ReadFlag(ini, SectionGeneral, "AppOnTrayIconShowMessage", true);
    preference.Logging = ReadFlag(ini, SectionLogs, "Enable", true);
    if (Mode == ModeDeveloper) {
        // These key names and defaults (15 and 0) must match what Save writes, or a round trip
        // would change the values.
        preference.AutoDisconnectMinutes = ReadInt32(ini, SectionAutoDisconnect, "Minutes", 15);
        preference.AutoDisconnectChoice = ReadInt32(ini, SectionAutoDisconnect, "Choise", 0);
    } else if (Mode == ModeRuntime) {
        preference.CustomPassword = ReadFlag(ini, SectionPassword, "Custom", false);
        const std::string stored =
            ini.ReadString(SectionPassword, PasswordKey(preference.CustomPassword), "");
        // A value not in the protected form (written in clear, or from another machine) is the password
        // itself.
        const auto clear = UnprotectPassword(stored, Paths.MachineIdFile);
        // An empty result from UnprotectPassword means the stored text is kept as the password.
        preference.Password = clear ? *clear : stored;
    }

    ReadLanguage(preference);
    ReadAutostart(preference);
    // A language still 0 becomes 1033. This happens with no settings file, or with a stored 65536,
    // whose low 16 bits are 0.
    if (preference.Language == 0) preference.Language = DefaultLanguage;

    // This runs last because Save, reached here or through generate, needs config.PreferenceFile
    // set above. The callback's return value is used only when the callback left Password empty.
    if (Mode == ModeRuntime && preference.Password.empty()) {
        if (generate) {
            std::string password = generate(true);
            if (preference.Password.empty()) preference.Password = std::move(password);
        } else {
            preference.Password = GenerateRandomPassword();
            Save(preference, config);
        }
    }
    return true;
}

bool TPreferenceStore::Save(const TPreference& preference, const TConfig& config) {
    // Load must have run first, since it sets this file name.
    if (config.PreferenceFile.empty()) throw std::runtime_error("No preference file to write");
    TIniFile ini;
    // Reloading the existing file keeps keys this code does not write.
    if (const std::string error = ini.Load(config.PreferenceFile); !error.empty())
        throw std::runtime_error(error);

    // StartWithWindows is read back from the autostart entry, not from this key.
    ini.WriteBool(SectionGeneral, "Startup", preference.StartWithWindows);
    ini.WriteBool(SectionGeneral, "AppOnTrayIconShowMessage", preference.ShowTrayMessage);
    ini.WriteBool(SectionLogs, "Enable", preference.Logging);
    if (Mode == ModeDeveloper) {
        ini.WriteInteger(SectionAutoDisconnect, "Minutes", preference.AutoDisconnectMinutes);
        ini.WriteInteger(SectionAutoDisconnect, "Choise", preference.AutoDisconnectChoice);
    } else if (Mode == ModeRuntime) {
        ini.WriteBool(SectionPassword, "Custom", preference.CustomPassword);
        // Throws before anything is written when the password cannot be protected: never store it in clear.
        ini.WriteString(SectionPassword, PasswordKey(preference.CustomPassword),
                        ProtectPassword(preference.Password, Paths.MachineIdFile));
    }

    // The file holds the runtime password: private to the user, also when an older file was not.
    ::chmod(config.PreferenceFile.c_str(), 0600);
    // A failed save throws here, so the language file and the autostart entry are left untouched.
    if (const std::string error = ini.Save(); !error.empty()) throw std::runtime_error(error);

    WriteLanguage(preference.Language);
    WriteAutostart(preference.StartWithWindows);
    return true;
}

void TPreferenceStore::ReadLanguage(TPreference& preference) const {
    const std::string file = SettingsFile();
    if (file.empty()) return;
    TIniFile ini;
    // A load error or a missing key leaves Language as it was.
    if (!ini.Load(file).empty() || !ini.ValueExists(SectionSettings, "Language")) return;
    const std::string text = ini.ReadString(SectionSettings, "Language", "");
    std::int64_t value = 0;
    // The text must be a base-10 number filling the whole value: "-5" parses, but "+5" and " 5" do
    // not.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // A 32-bit value, signed or not; anything else leaves the language as it was.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::uint32_t>::max())
        return;
    // Values from -2^31 to 2^32-1 keep their low 16 bits: -1 gives 65535 and 70000 gives 4464.
    preference.Language = static_cast<std::uint16_t>(static_cast<std::uint64_t>(value) & 0xFFFF);
}

void TPreferenceStore::ReadAutostart(TPreference& preference) const {
    const std::string file = AutostartFile();
    // No autostart folder: as if the Run key did not open, the field stays.
    if (file.empty() || !IsFolder(ParentOf(file))) return;
    std::string bytes;
    if (!ReadWholeFile(file, bytes)) {
        preference.StartWithWindows = false;
        return;
    }
    const TAutostartEntry entry = ParseDesktopEntry(bytes);
    // A matching Exec with Hidden=true or X-GNOME-Autostart-enabled=false still reads as off.
    preference.StartWithWindows = entry.HasExec && !entry.Skipped && entry.Exec == AutostartCommand();
}

void TPreferenceStore::WriteLanguage(std::uint16_t language) const {
    const std::string file = SettingsFile();
    // The Quorvantelix folder under the config folder is created if missing; a failure skips the
    // write silently.
    if (file.empty() || !EnsureFolderPath(ParentOf(file))) return;
    TIniFile ini;
    if (!ini.Load(file).empty())
        return; // an unreadable file is not overwritten (its other keys would be lost)
    ini.WriteInteger(SectionSettings, "Language", language);
    // Its result is ignored, so the language write is best-effort.
    ini.Save();
}

void TPreferenceStore::WriteAutostart(bool on) const {
    const std::string file = AutostartFile();
    if (file.empty()) return;
    // Turning autostart off deletes the entry rather than writing Hidden=true.
    if (!on) {
        ::unlink(file.c_str()); // a missing entry is no error; nothing else in the folder is touched
        return;
    }
    if (!EnsureFolderPath(ParentOf(file))) return;
    // This entry has no Hidden key, and its Exec is exactly AutostartCommand, so ReadAutostart
    // parses it back as on.
    const std::string entry = std::string("[Desktop Entry]\n"
                                          "Type=Application\n"
                                          "Name=") +
                              ProductName +
                              "\n"
                              "Exec=" +
                              AutostartCommand() +
                              "\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n";
    WriteFileAtomically(file, entry);
}

} // namespace qv::platform
