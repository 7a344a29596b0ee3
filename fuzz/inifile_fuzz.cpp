// The INI reader on arbitrary bytes: language files, preferences and "news.cfg" can hold anything.
// Beyond not crashing, a file written back must read back the same, and a value the writer accepts must
// read back as written.
#include "IniFile.h"
#include "Uitxthdl.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace qv;

namespace {

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20)
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20)
        s.remove_suffix(1);
    return s;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

// The first bytes name a section, a key and a value to write (each up to a NUL); the rest is the file.
std::string_view Take(std::string_view& input, std::size_t limit) {
    std::size_t n = input.find('\0');
    if (n == std::string_view::npos || n > limit) n = std::min(limit, input.size());
    std::string_view part = input.substr(0, n);
    input.remove_prefix(std::min(input.size(), n + 1));
    return part;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view section = Take(input, 16);
    const std::string_view key = Take(input, 16);
    const std::string_view value = Take(input, 32);

    TIniFile ini;
    ini.LoadFromBytes(input);
    for (const std::string& s : ini.ReadSections())
        for (const std::string& k : ini.ReadSection(s)) {
            TUiTextHandler::Unescape(ini.ReadString(s, k, ""));
            ini.ReadInteger(s, k, 0);
        }

    // Written back and read again, the file gives the same bytes and the same values.
    const std::string once = ini.ToBytes();
    TIniFile again;
    again.LoadFromBytes(once);
    Check(again.ToBytes() == once);
    Check(again.GetEncoding() == ini.GetEncoding());
    for (const std::string& s : ini.ReadSections())
        for (const std::string& k : ini.ReadSection(s))
            Check(again.ReadString(s, k, "\x01missing") == ini.ReadString(s, k, ""));

    // A write the writer accepts reads back (UTF-16 files cannot carry bytes that are not UTF-8).
    if (ini.WriteString(section, key, value) &&
        (ini.GetEncoding() == TIniEncoding::Utf8 || ini.GetEncoding() == TIniEncoding::Utf8Bom)) {
        TIniFile written;
        written.LoadFromBytes(ini.ToBytes());
        Check(written.ReadString(section, key, "\x01missing") == Trimmed(value));
    }
    return 0;
}
