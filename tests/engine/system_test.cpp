/*
 * Unit tests for the endpoint model: key-id conversion between stored and display forms, tunnel
 * defaults and lookups on an endpoint, the endpoint list with its remaining-time and
 * remaining-data readings, and a runtime's disconnect. Every object is built on the stack with no
 * network, so only bookkeeping is exercised. The two runtime tests cover the paths taken with no
 * SSH session and with a bare one attached. AddTunnel is the shared helper that hands ownership of
 * a new tunnel to an endpoint and returns the raw pointer the endpoint keeps.
 */
#include "Ssh.h"
#include "System.h"

#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <string>

namespace qv {
namespace {

// Builds a tunnel with the given id and local port, moves it into the endpoint and returns the
// pointer AppendTunnel gives back. The tests compare that pointer with lookup results, so they
// check identity, not equality. The default port of -1 matches a new tunnel's own LocalPort.
TTunnel* AddTunnel(TEndpoint& endpoint, const std::string& id, int localPort = -1) {
    auto tunnel = std::make_unique<TTunnel>();
    tunnel->Id = id;
    tunnel->LocalPort = localPort;
    return endpoint.AppendTunnel(std::move(tunnel));
}

TEST(KeyIdTest, DisplayForm) {
    // The expected display form is the first seven characters, a dash, then at most the next four.
    // So 'AB-12345' gives 'AB-1234-5' and 'AB-123456789XYZ' is cut to 'AB-1234-5678'. A short id
    // still gets the dash, as 'AB-123' gives 'AB-123-', and an empty id stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"AB-12345678", "AB-1234-5678"}, {"", ""},
        {"AB-123", "AB-123-"},           {"AB-1234", "AB-1234-"},
        {"AB-12345", "AB-1234-5"},       {"AB-123456789XYZ", "AB-1234-5678"}};
    for (const auto& [keyId, display] : cases) {
        // The one-argument constructor takes the stored form as is. The key id is streamed into
        // the failure message so a failing row names itself.
        TEndpoint endpoint(keyId);
        EXPECT_EQ(endpoint.GetDisplayKeyId(), display) << keyId;
    }
}

TEST(KeyIdTest, SetKeyIdStoresTheStoredForm) {
    // The rows read as follows: dashes after the prefix go when more characters follow them, and
    // the result is cut to eleven characters. So 'AB-1234-5678-9' loses its trailing 9, and
    // 'AB--5678' gives 'AB-5678'. A trailing dash, as in 'AB-1234-', stays.
    const std::pair<const char*, const char*> cases[] = {
        {"AB-1234-5678", "AB-12345678"}, {"AB-12345678", "AB-12345678"}, {"AB-1234-5678-9", "AB-12345678"},
        {"AB--5678", "AB-5678"},         {"AB-1234-", "AB-1234-"},       {"", ""}};
    for (const auto& [text, stored] : cases) {
        // Each case starts from a non-empty id, so the empty row shows that SetKeyId overwrites
        // the old value rather than keeping it.
        TEndpoint endpoint("XX-00000000");
        endpoint.SetKeyId(text);
        EXPECT_EQ(endpoint.KeyId, stored) << text;
    }
}

TEST(KeyIdTest, ConstructorsStoreWithoutConversion) {
    // Unlike SetKeyId, the three-argument constructor keeps the display form 'AB-1234-5678'
    // exactly as given.
    TEndpoint endpoint("AB-1234-5678", "Press 4", "Hall B");
    EXPECT_EQ(endpoint.KeyId, "AB-1234-5678");
    EXPECT_EQ(endpoint.Name, "Press 4");
    EXPECT_EQ(endpoint.Location, "Hall B");
    EXPECT_EQ(endpoint.Status, StatusOffline);
    EXPECT_EQ(endpoint.SshData.Port, 1435);
    EXPECT_TRUE(endpoint.SshData.Host.empty());
    EXPECT_FALSE(endpoint.Ssh);
    EXPECT_FALSE(endpoint.ConnectionThread);
    EXPECT_EQ(endpoint.GetTunnelCount(), 0);
}

// A new tunnel has LocalPort -1 and zero ports. Close on a tunnel with no channel returns an empty
// string, meaning no error, and still resets LocalPort to -1.
TEST(TunnelTest, NewTunnelAndClose) {
    TTunnel tunnel;
    EXPECT_EQ(tunnel.LocalPort, -1);
    EXPECT_EQ(tunnel.Port, 0);
    EXPECT_EQ(tunnel.ServerPort, 0);
    EXPECT_TRUE(tunnel.Id.empty());
    EXPECT_FALSE(tunnel.HasChannel());
    EXPECT_FALSE(tunnel.IsForwardOpen());
    EXPECT_EQ(tunnel.GetConnectionCount(), 0);
    tunnel.LocalPort = 8080;
    EXPECT_EQ(tunnel.Close(), "");
    EXPECT_EQ(tunnel.LocalPort, -1);
    EXPECT_FALSE(tunnel.HasChannel());
}

// Lookups scan in insertion order and allow a duplicate id or port, so FindTunnel and
// FindTunnelByLocalPort return the earliest match. GetTunnel answers an index below zero, or at or
// past the count, with nullptr instead of failing.
TEST(TunnelLookupTest, IndexIdAndLocalPort) {
    TEndpoint endpoint("AB-12345678");
    auto* first = AddTunnel(endpoint, "t-1", 8080);
    auto* second = AddTunnel(endpoint, "t-2", 8081);
    auto* duplicate = AddTunnel(endpoint, "t-1", 8080);
    EXPECT_EQ(endpoint.GetTunnelCount(), 3);
    EXPECT_EQ(endpoint.GetTunnel(0), first);
    EXPECT_EQ(endpoint.GetTunnel(2), duplicate);
    EXPECT_EQ(endpoint.GetTunnel(-1), nullptr);
    EXPECT_EQ(endpoint.GetTunnel(3), nullptr);
    EXPECT_EQ(endpoint.FindTunnel("t-1"), first); // the first match
    EXPECT_EQ(endpoint.FindTunnel("t-2"), second);
    EXPECT_EQ(endpoint.FindTunnel("T-2"), nullptr); // case-sensitive
    EXPECT_EQ(endpoint.FindTunnel(""), nullptr);
    EXPECT_EQ(endpoint.FindTunnelByLocalPort(8081), second);
    EXPECT_EQ(endpoint.FindTunnelByLocalPort(8080), first);
    EXPECT_EQ(endpoint.FindTunnelByLocalPort(-2), nullptr);
}

// RemoveTunnel compares pointers. A separate tunnel with the same id is not in the list and yields
// nullptr. Removing the second of two same-id tunnels returns ownership of exactly that one and
// leaves the first at index 0.
TEST(TunnelLookupTest, RemoveTunnelByIdentity) {
    TEndpoint endpoint("AB-12345678");
    auto* first = AddTunnel(endpoint, "same");
    auto* second = AddTunnel(endpoint, "same");
    TTunnel stranger;
    stranger.Id = "same";
    EXPECT_EQ(endpoint.RemoveTunnel(&stranger), nullptr); // not in the list: nothing changes
    EXPECT_EQ(endpoint.GetTunnelCount(), 2);
    auto removed = endpoint.RemoveTunnel(second); // identity, not the id
    EXPECT_EQ(removed.get(), second);
    EXPECT_EQ(endpoint.GetTunnelCount(), 1);
    EXPECT_EQ(endpoint.GetTunnel(0), first);
    // A second removal of the same pointer finds nothing, because the tunnel now belongs to
    // removed.
    EXPECT_EQ(endpoint.RemoveTunnel(second), nullptr);
}

// The endpoint's count is the sum over its tunnels of connect calls minus disconnect calls: 2 + 1
// = 3, then 1 + 1 = 2 after one disconnect.
TEST(TunnelLookupTest, ConnectionCountSumsTheTunnels) {
    TEndpoint endpoint("AB-12345678");
    EXPECT_EQ(endpoint.GetConnectionCount(), 0);
    auto* first = AddTunnel(endpoint, "a");
    auto* second = AddTunnel(endpoint, "b");
    first->ChannelSocketConnect();
    first->ChannelSocketConnect();
    second->ChannelSocketConnect();
    EXPECT_EQ(endpoint.GetConnectionCount(), 3);
    first->ChannelSocketDisconnect();
    EXPECT_EQ(first->GetConnectionCount(), 1);
    EXPECT_EQ(endpoint.GetConnectionCount(), 2);
}

// GetEndpoint gives nullptr for an empty list or an out-of-range index rather than failing. The
// list holds TRuntime objects alongside TEndpoint ones. FindByKeyId matches the stored id exactly:
// it returns the first of two duplicate ids, and nothing for the display form or for a different
// letter case.
TEST(EndpointListTest, LookupsNeverFail) {
    TEndpoints list;
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetEndpoint(0), nullptr);
    auto* first = list.Append(std::make_unique<TEndpoint>("AB-12345678"));
    auto* runtime = list.Append(std::make_unique<TRuntime>("CD-87654321"));
    auto* again = list.Append(std::make_unique<TEndpoint>("AB-12345678"));
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list.GetEndpoint(0), first);
    EXPECT_EQ(list.GetEndpoint(2), again);
    EXPECT_EQ(list.GetEndpoint(-1), nullptr);
    EXPECT_EQ(list.GetEndpoint(3), nullptr);
    EXPECT_EQ(list.FindByKeyId("AB-12345678"), first);
    EXPECT_EQ(list.FindByKeyId("CD-87654321"), runtime);
    EXPECT_EQ(list.FindByKeyId("AB-1234-5678"), nullptr); // display form
    EXPECT_EQ(list.FindByKeyId("ab-12345678"), nullptr);
}

