// The REST operations on the model against the stand-in: what each accepts, what a failure or an unexpected
// success leaves in the model, and the tunnel-list lock held across a tunnel's deletion.

#include "Httpinterface.h"
#include "ServiceSim.h"
#include "System.h"
#include "Uitxthdl.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <thread>
#include <tuple>

namespace qv {
namespace {

using json = nlohmann::json;

// Load and RefreshStatus both read this path, so a status forced on it makes both of them fail.
const std::string ListPath = "/api/v1/endpoint";
const std::string Known = TServiceSim::DefaultRuntime; // listed by the account, with one tunnel
const std::string KnownPath = "/api/v1/endpoint/" + Known;
// Because Free is listed by no account, adding it succeeds unless a test forces a status.
// StaleForbiddenTest also uses its path as the GET that leaves a 403 held.
const std::string Free = "RT-00000003"; // known to the service, listed by no account

// Each test gets a new service, a client that is already logged in and an empty list, so no state
// carries over from one test to the next.
class RestOperationsTest : public testing::Test {
protected:
    // sim is declared before http, so it is built first and sim.Settings() is ready here; swapping
    // those two member declarations would hand the client the settings of an object that does not
    // exist yet.
    RestOperationsTest() : http(TServiceSim::DefaultAccount, sim.Settings(), Config, Preference) {
        std::string errorText;
        // Login returns false when it succeeds; on failure it fills errorText.
        EXPECT_FALSE(http.Login(errorText, 1)) << errorText;
        // Clearing the records drops the login's session request, so tests that expect
        // sim.Requests() to be empty, or that count requests, start from zero.
        sim.ClearRecords();
    }

    // A tunnel as the service created it, in an endpoint of our own.
    TTunnel* AddServiceTunnel(TEndpoint& endpoint, const std::string& name) {
        // AddTunnel takes the pointer by reference and moves it into the endpoint only when it
        // succeeds.
        auto tunnel = std::make_unique<TTunnel>();
        tunnel->Name = name;
        tunnel->Ip = "10.0.0.5";
        tunnel->Port = 8080;
        // The raw pointer is taken before the move because the unique_ptr is empty afterwards,
        // while the endpoint keeps the object alive.
        TTunnel* raw = tunnel.get();
        EXPECT_EQ(endpoint.AddTunnel(tunnel, http), "");
        // An empty pointer here proves that the endpoint now owns the tunnel.
        EXPECT_EQ(tunnel, nullptr);
        return raw;
    }

