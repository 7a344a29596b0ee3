// The reader document against the JSON library: both take and refuse the same texts, and read the same
// values. Where the document is meant to differ the library is given the text as the document reads it: an
// escaped surrogate without its pair becomes an escaped U+FFFD, and a number too large for a double, which
// the document keeps as written, becomes 0 for the library and is compared as its text; a NUL byte, which
// ends the library's input but not the document's, becomes another control character. Nesting deeper than
// JsonMaxDepth is refused by the document alone. A parse also holds at most a small multiple of the text.
#include "IniFile.h"
#include "JsonDocument.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sanitizer/allocator_interface.h>
#include <string>
#include <vector>

namespace {

// What the library read, in order, with every member kept.
struct TExpected {
    enum class TKind { Text, Integer, Object, Array } Kind = TKind::Text;
    std::string Text;
    std::int64_t Integer = 0;
    bool Unsigned = false;
    std::vector<std::pair<std::string, std::unique_ptr<TExpected>>> Children;
};

class TBuilder {
public:
    // The numbers of the text in order, as written, with those too large for a double (given to the library
    // as 0) marked.
    explicit TBuilder(std::vector<std::pair<std::string, bool>> numbers) : Numbers(std::move(numbers)) {}

    std::unique_ptr<TExpected> Root;
    std::size_t MaxDepth = 0;

    bool null() { return Scalar(""); }
    bool boolean(bool value) { return Scalar(value ? "true" : "false"); }
    bool number_integer(std::int64_t value) { return Overflowed() || Whole(value, false); }
    bool number_unsigned(std::uint64_t value) {
        return Overflowed() || Whole(static_cast<std::int64_t>(value), true);
    }
    bool number_float(double, const std::string& text) { return Overflowed() || Scalar(text); }
    bool string(std::string& value) { return Scalar(value); }
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(std::size_t) { return Open(TExpected::TKind::Object); }
    bool start_array(std::size_t) { return Open(TExpected::TKind::Array); }
    bool key(std::string& name) {
        Name = name;
        return true;
    }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        Error = error.what();
        return false;
    }
    std::string Error;

private:
    // The next number was too large for a double: the document keeps it as written.
    bool Overflowed() {
        const std::size_t index = NextNumber++;
        return index < Numbers.size() && Numbers[index].second && Scalar(Numbers[index].first);
    }
    std::vector<std::pair<std::string, bool>> Numbers;
    std::size_t NextNumber = 0;

    TExpected* Place(std::unique_ptr<TExpected> value) {
        TExpected* placed = value.get();
        if (Stack.empty())
            Root = std::move(value);
        else
            Stack.back()->Children.emplace_back(Name, std::move(value));
        return placed;
    }
    bool Scalar(const std::string& text) {
        auto value = std::make_unique<TExpected>();
        value->Text = text;
        Place(std::move(value));
        return true;
    }
    bool Whole(std::int64_t number, bool isUnsigned) {
        auto value = std::make_unique<TExpected>();
        value->Kind = TExpected::TKind::Integer;
        value->Integer = number;
        value->Unsigned = isUnsigned;
        Place(std::move(value));
        return true;
    }
    bool Open(TExpected::TKind kind) {
        auto value = std::make_unique<TExpected>();
        value->Kind = kind;
        Stack.push_back(Place(std::move(value)));
        if (Stack.size() > MaxDepth) MaxDepth = Stack.size();
        return true;
    }
    bool Close() {
        Stack.pop_back();
        return true;
    }
    std::vector<TExpected*> Stack;
    std::string Name;
};

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

void Compare(const TExpected& expected, qv::TJsonValue value) {
    switch (expected.Kind) {
    case TExpected::TKind::Text:
        Check(!value.is_object() && !value.is_array() && value.Text() == expected.Text);
        break;
    case TExpected::TKind::Integer: {
        // Kept as written: the same number, whatever its spelling ("-0").
        const std::string_view text = value.Text();
        bool same = false;
        if (expected.Unsigned) {
            std::uint64_t number = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
            same = error == std::errc() && end == text.data() + text.size() &&
                   number == static_cast<std::uint64_t>(expected.Integer);
        } else {
            std::int64_t number = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
            same = error == std::errc() && end == text.data() + text.size() && number == expected.Integer;
        }
        Check(same);
        break;
    }
    case TExpected::TKind::Array: {
        Check(value.is_array());
        std::size_t i = 0;
        for (const qv::TJsonValue element : value.Elements()) {
            Check(i < expected.Children.size());
            Compare(*expected.Children[i++].second, element);
        }
        Check(i == expected.Children.size());
        break;
    }
    case TExpected::TKind::Object: {
        Check(value.is_object());
        // The first occurrence of each name counts.
        for (std::size_t i = 0; i < expected.Children.size(); ++i) {
            bool first = true;
            for (std::size_t j = 0; j < i && first; ++j)
                first = expected.Children[j].first != expected.Children[i].first;
            if (!first) continue;
            const qv::TJsonValue member = value.Member(expected.Children[i].first);
            Check(static_cast<bool>(member));
            Compare(*expected.Children[i].second, member);
        }
        break;
    }
    }
}

