// The reader document: what it holds for a text, and which texts it refuses.
#include "JsonDocument.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace qv {
namespace {

// ---- content ----

// The document written back in one canonical form: texts quoted, names before a colon.
void Write(TJsonValue value, std::string& out) {
    if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const TJsonValue element : value.Elements()) {
            if (!first) out += ',';
            first = false;
            Write(element, out);
        }
        out += ']';
    } else if (value.is_object()) {
        out += "{object}";
    } else {
        out += '"';
        out += value.Text();
        out += '"';
    }
}

struct ContentCase {
    std::string Text;
    const char* Expected; // the canonical form; nullptr: refused
};
void PrintTo(const ContentCase& c, std::ostream* os) {
    *os << c.Text;
}

class DocumentContentTest : public ::testing::TestWithParam<ContentCase> {};

TEST_P(DocumentContentTest, ReadsAsWritten) {
    TJsonDocument document;
    const bool read = document.Parse(GetParam().Text);
    if (!GetParam().Expected) {
        EXPECT_FALSE(read);
        EXPECT_FALSE(document.Root());
        return;
    }
    ASSERT_TRUE(read);
    std::string out;
    Write(document.Root(), out);
    EXPECT_EQ(out, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DocumentContentTest,
    ::testing::Values(
        ContentCase{R"( [1, -0, 2.50, 1e400, -3E-2, true, false, null, ""] )",
                    R"(["1","-0","2.50","1e400","-3E-2","true","false","",""])"},
        ContentCase{R"([[[]],[{"a":[1]}],[],[[2],3]])", R"([[[]],[{object}],[],[["2"],"3"]])"},
        ContentCase{R"(["\"\\\/\b\f\n\r\t","\u00e8\u20ac","\ud83d\ude00x","\u0041"])",
                    "[\"\"\\/\b\f\n\r\t\",\"\xC3\xA8\xE2\x82\xAC\",\"\xF0\x9F\x98\x80x\",\"A\"]"},
        ContentCase{"\xEF\xBB\xBF[1]", R"(["1"])"}, // a byte-order mark in front
        // A NUL byte outside a string is trailing text, inside one an unescaped control character.
        ContentCase{std::string("{\"a\":1}\0junk", 12), nullptr},
        ContentCase{std::string("[1]\0", 4), nullptr}, ContentCase{std::string("[\"a\0\"]", 6), nullptr},
        ContentCase{"\"text\"", "\"text\""}, ContentCase{"", nullptr}, ContentCase{" ", nullptr},
        ContentCase{"[1] [2]", nullptr}, ContentCase{"[1,]", nullptr}, ContentCase{"[,1]", nullptr},
        ContentCase{"{\"a\"}", nullptr}, ContentCase{"{\"a\":1,}", nullptr}, ContentCase{"{1:1}", nullptr},
        ContentCase{"[01]", nullptr}, ContentCase{"[1.]", nullptr}, ContentCase{"[.5]", nullptr},
        ContentCase{"[1e]", nullptr}, ContentCase{"[+1]", nullptr}, ContentCase{"[-]", nullptr},
        ContentCase{"[tru]", nullptr}, ContentCase{"[True]", nullptr},
        ContentCase{"[\"a\tb\"]", nullptr}, // a control character must be escaped
        ContentCase{R"(["\x"])", nullptr}, ContentCase{R"(["\u12G4"])", nullptr},
        ContentCase{R"(["\ud800\u12G4"])", nullptr}, ContentCase{"[\"open", nullptr},
        ContentCase{"[1", nullptr}, ContentCase{"[1}", nullptr}, ContentCase{"{\"a\":1]", nullptr}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(DocumentMemberTest, FirstOfTwoEqualNamesCountsAndNestedValuesAreSteppedOver) {
    TJsonDocument document;
    ASSERT_TRUE(document.Parse(R"({"x":{"a":[1,{"b":2}],"b":3},"b":"first","b":"second","":[]})"));
    const TJsonValue root = document.Root();
    EXPECT_EQ(root.Member("b").Text(), "first");
    EXPECT_EQ(root.Member("x").Member("b").Text(), "3");
    EXPECT_TRUE(root.Member("").is_array());
    EXPECT_FALSE(root.Member("a"));                         // only deeper down
    EXPECT_FALSE(root.Member("x").Member("a").Member("b")); // an array has no members
    EXPECT_EQ(root.Member("x").Text(), "");                 // a container has no text
    int elements = 0;
    for (const TJsonValue element : root.Elements()) // an object has no elements
        elements += element ? 1 : 0;
    EXPECT_EQ(elements, 0);
    EXPECT_FALSE(TJsonValue().Member("b"));
    ASSERT_TRUE(document.Parse(R"({"nul":"a\u0000b"})"));
    EXPECT_EQ(document.Root().Member("nul").Text(), std::string_view("a\0b", 3));
}

TEST(DocumentMemberTest, NestingUpToTheLimit) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    TJsonDocument document;
    EXPECT_TRUE(document.Parse(nested(JsonMaxDepth)));
    EXPECT_FALSE(document.Parse(nested(JsonMaxDepth + 1)));
    EXPECT_FALSE(document.Parse(nested(1000000))); // refused, not a crash
    // A document parsed again holds only the new text.
    ASSERT_TRUE(document.Parse(R"({"a":"b"})"));
    EXPECT_EQ(document.Root().Member("a").Text(), "b");
}