struct TimeCase {
    double Seconds;
    const char* Text;
};

// Lets gtest name a failing parameter by its seconds instead of dumping the raw bytes of the
// struct.
void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << c.Seconds << " s";
}

class RemainingTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(RemainingTimeTest, HoursAndMinutes) {
    TEndpoints list;
    list.RemainingTime = TEndpoints::TTimeSpan(GetParam().Seconds);
    EXPECT_EQ(list.GetRemainingTimeText(), GetParam().Text);
}

// The expected text is whole hours, a colon, then the remaining minutes, each padded to two
// digits. Seconds are dropped, not rounded: 3599.4 gives 00:59 and 59.9 gives 00:00. Hours are not
// capped at a day, so 90061 gives 25:01. A negative span carries the sign into each field, as
// -3660 gives -01:-01. Infinity gives the large finite hour count shown, and NaN reads as zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemainingTimeTest,
    ::testing::Values(TimeCase{0, "00:00"}, TimeCase{3599.4, "00:59"}, TimeCase{90061, "25:01"},
                      TimeCase{-90, "00:-01"}, TimeCase{-3660, "-01:-01"}, TimeCase{59.9, "00:00"},
                      TimeCase{360000, "100:00"},
                      TimeCase{std::numeric_limits<double>::infinity(), "2500000000000:00"},
                      TimeCase{std::numeric_limits<double>::quiet_NaN(), "00:00"}));

