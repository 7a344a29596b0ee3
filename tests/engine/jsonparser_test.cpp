/*
 * Tests of the JSON layer: builders that turn developers, tunnels and stream topics into exact
 * JSON bytes, and parsers that read endpoint lists, endpoint, tunnel, connect and runtime-connect
 * replies and stream messages into TEndpoints, TEndpoint, TTunnel, TRuntime and TPayload. The
 * boolean parsers return false on success and true on failure, and the tests check what a failing
 * parse had already applied. They also check that the first occurrence of a duplicated member
 * counts, and that invalid UTF-8 or unpaired surrogate escapes become U+FFFD without spoiling
 * neighbouring values. Connect replies also choose local ports, checked both with injected
 * listening predicates and with real loopback sockets.
 */
#include "Jsonparser.h"
#include "SshPeers.h"

#include <arpa/inet.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {
namespace {

using namespace std::string_literals;

// Copied into a std::string so Endpoint can pass it as a password; for an update the built body
// then leaves "password" out entirely.
const std::string Placeholder(PasswordPlaceholder);

// ---- builders ----

struct BuildCase {
    const char* Name;
    // The builder output, computed once when the parameter list is created, then compared as raw
    // bytes.
    std::string Built;
    std::string Expected;
};
// Gives gtest the case name to print instead of a byte dump of the struct.
void PrintTo(const BuildCase& c, std::ostream* os) {
    *os << c.Name;
}

class BuilderTest : public ::testing::TestWithParam<BuildCase> {};

// A byte-for-byte comparison, so member order, escaping and the absence of any whitespace all
// count.
TEST_P(BuilderTest, ExactBytes) {
    EXPECT_EQ(GetParam().Built, GetParam().Expected);
}

// Key, name and a location ending in a two-byte UTF-8 letter stay fixed; only the password and
// isNew vary. The cases show that a new endpoint omits an empty password. An update omits the
// placeholder, sends an empty password as "" to remove it, and sends a new one as given. The key
// id is never part of the body.
std::string Endpoint(const std::string& password, bool isNew) {
    TDeveloper developer("AB-12345678", "Pressa 4", "Sala \xc3\xa8");
    developer.Password = password;
    return BuildEndpointJson(developer, isNew);
}

// The expected bodies show the integer port written as the string "80", and an empty id still
// written as "id":"".
std::string Tunnel(const std::string& id) {
    TTunnel tunnel;
    tunnel.Id = id;
    tunnel.Name = "web";
    tunnel.Ip = "10.0.0.5";
    tunnel.Port = 80;
    return BuildTunnelJson(tunnel);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BuilderTest,
    ::testing::Values(
        BuildCase{"session", BuildSessionJson("AB-12345678"), R"({"license":"AB-12345678"})"},
        BuildCase{"escapes", BuildSessionJson("a\"b\\c\n\x01/\xc3\xa9"),
                  "{\"license\":\"a\\\"b\\\\c\\n\\u0001/\xc3\xa9\"}"},
        BuildCase{"new endpoint, no password", Endpoint("", true),
                  "{\"name\":\"Pressa 4\",\"location\":\"Sala \xc3\xa8\"}"},
        BuildCase{"new endpoint, password", Endpoint("s3cret", true),
                  "{\"password\":\"s3cret\",\"name\":\"Pressa 4\",\"location\":\"Sala \xc3\xa8\"}"},
        BuildCase{"update, unchanged password", Endpoint(Placeholder, false),
                  "{\"name\":\"Pressa 4\",\"location\":\"Sala \xc3\xa8\"}"},
        BuildCase{"update, password removed", Endpoint("", false),
                  "{\"password\":\"\",\"name\":\"Pressa 4\",\"location\":\"Sala \xc3\xa8\"}"},
        BuildCase{"update, new password", Endpoint("n3w", false),
                  "{\"password\":\"n3w\",\"name\":\"Pressa 4\",\"location\":\"Sala \xc3\xa8\"}"},
        BuildCase{"tunnel not created yet", Tunnel(""),
                  R"({"id":"","name":"web","ip":"10.0.0.5","port":"80"})"},
        BuildCase{"tunnel", Tunnel("t-7"), R"({"id":"t-7","name":"web","ip":"10.0.0.5","port":"80"})"},
        BuildCase{"stream text", BuildStreamTextMessage(TStreamTopic::Password, "$2b$10$abc"),
                  R"({"topic":"password","payload":"$2b$10$abc"})"},
        BuildCase{"stream tunnel",
                  [] {
                      // Only the id is set, because the stream tunnel message carries just the id
                      // as its payload.
                      TTunnel tunnel;
                      tunnel.Id = "t-1";
                      return BuildStreamTunnelMessage(TStreamTopic::Connected, tunnel);
                  }(),
                  R"({"topic":"connected","payload":"t-1"})"},
        BuildCase{"stream endpoint",
                  BuildStreamEndpointMessage(TStreamTopic::Disconnected, TEndpoint("AB-12345678")),
                  R"({"topic":"disconnected","payload":{"id":"AB-12345678"}})"},
        BuildCase{"stream base", BuildStreamMessage(TStreamTopic::Error).dump(), R"({"topic":"error"})"},
        BuildCase{"invalid UTF-8 is replaced", BuildSessionJson("a\xff"),
                  "{\"license\":\"a\xef\xbf\xbd\"}"}));

// ---- endpoint list ----

TEST(ParseEndpointListTest, ReadsFiguresEndpointsAndTunnels) {
    // The reply mixes good elements with ones that must be skipped or merged, and adds an unknown
    // top-level member, yet the parse still succeeds.
    TEndpoints list;
    const std::string reply = R"({
      "consumption": {"data": {"total": 200, "remaining": "25.5"}, "time": {"total": "120", "remaining": 1.5}},
      "endpoints": [
        {"name": "no key"},
        {"runtime": "AB-12345678", "name": "Pressa", "password": true, "location": "Sala", "status": 1,
         "tunnels": [{"id": "t1", "name": "web", "ip": "10.0.0.5", "port": 80},
                     {"name": "no id"},
                     {"id": "t2", "name": "rdp", "ip": "10.0.0.6", "port": "3389"},
                     {"id": "t1", "name": "web2", "port": "x"}]},
        {"runtime": "CD-1111-2222", "password": "TRUE", "status": "2.5", "tunnels": []},
        {"runtime": "EF-33334444", "password": "yes", "tunnels": []},
        {"runtime": "CD-11112222", "name": "again", "tunnels": [{"id": "t9"}]}
      ],
      "extra": 1})";
    EXPECT_FALSE(ParseEndpointList(reply, list));
    // Figures accept JSON numbers or numeric strings alike.
    EXPECT_DOUBLE_EQ(list.TotalData, 200);
    EXPECT_DOUBLE_EQ(list.RemainingData, 25.5);
    // Times arrive in minutes: 120 becomes 7200 seconds and 1.5 becomes 90.
    EXPECT_DOUBLE_EQ(list.TotalTime.count(), 7200);
    EXPECT_DOUBLE_EQ(list.RemainingTime.count(), 90);
    // The element without "runtime" is skipped. "CD-11112222" matches the earlier "CD-1111-2222"
    // once normalised, so only three endpoints exist.
    ASSERT_EQ(list.GetCount(), 3);

    // The list hands out endpoint pointers, and the cast confirms the list created TDeveloper
    // objects.
    auto* first = dynamic_cast<TDeveloper*>(list.GetEndpoint(0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->KeyId, "AB-12345678");
    EXPECT_EQ(first->Name, "Pressa");
    // JSON true sets HasPassword; the second endpoint shows that the string "TRUE" does too, and
    // the third shows that "yes" does not.
    EXPECT_TRUE(first->HasPassword);
    EXPECT_EQ(first->Location, "Sala");
    EXPECT_EQ(first->Status, 1);
    ASSERT_EQ(first->GetTunnelCount(), 2); // one id makes one tunnel, the later values winning
    EXPECT_EQ(first->GetTunnel(0)->Id, "t1");
    EXPECT_EQ(first->GetTunnel(0)->Name, "web2");
    // The later "t1" entry has no "ip", so the earlier value stays. Its port "x" is not a number,
    // so Port becomes 0 rather than keeping 80: an absent member keeps a field, while a bad one
    // resets it.
    EXPECT_EQ(first->GetTunnel(0)->Ip, "10.0.0.5");
    EXPECT_EQ(first->GetTunnel(0)->Port, 0);
    EXPECT_EQ(first->GetTunnel(1)->Port, 3389);

    auto* second = dynamic_cast<TDeveloper*>(list.GetEndpoint(1));
    EXPECT_EQ(second->KeyId, "CD-11112222"); // stored form, so its second element adds nothing
    EXPECT_EQ(second->Name, "");
    EXPECT_EQ(second->GetTunnelCount(), 0);
    EXPECT_TRUE(second->HasPassword);
    // "2.5" is not an integer status, so the endpoint gets StatusUnknown.
    EXPECT_EQ(second->Status, StatusUnknown);
    auto* third = dynamic_cast<TDeveloper*>(list.GetEndpoint(2));
    EXPECT_FALSE(third->HasPassword);
    EXPECT_EQ(third->Status, StatusOffline); // absent: a new endpoint keeps 0
}

