#include "Jsonparser.h"

#include "JsonDocument.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace qv {

using nlohmann::ordered_json;

// ---- reading ----

namespace {

using TNode = TJsonValue;

// The top level of the text, or none when it is not JSON.
TNode ParseDocument(const std::string& text, TJsonDocument& document) {
    return document.Parse(text) ? document.Root() : TNode();
}

TNode Find(TNode object, const char* name) {
    return object.Member(name);
}

std::string_view Text(TNode value) {
    return value.Text();
}

// Decimal digits with an optional sign, in the range of an int.
bool WholeNumber(std::string_view text, int& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes a minus sign only; a plus is allowed in front of the digits as well.
    if (first != last && *first == '+' && ++first != last && *first == '-') return false;
    int result = 0;
    const auto [end, error] = std::from_chars(first, last, result, 10);
    if (error != std::errc() || end != last) return false;
    value = result;
    return true;
}

int WholeNumberOr(TNode value, int fallback) {
    int result;
    return WholeNumber(Text(value), result) ? result : fallback;
}

// A finite decimal number with "." as separator, whatever the user's locale.
bool DecimalNumber(TNode value, double& result) {
    const std::string_view text = Text(value);
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+' && ++first != last && *first == '-') return false;
    double parsed = 0;
    const auto [end, error] = std::from_chars(first, last, parsed, std::chars_format::general);
    if (error != std::errc() || end != last || !std::isfinite(parsed)) return false;
    result = parsed;
    return true;
}

double DecimalOr(TNode value, double fallback) {
    double result;
    return DecimalNumber(value, result) ? result : fallback;
}

void ApplyText(TNode object, const char* name, std::string& field) {
    if (const auto value = Find(object, name)) field = Text(value);
}

void ApplyWhole(TNode object, const char* name, int& field, int fallback) {
    if (const auto value = Find(object, name)) field = WholeNumberOr(value, fallback);
}

void ApplyWhole(TNode object, const char* name, std::atomic<int>& field, int fallback) {
    if (const auto value = Find(object, name)) field = WholeNumberOr(value, fallback);
}

bool EqualsIgnoringCase(std::string_view text, const char* expected) {
    std::size_t i = 0;
    for (; expected[i] != '\0'; ++i) {
        if (i >= text.size()) return false;
        const char c = text[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != expected[i]) return false;
    }
    return i == text.size();
}

// A tunnel read whole from an element of a reply or an order.
std::unique_ptr<TTunnel> ReadTunnel(TNode element, const char* serverPortName) {
    auto tunnel = std::make_unique<TTunnel>();
    ApplyText(element, "id", tunnel->Id);
    ApplyText(element, "name", tunnel->Name);
    ApplyText(element, "ip", tunnel->Ip);
    ApplyWhole(element, "port", tunnel->Port, 0);
    ApplyWhole(element, serverPortName, tunnel->ServerPort, 0);
    return tunnel;
}

// The SSH server of a reply or order: "port", "url" (else the API host) and "pubKey".
void ReadSshData(TNode object, TSSHConnectionData& data, const std::string& apiHost) {
    ApplyWhole(object, "port", data.Port, DefaultSshPort);
    if (const auto url = Find(object, "url"))
        data.Host = Text(url);
    else
        data.Host = apiHost;
    ApplyText(object, "pubKey", data.Key);
}

// Texts already met in one read, found again in constant time. The texts stay where the model holds them
// (`textOf` gives the text of an entry); the table holds entry numbers, 4 bytes a slot, at most half full,
// and is sized once for the most entries the read can add, so it costs a fraction of the text that named
// them.
class TTextIndex {
public:
    explicit TTextIndex(std::size_t entries) : Slots(2 * entries + 1, Empty) {}

