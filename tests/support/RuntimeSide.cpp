/*
 * Plays the runtime against stream messages. Message picks the topic. A connect order parses the
 * runtime settings and opens the connection and its tunnels, with each outcome sent back through
 * Send. A disconnect order with a matching tag closes the connection. A password challenge is
 * answered with BcryptAnswer. Errors go to Log; they are not thrown.
 */
#include "RuntimeSide.h"

#include "Helpers.h"
#include "Jsonparser.h"
#include "Secrets.h"

#include <cstdlib>

namespace qv {

TRuntimeSide::TRuntimeSide(std::string keyId, std::string password, std::string apiHost,
                           std::function<void(const std::string&)> send)
    : Runtime(std::move(keyId)), Password(std::move(password)), ApiHost(std::move(apiHost)),
      Send(std::move(send)) {}

// Empty texts are skipped before parsing; topics other than the three below are ignored.
void TRuntimeSide::Message(const std::string& text) {
    if (text.empty()) return;
    TPayload payload;
    switch (ParseStreamMessage(text, payload)) {
    case TStreamTopic::Connect: {
        ++ConnectOrders;
        ParseRuntimeConnect(text, Runtime, ApiHost);
        const std::string error = OpenConnection();
        // A failed connect is logged only: Status stays as it was, and ConnectionTag keeps its
        // previous value.
        if (!error.empty()) {
            Log.push_back(error);
            break;
        }
        Runtime.Status = StatusBusy;
        ConnectionTag = payload.Argument;
        break;
    }
    case TStreamTopic::Disconnect:
        // A disconnect whose argument is not the current tag leaves the connection open.
        if (payload.Argument != ConnectionTag) break;
        CloseConnection(true);
        Runtime.Status = StatusOnline;
        break;
    case TStreamTopic::Password:
        AnswerPassword(payload.Password);
        break;
    default:
        break;
    }
}

std::string TRuntimeSide::OpenConnection() {
    const std::string error = Runtime.Connect();
    if (!error.empty()) return error;
    // Tunnels are visited from index 0 until GetTunnel returns null; one failed tunnel is logged
    // and reported as Error, but the loop goes on and the connection as a whole still counts as
    // opened.
    for (int i = 0; TTunnel* tunnel = Runtime.GetTunnel(i); ++i) {
        const std::string text = Runtime.OpenTunnel(*tunnel);
        if (!text.empty()) Log.push_back(text);
        Send(BuildStreamTunnelMessage(text.empty() ? TStreamTopic::Connected : TStreamTopic::Error, *tunnel));
    }
    return {};
}

std::string TRuntimeSide::CloseConnection(bool notify) {
    const std::string error = Runtime.Disconnect();
    if (!error.empty()) Log.push_back(error);
    if (notify) Send(BuildStreamEndpointMessage(TStreamTopic::Disconnected, Runtime));
    return error;
}

void TRuntimeSide::AnswerPassword(const std::string& challenge) {
    const std::string hash = BcryptAnswer(challenge, Password);
    // When bcrypt refuses, nothing is sent and PasswordAnswers does not count it.
    if (hash.empty()) return;
    ++PasswordAnswers;
    Send(BuildStreamTextMessage(TStreamTopic::Password, hash));
}

std::string BcryptAnswer(const std::string& challenge, const std::string& password) {
    std::string version, costText, salt;
    // The leading character is dropped before splitting on '$'; for "$2b$12$<salt>" this gives
    // version "2b", cost "12" and the salt.
    SplitText(challenge.empty() ? challenge : challenge.substr(1), '$', {&version, &costText, &salt});
    char* end = nullptr;
    const long parsed = costText.empty() ? 0 : std::strtol(costText.c_str(), &end, 10);
    // Cost "12" gives 12, an empty cost or one like "12x" with characters after the digits gives
    // 10, and "150" or "-3" gives -1, which BcryptHash refuses.
    const int cost = (costText.empty() || *end != '\0') ? 10
                     : (parsed < 0 || parsed > 99)      ? -1
                                                        : static_cast<int>(parsed);
    return platform::BcryptHash(password, cost, salt);
}

} // namespace qv