// Bytes that are not UTF-8, and escapes of surrogates without their pair, spoil only the value they sit in:
// each is read as U+FFFD and every endpoint of the list loads.
struct BadUtf8Case {
    const char* Name;
    std::string Bytes;    // put into the second endpoint's name
    std::string Expected; // that name as read
};
void PrintTo(const BadUtf8Case& c, std::ostream* os) {
    *os << c.Name;
}

// U+FFFD encoded as UTF-8.
const std::string Fffd = "\xEF\xBF\xBD";

class BadUtf8Test : public ::testing::TestWithParam<BadUtf8Case> {};

TEST_P(BadUtf8Test, EveryEndpointOfTheListLoads) {
    TEndpoints list;
    const std::string reply = R"({"consumption":{},"endpoints":[
        {"runtime":"AB-00000001","name":"first","tunnels":[{"id":"a","name":"w\u00e8b"}]},
        {"runtime":"AB-00000002","name":"P)"s +
                              GetParam().Bytes + R"(x","tunnels":[]},
        {"runtime":"AB-00000003","name":"third","tunnels":[]}]})";
    EXPECT_FALSE(ParseEndpointList(reply, list));
    ASSERT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list.GetEndpoint(1)->Name, "P" + GetParam().Expected + "x");
    // The literal is split so that "b" is not read as a further hex digit of the \xA8 escape.
    EXPECT_EQ(list.GetEndpoint(0)->GetTunnel(0)->Name, "w\xC3\xA8"
                                                       "b");
    EXPECT_EQ(list.GetEndpoint(2)->Name, "third");
}