    // The entry that holds this text; when none does, `entry` is taken for it and returned (the caller then
    // puts it in its place before the next call).
    template <class TTextOf>
    std::uint32_t Insert(std::string_view text, std::uint32_t entry, const TTextOf& textOf) {
        std::size_t at = std::hash<std::string_view>{}(text) % Slots.size();
        for (; Slots[at] != Empty; at = (at + 1) % Slots.size())
            if (textOf(Slots[at]) == text) return Slots[at];
        Slots[at] = entry;
        return entry;
    }

private:
    static constexpr std::uint32_t Empty = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> Slots;
};

// Elements of an array up to the first that is not an object (where a read stops), counting those that have
// the member.
std::size_t CountNaming(TNode array, const char* name) {
    std::size_t count = 0;
    for (const auto& element : array.Elements()) {
        if (!element.is_object()) break;
        if (Find(element, name)) ++count;
    }
    return count;
}

} // namespace

int ChooseLocalPort(const TEndpoint& endpoint, int from, TPortCheck isTaken) {
    for (int port = std::max(from, 1); port <= 65535; ++port)
        if (!endpoint.FindTunnelByLocalPort(port) && !isTaken(port)) return port;
    return -1;
}

bool ParseEndpointList(const std::string& text, TEndpoints& endpoints) {
    TJsonDocument parsed;
    const TNode document = ParseDocument(text, parsed);
    if (!document.is_object()) return true;

    const auto consumption = Find(document, "consumption");
    if (!consumption || !consumption.is_object()) return true;
    if (const auto data = Find(consumption, "data")) {
        if (!data.is_object()) return true;
        if (const auto total = Find(data, "total")) endpoints.TotalData = DecimalOr(total, 0);
        if (const auto remaining = Find(data, "remaining")) endpoints.RemainingData = DecimalOr(remaining, 0);
    }
    if (const auto time = Find(consumption, "time")) {
        if (!time.is_object()) return true;
        using Span = TEndpoints::TTimeSpan;
        if (const auto total = Find(time, "total")) endpoints.TotalTime = Span(DecimalOr(total, 0) * 60);
        if (const auto remaining = Find(time, "remaining"))
            endpoints.RemainingTime = Span(DecimalOr(remaining, 0) * 60);
    }

    const auto elements = Find(document, "endpoints");
    if (!elements || !elements.is_array()) return true;

    // Key identifiers already listed, and those this read adds; an entry is a place in the list. The list
    // changes only on this (the main) thread, so the places and their identifiers stay put during the read.
    const auto keyOf = [&endpoints](std::uint32_t place) -> std::string_view {
        return endpoints.GetEndpoint(static_cast<int>(place))->KeyId;
    };
    const int listed = endpoints.GetCount();
    TTextIndex known(static_cast<std::size_t>(listed) + CountNaming(elements, "runtime"));
    for (int i = 0; i < listed; ++i)
        known.Insert(keyOf(static_cast<std::uint32_t>(i)), static_cast<std::uint32_t>(i), keyOf);

    for (const auto& element : elements.Elements()) {
        if (!element.is_object()) return true;
        const auto runtime = Find(element, "runtime");
        if (!runtime) continue;
        // Looked up in the stored form, so an identifier sent in the display form is not appended again on
        // the next load.
        std::string keyId = ToStoredKeyId(Text(runtime));
        const auto place = static_cast<std::uint32_t>(endpoints.GetCount());
        if (known.Insert(keyId, place, keyOf) != place) continue;
        auto created = std::make_unique<TDeveloper>(std::move(keyId));
        TDeveloper* developer = created.get();
        endpoints.Append(std::move(created));
        ApplyText(element, "name", developer->Name);
        if (const auto password = Find(element, "password"))
            developer->HasPassword = EqualsIgnoringCase(Text(password), "true");
        ApplyText(element, "location", developer->Location);
        ApplyWhole(element, "status", developer->Status, StatusUnknown);

        const auto tunnels = Find(element, "tunnels");
        if (!tunnels || !tunnels.is_array()) return true;
        // Two elements with one id make one tunnel, in the place of the first, the later values winning.
        const auto idOf = [developer](std::uint32_t place) -> std::string_view {
            return developer->GetTunnel(static_cast<int>(place))->Id;
        };
        TTextIndex ids(CountNaming(tunnels, "id"));
        for (const auto& item : tunnels.Elements()) {
            if (!item.is_object()) return true;
            const auto id = Find(item, "id");
            if (!id) continue;
            const auto place = static_cast<std::uint32_t>(developer->GetTunnelCount());
            const std::uint32_t found = ids.Insert(Text(id), place, idOf);
            TTunnel* tunnel = nullptr;
            if (found == place) {
                auto fresh = std::make_unique<TTunnel>();
                fresh->Id = Text(id);
                tunnel = developer->AppendTunnel(std::move(fresh));
            } else {
                tunnel = developer->GetTunnel(static_cast<int>(found));
            }
            if (!tunnel) return true; // a fresh endpoint takes every tunnel; never met
            ApplyText(item, "name", tunnel->Name);
            ApplyText(item, "ip", tunnel->Ip);
            ApplyWhole(item, "port", tunnel->Port, 0);
        }
    }
    return false;
}