    TServiceSim sim;
    THttpInterface http;
    TEndpoints list;
};

// ---- loading the list ----

TEST_F(RestOperationsTest, LoadMergesOnceAndOnlyRefreshesTheFigures) {
    // The first load returns the account's two endpoints with Known first, holding one tunnel and
    // a password, and 150 remaining data.
    ASSERT_EQ(list.Load(http), "");
    ASSERT_EQ(list.GetCount(), 2);
    TEndpoint* first = list.GetEndpoint(0);
    EXPECT_EQ(first->KeyId, Known);
    EXPECT_EQ(first->Name, "Press 1");
    EXPECT_EQ(first->GetTunnelCount(), 1);
    // A dynamic_cast to a reference throws std::bad_cast if the endpoint is not a TDeveloper, so a
    // wrong type fails the test instead of crashing it.
    EXPECT_TRUE(dynamic_cast<TDeveloper&>(*first).HasPassword);
    EXPECT_DOUBLE_EQ(list.RemainingData, 150);

    // Figures arrive as strings. The time figure is later read as 90 * 60, so a "remaining" of 90
    // becomes 5400 in RemainingTime's units.
    sim.SetConsumption(TServiceSim::DefaultAccount, {{"data", {{"total", "200"}, {"remaining", "50"}}},
                                                     {"time", {{"total", "600"}, {"remaining", "90"}}}});
    // The local rename checks that a second Load does not overwrite the names of endpoints it
    // already holds.
    first->Name = "kept";
    ASSERT_EQ(list.Load(http), "");
    EXPECT_EQ(list.GetCount(), 2);
    // A pointer that stays the same shows that the merge keeps the existing object rather than
    // rebuilding the list.
    EXPECT_EQ(list.GetEndpoint(0), first);
    EXPECT_EQ(first->Name, "kept");
    EXPECT_EQ(first->GetTunnelCount(), 1);
    // Only the figures change: RemainingData drops from 150 to 50.
    EXPECT_DOUBLE_EQ(list.RemainingData, 50);
    EXPECT_DOUBLE_EQ(list.RemainingTime.count(), 90 * 60);
}

struct TLoadFailureCase {
    const char* Name;
    int Status;
    json Body;
    // With Status 200 and an unreadable body, Load still returns an empty text, yet it must not
    // touch the list.
    bool ErrorText; // an error text comes back
};

class LoadFailureTest : public RestOperationsTest, public testing::WithParamInterface<TLoadFailureCase> {};

TEST_P(LoadFailureTest, LeavesListAndFiguresAsTheyWere) {
    // This successful load sets the baseline: two endpoints, 150 remaining data, and a total time
    // of 600 × 60.
    ASSERT_EQ(list.Load(http), "");
    // The fourth argument is how many requests the forced reply serves; after one, the service
    // answers normally again.
    sim.ForceStatus("GET", ListPath, GetParam().Status, 1, GetParam().Body);
    std::string errorText = list.Load(http);
    // The check compares the emptiness of the error text, not the text itself, because the text
    // for a 503 is not fixed here.
    EXPECT_EQ(errorText.empty(), !GetParam().ErrorText) << errorText;
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_DOUBLE_EQ(list.RemainingData, 150);
    EXPECT_DOUBLE_EQ(list.TotalTime.count(), 600 * 60);
}

// One case each for a 200 body that is not JSON, a JSON body of the wrong shape, and an error
// status.
INSTANTIATE_TEST_SUITE_P(Cases, LoadFailureTest,
                         testing::Values(TLoadFailureCase{"NotJson", 200, "<html>busy</html>", false},
                                         TLoadFailureCase{"JsonArray", 200, "[1,2]", false},
                                         TLoadFailureCase{"ServiceUnavailable", 503, nullptr, true}),
                         [](const testing::TestParamInfo<TLoadFailureCase>& info) {
                             // The case name becomes the test's name suffix, so it must be a valid
                             // identifier.
                             return info.param.Name;
                         });

// Statuses only: what the service lists now reaches the endpoints listed here; nothing is added, named or
// counted anew, and a reply that cannot be read changes nothing.
TEST_F(RestOperationsTest, RefreshStatusTakesOnlyTheStatusesOfListedEndpoints) {
    // The list takes ownership and returns a raw pointer to the endpoint; the name "kept" must
    // survive the refresh.
    TEndpoint* known = list.Append(std::make_unique<TDeveloper>(Known, "kept"));
    // No service endpoint carries this key id, so nothing may change its status.
    TEndpoint* unlisted = list.Append(std::make_unique<TDeveloper>("RT-00000099")); // not at the service
    known->Status = StatusBusy;
    unlisted->Status = StatusBusy;
    // The figures are taken before any Load; RefreshStatus must leave them as they are.
    const double remaining = list.RemainingData;
    // This makes the service report Known as running, so a refresh that reads the list moves it
    // from Busy to Online.
    sim.SimulateRuntime(Known);

    // The unreadable 200 still returns an empty text, and the status stays Busy.
    sim.ForceStatus("GET", ListPath, 200, 1, "<html>busy</html>");
    EXPECT_EQ(list.RefreshStatus(http), "");
    EXPECT_EQ(known->Status, StatusBusy);

    // The forced reply has been used up, so this refresh reads the real list.
    EXPECT_EQ(list.RefreshStatus(http), "");
    EXPECT_EQ(known->Status, StatusOnline);
    EXPECT_EQ(known->Name, "kept");
    // The tunnel count stays 0 even though the service lists one tunnel for Known.
    EXPECT_EQ(known->GetTunnelCount(), 0);
    EXPECT_EQ(unlisted->Status, StatusBusy);
    EXPECT_EQ(list.GetCount(), 2) << "the service's other endpoint is not added";
    EXPECT_DOUBLE_EQ(list.RemainingData, remaining);

    // A 503 does return an error text, and the status set just below must survive it.
    sim.ForceStatus("GET", ListPath, 503);
    known->Status = StatusBusy;
    EXPECT_NE(list.RefreshStatus(http), "");
    EXPECT_EQ(known->Status, StatusBusy);
}

// ---- adding, updating and deleting endpoints ----

const json TwoTunnels = {
    {"runtime", Free},
    {"name", "New"},
    {"location", "Hall C"},
    {"status", "1"},
    {"tunnels",
     {{{"id", "31"}, {"name", "RDP"}, {"ip", "10.0.0.9"}, {"port", "3389"}, {"serverPort", "40001"}},
      {{"id", "32"}, {"name", "VNC"}, {"ip", "10.0.0.9"}, {"port", "5900"}, {"serverPort", "40002"}}}}};

// If ForcedStatus is empty, the service answers on its own. Tunnels is the count expected on the
// endpoint afterwards, and Error is the exact text expected.
struct TAddEndpointCase {
    const char* Name;
    std::string KeyId;
    std::optional<int> ForcedStatus;
    json ForcedBody;
    bool Appended;
    int Tunnels;
    std::string Error;
};

class AddEndpointTest : public RestOperationsTest, public testing::WithParamInterface<TAddEndpointCase> {};

TEST_P(AddEndpointTest, AppendsOnlyWhenCreatedAndRead) {
    const TAddEndpointCase& c = GetParam();
    if (c.ForcedStatus)
        sim.ForceStatus("POST", "/api/v1/endpoint/" + c.KeyId, *c.ForcedStatus, 1, c.ForcedBody);
    // Italian texts: the 404 text must come from the language file, not the built-in default.
    TUiTextHandler texts(TUiTextHandler::ProgramFolder(), "Quorvantelix");
    // SetLanguage returns false when it succeeds; from then on the texts come from that language's
    // file.
    ASSERT_FALSE(texts.SetLanguage(1040, false));
    auto endpoint = std::make_unique<TDeveloper>(c.KeyId, "New", "Hall C");
    endpoint->Password = "pw";
    TDeveloper* raw = endpoint.get();
    // AddEndpoint moves the endpoint into the list only when it appends it; otherwise the
    // unique_ptr keeps it.
    std::string errorText = list.AddEndpoint(endpoint, http, texts);
    EXPECT_EQ(errorText, c.Error);
    EXPECT_EQ(list.GetCount(), c.Appended ? 1 : 0);
    EXPECT_EQ(endpoint == nullptr, c.Appended) << "an endpoint that was not appended stays the caller's";
    // raw is valid in every case: either the list owns the object or the local unique_ptr still
    // does.
    EXPECT_EQ(raw->GetTunnelCount(), c.Tunnels);
    // at(0) is the first POST recorded for the key. The key id travels in the path, so the body
    // holds only the password, the name and the location.
    auto sent = json::parse(sim.Requests("/api/v1/endpoint/" + c.KeyId).at(0).at("body").get<std::string>());
    EXPECT_EQ(sent, json({{"password", "pw"}, {"name", "New"}, {"location", "Hall C"}}));
}

// A 201 neither appends nor reports an error. A 404 gives the language file's invalid-key text. A
// 200 body that is unreadable or has no tunnels gives the read-error text. Any other status gives
// "E <code> (<status line>)".
INSTANTIATE_TEST_SUITE_P(
    Cases, AddEndpointTest,
    testing::Values(TAddEndpointCase{"Created", Free, std::nullopt, nullptr, true, 0, ""},
                    TAddEndpointCase{"CreatedWithTwoTunnels", Free, 200, TwoTunnels, true, 2, ""},
                    TAddEndpointCase{"UnknownKeyId", "RT-99999999", std::nullopt, nullptr, false, 0,
                                     "Inserire un identificativo chiave valido"},
                    TAddEndpointCase{"Answered201", Free, 201, TwoTunnels, false, 0, ""},
                    TAddEndpointCase{"ReplyUnreadable", Free, 200, "not json", false, 0,
                                     "Impossibile leggere la risposta dal server"},
                    TAddEndpointCase{"ReplyWithoutTunnels", Free, 200, json{{"runtime", Free}}, false, 0,
                                     "Impossibile leggere la risposta dal server"},
                    TAddEndpointCase{"Conflict", Free, 409, nullptr, false, 0,
                                     "E 409 (HTTP/1.1 409 Conflict)"}),
    [](const testing::TestParamInfo<TAddEndpointCase>& info) { return info.param.Name; });

// A failure of the add request that brought no status line of its own is reported as what it was, even when
// the held status still reads 404 from an earlier request.
struct TAddAfter404Case {
    const char* Name;
    // This is the drop mode passed to ForceDrop: "reset", or "beforeReply" for a connection that
    // closes before the reply arrives.
    std::string Drop;
    std::string ErrorStart;
};

class AddEndpointAfter404Test : public RestOperationsTest,
                                public testing::WithParamInterface<TAddAfter404Case> {};

// The failed load leaves 404 as the held status, the status of the last request that got a reply.
TEST_P(AddEndpointAfter404Test, OnlyTheRequestsOwn404MeansAnInvalidKeyId) {
    sim.ForceStatus("GET", ListPath, 404);
    EXPECT_NE(list.Load(http), "");
    ASSERT_EQ(http.GetHeldStatus(), 404);
    // Twice: the transport may resend once on a fresh connection when a kept one dies before the reply.
    sim.ForceDrop("POST", "/api/v1/endpoint/" + Free, GetParam().Drop, 2);
    auto endpoint = std::make_unique<TDeveloper>(Free, "New", "Hall C");
    // This overload takes no text handler, so neither result is compared with a language file's
    // text.
    const std::string errorText = list.AddEndpoint(endpoint, http);
    // rfind with position 0 is a starts-with test. A closed connection still carries the held 404
    // code but not the invalid-key text; a reset is reported with the "SE (" form.
    EXPECT_EQ(errorText.rfind(GetParam().ErrorStart, 0), 0u) << errorText;
    // The add failed, so the endpoint is still the caller's.
    EXPECT_NE(endpoint, nullptr);
    EXPECT_EQ(list.GetCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddEndpointAfter404Test,
                         testing::Values(TAddAfter404Case{"Reset", "reset", "SE ("},
                                         TAddAfter404Case{"ClosedBeforeTheReply", "beforeReply", "E 404 ("}),
                         [](const testing::TestParamInfo<TAddAfter404Case>& info) {
                             return info.param.Name;
                         });

// Every operation whose request fails without a reply of its own (timed out, or closed before the reply)
// while an earlier request's 403 is still held reports that failure: it is not taken for a refused token,
// so no re-login is made and the request is not sent again behind the caller's back.
struct TStaleCase {
    const char* Name;
    std::string Method;
    // Path is a function because the tunnel paths need an id that only exists after the list has
    // been loaded.
    std::function<std::string(TEndpoints&)> Path; // of the operation's request, on the loaded list
    std::function<std::string(TEndpoints&, THttpInterface&)> Call;
};

// This reads the first tunnel of the first endpoint, which is only valid after a Load has put
// Known first with its one tunnel.
std::string KnownTunnelPath(TEndpoints& list) {
    return KnownPath + "/tunnel/" + list.GetEndpoint(0)->GetTunnel(0)->Id;
}

// There is one row for each of the eight REST operations.
const TStaleCase StaleCases[] = {
    {"Load", "GET", [](TEndpoints&) { return ListPath; },
     [](TEndpoints& list, THttpInterface& http) { return list.Load(http); }},
    {"RefreshStatus", "GET", [](TEndpoints&) { return ListPath; },
     [](TEndpoints& list, THttpInterface& http) { return list.RefreshStatus(http); }},
    {"AddEndpoint", "POST", [](TEndpoints&) { return "/api/v1/endpoint/" + Free; },
     [](TEndpoints& list, THttpInterface& http) {
         // AddEndpoint consumes only on success, so after the failure the endpoint must still be
         // here.
         auto endpoint = std::make_unique<TDeveloper>(Free, "New", "Hall C");
         std::string text = list.AddEndpoint(endpoint, http);
         EXPECT_NE(endpoint, nullptr);
         return text;
     }},
    {"UpdateEndpoint", "POST", [](TEndpoints&) { return KnownPath; },
     [](TEndpoints& list, THttpInterface& http) {
         // Load builds TDeveloper endpoints, as the merge test checks, so this static_cast holds.
         return list.UpdateEndpoint(static_cast<TDeveloper&>(*list.GetEndpoint(0)), http);
     }},
    {"DeleteEndpoint", "DELETE", [](TEndpoints&) { return KnownPath; },
     [](TEndpoints& list, THttpInterface& http) { return list.DeleteEndpoint(list.GetEndpoint(0), http); }},
    {"AddTunnel", "POST", [](TEndpoints&) { return KnownPath + "/tunnel"; },
     [](TEndpoints& list, THttpInterface& http) {
         // The tunnel is named but has no id, as a tunnel does before the service creates it.
         auto tunnel = std::make_unique<TTunnel>();
         tunnel->Name = "Web";
         std::string text = list.GetEndpoint(0)->AddTunnel(tunnel, http);
         // The failed add must not have taken the tunnel.
         EXPECT_NE(tunnel, nullptr);
         return text;
     }},
    {"UpdateTunnel", "POST", KnownTunnelPath,
     [](TEndpoints& list, THttpInterface& http) {
         return list.GetEndpoint(0)->UpdateTunnel(*list.GetEndpoint(0)->GetTunnel(0), http);
     }},
    {"DeleteTunnel", "DELETE", KnownTunnelPath,
     [](TEndpoints& list, THttpInterface& http) {
         return list.GetEndpoint(0)->DeleteTunnel(list.GetEndpoint(0)->GetTunnel(0), http);
     }},
};

// Without this, gtest would print the raw bytes of a struct that holds std::function members.
void PrintTo(const TStaleCase& row, std::ostream* out) {
    *out << row.Name;
}

class StaleForbiddenTest : public RestOperationsTest,
                           public testing::WithParamInterface<std::tuple<TStaleCase, std::string>> {};

TEST_P(StaleForbiddenTest, FailureWithoutAReplyIsNotTakenForTheHeld403) {
    // Each case pairs an operation row with a failure mode: "timeout" or "beforeReply".
    const auto& [row, failure] = GetParam();
    ASSERT_EQ(list.Load(http), "");
    ASSERT_EQ(list.GetCount(), 2);
    // The path is worked out before anything is forced, from the list just loaded.
    const std::string path = row.Path(list);
    // Refused twice: the re-login's resend is refused too, and 403 stays held.
    sim.ForceStatus("GET", "/api/v1/endpoint/" + Free, 403, 2);
    std::string reply, errorText;
    // The forced 403 makes this Get return 1 and leaves 403 as the held status.
    ASSERT_EQ(http.Get(sim.ApiBase() + "/api/v1/endpoint/" + Free, reply, 1, false, errorText), 1);
    ASSERT_EQ(http.GetHeldStatus(), 403);
    // Session requests are counted now so that any re-login during the operation would show up.
    const auto logins = sim.Requests("/api/v1/session").size();
    // A delay 1.5 s longer than the client's read timeout makes the client give up waiting for the
    // reply.
    if (failure == "timeout")
        sim.ForceDelay(row.Method, path, THttpInterface::ReadTimeoutMs + 1500);
    else // twice: the transport may resend once on a fresh connection when a kept one dies first
        sim.ForceDrop(row.Method, path, failure, 2);
    // The list size is noted so the check below catches any add or remove that slips through.
    const int count = list.GetCount();

    const std::string text = row.Call(list, http);
    // The text must start with the held 403 code, which shows the failure was reported rather than
    // retried behind a re-login.
    EXPECT_EQ(text.rfind("E 403 (", 0), 0u) << text;
    EXPECT_EQ(sim.Requests("/api/v1/session").size(), logins) << "no re-login";
    EXPECT_EQ(list.GetCount(), count);
}

// Combine runs every row with every failure mode: 8 × 2 = 16 tests.
INSTANTIATE_TEST_SUITE_P(Operations, StaleForbiddenTest,
                         testing::Combine(testing::ValuesIn(StaleCases),
                                          testing::Values(std::string("timeout"),
                                                          std::string("beforeReply"))),
                         [](const auto& info) {
                             // This produces names such as "Load_timeout" and
                             // "DeleteTunnel_beforeReply".
                             return std::string(std::get<0>(info.param).Name) + "_" + std::get<1>(info.param);
                         });

// Identifiers that would address the collection, or no resource at all, are refused before anything is sent.
struct TRefusedIdCase {
    const char* Name;
    std::string KeyId;
    std::string TunnelId;
    std::function<std::string(TEndpoints&, TDeveloper&, TTunnel&, THttpInterface&, const TUiTextHandler&)>
        Call;
    std::string Error;
};

class RefusedIdTest : public RestOperationsTest, public testing::WithParamInterface<TRefusedIdCase> {};

TEST_P(RefusedIdTest, RefusedWithATextAndNothingSent) {
    const TRefusedIdCase& c = GetParam();
    TUiTextHandler texts(TUiTextHandler::ProgramFolder(), "Quorvantelix");
    ASSERT_FALSE(texts.SetLanguage(1040, false));
    // The endpoint lives on the stack and is not in the list. Adding its tunnel with AppendTunnel
    // sends no request.
    TDeveloper endpoint(c.KeyId, "Name", "Where");
    auto owned = std::make_unique<TTunnel>();
    owned->Id = c.TunnelId;
    TTunnel* tunnel = endpoint.AppendTunnel(std::move(owned));
    // Each call must return the Italian refusal text exactly.
    EXPECT_EQ(c.Call(list, endpoint, *tunnel, http, texts), c.Error);
    // Nothing is recorded at all, not even the request that would be refused; if something is,
    // dump() prints it.
    EXPECT_TRUE(sim.Requests().empty()) << sim.Requests().dump();
    // Even the delete calls leave the local tunnel in place.
    EXPECT_EQ(endpoint.GetTunnelCount(), 1);
}

const std::string KeyIdText = "Inserire un identificativo chiave valido";
const std::string TunnelIdText = "Il tunnel non \xC3\xA8 noto al servizio";

// These adapters give every operation the same signature so that one table can drive them all.
std::string AddEndpointCall(TEndpoints& list, TDeveloper& endpoint, TTunnel&, THttpInterface& http,
                            const TUiTextHandler& texts) {
    // A new endpoint is built for each call because AddEndpoint takes ownership of what it is
    // given.
    auto added = std::make_unique<TDeveloper>(endpoint.KeyId);
    return list.AddEndpoint(added, http, texts);
}
std::string UpdateEndpointCall(TEndpoints& list, TDeveloper& endpoint, TTunnel&, THttpInterface& http,
                               const TUiTextHandler& texts) {
    return list.UpdateEndpoint(endpoint, http, texts);
}
std::string DeleteEndpointCall(TEndpoints& list, TDeveloper& endpoint, TTunnel&, THttpInterface& http,
                               const TUiTextHandler& texts) {
    return list.DeleteEndpoint(&endpoint, http, texts);
}
std::string AddTunnelCall(TEndpoints&, TDeveloper& endpoint, TTunnel&, THttpInterface& http,
                          const TUiTextHandler& texts) {
    // The new tunnel has no id of its own, so only the endpoint's key id can be refused here.
    auto added = std::make_unique<TTunnel>();
    return endpoint.AddTunnel(added, http, texts);
}
std::string UpdateTunnelCall(TEndpoints&, TDeveloper& endpoint, TTunnel& tunnel, THttpInterface& http,
                             const TUiTextHandler& texts) {
    return endpoint.UpdateTunnel(tunnel, http, texts);
}
std::string DeleteTunnelCall(TEndpoints&, TDeveloper& endpoint, TTunnel& tunnel, THttpInterface& http,
                             const TUiTextHandler& texts) {
    return endpoint.DeleteTunnel(&tunnel, http, texts);
}

// Key ids that are empty, "." or ".." are refused with the key text. With a valid key, tunnel ids
// that are empty or ".." are refused with the tunnel text. An empty key is refused with the key
// text even when the tunnel id is set.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedIdTest,
    testing::Values(TRefusedIdCase{"AddEndpointEmptyKey", "", "t", AddEndpointCall, KeyIdText},
                    TRefusedIdCase{"UpdateEndpointEmptyKey", "", "t", UpdateEndpointCall, KeyIdText},
                    TRefusedIdCase{"DeleteEndpointEmptyKey", "", "t", DeleteEndpointCall, KeyIdText},
                    TRefusedIdCase{"DeleteEndpointDotDot", "..", "t", DeleteEndpointCall, KeyIdText},
                    TRefusedIdCase{"AddTunnelDotKey", ".", "t", AddTunnelCall, KeyIdText},
                    TRefusedIdCase{"UpdateTunnelEmptyKey", "", "t", UpdateTunnelCall, KeyIdText},
                    TRefusedIdCase{"UpdateTunnelEmptyId", Known, "", UpdateTunnelCall, TunnelIdText},
                    TRefusedIdCase{"DeleteTunnelEmptyId", Known, "", DeleteTunnelCall, TunnelIdText},
                    TRefusedIdCase{"DeleteTunnelDotDotId", Known, "..", DeleteTunnelCall, TunnelIdText}),
    [](const testing::TestParamInfo<TRefusedIdCase>& info) { return info.param.Name; });

// An identifier is one path segment whatever it holds: a "?" cannot turn the rest into a query and so
// delete the endpoint named before it.
TEST_F(RestOperationsTest, IdentifiersArePercentEncodedAsOneSegment) {
    // Known + "?x" names no endpoint at the service, so its delete has to fail.
    TEndpoint stranger(Known + "?x");
    EXPECT_NE(list.DeleteEndpoint(&stranger, http), "");
    auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 1u) << requests.dump();
    EXPECT_EQ(requests[0].at("method"), "DELETE");
    // Because the "?" is percent-encoded, the recorded path is not Known's path, and the request
    // fails instead of deleting Known.
    EXPECT_NE(requests[0].at("path"), KnownPath);
    EXPECT_TRUE(sim.Requests(KnownPath).empty());
    ASSERT_EQ(list.Load(http), "");
    // A new Load confirms that Known still exists at the service.
    EXPECT_NE(list.FindByKeyId(Known), nullptr) << "the endpoint before the \"?\" is still listed";
}

// A reply larger than the client's limit is an error and nothing of it is applied.
TEST_F(RestOperationsTest, OversizedListIsAnErrorAndChangesNothing) {
    // 64 × 1024 = 65536 bytes, the number that appears in the expected error text.
    http.SetMaxReplyBytes(64 * 1024);
    TServiceSim::TForce force;
    force.Method = "GET";
    force.Path = ListPath;
    force.Status = 200;
    // The body is a well-formed list apart from a 128 KiB name, so its size is the only reason it
    // is refused.
    force.Body = R"({"consumption":{"data":{"total":1,"remaining":1}},"endpoints":[{"runtime":"AB-00000009",)"
                 R"("name":")" +
                 std::string(128 * 1024, 'n') + R"(","tunnels":[]}]})";
    sim.Force(force);
    const std::string errorText = list.Load(http);
    // An oversized reply is reported in the same "E <code> (<reason>)" form as a failed status,
    // here with code 200.
    EXPECT_EQ(errorText, "E 200 (The reply is larger than 65536 bytes)");
    EXPECT_EQ(list.GetCount(), 0);
    // Not even the figures from the refused reply are applied; TotalData stays at its initial 0.
    EXPECT_DOUBLE_EQ(list.TotalData, 0);
    // The force has been used up, and the real list fits under the limit that is still set.
    ASSERT_EQ(list.Load(http), "") << "the next request goes through";
    EXPECT_EQ(list.GetCount(), 2);
}