// The same bytes inside the user id of a stream message; the status after them must still be read.
TEST_P(BadUtf8Test, StreamMessageIsRead) {
    TPayload payload;
    const std::string message =
        R"({"topic":"status","payload":{"user":"AB-)"s + GetParam().Bytes + R"(","status":1}})";
    EXPECT_EQ(ParseStreamMessage(message, payload), TStreamTopic::Status);
    EXPECT_EQ(payload.User, "AB-" + GetParam().Expected);
    EXPECT_EQ(payload.Status, 1);
}

// The cases show a cut three-byte sequence giving one U+FFFD per byte, while the overlong pair C0
// AF and the encoded surrogate ED A0 80 each give one. A valid four-byte letter and U+FFFD itself
// pass unchanged. An escaped pair joins into one four-byte character, and an unpaired escape gives
// U+FFFD followed by whatever comes next.
INSTANTIATE_TEST_SUITE_P(
    Sequences, BadUtf8Test,
    ::testing::Values(BadUtf8Case{"lone continuation byte", "\x80", Fffd},
                      BadUtf8Case{"byte never in UTF-8", "\xFF", Fffd},
                      BadUtf8Case{"Latin-1 letter", "Sala \xE8", "Sala " + Fffd},
                      BadUtf8Case{"cut three-byte sequence", "\xE2\x82", Fffd + Fffd},
                      BadUtf8Case{"overlong slash", "\xC0\xAF", Fffd},
                      BadUtf8Case{"encoded surrogate", "\xED\xA0\x80", Fffd},
                      BadUtf8Case{"replacement character itself", Fffd, Fffd},
                      BadUtf8Case{"four-byte letter", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                      // Escaped surrogates without their pair, read as the raw ones.
                      BadUtf8Case{"escaped lone high surrogate", "\\ud800", Fffd},
                      BadUtf8Case{"escaped lone low surrogate", "\\uDC00", Fffd},
                      BadUtf8Case{"high surrogate before a letter", "\\ud800\\u0041", Fffd + "A"},
                      BadUtf8Case{"two high surrogates then a low one", "\\ud83d\\ud83d\\ude00",
                                  Fffd + "\xF0\x9F\x98\x80"},
                      BadUtf8Case{"low surrogate before its high one", "\\ude00\\ud83d", Fffd + Fffd},
                      BadUtf8Case{"escaped pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"}),
    [](const auto& info) {
        // gtest parameter names allow only letters, digits and underscores, so spaces and hyphens
        // become underscores.
        std::string name = info.param.Name;
        for (char& c : name)
            if (c == ' ' || c == '-') c = '_';
        return name;
    });

// A second parse into the same list must leave an endpoint whose key is already known untouched,
// skip the display form of that same key, and append only the new key.
TEST(ParseEndpointListTest, KnownEndpointsStayAsTheyAre) {
    TEndpoints list;
    ASSERT_FALSE(ParseEndpointList(
        R"({"consumption":{},"endpoints":[{"runtime":"AB-12345678","name":"old","status":1,"tunnels":[{"id":"a"}]}]})",
        list));
    // Kept to prove afterwards that the same object, and not a replacement, still sits at index 0.
    auto* known = list.GetEndpoint(0);
    EXPECT_FALSE(ParseEndpointList(
        R"({"consumption":{},"endpoints":[
             {"runtime":"AB-12345678","name":"new","status":0,"tunnels":[{"id":"b"}]},
             {"runtime":"AB-1234-5678","name":"display form of the same"},
             {"runtime":"ZZ-00000001","name":"added","tunnels":[{"id":"z"}]}]})",
        list));
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetEndpoint(0), known);
    EXPECT_EQ(known->Name, "old");
    EXPECT_EQ(known->Status, 1);
    EXPECT_EQ(known->GetTunnelCount(), 1);
    EXPECT_EQ(list.GetEndpoint(1)->Name, "added");
    EXPECT_EQ(list.GetEndpoint(1)->GetTunnel(0)->Id, "z");
}