bool ParseEndpointReply(const std::string& text, TEndpoint& endpoint, bool appendTunnels) {
    TJsonDocument parsed;
    const TNode document = ParseDocument(text, parsed);
    if (!document.is_object()) return true;
    if (const auto runtime = Find(document, "runtime")) endpoint.SetKeyId(std::string(Text(runtime)));
    ApplyText(document, "name", endpoint.Name);
    ApplyText(document, "location", endpoint.Location);
    ApplyWhole(document, "status", endpoint.Status, StatusUnknown);
    const auto tunnels = Find(document, "tunnels");
    if (!tunnels) return true;
    if (!tunnels.is_array()) return false;
    for (const auto& element : tunnels.Elements()) {
        if (!element.is_object()) return true;
        auto tunnel = ReadTunnel(element, "serverPort");
        if (appendTunnels) endpoint.AppendTunnel(std::move(tunnel));
    }
    return false;
}

bool ParseTunnelReply(const std::string& text, TTunnel& tunnel) {
    TJsonDocument parsed;
    const TNode document = ParseDocument(text, parsed);
    if (!document.is_object()) return true;
    ApplyText(document, "id", tunnel.Id);
    ApplyText(document, "name", tunnel.Name);
    ApplyText(document, "ip", tunnel.Ip);
    ApplyWhole(document, "port", tunnel.Port, 0);
    return false;
}

bool ParseConnectReply(const std::string& text, TEndpoint& endpoint, const std::string& apiHost,
                       TPortCheck isTaken) {
    TJsonDocument parsed;
    const TNode document = ParseDocument(text, parsed);
    if (!document.is_object()) return true;
    ReadSshData(document, endpoint.SshData, apiHost);
    const auto tunnels = Find(document, "tunnels");
    if (!tunnels) return true;
    if (!tunnels.is_array()) return false;
    for (const auto& element : tunnels.Elements()) {
        if (!element.is_object()) return true;
        const auto id = Find(element, "id");
        TTunnel* tunnel = id ? endpoint.FindTunnel(std::string(Text(id))) : nullptr;
        if (!tunnel) continue;
        ApplyWhole(element, "sshPort", tunnel->ServerPort, 0);
        // Tunnels handled earlier in this reply already hold their ports.
        tunnel->LocalPort = ChooseLocalPort(endpoint, tunnel->Port, isTaken);
    }
    return false;
}

bool ParseRuntimeConnect(const std::string& text, TRuntime& runtime, const std::string& apiHost) {
    TJsonDocument parsed;
    const TNode document = ParseDocument(text, parsed);
    if (!document.is_object()) return true;
    const auto payload = Find(document, "payload");
    if (!payload) return true;
    if (!payload.is_object()) return false;
    ReadSshData(payload, runtime.SshData, apiHost);
    const auto tunnels = Find(payload, "tunnels");
    if (!tunnels) return true;
    if (!tunnels.is_array()) return false;
    for (const auto& element : tunnels.Elements()) {
        if (!element.is_object()) return true;
        runtime.AppendTunnel(ReadTunnel(element, "sshPort"));
    }
    return false;
}

