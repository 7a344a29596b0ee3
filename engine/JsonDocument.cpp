#include "JsonDocument.h"

#include "IniFile.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace qv {

namespace {

// Objects with more members than this are sorted once built, so that a lookup does not scan them.
constexpr std::size_t LinearLookupLimit = 16;

class TDocumentBuilder {
public:
    explicit TDocumentBuilder(TJsonNode& root) : Root(root) {}

    bool null() { return Scalar(std::string()); }
    bool boolean(bool value) { return Scalar(value ? "true" : "false"); }
    bool number_integer(std::int64_t value) { return Scalar(std::to_string(value)); }
    bool number_unsigned(std::uint64_t value) { return Scalar(std::to_string(value)); }
    bool number_float(double, const std::string& text) { return Scalar(std::string(text)); }
    bool string(std::string& value) { return Scalar(std::move(value)); }
    bool binary(nlohmann::json::binary_t&) { return Scalar(std::string()); }

    bool start_object(std::size_t) { return Open(TJsonNode::TKind::Object); }
    bool start_array(std::size_t) { return Open(TJsonNode::TKind::Array); }

    bool key(std::string& name) {
        PendingName = std::move(name);
        return true;
    }

    bool end_object() {
        TJsonNode& object = *Stack.back();
        if (object.Children.size() > LinearLookupLimit) {
            // Stable, so the first occurrence of a name stays first among its equals.
            std::stable_sort(object.Children.begin(), object.Children.end(),
                             [](const TJsonNode& a, const TJsonNode& b) { return a.Name < b.Name; });
            object.Sorted = true;
        }
        Stack.pop_back();
        return true;
    }

    bool end_array() {
        Stack.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool Scalar(std::string&& text) {
        TJsonNode node;
        node.Value = std::move(text);
        Place(std::move(node));
        return true;
    }

    bool Open(TJsonNode::TKind kind) {
        if (Stack.size() >= JsonMaxDepth) return false;
        TJsonNode node;
        node.Kind = kind;
        node.Children.reserve(8); // the objects of the replies have a handful of members
        Stack.push_back(Place(std::move(node)));
        return true;
    }

    // A container's address stays valid while it is filled: nothing is added to its parent meanwhile.
    TJsonNode* Place(TJsonNode&& node) {
        if (Stack.empty()) {
            Root = std::move(node);
            return &Root;
        }
        TJsonNode& parent = *Stack.back();
        if (parent.is_object()) node.Name = std::move(PendingName);
        parent.Children.push_back(std::move(node));
        return &parent.Children.back();
    }

    TJsonNode& Root;
    std::vector<TJsonNode*> Stack;
    std::string PendingName;
};

} // namespace

bool ParseJsonDocument(std::string_view text, TJsonNode& document) {
    try {
        // Decoded with replacement first, as any text received: one bad byte must not make the whole reply
        // unreadable.
        std::string repaired;
        if (!IsValidUtf8(text)) {
            repaired = RepairUtf8(text);
            text = repaired;
        }
        TDocumentBuilder builder(document);
        return nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (...) {
        return false;
    }
}

const TJsonNode* FindMember(const TJsonNode& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto& members = object.Children;
    if (object.Sorted) {
        const auto it =
            std::lower_bound(members.begin(), members.end(), name,
                             [](const TJsonNode& member, const char* n) { return member.Name < n; });
        return it != members.end() && it->Name == name ? &*it : nullptr;
    }
    for (const auto& member : members)
        if (member.Name == name) return &member;
    return nullptr;
}

const std::string& NodeText(const TJsonNode& value) {
    static const std::string none;
    return value.Kind == TJsonNode::TKind::Text ? value.Value : none;
}

} // namespace qv