// Every figure here is malformed in some way, and the second endpoint lacks "tunnels", which makes
// the whole parse fail part way.
TEST(ParseEndpointListTest, FailureKeepsWhatWasApplied) {
    TEndpoints list;
    const std::string reply =
        R"({"consumption":{"data":{"total":"abc","remaining":"1,5"},"time":{"remaining":"60"}},
      "endpoints":[{"runtime":"AB-00000001","tunnels":[]},
                   {"runtime":"AB-00000002","name":"half","password":"true","location":"L","status":2},
                   {"runtime":"AB-00000003","tunnels":[]}]})";
    // Set to nonzero values so the test can see that bad figures reset them to 0 rather than leave
    // them alone.
    list.TotalData = 5;
    list.RemainingData = 5;
    EXPECT_TRUE(ParseEndpointList(reply, list));
    EXPECT_EQ(list.TotalData, 0);     // not a number: the default
    EXPECT_EQ(list.RemainingData, 0); // a comma is no decimal separator here
    // "60" minutes as text becomes 3600 seconds, even though the parse as a whole fails.
    EXPECT_DOUBLE_EQ(list.RemainingTime.count(), 3600);
    ASSERT_EQ(list.GetCount(), 2); // the element without "tunnels" is in, with its fields
    // The element was added with its fields before the missing "tunnels" stopped the parse, so the
    // third element is never read.
    auto* half = dynamic_cast<TDeveloper*>(list.GetEndpoint(1));
    EXPECT_EQ(half->Name, "half");
    EXPECT_TRUE(half->HasPassword);
    EXPECT_EQ(half->Location, "L");
    EXPECT_EQ(half->Status, 2);
}

// Each reply breaks one shape rule, named in its note. The last one has trailing text after a
// valid object.
TEST(ParseEndpointListTest, FailuresByShape) {
    const char* failing[] = {
        "not json",
        "[1,2]",
        R"({"endpoints":[]})",                                               // no consumption
        R"({"consumption":[],"endpoints":[]})",                              // consumption not an object
        R"({"consumption":{"data":5},"endpoints":[]})",                      // data not an object
        R"({"consumption":{},"endpoints":{}})",                              // endpoints not an array
        R"({"consumption":{}})",                                             // no endpoints
        R"({"consumption":{},"endpoints":[5]})",                             // element not an object
        R"({"consumption":{},"endpoints":[{"runtime":"A","tunnels":{}}]})",  // tunnels not an array
        R"({"consumption":{},"endpoints":[{"runtime":"A","tunnels":[1]}]})", // tunnel not an object
        R"({"consumption":{},"endpoints":[]} x)",
    };
    // A fresh list for each reply, so a partial apply from one case cannot hide the failure of the
    // next.
    for (const char* reply : failing) {
        TEndpoints list;
        EXPECT_TRUE(ParseEndpointList(reply, list)) << reply;
    }
    TEndpoints list;
    // The smallest reply that is accepted: an object "consumption" and an array "endpoints".
    EXPECT_FALSE(ParseEndpointList(R"({"consumption":{},"endpoints":[]})", list));
}

// Duplicates sit at every level: data.total, data itself, name, port, tunnels and endpoints. Later
// copies are ignored even where, like "tunnels":5, they would break the shape rules.
TEST(ParseEndpointListTest, FirstOccurrenceOfANameCounts) {
    TEndpoints list;
    EXPECT_FALSE(ParseEndpointList(
        R"({"consumption":{"data":{"total":10,"total":20},"data":{"total":30}},
            "endpoints":[{"runtime":"AB-00000001","name":"first","name":"second",
                          "tunnels":[{"id":"a","port":1,"port":{"x":[1,{"y":2}]}}],"tunnels":5}],
            "endpoints":[{"runtime":"AB-00000002","tunnels":[]}]})",
        list));
    EXPECT_EQ(list.TotalData, 10);
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(list.GetEndpoint(0)->Name, "first");
    EXPECT_EQ(list.GetEndpoint(0)->GetTunnel(0)->Port, 1);
}

TEST(ParseTunnelReplyTest, ManyMembersKeepTheFirstOccurrence) {
    std::string reply = "{";
    // Forty filler members come first, so the first-occurrence rule must hold beyond a small
    // member count.
    for (int i = 0; i < 40; ++i)
        reply += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    reply += R"("name":"first","ip":"1.1.1.1","name":"second","zz":1,"name":"third","port":"8","port":9})";
    TTunnel tunnel;
    EXPECT_FALSE(ParseTunnelReply(reply, tunnel));
    EXPECT_EQ(tunnel.Name, "first");
    EXPECT_EQ(tunnel.Ip, "1.1.1.1");
    // The port "8" as text comes first, so it wins over the later 9.
    EXPECT_EQ(tunnel.Port, 8);
    EXPECT_EQ(tunnel.Id, "");
}

