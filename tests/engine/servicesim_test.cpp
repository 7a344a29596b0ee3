// The test-support stand-in: it starts, answers a login over TLS that is verified with its CA file, offers
// the two faulty certificates for refusal tests, and leaves nothing running when it is destroyed.

#include "ServiceSim.h"

#include <cerrno>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>

namespace qv {
namespace {

// One login's outcome: curl's result code, the HTTP status (left 0 when no reply arrived), the
// x-token header's value and the reply body.
struct TReply {
    CURLcode Result = CURLE_OK;
    long Status = 0;
    std::string Token;
    std::string Body;
};

// Returning the full byte count tells curl every byte was taken; any smaller count would make curl
// abort the transfer with a write error.
size_t Collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// curl calls this once per header line, with its line end included. The name match ignores case
// and needs at least one byte after the colon. For example, "X-Token:  abc\r\n" stores "abc". If
// several such headers arrive, the last one wins.
size_t CollectToken(char* data, size_t size, size_t count, void* user) {
    const std::string line(data, size * count);
    const std::string name = "x-token:";
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        std::string value = line.substr(name.size());
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        *static_cast<std::string*>(user) = value;
    }
    return size * count;
}

// Posts the account as the license to the session endpoint and trusts only the CA in caFile. A
// certificate that does not chain to that CA, or does not match the host, ends the call with a
// curl error instead of a status.
TReply Login(const std::string& host, int port, const std::string& caFile, const std::string& account) {
    TReply reply;
    CURL* curl = curl_easy_init();
    const std::string url = "https://" + host + ":" + std::to_string(port) + "/api/v1/session";
    const std::string body = "{\"license\":\"" + account + "\"}";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    // The 10 s limit makes a stalled server fail the test instead of hanging it. NOSIGNAL keeps
    // curl's timeouts from relying on signals.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.Body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectToken);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.Token);
    reply.Result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.Status);
    // The header list is freed only after the transfer, because curl reads it during
    // curl_easy_perform.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// The pid and the state directory are copied out before the block ends, so they can be checked
// after the simulator is destroyed.
TEST(ServiceSimTest, ServesALoginOverVerifiedTlsAndStopsCleanly) {
    pid_t pid;
    std::string stateDir;
    {
        TServiceSim sim;
        pid = sim.Pid();
        stateDir = sim.StateDir();
        const auto settings = sim.Settings();
        EXPECT_EQ(settings.ApiHost, "localhost");
        EXPECT_EQ(settings.ApiPort, sim.HttpsPort());
        EXPECT_TRUE(std::filesystem::exists(settings.CaFile));
        std::ifstream knownHosts(settings.KnownHostsFile);
        std::string line;
        ASSERT_TRUE(std::getline(knownHosts, line));
        // rfind with start position 0 only matches at the front, so this is a prefix test.
        EXPECT_EQ(line.rfind("[localhost]:" + std::to_string(sim.SshPort()) + " ssh-ed25519 ", 0), 0u)
            << line;

        const auto reply = Login("localhost", sim.HttpsPort(), sim.CaFile(), sim.AccountId());
        ASSERT_EQ(reply.Result, CURLE_OK) << curl_easy_strerror(reply.Result);
        EXPECT_EQ(reply.Status, 200);
        EXPECT_FALSE(reply.Token.empty());

        const auto received = sim.Requests("/api/v1/session");
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].at("body"), "{\"license\":\"" + sim.AccountId() + "\"}");
    }
    // Signal 0 only checks that the process exists. A -1 result with ESRCH means it is gone. A
    // child that was not yet reaped would still be found.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(std::filesystem::exists(stateDir));
}

TEST(ServiceSimTest, UnknownAccountIsRefusedWith401) {
    TServiceSim sim;
    const auto reply = Login("127.0.0.1", sim.HttpsPort(), sim.CaFile(), "ZZ-99999999");
    ASSERT_EQ(reply.Result, CURLE_OK);
    EXPECT_EQ(reply.Status, 401);
    EXPECT_TRUE(reply.Token.empty());
}

TEST(ServiceSimTest, FaultyCertificatesAreRefusedByAVerifyingClient) {
    TServiceSim sim;
    // Both ports fail the certificate check itself, not the connect.
    for (int port : {sim.AltNamePort(), sim.UntrustedPort()}) {
        const auto reply = Login("localhost", port, sim.CaFile(), sim.AccountId());
        EXPECT_EQ(reply.Result, CURLE_PEER_FAILED_VERIFICATION) << "port " << port;
    }
}

TEST(ServiceSimTest, ForcedStatusAnswersTheNextRequestsOnly) {
    TServiceSim sim;
    // Only the next two session posts get 503, so the three logins give 503, 503 and then 200.
    sim.ForceStatus("POST", "/api/v1/session", 503, 2);
    for (long expected : {503L, 503L, 200L})
        EXPECT_EQ(Login("localhost", sim.HttpsPort(), sim.CaFile(), sim.AccountId()).Status, expected);
}

TEST(ServiceSimTest, SeedNamesTheAccount) {
    // The seed's single account replaces the default one, so DefaultAccount is refused.
    TServiceSim sim(
        nlohmann::json{{"accounts", {{"AB-12345678", {{"endpoints", nlohmann::json::array()}}}}}});
    EXPECT_EQ(sim.AccountId(), "AB-12345678");
    EXPECT_EQ(Login("localhost", sim.HttpsPort(), sim.CaFile(), "AB-12345678").Status, 200);
    EXPECT_EQ(Login("localhost", sim.HttpsPort(), sim.CaFile(), TServiceSim::DefaultAccount).Status, 401);
}

} // namespace
} // namespace qv
