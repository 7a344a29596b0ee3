#include "JsonDocument.h"

#include "IniFile.h"

#include <cstring>

namespace qv {

// Reads a text (RFC 8259, strict) into a document's flat list of values, one pass, no recursion.
class TJsonParser {
public:
    explicit TJsonParser(TJsonDocument& document)
        : Document(document), Base(document.Content.data()), At(Base), End(Base + document.Content.size()) {}

    bool Run() {
        // A byte-order mark in front of the text is no part of it.
        if (End - At >= 3 && std::memcmp(At, "\xEF\xBB\xBF", 3) == 0) At += 3;
        for (;;) {
            // A value is expected here.
            SkipBlanks();
            if (At == End) return false;
            const char c = *At;
            if (c == '{' || c == '[') {
                if (Depth == JsonMaxDepth) return false;
                const bool object = c == '{';
                Stack[Depth++] = Add(object ? TJsonDocument::KindObject : TJsonDocument::KindArray, 0);
                ++At;
                SkipBlanks();
                if (At != End && *At == (object ? '}' : ']')) {
                    ++At;
                    Close();
                } else {
                    if (object && !Key()) return false;
                    continue;
                }
            } else if (!Scalar(c)) {
                return false;
            }
            // After a value: a separator, the ends of containers, or the end of the text.
            for (;;) {
                SkipBlanks();
                if (Depth == 0) return At == End;
                if (At == End) return false;
                const bool object = (Document.Node(Stack[Depth - 1]).Head & TJsonDocument::KindMask) ==
                                    TJsonDocument::KindObject;
                if (*At == ',') {
                    ++At;
                    if (object && !Key()) return false;
                    break;
                }
                if (*At != (object ? '}' : ']')) return false;
                ++At;
                Close();
            }
        }
    }

private:
    using TNode = TJsonDocument::TNode;

    std::uint32_t Add(std::uint32_t head, std::uint32_t size) {
        const std::uint32_t index = Document.Count;
        const std::uint32_t slot = index & (TJsonDocument::BlockNodes - 1);
        if (slot == 0) Document.Blocks.emplace_back(new TNode[TJsonDocument::BlockNodes]);
        Document.Blocks.back()[slot] = TNode{head, size};
        ++Document.Count;
        return index;
    }

    void Close() {
        const std::uint32_t index = Stack[--Depth];
        Document.Blocks[index >> TJsonDocument::BlockShift][index & (TJsonDocument::BlockNodes - 1)].Size =
            Document.Count - index - 1;
    }

    void SkipBlanks() {
        while (At != End && (*At == ' ' || *At == '\n' || *At == '\r' || *At == '\t'))
            ++At;
    }

    // A member's name and its colon; the value follows.
    bool Key() {
        SkipBlanks();
        if (At == End || *At != '"' || !String()) return false;
        SkipBlanks();
        if (At == End || *At != ':') return false;
        ++At;
        return true;
    }

    bool Scalar(char c) {
        if (c == '"') return String();
        if (c == '-' || (c >= '0' && c <= '9')) return Number();
        for (const char* literal : {"true", "false", "null"}) {
            const std::size_t length = std::strlen(literal);
            if (static_cast<std::size_t>(End - At) >= length && std::memcmp(At, literal, length) == 0) {
                Text(At, c == 'n' ? 0 : length);
                At += length;
                return true;
            }
        }
        return false;
    }

    void Text(const char* first, std::size_t length) {
        Add(TJsonDocument::KindText | static_cast<std::uint32_t>(first - Base),
            static_cast<std::uint32_t>(length));
    }

    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    // Kept as written.
    bool Number() {
        const char* first = At;
        if (*At == '-') ++At;
        if (At == End || !IsDigit(*At)) return false;
        if (*At++ != '0')
            while (At != End && IsDigit(*At))
                ++At;
        if (At != End && *At == '.') {
            ++At;
            if (At == End || !IsDigit(*At)) return false;
            while (At != End && IsDigit(*At))
                ++At;
        }
        if (At != End && (*At == 'e' || *At == 'E')) {
            ++At;
            if (At != End && (*At == '+' || *At == '-')) ++At;
            if (At == End || !IsDigit(*At)) return false;
            while (At != End && IsDigit(*At))
                ++At;
        }
        Text(first, static_cast<std::size_t>(At - first));
        return true;
    }

