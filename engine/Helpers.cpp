/*
 * Text and key-identifier helpers, the service table lookup, and the local-port checks.
 * IsLocalPortTaken combines three checks: the privileged-port rule read from /proc, a trial
 * loopback listener, and a scan of the kernel's TCP listener tables. It also holds the PCRE2 check
 * of dotted IPv4 addresses and the formatting of the build version.
 */
#include "Helpers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace qv {

int SplitText(std::string_view text, char delimiter, std::span<std::string* const> outputs) {
    int written = 0;
    // Example: "a-b-" with three outputs writes "a", then "b"; the rest is then empty, so the loop
    // stops and returns 2. With no delimiter left, substr(0, npos) takes the whole rest.
    while (!text.empty() && static_cast<std::size_t>(written) < outputs.size()) {
        const auto pos = text.find(delimiter);
        *outputs[written++] = std::string(text.substr(0, pos));
        text = pos == std::string_view::npos ? std::string_view{} : text.substr(pos + 1);
    }
    return written;
}

int SplitText(std::string_view text, char delimiter, std::initializer_list<std::string*> outputs) {
    return SplitText(text, delimiter, std::span<std::string* const>(outputs.begin(), outputs.size()));
}

std::string NormalizeKeyId(std::string_view text) {
    std::string first, second, third;
    // Example: "AB-1234-5678" gives "AB-12345678"; "AB-1234" fills only two outputs and gives the
    // empty text.
    if (SplitText(text, '-', {&first, &second, &third}) != 3) return {};
    return first + "-" + second + third;
}

std::string ToStoredKeyId(std::string_view text) {
    std::string first, second, third;
    // Example: "AB-12345678" has two pieces, so it is returned as it is.
    if (SplitText(text, '-', {&first, &second, &third}) != 3) return std::string(text);
    return first + "-" + second + third;
}

int ServiceIndexForPort(int port) {
    // The loop stops before the last row, so the "Custom..." row's -1 is never matched. Example:
    // 443 gives 1, while 8080 or -1 falls through to 9.
    for (std::size_t i = 0; i + 1 < ServiceTable.size(); ++i)
        if (ServiceTable[i].Port == port) return static_cast<int>(i);
    return static_cast<int>(ServiceTable.size() - 1);
}

std::string ServiceNameForPort(int port) {
    return ServiceTable[ServiceIndexForPort(port)].Name;
}

namespace {

// Next blank-separated field of a line, or empty at its end.
std::string_view NextField(std::string_view& line) {
    // Leading blanks are skipped and the field ends at the next blank, or at the end of the line
    // when there is none. The view is advanced past the field for the next call.
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const auto end = std::min(line.find_first_of(" \t"), line.size());
    const auto field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

bool ParseHex(std::string_view text, unsigned long& value) {
    // At most eight hex digits, so the result stays within 32 bits.
    if (text.empty() || text.size() > 8) return false;
    value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    return true;
}

} // namespace

bool IsTcpPortListeningIn(std::string_view table, int port) {
    bool header = true;
    while (!table.empty()) {
        const auto eol = std::min(table.find('\n'), table.size());
        auto line = table.substr(0, eol);
        // A last line without a trailing newline is still read, and the view empties afterwards.
        table.remove_prefix(std::min(eol + 1, table.size()));
        if (header) { // the column titles
            header = false;
            continue;
        }
        NextField(line); // slot number
        const auto local = NextField(line);
        NextField(line); // remote address
        const auto state = NextField(line);
        // The port is the hex part after the last colon. Example: "0100007F:1F90" gives 0x1F90 =
        // 8080.
        const auto colon = local.rfind(':');
        unsigned long localPort = 0;
        if (state != "0A" || colon == std::string_view::npos) continue; // 0A = listening
        if (ParseHex(local.substr(colon + 1), localPort) && static_cast<long>(localPort) == port) return true;
    }
    return false;
}

bool IsTcpPortListening(int port) {
    // IPv6 listeners too: a dual-stack one on [::] holds the IPv4 port as well, and a forward bound there
    // would fail.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table, std::ios::binary);
        if (!file) continue;
        std::ostringstream content;
        content << file.rdbuf();
        // A table that cannot be opened or fails while reading is skipped, and the other one is
        // still checked.
        if (!file.bad() && IsTcpPortListeningIn(content.str(), port)) return true;
    }
    return false;
}

