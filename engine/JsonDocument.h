#pragma once
// The one JSON reader under every reader of outside text (REST replies, stream messages, news): a document
// whose scalars are kept as their text. Bytes that are not UTF-8 are replaced by U+FFFD before parsing, so
// one bad byte spoils one value rather than the whole reply; nesting deeper than MaxDepth is refused, so no
// reply can exhaust the stack of a reader that walks it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct TJsonNode {
    enum class TKind : unsigned char { Text, Object, Array };
    TKind Kind = TKind::Text;
    bool Sorted = false;             // an object's members sorted by name (stable) for lookups
    std::string Name;                // as a member of an object
    std::string Value;               // text of a scalar: a string's content, a number as written,
                                     // "true"/"false", null as the empty text
    std::vector<TJsonNode> Children; // members of an object or elements of an array

    bool is_object() const { return Kind == TKind::Object; }
    bool is_array() const { return Kind == TKind::Array; }
};

// Far deeper than any reply of the service.
inline constexpr std::size_t JsonMaxDepth = 256;

// False for a text that is not one JSON value or nests deeper than JsonMaxDepth. Never throws.
bool ParseJsonDocument(std::string_view text, TJsonNode& document);
// The first member of that name, or none (also for a value that is not an object).
const TJsonNode* FindMember(const TJsonNode& object, const char* name);
// The text of a value; objects and arrays have none.
const std::string& NodeText(const TJsonNode& value);

} // namespace qv