    bool Hex4(unsigned& value) {
        if (End - At < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *At++;
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // The character of a \u escape (At after the "u"); a surrogate without its pair is U+FFFD, as a byte
    // that is not UTF-8 would be.
    bool Escaped(unsigned& code) {
        if (!Hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) {
            code = 0xFFFD;
        } else if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            char* const mark = At;
            if (End - At >= 6 && At[0] == '\\' && At[1] == 'u' && (At += 2, Hex4(low)) && low >= 0xDC00 &&
                low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
                At = mark; // whatever follows is read on its own
                code = 0xFFFD;
            }
        }
        return true;
    }

    static char* WriteUtf8(char* out, unsigned code) {
        if (code < 0x80) {
            *out++ = static_cast<char>(code);
        } else if (code < 0x800) {
            *out++ = static_cast<char>(0xC0 | (code >> 6));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out++ = static_cast<char>(0xE0 | (code >> 12));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out++ = static_cast<char>(0xF0 | (code >> 18));
            *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        }
        return out;
    }

    // Unescaped in place: an escape is never shorter than what it stands for.
    bool String() {
        char* first = ++At;
        while (At != End && *At != '"' && *At != '\\' && static_cast<unsigned char>(*At) >= 0x20)
            ++At;
        char* write = At;
        while (At != End && *At != '"') {
            const char c = *At;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                *write++ = *At++;
                continue;
            }
            if (++At == End) return false;
            const char kind = *At++;
            if (kind != 'u') {
                static constexpr std::string_view Names = "\"\\/bfnrt", Characters = "\"\\/\b\f\n\r\t";
                const std::size_t at = Names.find(kind);
                if (at == std::string_view::npos) return false;
                *write++ = Characters[at];
                continue;
            }
            unsigned code = 0;
            if (!Escaped(code)) return false;
            write = WriteUtf8(write, code);
        }
        if (At == End) return false;
        ++At;
        Text(first, static_cast<std::size_t>(write - first));
        return true;
    }

    TJsonDocument& Document;
    char* const Base;
    char* At;
    char* const End;
    std::uint32_t Stack[JsonMaxDepth];
    std::size_t Depth = 0;
};

bool TJsonDocument::Parse(std::string_view text) {
    // The text may be a value of this very document: it is copied before the old content goes.
    std::string content;
    try {
        // Decoded with replacement first, as any text received: one bad byte must not make the whole reply
        // unreadable. A NUL byte is a byte like any other: outside a string it is trailing text.
        if (text.size() < (std::size_t{1} << 30)) // offsets have 30 bits
            content = IsValidUtf8(text) ? std::string(text) : RepairUtf8(text);
    } catch (...) {
        content = std::string();
    }
    Release();
    if (content.empty() || content.size() >= (std::size_t{1} << 30)) return false;
    Content = std::move(content);
    try {
        if (TJsonParser(*this).Run()) return true;
    } catch (...) {
    }
    Release();
    return false;
}

void TJsonDocument::Release() {
    // Swapped with empty ones: clear() would keep the buffers.
    std::string().swap(Content);
    std::vector<std::unique_ptr<TNode[]>>().swap(Blocks);
    Count = 0;
}

std::size_t TJsonDocument::MemoryBytes() const {
    // An empty text holds no heap block of its own.
    const std::size_t content = Content.capacity() > std::string().capacity() ? Content.capacity() : 0;
    return content + Blocks.size() * BlockNodes * sizeof(TNode) + Blocks.capacity() * sizeof(Blocks[0]);
}

TJsonValue TJsonValue::Member(std::string_view name) const {
    if (!is_object()) return {};
    const std::uint32_t end = Document->Next(Index);
    for (std::uint32_t key = Index + 1; key < end;) {
        const std::uint32_t value = key + 1;
        if (TJsonValue(Document, key).Text() == name) return {Document, value};
        key = Document->Next(value);
    }
    return {};
}

} // namespace qv