bool IsPortReservedFor(int port, int firstUnprivilegedPort, bool mayBindPrivileged) {
    // Example: port 80 with a first unprivileged port of 1024 is reserved without the capability
    // and free with it.
    return port < firstUnprivilegedPort && !mayBindPrivileged;
}

namespace {

int ReadFirstUnprivilegedPort() {
    std::ifstream file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int port = 1024;
    // A failed extraction stores 0 in port, so the default is set again after it.
    if (!(file >> port)) port = 1024;
    return port;
}

// CAP_NET_BIND_SERVICE (bit 10) in the effective capabilities of this process.
bool ReadMayBindPrivileged() {
    std::ifstream file("/proc/self/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        try {
            // The CapEff value is hex. stoull throws on text it cannot read, and that counts as
            // lacking the capability.
            return (std::stoull(line.substr(7), nullptr, 16) >> 10) & 1;
        } catch (...) {
            return false;
        }
    }
    return false;
}

} // namespace

bool IsPortReserved(int port) {
    // Neither changes while the program runs.
    static const int firstUnprivilegedPort = ReadFirstUnprivilegedPort();
    static const bool mayBindPrivileged = ReadMayBindPrivileged();
    return IsPortReservedFor(port, firstUnprivilegedPort, mayBindPrivileged);
}

int OpenLoopbackListener(int port, int& error) {
    if (port <= 0 || port > 65535) {
        error = EINVAL;
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // errno is saved before close, so close cannot overwrite it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 128) != 0) {
        error = errno;
        close(fd);
        return -1;
    }
    error = 0;
    return fd;
}

bool IsLocalPortTaken(int port) {
    // Checked first, since it needs no socket at all.
    if (IsPortReserved(port)) return true;
    // A socket that holds the port without listening (a connection bound to it, one in TIME-WAIT) is in no
    // listener table, yet it refuses the forward's listener: only binding one tells. A listener that could be
    // made and is closed at once leaves nothing behind.
    int error = 0;
    const int fd = OpenLoopbackListener(port, error);
    if (fd < 0) return true;
    close(fd);
    return IsTcpPortListening(port);
}

namespace {

struct TCompiledPattern {
    pcre2_code* Code = nullptr;
    // Code stays null if compiling fails, and every caller checks for that before matching.
    explicit TCompiledPattern(const char* pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // DOLLAR_ENDONLY: a trailing line break is "something after" the address.
        Code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                             PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    }
    ~TCompiledPattern() { pcre2_code_free(Code); }
};

} // namespace

bool ValidateIpAddress(const std::string& text) {
    // Compiled once, on the first call, and shared by all later calls.
    static const TCompiledPattern pattern(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$)");
    if (!pattern.Code) return false;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern.Code, nullptr);
    if (!match) return false;
    const int rc = pcre2_match(pattern.Code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                               match, nullptr);
    // 5 means the whole match plus the four captured groups.
    bool valid = rc == 5;
    if (valid) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
        for (int group = 1; group <= 4 && valid; ++group) {
            int value = 0;
            for (auto i = ovector[2 * group]; i < ovector[2 * group + 1]; ++i)
                value = value * 10 + (text[i] - '0');
            valid = value <= 254;
        }
    }
    pcre2_match_data_free(match);
    return valid;
}

TVersionInfo CompiledVersion() {
    // "+ 0" keeps an empty component (a three-part project version) compiling as 0.
    return {QV_VERSION_MAJOR + 0, QV_VERSION_MINOR + 0, QV_VERSION_PATCH + 0, QV_VERSION_TWEAK + 0, false};
}

std::string GetVersionInfoText(std::string_view which, const TVersionInfo& version) {
    const std::string name(which);
    // strcasecmp makes "fixedfileversion" match as well.
    const bool withPreRelease = strcasecmp(name.c_str(), "FixedFileVersionPR") == 0;
    if (!withPreRelease && strcasecmp(name.c_str(), "FixedFileVersion") != 0 &&
        strcasecmp(name.c_str(), "FixedProductVersion") != 0)
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "%u.%02u.%02u", version.Major & 0xFFFF, version.Minor & 0xFFFF,
                  version.Patch & 0xFFFF);
    std::string result = text;
    // Example: 1.0.3 with PreRelease and Build 7 gives "1.00.03 Pre-release 7"; with Build 0 it
    // gives "1.00.03" alone.
    if (withPreRelease && version.PreRelease && (version.Build & 0xFFFF) != 0) {
        std::snprintf(text, sizeof text, " Pre-release %u", version.Build & 0xFFFF);
        result += text;
    }
    return result;
}

} // namespace qv
