// The reader document against the JSON library: both take and refuse the same texts, and read the same
// values, except where the document is meant to differ: an escaped surrogate without its pair (U+FFFD) and a
// number too large for a double (kept as written), where the library refuses the whole text, and nesting
// deeper than JsonMaxDepth (refused).
#include "IniFile.h"
#include "JsonDocument.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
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
    std::unique_ptr<TExpected> Root;
    std::size_t MaxDepth = 0;

    bool null() { return Scalar(""); }
    bool boolean(bool value) { return Scalar(value ? "true" : "false"); }
    bool number_integer(std::int64_t value) { return Whole(value, false); }
    bool number_unsigned(std::uint64_t value) { return Whole(static_cast<std::int64_t>(value), true); }
    bool number_float(double, const std::string& text) { return Scalar(text); }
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

bool HasSurrogateEscape(const std::string& text) {
    for (std::size_t i = 0; i + 3 < text.size(); ++i)
        if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
            std::string_view("89abAB89ABabcdefCDEF").find(text[i + 3]) != std::string_view::npos)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qv::TJsonDocument document;
    const bool read = document.Parse(text);

    const std::string repaired = qv::RepairUtf8(text);
    TBuilder builder;
    const bool expected =
        nlohmann::json::sax_parse(repaired, &builder, nlohmann::json::input_format_t::json, true, false);
    if (expected && read)
        Compare(*builder.Root, document.Root());
    else if (expected)
        Check(builder.MaxDepth > qv::JsonMaxDepth);
    else if (read)
        Check(HasSurrogateEscape(repaired) || builder.Error.find("number overflow") != std::string::npos);
    return 0;
}