TEST_F(RestOperationsTest, UpdateEndpointReadsTheReplyButKeepsItsTunnels) {
    ASSERT_EQ(list.Load(http), "");
    auto& endpoint = dynamic_cast<TDeveloper&>(*list.GetEndpoint(0));
    auto extra = std::make_unique<TTunnel>();
    extra->Id = "local-only";
    endpoint.AppendTunnel(std::move(extra));
    endpoint.Name = "Press 1 renamed";
    // A password equal to the placeholder is left out of the body, as the check below shows.
    endpoint.Password = std::string(PasswordPlaceholder);
    ASSERT_EQ(list.UpdateEndpoint(endpoint, http), "");
    EXPECT_EQ(endpoint.Name, "Press 1 renamed");
    // The list holds the service's one tunnel plus the local one, so the tunnels in the reply are
    // not merged in.
    EXPECT_EQ(endpoint.GetTunnelCount(), 2) << "the reply's tunnels are not taken over";
    auto sent = json::parse(sim.Requests(KnownPath).at(0).at("body").get<std::string>());
    EXPECT_FALSE(sent.contains("password"));

    sim.ForceStatus("POST", KnownPath, 500);
    endpoint.Location = "written by the caller";
    // A 500 reports its status line and leaves the Location the caller wrote in place.
    EXPECT_EQ(list.UpdateEndpoint(endpoint, http), "E 500 (HTTP/1.1 500 Internal Server Error)");
    EXPECT_EQ(endpoint.Location, "written by the caller");
}

