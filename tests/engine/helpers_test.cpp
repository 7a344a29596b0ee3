/*
 * Tests the engine's helpers: splitting text into caller-supplied output strings, normalising key
 * ids, naming services by port, finding listening ports in kernel TCP table text and on real
 * sockets, reserved low ports, IPv4 address checks and version text. Parameterised suites build
 * their cases from small structs, and PrintTo makes the test names readable. The real-socket suite
 * binds a guard socket in the other address family, so that a test running alongside cannot hold
 * the same port and make the result wrong.
 */
#include "Helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qv {
namespace {

struct SplitCase {
    const char* Text;
    char Delimiter;
    // The number of output strings handed to SplitText; Count is the return value the case
    // expects.
    int Outputs;
    int Count;
    std::vector<std::string> Expected; // outputs after the call; "keep" marks an untouched output
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << '"' << c.Text << "\" by '" << c.Delimiter << "'";
}

class SplitTextTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTextTest, WritesPiecesFromTheLeft) {
    const auto& c = GetParam();
    // Each output starts as "keep", so any output the call leaves alone shows up in the
    // comparison.
    std::vector<std::string> values(static_cast<std::size_t>(c.Outputs), "keep");
    std::vector<std::string*> outputs;
    for (auto& v : values)
        outputs.push_back(&v);
    EXPECT_EQ(SplitText(c.Text, c.Delimiter, outputs), c.Count);
    EXPECT_EQ(values, c.Expected);
}

// The cases show the rules. Pieces fill outputs from the left. A trailing empty piece is neither
// written nor counted ("AB-1234-" gives 2). Empty text gives 0. Pieces beyond the outputs are
// dropped, so the count never exceeds the number of outputs.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTextTest,
    ::testing::Values(SplitCase{"AB-1234-5678", '-', 3, 3, {"AB", "1234", "5678"}},
                      SplitCase{"AB-12345678", '-', 3, 2, {"AB", "12345678", "keep"}},
                      SplitCase{"AB-1234-", '-', 3, 2, {"AB", "1234", "keep"}},       // no empty last piece
                      SplitCase{"AB--5678", '-', 3, 3, {"AB", "", "5678"}},           // adjacent delimiters
                      SplitCase{"-AB", '-', 3, 2, {"", "AB", "keep"}},                // leading delimiter
                      SplitCase{"AB-1234-5678-9", '-', 3, 3, {"AB", "1234", "5678"}}, // rest dropped
                      SplitCase{"", '-', 3, 0, {"keep", "keep", "keep"}},
                      SplitCase{"-", '-', 2, 1, {"", "keep"}},
                      SplitCase{"connected/tag/more", '/', 2, 2, {"connected", "tag"}},
                      SplitCase{"connect/", '/', 2, 1, {"connect", "keep"}},
                      SplitCase{"$2b$10$salt", '$', 3, 3, {"", "2b", "10"}}));

