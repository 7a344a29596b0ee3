#pragma once
// An INI file held in memory: language files, preferences and "news.cfg" all go through it.
//
// Reading: a byte-order mark selects UTF-8, UTF-16 LE or UTF-16 BE; without one the bytes are taken as UTF-8.
// Lines are trimmed; empty lines and ";" comments are skipped; "[name]" starts a section; anything else is
// key=value split at the first "=". Names match without regard to (ASCII) case and the first occurrence of a
// section or key counts. A missing file reads as empty.
//
// Writing keeps every line the program does not know (other sections, other keys, comments, repeated entries)
// and writes the file back in the encoding it was read in when it had a byte-order mark, else as UTF-8. The
// new content goes to a temporary file that then replaces the old one, so a crash never leaves half a file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class TIniEncoding { Utf8, Utf8Bom, Utf16LE, Utf16BE };

class TIniFile {
public:
    TIniFile() = default;
    explicit TIniFile(std::string fileName) : FileName(std::move(fileName)) {}

    // Reads fileName into memory and makes it this object's file. A missing file reads as empty unless
    // mustExist is set; a file that exists but cannot be read gives an error text (empty = success) and
    // leaves the object empty.
    std::string Load(const std::string& fileName, bool mustExist = false);
    // Replaces the content with the given file bytes (byte-order mark included, if any).
    void LoadFromBytes(std::string_view bytes);
    // Writes the whole content to fileName (default: the file it was loaded from); error text on failure.
    std::string Save(const std::string& fileName = {});
    // The bytes Save writes: the encoding's byte-order mark, then the lines, each ending in LF.
    std::string ToBytes() const;

    const std::string& GetFileName() const { return FileName; }
    TIniEncoding GetEncoding() const { return Encoding; }
    void SetEncoding(TIniEncoding encoding) { Encoding = encoding; }
    void Clear();

    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    std::vector<std::string> ReadSections() const;
    std::vector<std::string> ReadSection(std::string_view section) const; // its keys, first occurrences

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    // A value that is not a whole decimal number in range (leading sign allowed) reads as the default.
    std::int64_t ReadInteger(std::string_view section, std::string_view key, std::int64_t defaultValue) const;
    // Read as an integer; any number other than 0 counts as true.
    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

    // Sets the first occurrence of the key, or appends it to the section (created at the end when missing).
    // Names and values that could not be read back as written (a line break, an "=" in the key, a key that
    // would read as a comment or a section, surrounding blanks in a name or a value) are refused: returns
    // false.
    bool WriteString(std::string_view section, std::string_view key, std::string_view value);
    bool WriteInteger(std::string_view section, std::string_view key, std::int64_t value);
    bool WriteBool(std::string_view section, std::string_view key, bool value); // "1" or "0"

    void EraseSection(std::string_view section);                    // every occurrence
    void DeleteKey(std::string_view section, std::string_view key); // in the first occurrence

private:
    struct TLine {
        bool IsEntry = false;
        std::string Key;   // trimmed, entries only
        std::string Value; // trimmed, entries only
        std::string Text;  // the line as read; empty for an entry written since (then composed)
    };
    struct TSection {
        std::string Name;
        bool Header = false; // the lines before the first section; never read, kept on save
        std::vector<TLine> Lines;
    };

    const TSection* FindSection(std::string_view name) const;
    TSection* FindSection(std::string_view name);
    const TLine* FindEntry(std::string_view section, std::string_view key) const;
    void ParseText(std::string_view text);

    std::string FileName;
    TIniEncoding Encoding = TIniEncoding::Utf8;
    std::vector<TSection> Sections;
};

// Byte-level helpers shared with other readers of outside text.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian); // bad surrogates become U+FFFD
std::string Utf8ToUtf16(std::string_view text, bool bigEndian);  // bad UTF-8 bytes become U+FFFD
// The text with every byte sequence that is not UTF-8 replaced by U+FFFD; valid text comes back unchanged.
std::string RepairUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b); // ASCII letters fold
// Writes bytes to a temporary file beside fileName ("<fileName>.tmp-XXXXXX"), flushes it, renames it over
// fileName and syncs the folder, so that a crash or a power loss keeps one whole version. Temporaries of
// fileName that a killed save left behind are removed first.
std::string WriteFileAtomically(const std::string& fileName, std::string_view bytes);

} // namespace qv