struct TDeleteEndpointCase {
    const char* Name;
    std::optional<int> ForcedStatus;
    bool Removed;
    bool ErrorText;
};

class DeleteEndpointTest : public RestOperationsTest,
                           public testing::WithParamInterface<TDeleteEndpointCase> {};

// Only the service's default answer, a 204, removes the endpoint. A 200 keeps it with no error
// text, and a 404 keeps it with an error text.
TEST_P(DeleteEndpointTest, RemovesOnlyOn204) {
    ASSERT_EQ(list.Load(http), "");
    if (GetParam().ForcedStatus) sim.ForceStatus("DELETE", KnownPath, *GetParam().ForcedStatus);
    std::string errorText = list.DeleteEndpoint(list.GetEndpoint(0), http);
    EXPECT_EQ(errorText.empty(), !GetParam().ErrorText) << errorText;
    EXPECT_EQ(list.GetCount(), GetParam().Removed ? 1 : 2);
    EXPECT_EQ(list.FindByKeyId(Known) == nullptr, GetParam().Removed);
    auto requests = sim.Requests(KnownPath);
    // Exactly one DELETE must be sent, so a failure is never followed by a resend.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("method"), "DELETE");
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteEndpointTest,
                         testing::Values(TDeleteEndpointCase{"Deleted", std::nullopt, true, false},
                                         TDeleteEndpointCase{"Answered200", 200, false, false},
                                         TDeleteEndpointCase{"NotFound", 404, false, true}),
                         [](const testing::TestParamInfo<TDeleteEndpointCase>& info) {
                             return info.param.Name;
                         });

