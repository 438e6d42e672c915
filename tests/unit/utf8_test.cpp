#include <gtest/gtest.h>

#include "json/utf8.hpp"

namespace quorvel::json {
namespace {

TEST(Utf8, ValidityMatchesTheStrictRules) {
    struct Case { std::string bytes; bool valid; };
    const Case cases[] = {
        {"", true},
        {"plain ascii text that is longer than eight bytes", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac and \xf0\x9f\x98\x80", true},
        {"\xef\xbb\xbf", true},                // byte-order mark is valid UTF-8
        {"\xff", false},
        {"\xc0\xaf", false},                   // overlong slash
        {"\xe0\x80\xaf", false},               // overlong three-byte form
        {"\xed\xa0\x80", false},               // a surrogate
        {"\xf4\x90\x80\x80", false},           // above U+10FFFF
        {"abcdefgh\xc3", false},               // cut short after an ASCII run
        {"\xc3\x28", false},                   // bad continuation
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, WhiteSpaceOnlyFollowsTheUnicodeProperty) {
    struct Case { std::string text; bool blank; };
    const Case cases[] = {
        {"", true},
        {" \t\r\n\v\f", true},
        {"\xc2\xa0\xc2\xa0", true},            // U+00A0
        {"\xe3\x80\x80\xe2\x80\x8a\xc2\x85", true},  // U+3000, U+200A, U+0085
        {"\xe2\x80\xa8\xe2\x80\xa9", true},    // line and paragraph separators
        {"\xef\xbb\xbf", false},               // U+FEFF is not white space
        {"\xe2\x80\x8b", false},               // zero-width space is not either
        {" x ", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_unicode_white_space_only(c.text), c.blank) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace quorvel::json