TEST(ParseTunnelReplyTest, NestingLimit) {
    TTunnel tunnel;
    // Builds an object whose "x" member is depth empty arrays nested inside one another.
    const auto nested = [](int depth) {
        return R"({"name":"n","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // A depth of 100 is still accepted.
    EXPECT_FALSE(ParseTunnelReply(nested(100), tunnel));
    EXPECT_TRUE(ParseTunnelReply(nested(100000), tunnel)); // refused, not a crash
}

// ---- endpoint and tunnel replies ----

TEST(ParseEndpointReplyTest, AppendsTunnelsOnlyWhenAsked) {
    // The key arrives in display form and must be stored as "AB-12345678". The status "x" gives
    // StatusUnknown.
    const std::string reply = R"({"runtime":"AB-1234-5678","name":"N","location":"L","status":"x",
      "tunnels":[{"id":"a","name":"web","ip":"1.2.3.4","port":"80","serverPort":"40001"},{"id":"b"}]})";
    // With append false the same fields are read, but no tunnels are added.
    for (const bool append : {true, false}) {
        TEndpoint endpoint;
        EXPECT_FALSE(ParseEndpointReply(reply, endpoint, append));
        EXPECT_EQ(endpoint.KeyId, "AB-12345678");
        EXPECT_EQ(endpoint.Name, "N");
        EXPECT_EQ(endpoint.Location, "L");
        EXPECT_EQ(endpoint.Status, StatusUnknown);
        ASSERT_EQ(endpoint.GetTunnelCount(), append ? 2 : 0);
        if (append) {
            EXPECT_EQ(endpoint.GetTunnel(0)->ServerPort, 40001);
            EXPECT_EQ(endpoint.GetTunnel(0)->Port, 80);
            EXPECT_EQ(endpoint.GetTunnel(1)->Port, 0);
            // The second tunnel has no port: Port is 0 and LocalPort is -1, the value the connect
            // tests also show for a tunnel without a local port.
            EXPECT_EQ(endpoint.GetTunnel(1)->LocalPort, -1);
        }
    }
}

TEST(ParseEndpointReplyTest, TunnelsRule) {
    TEndpoint endpoint("AB-00000001", "keep", "keep");
    endpoint.Status = 1;
    // Name was applied before the failure, while absent location and status keep their values.
    EXPECT_TRUE(ParseEndpointReply(R"({"name":"applied"})", endpoint, true)); // tunnels required
    EXPECT_EQ(endpoint.Name, "applied");
    EXPECT_EQ(endpoint.Location, "keep");
    EXPECT_EQ(endpoint.Status, 1);
    EXPECT_FALSE(ParseEndpointReply(R"({"tunnels":"none"})", endpoint, true)); // not an array: ignored
    // The number 7 fails the parse after "a" was appended, so "c" is never reached.
    EXPECT_TRUE(ParseEndpointReply(R"({"tunnels":[{"id":"a"},7,{"id":"c"}]})", endpoint, true));
    ASSERT_EQ(endpoint.GetTunnelCount(), 1);
    EXPECT_EQ(endpoint.GetTunnel(0)->Id, "a");
    // Empty text is not JSON and fails.
    EXPECT_TRUE(ParseEndpointReply("", endpoint, true));
}

TEST(ParseTunnelReplyTest, OptionalMembersAndDefaults) {
    TTunnel tunnel;
    tunnel.Name = "keep";
    tunnel.Port = 22;
    // The id is set and the absent name and port stay. The object where ip text belongs resets Ip
    // to empty.
    EXPECT_FALSE(ParseTunnelReply(R"({"id":"t-9","ip":{"nested":1}})", tunnel));
    EXPECT_EQ(tunnel.Id, "t-9");
    EXPECT_EQ(tunnel.Name, "keep");
    EXPECT_EQ(tunnel.Ip, ""); // an object where a text is expected
    EXPECT_EQ(tunnel.Port, 22);
    // Only a JSON integer, or a decimal string with an optional plus sign, is taken. A decimal
    // point, hex, leading space, a value beyond int, a double sign, an exponent, true or null all
    // give 0.
    const std::pair<const char*, int> ports[] = {
        {R"({"port":"8080"})", 8080}, {R"({"port":"+81"})", 81},        {R"({"port":-5})", -5},
        {R"({"port":"80.0"})", 0},    {R"({"port":80.5})", 0},          {R"({"port":"0x50"})", 0},
        {R"({"port":" 80"})", 0},     {R"({"port":"99999999999"})", 0}, {R"({"port":true})", 0},
        {R"({"port":null})", 0},      {R"({"port":"+-1"})", 0},         {R"({"port":"1e2"})", 0}};
    for (const auto& [reply, port] : ports) {
        // Reset to 1 before each reply, so a 0 afterwards proves a reset and not a leftover.
        tunnel.Port = 1;
        EXPECT_FALSE(ParseTunnelReply(reply, tunnel));
        EXPECT_EQ(tunnel.Port, port) << reply;
    }
    // A top-level array is not a tunnel object and fails.
    EXPECT_TRUE(ParseTunnelReply(R"(["port",1])", tunnel));
}

// ---- connect reply and local ports ----

bool NothingListens(int) {
    return false;
}
bool EverythingListens(int) {
    return true;
}

// Two tunnels, "a" and "b", aim at the same target port, so they compete for the same local port.
std::unique_ptr<TDeveloper> TwoTunnelEndpoint(int port) {
    auto endpoint = std::make_unique<TDeveloper>("AB-12345678");
    for (const char* id : {"a", "b"}) {
        auto tunnel = std::make_unique<TTunnel>();
        tunnel->Id = id;
        tunnel->Port = port;
        endpoint->AppendTunnel(std::move(tunnel));
    }
    return endpoint;
}