// ---- tunnels ----

TEST_F(RestOperationsTest, AddTunnelTakesTheServiceIdAndAppends) {
    // The endpoint is not in any list; AddTunnel sends its request under Known's path.
    TEndpoint endpoint(Known);
    TTunnel* tunnel = AddServiceTunnel(endpoint, "Web");
    ASSERT_EQ(endpoint.GetTunnelCount(), 1);
    EXPECT_EQ(endpoint.GetTunnel(0), tunnel);
    EXPECT_FALSE(tunnel->Id.empty());
    auto sent = json::parse(sim.Requests(KnownPath + "/tunnel").at(0).at("body").get<std::string>());
    // The port goes out as a string, and the id is sent empty because the service assigns it.
    EXPECT_EQ(sent, json({{"id", ""}, {"name", "Web"}, {"ip", "10.0.0.5"}, {"port", "8080"}}));
}

TEST_F(RestOperationsTest, AddTunnelWhileUnreachableAfterA200AppendsNothing) {
    TEndpoint endpoint(Known);
    AddServiceTunnel(endpoint, "first");
    // A held 200 shows that the reset below cannot be confused with an earlier failure.
    ASSERT_EQ(http.GetHeldStatus(), 200);
    // Two resets: the client's transport may retry once on a fresh connection when a kept one dies.
    sim.ForceDrop("POST", KnownPath + "/tunnel", "reset", 2);
    auto tunnel = std::make_unique<TTunnel>();
    tunnel->Port = 22;
    std::string errorText = endpoint.AddTunnel(tunnel, http);
    // A reset with no reply is reported in the "SE (" form.
    EXPECT_EQ(errorText.rfind("SE (", 0), 0u) << errorText;
    EXPECT_NE(tunnel, nullptr);
    EXPECT_EQ(endpoint.GetTunnelCount(), 1);
    // No reply arrived, so the held status stays 200.
    EXPECT_EQ(http.GetHeldStatus(), 200);
}

