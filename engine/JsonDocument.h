#pragma once
// The one JSON reader under every reader of outside text (REST replies, stream messages, news): a document
// whose scalars are kept as their text. Bytes that are not UTF-8 are replaced by U+FFFD before parsing, and
// so is an escaped surrogate without its pair, so one bad character spoils one value rather than the whole
// reply; nesting deeper than JsonMaxDepth is refused, so no reply can exhaust the stack of a reader that
// walks it.
//
// A document costs a small multiple of its text whatever the text holds: one copy of the text, in which the
// strings are unescaped in place, and 8 bytes per value (a flat list in document order, allocated in blocks,
// each container counting the values below it so that a reader can step over it).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Far deeper than any reply of the service.
inline constexpr std::size_t JsonMaxDepth = 256;

class TJsonDocument;

// One value of a document, valid while the document lives and is not parsed again; an empty handle stands
// for a value that is not there.
class TJsonValue {
public:
    TJsonValue() = default;

    explicit operator bool() const { return Document != nullptr; }
    bool is_object() const;
    bool is_array() const;
    // A string's content, a number as written, "true"/"false", null as the empty text; containers have none.
    std::string_view Text() const;
    // The first member of that name, or none (also for a value that is not an object).
    TJsonValue Member(std::string_view name) const;

    // The elements of an array in order; none for any other value.
    class TIterator {
    public:
        TJsonValue operator*() const { return {Document, Index}; }
        TIterator& operator++();
        bool operator!=(const TIterator& other) const { return Index != other.Index; }

    private:
        friend class TJsonValue;
        TIterator(const TJsonDocument* document, std::uint32_t index) : Document(document), Index(index) {}
        const TJsonDocument* Document;
        std::uint32_t Index;
    };
    struct TElements {
        TIterator First, Last;
        TIterator begin() const { return First; }
        TIterator end() const { return Last; }
    };
    TElements Elements() const;

private:
    friend class TJsonDocument;
    TJsonValue(const TJsonDocument* document, std::uint32_t index) : Document(document), Index(index) {}

    const TJsonDocument* Document = nullptr;
    std::uint32_t Index = 0;
};

class TJsonDocument {
public:
    TJsonDocument() = default;
    TJsonDocument(const TJsonDocument&) = delete; // values point at their document
    TJsonDocument& operator=(const TJsonDocument&) = delete;

    // False for a text that is not one JSON value (a NUL byte outside a string is trailing text), nests
    // deeper than JsonMaxDepth or is 1 GiB or longer (replies are capped far below); a refused text leaves an
    // empty document that holds no memory. Never throws. The text may be a value of this document; values of
    // an earlier parse are invalid afterwards.
    bool Parse(std::string_view text);
    // The top-level value; none before a successful parse.
    TJsonValue Root() const { return Count ? TJsonValue(this, 0) : TJsonValue(); }
    // Bytes the document holds, for the benchmarks and the tests of its cost.
    std::size_t MemoryBytes() const;

private:
    friend class TJsonValue;
    friend class TJsonParser;

    // A scalar: its kind and offset in Content in Head, its length in Size. A container: its kind in Head
    // and the number of values below it (members' names included) in Size.
    struct TNode {
        std::uint32_t Head;
        std::uint32_t Size;
    };
    static constexpr std::uint32_t KindMask = 3u << 30;
    static constexpr std::uint32_t KindText = 0;
    static constexpr std::uint32_t KindObject = 1u << 30;
    static constexpr std::uint32_t KindArray = 2u << 30;
    static constexpr unsigned BlockShift = 12; // 4096 values (32 KiB) a block
    static constexpr std::uint32_t BlockNodes = 1u << BlockShift;

    // Frees the content and the values, buffers included.
    void Release();

    const TNode& Node(std::uint32_t index) const {
        return Blocks[index >> BlockShift][index & (BlockNodes - 1)];
    }
    // The index after a value and everything below it.
    std::uint32_t Next(std::uint32_t index) const {
        const TNode& node = Node(index);
        return (node.Head & KindMask) == KindText ? index + 1 : index + 1 + node.Size;
    }

    std::string Content; // the text, its strings unescaped in place
    std::vector<std::unique_ptr<TNode[]>> Blocks;
    std::uint32_t Count = 0;
};

inline bool TJsonValue::is_object() const {
    return Document && (Document->Node(Index).Head & TJsonDocument::KindMask) == TJsonDocument::KindObject;
}

inline bool TJsonValue::is_array() const {
    return Document && (Document->Node(Index).Head & TJsonDocument::KindMask) == TJsonDocument::KindArray;
}

inline std::string_view TJsonValue::Text() const {
    if (!Document) return {};
    const auto& node = Document->Node(Index);
    if ((node.Head & TJsonDocument::KindMask) != TJsonDocument::KindText) return {};
    return {Document->Content.data() + (node.Head & ~TJsonDocument::KindMask), node.Size};
}

inline TJsonValue::TIterator& TJsonValue::TIterator::operator++() {
    Index = Document->Next(Index);
    return *this;
}

inline TJsonValue::TElements TJsonValue::Elements() const {
    if (!is_array()) return {{Document, 0}, {Document, 0}};
    return {{Document, Index + 1}, {Document, Document->Next(Index)}};
}

} // namespace qv
