/*
 * Holds an INI file in memory as a list of sections, each a list of lines that keep their raw text
 * so that unchanged lines are written back as read. Load reads the bytes, LoadFromBytes picks the
 * encoding from a byte-order mark and turns UTF-16 into UTF-8, and ParseText splits the text into
 * sections and entries. ToBytes composes the text and encodes it again, and Save hands the bytes
 * to WriteFileAtomically, which writes a locked temporary beside the file, syncs it and renames it
 * over the file. Reads and writes go through FindSection and FindEntry, which take the first
 * case-insensitive match, so repeated sections and keys are kept but never used. The file also
 * holds the UTF-8 and UTF-16 conversion, checking and repair helpers.
 */
#include "IniFile.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// Every byte up to 0x20 (space and all control characters) counts as blank, while bytes from 0x80
// up do not, so the bytes of multibyte UTF-8 characters are never trimmed.
bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

// Returns a view into the same storage as s, so it stays usable only while that storage lives.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Only ASCII A to Z fold, so non-ASCII names compare byte for byte.
char FoldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The code point's range picks 1 to 4 bytes; e.g. U+00E9 is below 0x800 and gives 0xC0|3 = 0xC3,
// then 0x80|0x29 = 0xA9. Callers here pass at most 0x10FFFF.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Emits the unit's two bytes in the order the byte-order mark chose.
void AppendUtf16Unit(std::string& out, std::uint16_t unit, bool bigEndian) {
    const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
    if (bigEndian) {
        out += hi;
        out += lo;
    } else {
        out += lo;
        out += hi;
    }
}

// Decodes one UTF-8 sequence at text[i]; returns the code point (U+FFFD for a bad sequence) and advances i.
std::uint32_t DecodeUtf8(std::string_view text, std::size_t& i) {
    // The lead byte's high bits choose the length and the smallest code point that length may
    // carry. The caller must have i < text.size().
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    std::uint32_t cp = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text consumes only its lead byte.
    if (i + len > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        // A byte that is not a continuation ends the sequence early; only the lead byte is
        // consumed, so that byte is decoded afresh as a new start.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    // A complete but overlong sequence, one beyond U+10FFFF or a surrogate counts as a single bad
    // sequence; e.g. E0 80 80 decodes to 0, below 0x800, and all three bytes give one U+FFFD.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

// Reads errno when it is called, so it must come right after the failing call, before anything
// else can change errno.
std::string ErrnoText(const std::string& what, const std::string& fileName) {
    return what + " \"" + fileName + "\": " + std::strerror(errno);
}

} // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

// The reserve is only a guess: each 2-byte unit becomes 1 to 3 UTF-8 bytes, or 4 for a pair.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    auto unitAt = [&](std::size_t k) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[2 * k]),
                   b = static_cast<unsigned char>(bytes[2 * k + 1]);
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    for (std::size_t k = 0; k < units; ++k) {
        const std::uint32_t u = unitAt(k);
        // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = U+1F600.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const std::uint32_t v = unitAt(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++k;
                continue;
            }
        }
        // A lone high surrogate or any low one becomes U+FFFD; the unit after an unpaired high
        // surrogate is then read on its own.
        AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    if (bytes.size() % 2 != 0) AppendUtf8(out, 0xFFFD); // a lone trailing byte
    return out;
}