TEST_F(RestOperationsTest, UpdateTunnelTakesTheRepliedIdAndFailureKeepsTheCallersFields) {
    TEndpoint endpoint(Known);
    TTunnel* tunnel = AddServiceTunnel(endpoint, "Web");
    const std::string path = KnownPath + "/tunnel/" + tunnel->Id;
    // The forced reply renumbers the tunnel and changes its port, and the update takes both from
    // the reply.
    sim.ForceStatus("POST", path, 200, 1,
                    {{"id", "renumbered"}, {"name", "Web 2"}, {"ip", "10.0.0.6"}, {"port", "81"}});
    tunnel->Name = "Web 2";
    ASSERT_EQ(endpoint.UpdateTunnel(*tunnel, http), "");
    EXPECT_EQ(tunnel->Id, "renumbered");
    EXPECT_EQ(tunnel->Port, 81);

    // The forced path uses the new id, which shows that later requests follow the id from the
    // reply.
    sim.ForceStatus("POST", KnownPath + "/tunnel/renumbered", 503);
    tunnel->Name = "written by the caller";
    EXPECT_EQ(endpoint.UpdateTunnel(*tunnel, http), "E 503 (HTTP/1.1 503 Service Unavailable)");
    EXPECT_EQ(tunnel->Name, "written by the caller");
    EXPECT_EQ(tunnel->Id, "renumbered");
}