// The first piece and its delimiter are kept, and the second and third pieces are joined:
// "AB-1234-5678" gives "AB-12345678". Two pieces give an empty result, empty pieces pass through
// as empty, and a fourth piece is dropped.
TEST(NormalizeKeyIdTest, OnlyTheThreePieceFormConverts) {
    const std::pair<const char*, const char*> cases[] = {
        {"AB-1234-5678", "AB-12345678"},
        {"AB-12345678", ""},
        {"AB-1234-", ""},
        {"", ""},
        {"AB--5678", "AB-5678"},
        {"AB-1234-5678-9", "AB-12345678"},
        {"-1234-5678", "-12345678"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(NormalizeKeyId(text), expected) << text;
}

// The table has ten rows, and its last row, "Custom...", is the answer for any port with no row,
// including 0 and -1.
TEST(ServiceTableTest, FirstRowWithThePortElseCustom) {
    ASSERT_EQ(ServiceTable.size(), 10u);
    EXPECT_STREQ(ServiceTable.back().Name, "Custom...");
    const std::pair<int, const char*> cases[] = {
        {80, "HTTP"},           {443, "HTTPS"},          {502, "Modbus"},  {102, "ProfiNet"},
        {2455, "Codesys WAGO"}, {3389, "Microsoft RDP"}, {5900, "VNC"},    {22, "SSH"},
        {23, "Telnet"},         {8080, "Custom..."},     {0, "Custom..."}, {-1, "Custom..."}};
    for (const auto& [port, name] : cases)
        EXPECT_EQ(ServiceNameForPort(port), name) << port;
}

// Rows follow the kernel's TCP table layout: hex address:port, then a hex state, where 0A is
// listening and 01 established. Ports 0050, 0D3D and 1F90 are 80, 3389 and 8080.
TEST(TcpListenerTest, ReadsListeningEntriesOfTheTable) {
    const char* table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 00000000:0D3D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
        "   2: 0100007F:1F90 0100007F:C000 01 00000000:00000000 00:00000000 00000000     0        0 3 1\n";
    EXPECT_TRUE(IsTcpPortListeningIn(table, 80));
    EXPECT_TRUE(IsTcpPortListeningIn(table, 3389));  // any local address
    EXPECT_FALSE(IsTcpPortListeningIn(table, 8080)); // established, not listening
    EXPECT_FALSE(IsTcpPortListeningIn(table, 1));
    EXPECT_FALSE(IsTcpPortListeningIn("", 80));
    // The column titles are not an entry.
    EXPECT_FALSE(IsTcpPortListeningIn("   0: 0100007F:0050 00000000:0000 0A\n", 80));
    // Lines with a non-hex port or too few fields must not count as a match.
    EXPECT_FALSE(IsTcpPortListeningIn("x\n garbage 0100007F:ZZ 0 0A\n:\n", 80));
}

// A listening socket of each kind on a port of the system's choice; -1 when this machine cannot make one.
struct TListenerCase {
    const char* Name;
    int Family;
    const char* Address;
    // V6Only sets IPV6_V6ONLY on IPv6 sockets; for AF_INET it is ignored.
    bool V6Only;
};

void PrintTo(const TListenerCase& c, std::ostream* os) {
    *os << c.Name;
}

// A socket of the case's kind bound to the port (0: any), which it then holds.
int BoundSocket(const TListenerCase& c, int& port) {
    // Builds the address for the family, binds, then reads back the bound port with getsockname,
    // so port 0 becomes the kernel's choice. On failure it closes the socket and leaves port
    // unchanged.
    const int fd = socket(c.Family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (c.Family == AF_INET) {
        auto& address = reinterpret_cast<sockaddr_in&>(storage);
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, c.Address, &address.sin_addr);
        length = sizeof address;
    } else {
        const int v6only = c.V6Only ? 1 : 0;
        // This option must be set before bind to take effect.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, c.Address, &address.sin6_addr);
        length = sizeof address;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(c.Family == AF_INET ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                     : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
    return fd;
}

class RealListenerTest : public ::testing::TestWithParam<TListenerCase> {};

TEST_P(RealListenerTest, SeesIt) {
    const TListenerCase& c = GetParam();
    // A socket of one family leaves its port free in the other, where a listener of a test running beside this
    // one would be seen on it: the other family's wildcard address holds the port too. The IPv4 socket binds
    // first, the kernel choosing a port free where nearly all other listeners are. A dual-stack socket holds
    // both families itself.
    const bool dualStack = c.Family == AF_INET6 && !c.V6Only;
    const TListenerCase other = c.Family == AF_INET ? TListenerCase{"guard", AF_INET6, "::", true}
                                                    : TListenerCase{"guard", AF_INET, "0.0.0.0", false};
    int port = 0, fd = -1, guard = -1;
    // Retries up to 20 times when the second socket cannot take the port the first one got.
    for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
        // Frees the previous attempt's guard port before choosing again.
        if (guard >= 0) close(guard);
        guard = -1;
        port = 0;
        if (dualStack) {
            fd = BoundSocket(c, port);
        } else if (c.Family == AF_INET) {
            fd = BoundSocket(c, port);
            if (fd >= 0) guard = BoundSocket(other, port); // -1 also on a machine without IPv6
        } else {
            guard = BoundSocket(other, port);
            fd = BoundSocket(c, port);
        }
        // If the first socket could not even bind, no port was chosen, and another attempt would
        // fail the same way.
        if (fd < 0 && port == 0) break;
    }
    if (fd < 0) GTEST_SKIP() << "no such socket on this machine";
    // A socket that is bound but not listening must not count as listening.
    EXPECT_FALSE(IsTcpPortListening(port)); // bound, not yet listening
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_TRUE(IsTcpPortListening(port));
    close(fd);
    // Closed: bound again without listening, unless another test took the port in between.
    if (const int again = BoundSocket(c, port); again >= 0) {
        EXPECT_FALSE(IsTcpPortListening(port));
        close(again);
    }
    if (guard >= 0) close(guard);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealListenerTest,
                         ::testing::Values(TListenerCase{"Ipv4Loopback", AF_INET, "127.0.0.1", false},
                                           TListenerCase{"DualStackAny", AF_INET6, "::", false},
                                           TListenerCase{"Ipv6Loopback", AF_INET6, "::1", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The arguments are the port, the first unprivileged port and whether the caller has the right. A
// port counts as reserved only below that limit and without the right, and a limit of 0 reserves
// nothing. The one-argument form uses this machine's real settings.
TEST(TcpListenerTest, PrivilegedPortsWithoutTheRight) {
    EXPECT_TRUE(IsPortReservedFor(80, 1024, false));
    EXPECT_TRUE(IsPortReservedFor(1023, 1024, false));
    EXPECT_FALSE(IsPortReservedFor(1024, 1024, false));
    EXPECT_FALSE(IsPortReservedFor(80, 1024, true));
    EXPECT_FALSE(IsPortReservedFor(80, 0, false)); // the system lets everyone bind low ports
    EXPECT_FALSE(IsPortReserved(40000));
}

// Four dot-separated decimal groups, each 0 to 254; leading zeros are accepted. The check rejects
// 255, more than three digits, empty groups, signs, surrounding whitespace and non-ASCII bytes.
TEST(ValidateIpAddressTest, FourGroupsUpTo254) {
    const std::pair<const char*, bool> cases[] = {
        {"192.168.0.1", true}, {"0.0.0.0", true},        {"254.254.254.254", true}, {"010.001.0.09", true},
        {"255.1.1.1", false},  {"1.2.3.255", false},     {"999.1.1.1", false},      {"1.2.3", false},
        {"1.2.3.4.5", false},  {"1..2.3", false},        {"1234.1.1.1", false},     {"", false},
        {" 1.2.3.4", false},   {"1.2.3.4 ", false},      {"1.2.3.4\n", false},      {"a.b.c.d", false},
        {"1.2.3.-4", false},   {"\xd9\xa1.2.3.4", false}};
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(ValidateIpAddress(text), valid) << text;
}

// Key names match regardless of case, and an unknown key gives an empty string. The second and
// third numbers get at least two digits ("2.14.07"). The pre-release suffix appears only with the
// PR key, a non-zero pre-release number and the flag set.
TEST(VersionTextTest, CompiledVersionAndFormats) {
    EXPECT_EQ(GetVersionInfoText("FixedFileVersion"), "1.00.03");
    EXPECT_EQ(GetVersionInfoText("fixedproductversion"), "1.00.03");
    EXPECT_EQ(GetVersionInfoText("CompanyName"), "");
    const TVersionInfo pre{2, 14, 7, 5, true};
    EXPECT_EQ(GetVersionInfoText("FixedFileVersion", pre), "2.14.07");
    EXPECT_EQ(GetVersionInfoText("FixedFileVersionPR", pre), "2.14.07 Pre-release 5");
    EXPECT_EQ(GetVersionInfoText("FixedFileVersionPR", TVersionInfo{2, 14, 7, 0, true}), "2.14.07");
    EXPECT_EQ(GetVersionInfoText("FixedFileVersionPR", TVersionInfo{2, 14, 7, 5, false}), "2.14.07");
    EXPECT_EQ(GetVersionInfoText("FixedFileVersion", TVersionInfo{1, 100, 123, 0, false}), "1.100.123");
}

} // namespace
} // namespace qv