// Bad UTF-8 reaches this as U+FFFD from DecodeUtf8 and is written as that unit.
std::string Utf8ToUtf16(std::string_view text, bool bigEndian) {
    std::string out;
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size();) {
        const std::uint32_t cp = DecodeUtf8(text, i);
        // The reverse of the pairing in Utf16ToUtf8: U+1F600 minus 0x10000 is 0xF600, which gives
        // 0xD800 + 0x3D and 0xDC00 + 0x200.
        if (cp >= 0x10000) {
            AppendUtf16Unit(out, static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)), bigEndian);
            AppendUtf16Unit(out, static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)), bigEndian);
        } else {
            AppendUtf16Unit(out, static_cast<std::uint16_t>(cp), bigEndian);
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        // U+FFFD from DecodeUtf8 means either a bad sequence or a genuine EF BF BD in the text;
        // comparing the consumed bytes with that encoding tells the two apart.
        if (DecodeUtf8(text, i) == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

std::string RepairUtf8(std::string_view text) {
    // Two passes, the first sizing the result, so that a text of bad bytes (three times as long repaired)
    // costs no more than its result: replies are repaired before they are parsed.
    std::size_t size = 0;
    // Walks the text once. For each bad sequence it passes on the run of good bytes before it,
    // flagged bad, and at the end the remaining tail, unflagged. E.g. "a\xFFb" gives "a" (bad),
    // then "b", so the size is 1 + 3 + 1 = 5.
    const auto repair = [text](auto&& append) {
        std::size_t copied = 0; // text[0, copied) is passed on
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t start = i;
            if (static_cast<unsigned char>(text[i]) < 0x80) {
                ++i;
                continue;
            }
            const std::uint32_t cp = DecodeUtf8(text, i);
            if (cp != 0xFFFD || text.substr(start, i - start) == "\xEF\xBF\xBD") continue;
            append(text.substr(copied, start - copied), true);
            copied = i;
        }
        append(text.substr(copied), false);
    };
    // The first pass only adds up the size.
    repair([&size](std::string_view piece, bool bad) { size += piece.size() + (bad ? 3 : 0); });
    std::string out;
    out.reserve(size);
    repair([&out](std::string_view piece, bool bad) {
        out.append(piece);
        if (bad) AppendUtf8(out, 0xFFFD);
    });
    return out;
}

namespace {

// Temporaries are "<file>.tmp-XXXXXX" beside the file.
constexpr std::string_view TempInfix = ".tmp-";
// mkostemp needs its template to end in exactly six X characters.
constexpr std::size_t TempSuffixLength = 6;

// Removes temporaries of this file that a writer killed mid-save left behind. A live writer holds an
// exclusive lock on its temporary from creation to rename, so only abandoned ones can be locked here.
void RemoveStaleTemporaries(const std::string& fileName) {
    // The folder comes from the last slash: "a.ini" gives ".", "/a.ini" gives "/", "dir/a.ini"
    // gives "dir".
    const auto slash = fileName.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : fileName.substr(0, slash);
    const std::string prefix =
        (slash == std::string::npos ? fileName : fileName.substr(slash + 1)) + std::string(TempInfix);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Only names that are the prefix plus exactly six characters match, so other files
        // starting with the same name are left alone.
        if (name.size() != prefix.size() + TempSuffixLength || !name.starts_with(prefix)) continue;
        const std::string path = folder + "/" + std::string(name);
        // O_NOFOLLOW keeps a symbolic link with a temporary's name from being followed, and
        // O_NONBLOCK keeps the open from waiting on a FIFO.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat held {
        }, named{};
        // The non-blocking lock fails while a live writer holds the file. The device and inode
        // comparison makes sure that the name still refers to the regular file that was locked
        // before it is unlinked.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(dir);
}

// Makes a rename in the folder durable: without it a power loss may bring back the old name's content.
void SyncFolderOf(const std::string& fileName) {
    // Derives the folder the same way as RemoveStaleTemporaries.
    const auto slash = fileName.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : fileName.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd); // a file system that cannot sync a folder has nothing more to offer
    ::close(fd);
}