TEST_F(RestOperationsTest, DeleteTunnelRemovesOn204AndKeepsOn200) {
    TEndpoint endpoint(Known);
    TTunnel* tunnel = AddServiceTunnel(endpoint, "Web");
    const std::string path = KnownPath + "/tunnel/" + tunnel->Id;
    // The forced 200 serves only the first delete; the second gets the default 204.
    sim.ForceStatus("DELETE", path, 200);
    EXPECT_EQ(endpoint.DeleteTunnel(tunnel, http), "");
    EXPECT_EQ(endpoint.GetTunnelCount(), 1);
    // The same pointer is still in the list after the 200, so it can be deleted again, and this
    // time it is removed.
    EXPECT_EQ(endpoint.DeleteTunnel(tunnel, http), "");
    EXPECT_EQ(endpoint.GetTunnelCount(), 0);
    auto requests = sim.Requests(path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].at("method"), "DELETE");
    EXPECT_EQ(requests[1].at("body"), "") << "the tunnel body only decides the content type";
}

// The tunnel is looked up by object identity, not by id: a copy with the same id is not found, and
// no request goes out.
TEST_F(RestOperationsTest, DeleteTunnelNotInTheListSendsNothing) {
    TEndpoint endpoint(Known);
    AddServiceTunnel(endpoint, "Web");
    sim.ClearRecords();
    TTunnel stranger;
    stranger.Id = endpoint.GetTunnel(0)->Id; // same id, another object
    EXPECT_EQ(endpoint.DeleteTunnel(&stranger, http), "");
    EXPECT_EQ(endpoint.GetTunnelCount(), 1);
    EXPECT_TRUE(sim.Requests().empty());
}

