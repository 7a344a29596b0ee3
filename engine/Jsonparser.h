#pragma once
// The JSON bodies the service expects and the readers of its replies and stream messages.
//
// Builders write one compact object, members in a fixed order, every scalar as a JSON string.
// Readers return a failed flag (false = read completely): a text that is not a JSON object fails with nothing
// applied; a missing required member, a member of the wrong kind where the reader must look inside it, or an
// array element that is not an object fails at that point, and what was applied before stays. When a name
// occurs twice in one object the first occurrence counts. Values are used through their text; a value that
// is not a whole (or decimal) number gives the member's default. Readers never throw.

#include "Globals.h"
#include "Helpers.h"
#include "System.h"

#include <nlohmann/json.hpp>
#include <string>

namespace qv {

// Kinds of stream message; the writers use Connect..Password, Consumption is only received.
enum class TStreamTopic : int {
    Connect = 0,
    Connected = 1,
    Disconnect = 2,
    Disconnected = 3,
    Error = 4, // also every unknown topic and every unreadable message
    Status = 5,
    Password = 6,
    Consumption = 7,
};

// The fields of one stream message; start from a fresh record.
struct TPayload {
    std::string Id;       // member "id", or a non-object payload unless the topic is "password"
    std::string User;     // member "user" (a key identifier)
    int Status = 0;       // member "status": 1 or 2 as sent, anything else 0
    std::string Password; // a non-object payload under the topic "password"
    double Time = 0;      // member "time" (minutes); unchanged when not a decimal number
    double Data = 0;      // member "data"; unchanged when not a decimal number
    std::string Argument; // the text after the topic's first "/" (up to a second one)
};

// Checks whether a local TCP port is taken (IsLocalPortTaken: listened on, or reserved for privileged
// programs).
using TPortCheck = bool (*)(int port);

// The topic's text ("connect", ...); "error" for a value outside the table.
std::string StreamTopicText(TStreamTopic topic);

std::string BuildSessionJson(const std::string& accountId);
// Password first (left out when empty on a new endpoint, or when it is the unchanged placeholder on an
// existing one), then name and location.
std::string BuildEndpointJson(const TDeveloper& developer, bool isNew);
std::string BuildTunnelJson(const TTunnel& tunnel);

nlohmann::ordered_json BuildStreamMessage(TStreamTopic topic);
std::string BuildStreamTextMessage(TStreamTopic topic, const std::string& text);
std::string BuildStreamTunnelMessage(TStreamTopic topic, const TTunnel& tunnel);
std::string BuildStreamEndpointMessage(TStreamTopic topic, const TEndpoint& endpoint);

// The endpoint list: sets the four consumption figures and appends endpoints whose key identifier is not in
// the list yet (as TDeveloper, with their tunnels); endpoints already listed are left as they are.
bool ParseEndpointList(const std::string& text, TEndpoints& endpoints);
// Reply of an add or update of an endpoint; the reply's tunnels are appended only with appendTunnels.
bool ParseEndpointReply(const std::string& text, TEndpoint& endpoint, bool appendTunnels);
bool ParseTunnelReply(const std::string& text, TTunnel& tunnel);
// Reply of the connect request: the SSH server (apiHost when the reply names none), and for every tunnel it
// names the server-side port and a free local port, counting up from the target port (a port this process may
// not listen on counts as taken, so a tunnel to port 80 listens on the first free port from 1024 for a plain
// user).
bool ParseConnectReply(const std::string& text, TEndpoint& endpoint,
                       const std::string& apiHost = QV_DEFAULT_API_HOST,
                       TPortCheck isTaken = IsLocalPortTaken);
// The first local port from `from` up that no tunnel of the endpoint holds and isTaken lets a forward take;
// -1 when there is none up to 65535.
int ChooseLocalPort(const TEndpoint& endpoint, int from, TPortCheck isTaken = IsLocalPortTaken);
// The runtime side's "connect" order: the SSH server and the tunnels to open, always appended.
bool ParseRuntimeConnect(const std::string& text, TRuntime& runtime,
                         const std::string& apiHost = QV_DEFAULT_API_HOST);
// Any incoming stream message; an unreadable one gives Error.
TStreamTopic ParseStreamMessage(const std::string& text, TPayload& payload);

} // namespace qv