// Heap bytes taken during a call, seen through the address sanitizer's hooks (the fuzz build always has it):
// the most held at once beyond what was held before.
std::atomic<bool> Counting{false};
std::atomic<long long> Live{0}, Peak{0};

void OnAllocate(const volatile void*, std::size_t size) {
    if (!Counting) return;
    const long long live = Live += static_cast<long long>(size);
    long long peak = Peak.load();
    while (live > peak && !Peak.compare_exchange_weak(peak, live)) {
    }
}

void OnRelease(const volatile void* block) {
    if (Counting)
        Live -= static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(block)));
}

template <class Call> long long PeakHeapOf(Call&& call) {
    static const int installed = __sanitizer_install_malloc_and_free_hooks(OnAllocate, OnRelease);
    (void)installed;
    Live = 0;
    Peak = 0;
    Counting = true;
    call();
    Counting = false;
    return Peak;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code of the \u escape at `at` (a backslash), or -1.
long EscapeAt(const std::string& text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    for (std::size_t i = at + 2; i < at + 6; ++i)
        if (!IsHex(text[i])) return -1;
    return std::strtol(text.substr(at + 2, 4).c_str(), nullptr, 16);
}

// The text as the document reads it, for the library: every escaped surrogate without its pair becomes an
// escaped U+FFFD, every number that a double cannot hold becomes 0 (listed in `numbers`, in order with the
// others, as written), and a NUL byte another control character.
std::string AsTheDocumentReadsIt(const std::string& text,
                                 std::vector<std::pair<std::string, bool>>& numbers) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString && c == '\\') {
            const long code = EscapeAt(text, i);
            if (code >= 0xD800 && code <= 0xDBFF) {
                const long low = EscapeAt(text, i + 6);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    out.append(text, i, 12);
                    i += 12;
                } else {
                    out += "\\ufffd";
                    i += 6;
                }
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
                out += "\\ufffd";
                i += 6;
            } else {
                out.append(text, i, std::min<std::size_t>(2, text.size() - i));
                i += 2;
            }
            continue;
        }
        if (c == '"') inString = !inString;
        if (!inString && (c == '-' || (c >= '0' && c <= '9'))) {
            std::size_t end = i + 1;
            while (end < text.size() &&
                   std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)
                ++end;
            const std::string number = text.substr(i, end - i);
            // Only a whole JSON number: runs such as 5e512.1 or 01e400 are refused by both.
            static const std::regex Grammar(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
            const bool overflows =
                !std::isfinite(std::strtod(number.c_str(), nullptr)) && std::regex_match(number, Grammar);
            numbers.emplace_back(number, overflows);
            out += overflows ? std::string("0") : number;
            i = end;
            continue;
        }
        // The library takes a NUL byte for the end of its input; another control character is refused by
        // both, inside a string and out, as the document refuses the NUL.
        out += c == '\0' ? '\x01' : c;
        ++i;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qv::TJsonDocument document;
    bool read = false;
    const long long peak = PeakHeapOf([&] { read = document.Parse(text); });
    // The text (up to three times over where bytes are replaced) and 8 bytes a value, in blocks of 4096.
    Check(peak <= static_cast<long long>(6 * size) + (64 << 10));

    std::vector<std::pair<std::string, bool>> numbers;
    const std::string asRead = AsTheDocumentReadsIt(qv::RepairUtf8(text), numbers);
    TBuilder builder(std::move(numbers));
    const bool expected =
        nlohmann::json::sax_parse(asRead, &builder, nlohmann::json::input_format_t::json, true, false);
    if (expected && read)
        Compare(*builder.Root, document.Root());
    else if (expected)
        Check(builder.MaxDepth > qv::JsonMaxDepth);
    else
        Check(!read);
    return 0;
}
