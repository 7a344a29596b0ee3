// The URL encoder: valid URLs pass unchanged, everything a URL may not carry is percent-encoded.
#include "Httpinterface.h"

#include <gtest/gtest.h>
#include <ostream>

namespace qv {
namespace {

// One EncodeUrl row. Name becomes the gtest parameter name, so it must be a valid identifier.
struct TUrlCase {
    const char* Name;
    std::string Input;
    std::string Expected;
};

class EncodeUrlTest : public testing::TestWithParam<TUrlCase> {};

TEST_P(EncodeUrlTest, EncodesOnlyWhatAUrlCannotCarry) {
    EXPECT_EQ(EncodeUrl(GetParam().Input), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeUrlTest,
    testing::Values(
        TUrlCase{"ValidPath", "https://api.example.net:3443/api/v1/endpoint/AB-12345678/tunnel/65a1f",
                 "https://api.example.net:3443/api/v1/endpoint/AB-12345678/tunnel/65a1f"},
        TUrlCase{"ExistingEscapesKept", "https://h:1/a%20b?x=%C3%A9&y=1#f",
                 "https://h:1/a%20b?x=%C3%A9&y=1#f"},
        TUrlCase{"ReservedKept", "https://h:1/a;b,c=d:e@f!$'()*+~_.-", "https://h:1/a;b,c=d:e@f!$'()*+~_.-"},
        TUrlCase{"Blank", "https://h:1/api/v1/endpoint/AB 1", "https://h:1/api/v1/endpoint/AB%201"},
        TUrlCase{"NonAscii", "https://h:1/caf\xC3\xA9", "https://h:1/caf%C3%A9"},
        TUrlCase{"Unsafe", "https://h:1/<\"\\^`{|}>", "https://h:1/%3C%22%5C%5E%60%7B%7C%7D%3E"},
        TUrlCase{"Controls", "https://h:1/a\r\nb\x7F", "https://h:1/a%0D%0Ab%7F"}, TUrlCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<TUrlCase>& info) { return info.param.Name; });

// Identifiers in a path: one segment whatever they hold; those that name no resource of their own are
// refused.
struct TSegmentCase {
    const char* Name;
    std::string Id;
    bool Accepted;
    std::string Expected;
};

void PrintTo(const TSegmentCase& c, std::ostream* os) {
    *os << c.Name;
}

class PathSegmentTest : public testing::TestWithParam<TSegmentCase> {};

// The output segment starts as 'untouched' and is checked only when the id is accepted, so this
// test does not cover what a refusal leaves in it.
TEST_P(PathSegmentTest, OneSegmentOrRefused) {
    std::string segment = "untouched";
    EXPECT_EQ(EncodePathSegment(GetParam().Id, segment), GetParam().Accepted);
    if (GetParam().Accepted) {
        EXPECT_EQ(segment, GetParam().Expected);
    }
}

// EncodePathSegment encodes the slash, question mark, hash and percent that EncodeUrl keeps, so
// 'x/../RT-1' stays a single segment. It refuses only the empty id and the dot segments '.' and
// '..'; '...' passes unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, PathSegmentTest,
                         testing::Values(TSegmentCase{"KeyId", "AB-12345678", true, "AB-12345678"},
                                         TSegmentCase{"Unreserved", "a.b_c~d-9", true, "a.b_c~d-9"},
                                         TSegmentCase{"Slash", "x/../RT-1", true, "x%2F..%2FRT-1"},
                                         TSegmentCase{"QueryAndFragment", "RT-1?x#y", true, "RT-1%3Fx%23y"},
                                         TSegmentCase{"PercentAndBlank", "50% off", true, "50%25%20off"},
                                         TSegmentCase{"NonAscii", "caf\xC3\xA9", true, "caf%C3%A9"},
                                         TSegmentCase{"ThreeDots", "...", true, "..."},
                                         TSegmentCase{"Empty", "", false, ""},
                                         TSegmentCase{"Dot", ".", false, ""},
                                         TSegmentCase{"DotDot", "..", false, ""}),
                         [](const testing::TestParamInfo<TSegmentCase>& info) { return info.param.Name; });

} // namespace
} // namespace qv