// A refused text leaves nothing behind, wherever the parse stopped.
TEST(DocumentMemberTest, ARefusedTextHoldsNoMemory) {
    std::string unclosed = "[";
    for (int i = 0; i < 100000; ++i)
        unclosed += "1,";
    for (const std::string& text : {unclosed + "1", unclosed + "]]", std::string(1 << 20, ' ')}) {
        TJsonDocument document;
        ASSERT_TRUE(document.Parse("[1]"));
        EXPECT_FALSE(document.Parse(text));
        EXPECT_FALSE(document.Root());
        EXPECT_EQ(document.MemoryBytes(), 0u);
    }
}

// A value of the document itself can be the next text to read.
TEST(DocumentMemberTest, ATextOfTheDocumentItselfIsReadAfresh) {
    TJsonDocument document;
    const std::string inner = R"({"a":[1,2],"b":")" + std::string(200, 'x') + R"("})";
    std::string quoted;
    for (const char c : inner)
        quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    ASSERT_TRUE(document.Parse(R"({"inner":")" + quoted + R"("})"));
    ASSERT_EQ(document.Root().Member("inner").Text(), inner);
    ASSERT_TRUE(document.Parse(document.Root().Member("inner").Text()));
    EXPECT_EQ(document.Root().Member("b").Text(), std::string(200, 'x'));
    EXPECT_TRUE(document.Root().Member("a").is_array());
    // Refused the same way: the old content is not read once gone.
    ASSERT_TRUE(document.Parse(R"(["[1,", "x"])"));
    EXPECT_FALSE(document.Parse((*document.Root().Elements().begin()).Text()));
}

TEST(DocumentMemberTest, ABlockBoundaryInsideAContainer) {
    // Far more values than one block holds, with containers that start in one block and end in the next.
    std::string text = "[";
    for (int i = 0; i < 10000; ++i)
        text += (i ? ",[" : "[") + std::to_string(i) + ",{\"k\":" + std::to_string(i) + "}]";
    text += "]";
    TJsonDocument document;
    ASSERT_TRUE(document.Parse(text));
    int i = 0;
    for (const TJsonValue element : document.Root().Elements()) {
        auto inner = element.Elements().begin();
        ASSERT_EQ((*inner).Text(), std::to_string(i));
        ++inner;
        ASSERT_EQ((*inner).Member("k").Text(), std::to_string(i));
        ++i;
    }
    EXPECT_EQ(i, 10000);
    EXPECT_LE(document.MemoryBytes(), 5 * text.size() + (64 << 10));
}

} // namespace
} // namespace qv