TEST(ParseConnectReplyTest, SshDataAndDefaults) {
    auto endpoint = TwoTunnelEndpoint(80);
    EXPECT_FALSE(ParseConnectReply(R"({"port":"2222","url":"ssh.example","pubKey":"KEY","tunnels":[]})",
                                   *endpoint, "api.example", NothingListens));
    // The port "2222" as text is accepted.
    EXPECT_EQ(endpoint->SshData.Port, 2222);
    EXPECT_EQ(endpoint->SshData.Host, "ssh.example");
    EXPECT_EQ(endpoint->SshData.Key, "KEY");
    EXPECT_FALSE(ParseConnectReply(R"({"tunnels":[]})", *endpoint, "api.example", NothingListens));
    EXPECT_EQ(endpoint->SshData.Port, 2222); // absent: unchanged
    // Without "url" the host falls back to the API host passed in, while Port and Key keep their
    // earlier values.
    EXPECT_EQ(endpoint->SshData.Host, "api.example");
    EXPECT_EQ(endpoint->SshData.Key, "KEY");
    EXPECT_FALSE(
        ParseConnectReply(R"({"port":"22x","tunnels":"none"})", *endpoint, "api.example", NothingListens));
    // "22x" is not a number, so Port takes the fallback 1435. A "tunnels" value that is not an
    // array is ignored without failing.
    EXPECT_EQ(endpoint->SshData.Port, 1435);
    EXPECT_TRUE(ParseConnectReply(R"({"port":22})", *endpoint, "api.example", NothingListens));
    EXPECT_EQ(endpoint->SshData.Port, 22); // applied before the failure
    // Text that is not JSON fails.
    EXPECT_TRUE(ParseConnectReply("Unauthorized", *endpoint, "api.example", NothingListens));
}

TEST(ParseConnectReplyTest, PreparesNamedTunnels) {
    auto endpoint = TwoTunnelEndpoint(80);
    endpoint->GetTunnel(1)->ServerPort = 7;
    // The unknown id "zz" and the element without an id are skipped. "a" takes its sshPort from a
    // string, and "b" has none.
    EXPECT_FALSE(ParseConnectReply(
        R"({"tunnels":[{"id":"zz","sshPort":1},{"sshPort":2},{"id":"a","sshPort":"40001"},{"id":"b"}]})",
        *endpoint, "api.example", NothingListens));
    EXPECT_EQ(endpoint->GetTunnel(0)->ServerPort, 40001);
    EXPECT_EQ(endpoint->GetTunnel(1)->ServerPort, 7); // absent: unchanged
    // With nothing listening, "a" takes its target port 80. "b" then finds 80 already given to "a"
    // and moves on to 81.
    EXPECT_EQ(endpoint->GetTunnel(0)->LocalPort, 80);
    EXPECT_EQ(endpoint->GetTunnel(1)->LocalPort, 81);
    EXPECT_EQ(endpoint->GetTunnelCount(), 2); // an unknown id adds nothing
}

TEST(ParseConnectReplyTest, NoFreePortLeavesTheTunnelWithout) {
    // The target is the highest port, so "a" gets 65535 and "b" finds nothing above it.
    auto endpoint = TwoTunnelEndpoint(65535);
    EXPECT_FALSE(ParseConnectReply(R"({"tunnels":[{"id":"a"},{"id":"b"}]})", *endpoint, "h", NothingListens));
    EXPECT_EQ(endpoint->GetTunnel(0)->LocalPort, 65535);
    EXPECT_EQ(endpoint->GetTunnel(1)->LocalPort, -1);
    // When every port counts as taken, even a tunnel that had a local port loses it.
    EXPECT_FALSE(ParseConnectReply(R"({"tunnels":[{"id":"a"}]})", *endpoint, "h", EverythingListens));
    EXPECT_EQ(endpoint->GetTunnel(0)->LocalPort, -1);
}

// A real listener on the first candidate: two tunnels with that target port get the next two free ports.
TEST(ParseConnectReplyTest, SkipsAPortThatIsListenedOn) {
    int fd = -1;
    int port = 0;
    // Binding to port 0 lets the kernel pick an ephemeral loopback port, which getsockname reads
    // back. It is kept only if it lies below 65000 and the two ports after it are free; otherwise
    // the socket is closed and up to 50 tries follow.
    for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(fd, 1), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const int candidate = ntohs(address.sin_port);
        // Free by the rule the reply applies: a socket that holds a port without listening takes it too.
        if (candidate < 65000 && !IsLocalPortTaken(candidate + 1) && !IsLocalPortTaken(candidate + 2))
            port = candidate;
        else
            close(fd);
    }
    ASSERT_NE(port, 0);
    auto endpoint = TwoTunnelEndpoint(port);
    // No host or predicate is passed here, so real local ports decide. The ids arrive in reverse
    // order.
    EXPECT_FALSE(ParseConnectReply(R"({"tunnels":[{"id":"b"},{"id":"a"}]})", *endpoint));
    EXPECT_EQ(endpoint->GetTunnel(1)->LocalPort, port + 1); // handled first
    EXPECT_EQ(endpoint->GetTunnel(0)->LocalPort, port + 2);
    close(fd);
}