TEST(RemainingDataTest, PercentOfTheAllowance) {
    // The percentage is Remaining / Total * 100 when both are positive: 25 of 200 gives 12.5, and
    // 300 of 200 gives 150 with no cap. A total of zero or below, or a remaining amount of zero or
    // below, gives 0.
    struct {
        double Total, Remaining, Percent;
    } cases[] = {{0, 50, 0}, {200, -5, 0}, {200, 0, 0}, {-10, 5, 0}, {200, 25, 12.5}, {200, 300, 150}};
    for (const auto& c : cases) {
        TEndpoints list;
        list.TotalData = c.Total;
        list.RemainingData = c.Remaining;
        EXPECT_DOUBLE_EQ(list.GetRemainingDataPercent(), c.Percent) << c.Total << " " << c.Remaining;
    }
}

// With no SSH session, Disconnect returns an empty message and still drops every tunnel. With a
// session attached it also releases the session, so Ssh ends up null.
TEST(RuntimeTest, DisconnectDropsEveryTunnel) {
    TRuntime runtime("AB-12345678");
    AddTunnel(runtime, "a", 10);
    AddTunnel(runtime, "b", 11);
    EXPECT_EQ(runtime.Disconnect(), ""); // no session: nothing to report
    EXPECT_EQ(runtime.GetTunnelCount(), 0);
    runtime.Ssh = std::make_unique<TSSH>();
    AddTunnel(runtime, "c");
    runtime.Disconnect();
    EXPECT_FALSE(runtime.Ssh);
    EXPECT_EQ(runtime.GetTunnelCount(), 0);
}

// With no SSH session, OpenTunnel reports an error text instead of an empty string.
TEST(RuntimeTest, OpenTunnelWithoutSessionFails) {
    TRuntime runtime("AB-12345678");
    TTunnel tunnel;
    EXPECT_NE(runtime.OpenTunnel(tunnel), "");
}

} // namespace
} // namespace qv