// Two tunnels are added so that a reader that waited sees one, while a reader that did not wait
// would see two.
TEST_F(RestOperationsTest, ReaderOfTheTunnelListWaitsForADeleteInFlight) {
    TEndpoint endpoint(Known);
    AddServiceTunnel(endpoint, "one");
    TTunnel* doomed = AddServiceTunnel(endpoint, "two");
    const std::string doomedId = doomed->Id;
    const std::string path = KnownPath + "/tunnel/" + doomedId;
    // The 400 ms delay holds the deleter inside the request, and so holds the list lock, while the
    // main thread reads.
    sim.ForceDelay("DELETE", path, 400);
    std::string errorText = "not run";
    // errorText is captured by reference and written by the deleter thread; it is read only after
    // the join.
    std::thread deleter([&] { errorText = endpoint.DeleteTunnel(doomed, http); });
    // Once the service holds the request, the deleter holds the list lock.
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return !sim.Requests(path).empty(); }));
    // GetTunnelCount blocks on the lock until the removal is done, so it reads 1, not 2.
    EXPECT_EQ(endpoint.GetTunnelCount(), 1) << "the reader saw the list before the removal";
    EXPECT_EQ(endpoint.FindTunnel(doomedId), nullptr);
    // The join comes before errorText is read, so the test does not read it while the other thread
    // may still write it.
    deleter.join();
    EXPECT_EQ(errorText, "");
}

} // namespace
} // namespace qv