namespace {

constexpr const char* TopicTexts[] = {"connect", "connected", "disconnect", "disconnected",
                                      "error",   "status",    "password",   "consumption"};

TStreamTopic TopicFromText(const std::string& text) {
    for (int i = 0; i < static_cast<int>(std::size(TopicTexts)); ++i)
        if (text == TopicTexts[i]) return static_cast<TStreamTopic>(i);
    return TStreamTopic::Error;
}

} // namespace

TStreamTopic ParseStreamMessage(const std::string& text, TPayload& payload) {
    TJsonDocument parsed;
    const TNode document = ParseDocument(text, parsed);
    if (!document.is_object()) return TStreamTopic::Error;
    std::string topic;
    if (const auto value = Find(document, "topic")) {
        topic = Text(value);
        std::string name, argument;
        if (SplitText(topic, '/', {&name, &argument}) == 2) {
            topic = std::move(name);
            payload.Argument = std::move(argument);
        }
    }
    if (const auto value = Find(document, "payload")) {
        if (value.is_object()) {
            ApplyText(value, "id", payload.Id);
            ApplyText(value, "user", payload.User);
            if (const auto status = Find(value, "status")) {
                const int number = WholeNumberOr(status, 0);
                payload.Status = number == 1 || number == 2 ? number : 0;
            }
            if (const auto data = Find(value, "data")) DecimalNumber(data, payload.Data);
            if (const auto time = Find(value, "time")) DecimalNumber(time, payload.Time);
        } else if (topic == "password") {
            payload.Password = Text(value);
        } else {
            payload.Id = Text(value);
        }
    }
    return TopicFromText(topic);
}

// ---- writing ----

namespace {

// Compact text; a string that is not valid UTF-8 is written with replacement characters rather than failing.
std::string Dump(const ordered_json& body) {
    return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

} // namespace

std::string StreamTopicText(TStreamTopic topic) {
    const auto index = static_cast<int>(topic);
    if (index < 0 || index >= static_cast<int>(std::size(TopicTexts))) return "error";
    return TopicTexts[index];
}

std::string BuildSessionJson(const std::string& accountId) {
    ordered_json body = ordered_json::object();
    body["license"] = accountId;
    return Dump(body);
}

std::string BuildEndpointJson(const TDeveloper& developer, bool isNew) {
    ordered_json body = ordered_json::object();
    const bool sendPassword = isNew ? !developer.Password.empty() : developer.Password != PasswordPlaceholder;
    if (sendPassword) body["password"] = developer.Password;
    body["name"] = developer.Name;
    body["location"] = developer.Location;
    return Dump(body);
}

std::string BuildTunnelJson(const TTunnel& tunnel) {
    ordered_json body = ordered_json::object();
    body["id"] = tunnel.Id;
    body["name"] = tunnel.Name;
    body["ip"] = tunnel.Ip;
    body["port"] = std::to_string(tunnel.Port);
    return Dump(body);
}

ordered_json BuildStreamMessage(TStreamTopic topic) {
    ordered_json message = ordered_json::object();
    message["topic"] = StreamTopicText(topic);
    return message;
}

std::string BuildStreamTextMessage(TStreamTopic topic, const std::string& text) {
    auto message = BuildStreamMessage(topic);
    message["payload"] = text;
    return Dump(message);
}

std::string BuildStreamTunnelMessage(TStreamTopic topic, const TTunnel& tunnel) {
    auto message = BuildStreamMessage(topic);
    message["payload"] = tunnel.Id;
    return Dump(message);
}

std::string BuildStreamEndpointMessage(TStreamTopic topic, const TEndpoint& endpoint) {
    auto message = BuildStreamMessage(topic);
    ordered_json payload = ordered_json::object();
    payload["id"] = endpoint.KeyId;
    message["payload"] = std::move(payload);
    return Dump(message);
}

} // namespace qv