// A new temporary, locked; -1 with errno on failure.
int CreateLockedTemporary(const std::string& fileName, std::string& tempName) {
    // mkostemp overwrites the X characters in tempName, so the template is rebuilt on each
    // attempt. After five attempts the call fails with EAGAIN.
    for (int attempt = 0; attempt < 5; ++attempt) {
        tempName = fileName + std::string(TempInfix) + std::string(TempSuffixLength, 'X');
        const int fd = ::mkostemp(tempName.data(), O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat st {};
        // A link count of 0 means another save unlinked the file before this lock was taken.
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
        // Another save took it for abandoned between its creation and the lock: take a new one.
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

} // namespace

// The steps run in order: stale temporaries are removed, a locked temporary is written in full, it
// gets the old mode, it is flushed, renamed over the file and closed, and the folder is synced.
// Returns an empty text on success.
std::string WriteFileAtomically(const std::string& fileName, std::string_view bytes) {
    RemoveStaleTemporaries(fileName);
    std::string tempName;
    const int fd = CreateLockedTemporary(fileName, tempName);
    if (fd < 0) return ErrnoText("Cannot create a temporary file for", fileName);
    std::string error;
    // Loops because write may accept only part of the bytes; an interrupted call is retried.
    for (std::size_t done = 0; done < bytes.size() && error.empty();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            error = ErrnoText("Cannot write", tempName);
        else
            done += static_cast<std::size_t>(n);
    }
    // An existing file keeps its permissions; a new one is private to the user (it may hold a password).
    struct stat old {};
    if (error.empty() && ::stat(fileName.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    // Flushed before the rename, so the name never points at content that is not yet on disk.
    if (error.empty() && ::fsync(fd) != 0) error = ErrnoText("Cannot write", tempName);
    // Renamed while still locked, so that no other save takes it for abandoned.
    if (error.empty() && ::rename(tempName.c_str(), fileName.c_str()) != 0)
        error = ErrnoText("Cannot replace", fileName);
    // After a failed rename the temporary still exists under its own name and is removed.
    if (!error.empty()) ::unlink(tempName.c_str());
    // A failing close is still reported after a successful rename, with the target's name.
    if (::close(fd) != 0 && error.empty()) error = ErrnoText("Cannot write", fileName);
    if (error.empty()) SyncFolderOf(fileName);
    return error;
}

// FileName is kept; only the content and encoding are reset.
void TIniFile::Clear() {
    Sections.clear();
    Encoding = TIniEncoding::Utf8;
}

// FileName is set before the open, so even after a failed load Save writes to fileName.
std::string TIniFile::Load(const std::string& fileName, bool mustExist) {
    FileName = fileName;
    Clear();
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && !mustExist) return {};
        return ErrnoText("Cannot open", fileName);
    }
    std::string bytes;
    char buffer[65536];
    std::string error;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error or the end of the file (0) ends the loop; the object then stays empty from
        // Clear.
        if (n < 0) error = ErrnoText("Cannot read", fileName);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!error.empty()) return error;
    LoadFromBytes(bytes);
    return {};
}

// The byte-order mark is stripped before parsing and remembered in Encoding for ToBytes; without
// one the text is parsed as UTF-8 unchecked.
void TIniFile::LoadFromBytes(std::string_view bytes) {
    Clear();
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        Encoding = TIniEncoding::Utf8Bom;
        ParseText(bytes.substr(3));
    } else if (bytes.starts_with("\xFF\xFE")) {
        Encoding = TIniEncoding::Utf16LE;
        ParseText(Utf16ToUtf8(bytes.substr(2), false));
    } else if (bytes.starts_with("\xFE\xFF")) {
        Encoding = TIniEncoding::Utf16BE;
        ParseText(Utf16ToUtf8(bytes.substr(2), true));
    } else {
        ParseText(bytes);
    }
}

void TIniFile::ParseText(std::string_view text) {
    // The header section holds any lines before the first "[...]" line.
    Sections.push_back(TSection{{}, true, {}});
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A line ends at LF, CR LF or a lone CR.
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view raw = text.substr(pos, end - pos);
        pos = end;
        // For "a\r\nb" the raw line is "a", and both CR and LF are skipped.
        if (pos < text.size() && text[pos] == '\r') ++pos;
        if (pos < text.size() && text[pos] == '\n') ++pos;

        const std::string_view line = Trim(raw);
        // "[]" is a section with an empty name. The header's own text is not kept: ToBytes writes
        // "[" + Name + "]", so "[ A ]" is saved as "[A]".
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            Sections.push_back(TSection{std::string(Trim(line.substr(1, line.size() - 2))), false, {}});
            continue;
        }
        TLine entry;
        entry.Text = std::string(raw); // written back as read while unchanged
        const std::size_t eq = line.find('=');
        // Blank lines, ";" comments and lines without "=" are kept as plain text; "=x" gives an
        // entry with an empty key.
        if (!line.empty() && line.front() != ';' && eq != std::string_view::npos) {
            entry.IsEntry = true;
            entry.Key = std::string(Trim(line.substr(0, eq)));
            entry.Value = std::string(Trim(line.substr(eq + 1)));
        }
        Sections.back().Lines.push_back(std::move(entry));
    }
}

// Each line ends in LF whatever it ended in when read, so CR LF files are saved with LF and a
// missing final line break is added.
std::string TIniFile::ToBytes() const {
    std::string text;
    for (const TSection& section : Sections) {
        if (!section.Header) text += "[" + section.Name + "]\n";
        for (const TLine& line : section.Lines) {
            if (line.IsEntry && line.Text.empty())
                text += line.Key + "=" + line.Value + "\n";
            else
                text += line.Text + "\n";
        }
    }
    switch (Encoding) {
    case TIniEncoding::Utf8Bom:
        return "\xEF\xBB\xBF" + text;
    case TIniEncoding::Utf16LE:
        return "\xFF\xFE" + Utf8ToUtf16(text, false);
    case TIniEncoding::Utf16BE:
        return "\xFE\xFF" + Utf8ToUtf16(text, true);
    case TIniEncoding::Utf8:
        break;
    }
    return text;
}

std::string TIniFile::Save(const std::string& fileName) {
    // A given name also becomes the file for later saves.
    if (!fileName.empty()) FileName = fileName;
    if (FileName.empty()) return "No file name to write the settings to";
    return WriteFileAtomically(FileName, ToBytes());
}