// A daemon listening dual-stack on [::] holds the IPv4 port too: a forward there would fail to bind, so the
// tunnel takes the next port, which an IPv4 listener on 127.0.0.1 can then bind.
TEST(ParseConnectReplyTest, SkipsAPortHeldByADualStackListener) {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 on this machine";
    // Turning IPV6_V6ONLY off makes the [::] listener hold the IPv4 port as well.
    const int v6only = 0;
    ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only), 0);
    // Below the ephemeral range, so that no outgoing connection of a test running alongside takes the port
    // the parser chooses next to it before this test binds it.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    int port = 0;
    // FreeFixedLoopbackPort proposes a port; up to 20 proposals are tried until one binds.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        const int candidate = FreeFixedLoopbackPort();
        address.sin6_port = htons(static_cast<std::uint16_t>(candidate));
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) port = candidate;
    }
    ASSERT_NE(port, 0) << "no free port for a dual-stack listener";
    ASSERT_EQ(listen(fd, 1), 0);
    auto endpoint = TwoTunnelEndpoint(port);
    EXPECT_FALSE(ParseConnectReply(R"({"tunnels":[{"id":"a"}]})", *endpoint));
    const int chosen = endpoint->GetTunnel(0)->LocalPort;
    // The tunnel must skip the held port and take a later one.
    EXPECT_GT(chosen, port);
    const int v4 = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loopback.sin_port = htons(static_cast<std::uint16_t>(chosen));
    // Binding an IPv4 loopback socket there proves the chosen port is really usable.
    EXPECT_EQ(bind(v4, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0) << chosen;
    close(v4);
    close(fd);
}

// ---- runtime connect order ----

TEST(ParseRuntimeConnectTest, AppendsEveryTunnel) {
    TRuntime runtime("AB-12345678");
    // Connect data is read from "payload"; the suffix of the topic plays no part.
    EXPECT_FALSE(ParseRuntimeConnect(
        R"({"topic":"connect/x","payload":{"port":2200,"url":"ssh.example","pubKey":"K",
            "tunnels":[{"id":"a","name":"web","ip":"192.168.1.10","port":"80","sshPort":"40001"},{"id":"a"}]}})",
        runtime, "api.example"));
    // A JSON number port is accepted here, just as a numeric string is elsewhere.
    EXPECT_EQ(runtime.SshData.Port, 2200);
    EXPECT_EQ(runtime.SshData.Host, "ssh.example");
    EXPECT_EQ(runtime.SshData.Key, "K");
    ASSERT_EQ(runtime.GetTunnelCount(), 2); // one id, two tunnels
    EXPECT_EQ(runtime.GetTunnel(0)->Ip, "192.168.1.10");
    EXPECT_EQ(runtime.GetTunnel(0)->Port, 80);
    EXPECT_EQ(runtime.GetTunnel(0)->ServerPort, 40001);
    EXPECT_EQ(runtime.GetTunnel(1)->ServerPort, 0);
}

TEST(ParseRuntimeConnectTest, PayloadRules) {
    TRuntime runtime("AB-12345678");
    // A text payload yields nothing to read, yet the parse succeeds and the host stays empty.
    EXPECT_FALSE(ParseRuntimeConnect(R"({"payload":"text"})", runtime, "api")); // nothing read
    EXPECT_EQ(runtime.SshData.Host, "");
    // Without a payload the parse fails.
    EXPECT_TRUE(ParseRuntimeConnect(R"({"topic":"connect"})", runtime, "api"));
    // A bad port fails the parse, but the fallback port and the API host are applied first.
    EXPECT_TRUE(ParseRuntimeConnect(R"({"payload":{"port":"x"}})", runtime, "api"));
    EXPECT_EQ(runtime.SshData.Port, 1435);
    EXPECT_EQ(runtime.SshData.Host, "api");
    // "tunnels" as an object is ignored, as in ParseConnectReply.
    EXPECT_FALSE(ParseRuntimeConnect(R"({"payload":{"tunnels":{}}})", runtime, "api"));
    // The inner array fails the parse after "a" was appended, leaving one tunnel.
    EXPECT_TRUE(ParseRuntimeConnect(R"({"payload":{"tunnels":[{"id":"a"},[]]}})", runtime, "api"));
    EXPECT_EQ(runtime.GetTunnelCount(), 1);
}

// ---- stream messages ----

struct StreamCase {
    const char* Message;
    TStreamTopic Topic;
    // Every payload field the message should leave behind; all the others stay at their defaults.
    TPayload Expected;
};
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.Message;
}

// Arguments follow the field order Id, User, Status, Password, Time, Data, Argument, with empty or
// zero defaults.
TPayload With(std::string id = {}, std::string user = {}, int status = 0, std::string password = {},
              double time = 0, double data = 0, std::string argument = {}) {
    return {std::move(id), std::move(user), status, std::move(password), time, data, std::move(argument)};
}

class StreamMessageTest : public ::testing::TestWithParam<StreamCase> {};

