#pragma once
// Small shared helpers: text splitting, key-identifier conversion, the table of tunnel services, the local
// listener check, the address check of the endpoint editor and the program's version text.

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// Cuts text from the left at each delimiter into the outputs, in order. Stops when the remaining text is
// empty or the outputs are used up (the unsplit rest is dropped); returns the number of outputs written. A
// delimiter at the very end yields no empty last piece; outputs left over keep their values.
int SplitText(std::string_view text, char delimiter, std::span<std::string* const> outputs);
int SplitText(std::string_view text, char delimiter, std::initializer_list<std::string*> outputs);

// The typed form AB-1234-5678 in the stored form AB-12345678; empty unless the text has exactly three
// dash-separated pieces.
std::string NormalizeKeyId(std::string_view text);

// The stored form for a text given as a key identifier: a three-piece text AB-1234-5678 is joined to
// AB-12345678, anything else stays as it is.
std::string ToStoredKeyId(std::string_view text);

// One row of the services offered for a tunnel; Port is -1 for the closing "Custom..." row.
struct TServiceEntry {
    const char* Name;
    int Port;
};
inline constexpr std::array<TServiceEntry, 10> ServiceTable{{{"HTTP", 80},
                                                             {"HTTPS", 443},
                                                             {"Modbus", 502},
                                                             {"ProfiNet", 102},
                                                             {"Codesys WAGO", 2455},
                                                             {"Microsoft RDP", 3389},
                                                             {"VNC", 5900},
                                                             {"SSH", 22},
                                                             {"Telnet", 23},
                                                             {"Custom...", -1}}};
// Index in ServiceTable of the first row with this port, else the index of "Custom...".
int ServiceIndexForPort(int port);
// Name of the service a tunnel with this port shows.
std::string ServiceNameForPort(int port);

// True when a TCP socket of this machine, IPv4 or IPv6, listens on the port (any local address). False when
// neither listener table can be read.
bool IsTcpPortListening(int port);
// The same check over a given listener table in the /proc/net/tcp (or tcp6) layout.
bool IsTcpPortListeningIn(std::string_view table, int port);
// True when this process may not listen on the port: one below the system's first unprivileged port
// (/proc/sys/net/ipv4/ip_unprivileged_port_start) without the right to bind there (CAP_NET_BIND_SERVICE).
bool IsPortReserved(int port);
bool IsPortReservedFor(int port, int firstUnprivilegedPort, bool mayBindPrivileged);
// A listening TCP socket on 127.0.0.1:port, made the way a local forward makes its listener (non-blocking,
// close-on-exec, SO_REUSEADDR); -1 with the errno in error when it cannot be made.
int OpenLoopbackListener(int port, int& error);
// A local port that a forward cannot take: reserved, listened on already (on any local address), or held by
// a socket that refuses a listener there (a connection bound to it, one in TIME-WAIT).
bool IsLocalPortTaken(int port);

// Dotted IPv4 address of four groups of one to three digits, each 0..254, nothing before or after.
bool ValidateIpAddress(const std::string& text);

// Version numbers of a program file.
struct TVersionInfo {
    unsigned Major = 0;
    unsigned Minor = 0;
    unsigned Patch = 0;
    unsigned Build = 0;
    bool PreRelease = false;
};
// The version this program was built with.
TVersionInfo CompiledVersion();
// "FixedFileVersion" and "FixedProductVersion" give "1.00.03" for 1.0.3.x; "FixedFileVersionPR" appends
// " Pre-release N" for a pre-release with a build number N other than 0. Names compare ignoring case; any
// other name has no value here and gives the empty text.
std::string GetVersionInfoText(std::string_view which, const TVersionInfo& version = CompiledVersion());

} // namespace qv