// Returns the first section whose name matches; the header section is never returned.
const TIniFile::TSection* TIniFile::FindSection(std::string_view name) const {
    for (const TSection& section : Sections)
        if (!section.Header && EqualsNoCase(section.Name, name)) return &section;
    return nullptr;
}

TIniFile::TSection* TIniFile::FindSection(std::string_view name) {
    // Reuses the const search; casting away const is sound because this object is not const.
    return const_cast<TSection*>(static_cast<const TIniFile*>(this)->FindSection(name));
}

// Only the first section with the name is searched, so keys in a later repeat of it are never
// found.
const TIniFile::TLine* TIniFile::FindEntry(std::string_view section, std::string_view key) const {
    const TSection* s = FindSection(section);
    if (!s) return nullptr;
    for (const TLine& line : s->Lines)
        if (line.IsEntry && EqualsNoCase(line.Key, key)) return &line;
    return nullptr;
}

bool TIniFile::SectionExists(std::string_view section) const {
    return FindSection(section) != nullptr;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
    return FindEntry(section, key) != nullptr;
}

std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> names;
    for (const TSection& section : Sections)
        if (!section.Header && FindSection(section.Name) == &section) names.push_back(section.Name);
    return names;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
    std::vector<std::string> keys;
    if (const TSection* s = FindSection(section))
        for (const TLine& line : s->Lines)
            if (line.IsEntry && FindEntry(section, line.Key) == &line) keys.push_back(line.Key);
    return keys;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
    const TLine* line = FindEntry(section, key);
    // A present but empty value returns "", not the default.
    return std::string(line ? std::string_view(line->Value) : defaultValue);
}

std::int64_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                                   std::int64_t defaultValue) const {
    const TLine* line = FindEntry(section, key);
    if (!line) return defaultValue;
    std::string_view text = line->Value;
    // from_chars takes no "+", so one is stripped, but not before "-", which would let "+-5" read
    // as -5.
    if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Anything left unparsed, an out-of-range number or an empty text gives the default: "+42"
    // reads 42, while "0x10" stops at "x" and "+" alone fails.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return defaultValue;
    return value;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
    // "true" is not a number and reads as the default.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    // Refuse what a later read would not give back as written.
    auto hasBreak = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    // Each rule mirrors ParseText: a key starting with ";" would read as a comment, and a key "[a"
    // with value "b]" would give the line "[a=b]", read as a section. The empty key is checked
    // before key.front().
    if (hasBreak(section) || hasBreak(key) || hasBreak(value) || key.empty() || Trim(key) != key ||
        Trim(value) != value || Trim(section) != section || key.find('=') != std::string_view::npos ||
        key.front() == ';' || (key.front() == '[' && Trim(value).ends_with(']')))
        return false;

    TSection* s = FindSection(section);
    if (!s) {
        // A new section goes at the end of the file.
        Sections.push_back(TSection{std::string(section), false, {}});
        s = &Sections.back();
    }
    for (TLine& line : s->Lines) {
        if (line.IsEntry && EqualsNoCase(line.Key, key)) {
            line.Value = std::string(value);
            // Clearing Text makes ToBytes write Key=Value, so the line's original spacing is lost.
            line.Text.clear();
            return true;
        }
    }
    // After the section's last entry, so trailing blank lines stay between sections.
    auto at = s->Lines.end();
    // Steps back over trailing blank lines only; comments are kept above the new entry. With lines
    // "a=1", "", "", the entry goes in at index 1.
    while (at != s->Lines.begin() && !(at - 1)->IsEntry && Trim((at - 1)->Text).empty())
        --at;
    s->Lines.insert(at, TLine{true, std::string(key), std::string(value), {}});
    return true;
}

bool TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int64_t value) {
    // to_string gives plain decimal text that ReadInteger reads back unchanged.
    return WriteString(section, key, std::to_string(value));
}

bool TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    return WriteString(section, key, value ? "1" : "0");
}

void TIniFile::EraseSection(std::string_view section) {
    // The header section is never erased.
    std::erase_if(Sections, [&](const TSection& s) { return !s.Header && EqualsNoCase(s.Name, section); });
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
    TSection* s = FindSection(section);
    if (!s) return;
    // Only the first match goes, so a repeated key becomes visible to reads afterwards.
    for (auto it = s->Lines.begin(); it != s->Lines.end(); ++it) {
        if (it->IsEntry && EqualsNoCase(it->Key, key)) {
            s->Lines.erase(it);
            return;
        }
    }
}

} // namespace qv