// Every field is compared, so a value written to the wrong field shows up too.
TEST_P(StreamMessageTest, TopicAndPayload) {
    TPayload payload;
    EXPECT_EQ(ParseStreamMessage(GetParam().Message, payload), GetParam().Topic);
    const auto& expected = GetParam().Expected;
    EXPECT_EQ(payload.Id, expected.Id);
    EXPECT_EQ(payload.User, expected.User);
    EXPECT_EQ(payload.Status, expected.Status);
    EXPECT_EQ(payload.Password, expected.Password);
    EXPECT_EQ(payload.Time, expected.Time);
    EXPECT_EQ(payload.Data, expected.Data);
    EXPECT_EQ(payload.Argument, expected.Argument);
}

// The text before the first "/" picks the topic, case-sensitively, and the first segment after it
// becomes Argument. A scalar payload lands in Id, or in Password for the password topic, keeping
// its text form such as "1.50"; null leaves Id empty. For duplicated "topic" and "payload" the
// first occurrence wins, and trailing whitespace is accepted.
INSTANTIATE_TEST_SUITE_P(
    Messages, StreamMessageTest,
    ::testing::Values(
        StreamCase{R"({"topic":"connected/tag1","payload":"t-1"})", TStreamTopic::Connected,
                   With("t-1", "", 0, "", 0, 0, "tag1")},
        StreamCase{R"({"topic":"connected/a/b","payload":{"id":"t-2"}})", TStreamTopic::Connected,
                   With("t-2", "", 0, "", 0, 0, "a")},
        StreamCase{R"({"topic":"disconnect/t9"})", TStreamTopic::Disconnect, With("", "", 0, "", 0, 0, "t9")},
        StreamCase{R"({"topic":"connect/"})", TStreamTopic::Error, With()},
        StreamCase{R"({"topic":"Connect"})", TStreamTopic::Error, With()},
        StreamCase{R"({"topic":"/x"})", TStreamTopic::Error, With("", "", 0, "", 0, 0, "x")},
        StreamCase{"not json", TStreamTopic::Error, With()},
        StreamCase{R"(["topic","status"])", TStreamTopic::Error, With()},
        StreamCase{R"({"payload":"x"})", TStreamTopic::Error, With("x")},
        StreamCase{R"({"topic":"password","payload":"$2b$10$salt"})", TStreamTopic::Password,
                   With("", "", 0, "$2b$10$salt")},
        StreamCase{R"({"topic":"status","payload":"$2b$10$salt"})", TStreamTopic::Status,
                   With("$2b$10$salt")},
        StreamCase{R"({"topic":"password","payload":{"id":"x"}})", TStreamTopic::Password, With("x")},
        StreamCase{R"({"topic":"status","payload":{"user":"AB-12345678","status":"7"}})",
                   TStreamTopic::Status, With("", "AB-12345678", 0)},
        StreamCase{R"({"topic":"status","payload":{"user":"AB-12345678","status":2}})", TStreamTopic::Status,
                   With("", "AB-12345678", 2)},
        StreamCase{R"({"topic":"status","payload":{"status":"1"}})", TStreamTopic::Status, With("", "", 1)},
        StreamCase{R"({"topic":"status","payload":{"status":"1.0"}})", TStreamTopic::Status, With("", "", 0)},
        StreamCase{R"({"topic":"consumption","payload":{"data":12.5,"time":"30"}})",
                   TStreamTopic::Consumption, With("", "", 0, "", 30, 12.5)},
        StreamCase{R"({"topic":"consumption","payload":{"data":"abc","time":[1]}})",
                   TStreamTopic::Consumption, With()},
        StreamCase{R"({"topic":"status","topic":"error","payload":7,"payload":8})", TStreamTopic::Status,
                   With("7")},
        StreamCase{R"({"topic":"error","payload":true})", TStreamTopic::Error, With("true")},
        StreamCase{R"({"topic":"error","payload":null})", TStreamTopic::Error, With()},
        StreamCase{R"({"topic":5,"payload":1.50})", TStreamTopic::Error, With("1.50")},
        StreamCase{R"({"topic":"connect","payload":[1,2]})", TStreamTopic::Connect, With()},
        StreamCase{R"({"topic":"disconnected","payload":{"id":"AB-12345678"}} )", TStreamTopic::Disconnected,
                   With("AB-12345678")}));

TEST(StreamTopicTest, TextsOfTheTopics) {
    const char* texts[] = {"connect", "connected", "disconnect", "disconnected",
                           "error",   "status",    "password",   "consumption"};
    // The texts follow the enum order 0 to 7. Each must both print from its topic and parse back
    // to it.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(StreamTopicText(static_cast<TStreamTopic>(i)), texts[i]);
        TPayload payload;
        EXPECT_EQ(ParseStreamMessage("{\"topic\":\""s + texts[i] + "\"}", payload),
                  static_cast<TStreamTopic>(i));
    }
    // A value outside the enum prints as "error".
    EXPECT_EQ(StreamTopicText(static_cast<TStreamTopic>(99)), "error");
}

} // namespace
} // namespace qv
