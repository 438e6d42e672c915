// The JSON reader: syntax error sentences and where they point, number kinds, strings and
// escapes, nesting, the found-part of type errors, and collapsing repeated keys.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

using quorvel::json::Kind;
using quorvel::json::Value;

// The error message of a text that must not parse.
std::string error_of(std::string_view text) {
    // Parses without keeping the text; when the text unexpectedly parses, the compact form of what
    // was read is returned instead, so a failed comparison shows what the reader made of it.
    quorvel::json::ReadError error;
    auto value = quorvel::json::parse(text, error);
    if (value) return "parsed: " + quorvel::json::to_compact(*value);
    return error.display();
}

// Reads through the owning entry point, which takes its own copy of the text. A failed read is
// reported with the text and the error sentence, then an empty Document is returned so the calling
// test can go on and report its own mismatch.
quorvel::json::Document parsed(std::string_view text) {
    quorvel::json::ReadError error;
    auto value = quorvel::json::parse_owning(std::string(text), error);
    // The message after `<<` is shown only when the expectation fails.
    EXPECT_TRUE(value.has_value()) << text << " => " << error.display();
    return value ? std::move(*value) : quorvel::json::Document();
}

// One text that must not parse, paired with the exact sentence its error displays, position suffix
// included.
struct SyntaxCase {
    std::string_view text;
    std::string_view message;
};

// Faults seen while looking at the next byte point at that byte; faults in a byte already
// taken point at that byte too, as the last one taken; at the end both point at the last byte.
TEST(JsonReaderSyntax, SentencesAndColumns) {
    // Columns count bytes from 1, and 0 means no byte on that line was taken yet. For "[1 2]", the
    // fault is seen while looking at `2`, the fourth byte, so it points at column 4. For the empty
    // text, nothing was taken, so it points at column 0.
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"@", "expected value at line 1 column 1"},
        {"\xC2\xA0 1", "expected value at line 1 column 1"},  // a no-break space is no JSON white space
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1,2,]", "trailing comma at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,,}", "key must be a string at line 1 column 8"},
        {"[,1]", "expected value at line 1 column 2"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"fals e", "expected ident at line 1 column 5"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e400]", "number out of range at line 1 column 9"},
        {"1e99999999999", "number out of range at line 1 column 12"},  // at the digit that overflows
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"0123456789abcdefghij\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12x4\"", "invalid escape at line 1 column 6"},  // the first byte that is no hex digit
        {"\"\\uD800\\u12x4\"", "invalid escape at line 1 column 12"},
        {"{\"op\":\"ping\",\"id\":\"\\u12\"}", "invalid escape at line 1 column 24"},
        {"\"a\\u12\"", "EOF while parsing a string at line 1 column 7"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        {"[1]x", "trailing characters at line 1 column 4"},
        {"{\"a\":1}}", "trailing characters at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
    };
    // Each failure prints the offending text so the case can be found in the table.
    for (const SyntaxCase& c : cases) EXPECT_EQ(error_of(c.text), c.message) << "text: " << c.text;
}

// Texts of several lines ("execute" command texts) count lines and restart columns.
TEST(JsonReaderSyntax, LinesOfMultiLineTexts) {
    const SyntaxCase cases[] = {
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"[1,\n2 3]", "expected `,` or `]` at line 2 column 3"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        {"{\n  \"a\": \"x\ny\"\n}", "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"},
        {"{\"a\":\n", "EOF while parsing a value at line 2 column 0"},
        {"\n\n  [1]  x", "trailing characters at line 3 column 8"},
    };
    for (const SyntaxCase& c : cases) EXPECT_EQ(error_of(c.text), c.message) << "text: " << c.text;
}

TEST(JsonReaderSyntax, NestingLimitIs127Levels) {
    // 127 opening brackets followed by 127 closing ones is the deepest nesting still accepted.
    std::string deepest = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parsed(deepest).is_array());

    std::string too_deep = std::string(128, '[') + std::string(128, ']');
    // The 128th `[` is the 128th byte, so the limit is reported at column 128.
    EXPECT_EQ(error_of(too_deep), "recursion limit exceeded at line 1 column 128");

    // Objects count alike, and the limit points at the brace that opens the 128th level.
    std::string objects;
    // Each "{\"k\":" is 5 bytes, so after 127 of them the opening brace of the 128th level is byte
    // 127 * 5 + 1 = 636.
    for (int i = 0; i < 127; ++i) objects += "{\"k\":";
    objects += "{}";
    objects += std::string(127, '}');
    EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));

    // Siblings do not add up: only the depth counts.
    std::string wide = "[" + std::string(126, '[') + std::string(126, ']') + "," + std::string(126, '[') +
                       std::string(126, ']') + "]";
    EXPECT_TRUE(parsed(wide).is_array());
}

// A number text paired with the value kind the reader must give it.
struct NumberCase {
    std::string_view text;
    Kind kind;
};

TEST(JsonReaderNumbers, Kinds) {
    // Integers that fit in 64 bits unsigned are Uint, negative ones that fit in 64 bits signed are
    // Int. Anything with a fraction or an exponent, negative zero, or an integer past either range
    // becomes Double.
    const NumberCase cases[] = {
        {"0", Kind::Uint},
        {"5", Kind::Uint},
        {"18446744073709551615", Kind::Uint},
        {"18446744073709551616", Kind::Double},
        {"-1", Kind::Int},
        {"-9223372036854775808", Kind::Int},
        {"-9223372036854775809", Kind::Double},
        {"-0", Kind::Double},
        {"5.0", Kind::Double},
        {"1e2", Kind::Double},
        {"1E+2", Kind::Double},
        {"-0.0", Kind::Double},
        {"0e400", Kind::Double},
        {"123456789012345678901234567890", Kind::Double},
    };
    // Each case is printed on failure.
    for (const NumberCase& c : cases) EXPECT_EQ(parsed(c.text).kind(), c.kind) << c.text;

    EXPECT_EQ(parsed("18446744073709551615").as_uint(), 18446744073709551615ULL);
    EXPECT_EQ(parsed("-9223372036854775808").as_int(), INT64_MIN);
    EXPECT_EQ(parsed("-42").as_int(), -42);
    // One past the smallest signed 64-bit integer no longer fits as an Int, and as a double it
    // rounds to exactly -2^63.
    EXPECT_EQ(parsed("-9223372036854775809").as_double(), -9223372036854775808.0);
    EXPECT_EQ(parsed("18446744073709551616").as_double(), 18446744073709551616.0);
    // "-0" must keep its sign as a double, which is why it is not read as an integer zero.
    EXPECT_TRUE(std::signbit(parsed("-0").as_double()));
    EXPECT_EQ(parsed("5.0").as_double(), 5.0);
    EXPECT_EQ(parsed("1e2").as_double(), 100.0);
}

// Floats are rounded correctly; what is too small for a double becomes zero of its sign,
// and only what is too large is refused.
TEST(JsonReaderNumbers, FloatsAreCorrectlyRounded) {
    // Each text is checked against the C library's correctly rounded strtod, including subnormals,
    // values next to the double limits, and halfway cases.
    const std::string_view texts[] = {
        "0.1", "2.2250738585072011e-308", "2.2250738585072012e-308", "1.7976931348623157e308",
        "4.9e-324", "7.038531e-26", "9007199254740993.0", "0.30000000000000004", "123.456e-7",
        "1.00000000000000011102230246251565404236316680908203125",
        "2.4703282292062328e-324", "0.000000000000000000000000000001e30",
    };
    for (std::string_view text : texts) {
        // strtod needs a NUL-terminated string, and a string_view does not guarantee one, so a
        // std::string copy is made.
        std::string copy(text);
        EXPECT_EQ(parsed(text).as_double(), std::strtod(copy.c_str(), nullptr)) << text;
    }
    // 2e-324 is below half of the smallest subnormal (about 4.94e-324), so it rounds to zero. A
    // zero mantissa with a huge exponent is still zero, not out of range.
    const NumberCase zeros[] = {{"1e-400", Kind::Double}, {"-1e-400", Kind::Double}, {"0.0e99999999999", Kind::Double},
                                {"1e-99999999999", Kind::Double}, {"2e-324", Kind::Double}};
    for (const NumberCase& c : zeros) EXPECT_EQ(parsed(c.text).as_double(), 0.0) << c.text;
    EXPECT_TRUE(std::signbit(parsed("-1e-400").as_double()));
    // 0.0001 times 10^310 is 10^306, which is inside the double range even though the exponent
    // alone is not.
    EXPECT_EQ(parsed("0.0001e310").as_double(), 1e306);
    // A long fraction of zeros that still underflows is zero, not out of range.
    EXPECT_EQ(parsed("0." + std::string(500, '0') + "1e100").as_double(), 0.0);
    // A long integer part that overflows is out of range, even with a negative exponent.
    EXPECT_EQ(error_of("1" + std::string(400, '0') + "e-50"), "number out of range at line 1 column 405");
}

// A string literal paired with the bytes the reader must produce after escapes are resolved.
struct StringCase {
    std::string_view text;
    std::string_view value;
};

TEST(JsonReaderStrings, EscapesAreResolved) {
    // Escaped code points come out as UTF-8, surrogate pairs combine into one four-byte sequence,
    // raw UTF-8 passes through unchanged, and a long string mixes plain runs with escapes.
    const StringCase cases[] = {
        {R"("")", ""},
        {R"("abc")", "abc"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
        {"\"caf\xC3\xA9 \xE2\x82\xAC\"", "caf\xC3\xA9 \xE2\x82\xAC"},
        {R"("0123456789abcdefghijklmnop\nqrstuvwxyz0123456789\"end")",
         "0123456789abcdefghijklmnop\nqrstuvwxyz0123456789\"end"},
        {R"("\u0000")", std::string_view("\0", 1)},
    };
    // as_string must compare as a byte range, since the last case's value is a single NUL byte.
    // That byte is spelled with an explicit length because a plain literal would end at it.
    for (const StringCase& c : cases) EXPECT_EQ(parsed(c.text).as_string(), c.value) << c.text;
}

TEST(JsonReaderValues, ObjectsKeepTextOrderAndRepeatedKeys) {
    // The last key is written as an escape and resolves to "b", so the object holds three members
    // named "b" besides "a".
    quorvel::json::Document v = parsed(R"({"b":1,"a":[true,null,"x"],"b":{"c":-2.5},"\u0062":false})");
    const auto& members = v.as_object();
    // ASSERT stops the test here, so the index reads below never go past the end.
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "b");
    EXPECT_EQ(members[3].key, "b");
    // The writer keeps every repeated key in its text order, and spells the escaped key plainly.
    EXPECT_EQ(quorvel::json::to_compact(v), R"({"b":1,"a":[true,null,"x"],"b":{"c":-2.5},"b":false})");
    EXPECT_EQ(quorvel::json::to_compact(parsed(" \t\r\n[ ] ")), "[]");
    EXPECT_EQ(quorvel::json::to_compact(parsed("{ }")), "{}");

    // Containers of many items (the reader's scratch block is then kept as it is) beside
    // small ones, read before, around and after them: each keeps its own items.
    std::string many, keys;
    // 100,000 items per list, and object keys cycle through k0 to k6, so the objects carry many
    // repeated keys.
    for (int i = 0; i < 100'000; ++i) {
        many += (i ? "," : "") + std::to_string(i);
        keys += (i ? ",\"k" : "\"k") + std::to_string(i % 7) + "\":" + std::to_string(i);
    }
    // The text has no white space, so the compact writer must give it back byte for byte.
    const std::string text = "[[1,2,3],{\"a\":[4,5],\"m\":[" + many + "],\"o\":{" + keys + "},\"z\":[6]},[" + many +
                             "],{" + keys + "},[[7],[" + many + "]],8]";
    EXPECT_EQ(quorvel::json::to_compact(parsed(text)), text);
}

TEST(JsonReaderDescribe, FoundParts) {
    // The found-part describes the parsed value, not its source text. For example, "1e20" is shown
    // as `1e+20`, "2.7017e4" as `27017.0`, and "-0" as `-0.0`. Arrays read as "sequence" and
    // objects as "map".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"5", "integer `5`"},
        {"-3", "integer `-3`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"80.0", "floating point `80.0`"},
        {"1e20", "floating point `1e+20`"},
        {"-0", "floating point `-0.0`"},
        {"2.7017e4", "floating point `27017.0`"},
        {"[1]", "sequence"},
        {"{}", "map"},
        {R"("ping")", R"(string "ping")"},
        {R"("a\"b\\c")", R"(string "a\"b\\c")"},
        {R"("l1\nl2\tx\r\u0000\u001b\u007f\u0085")", R"(string "l1\nl2\tx\r\0\u{1b}\u{7f}\u{85}")"},
        {"\"caf\xC3\xA9\"", "string \"caf\xC3\xA9\""},
    };
    // Each text is printed on failure.
    for (const auto& [text, found] : cases) EXPECT_EQ(quorvel::json::describe(parsed(text)), found) << text;
}

TEST(JsonReaderErrors, DisplayWithoutPosition) {
    // Built from a message alone, the error displays no position suffix.
    quorvel::json::ReadError error{"missing field `id`"};
    EXPECT_EQ(error.display(), "missing field `id`");
    // Setting has_position makes display add " at line L column C" from the line and column
    // fields.
    error.has_position = true;
    error.line = 1;
    error.column = 7;
    EXPECT_EQ(error.display(), "missing field `id` at line 1 column 7");
}

TEST(JsonValue, CollapseKeepsFirstPlaceAndLastValueAtEveryDepth) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"a":{"x":1,"x":2},"a":{"y":1,"y":[{"z":1,"z":2}]}})", R"({"a":{"y":[{"z":2}]}})"},
        {R"([{"k":1,"k":null},{"k":2}])", R"([{"k":null},{"k":2}])"},
        {R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
        {R"("plain")", R"("plain")"},
    };
    // Collapsing works in place on the parsed Document, and the result is then compared in compact
    // form.
    for (const auto& [text, collapsed] : cases) {
        quorvel::json::Document v = parsed(text);
        quorvel::json::collapse_repeated_keys(v);
        EXPECT_EQ(quorvel::json::to_compact(v), collapsed) << text;
    }

    // Large objects (looked up by hash) behave the same.
    std::string text = "{";
    std::string expected = "{";
    // The first pass writes k0 to k39 once each. The expected text keeps that order but gives even
    // keys their second value i + 100.
    for (int i = 0; i < 40; ++i) {
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        expected += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 2 == 0 ? i + 100 : i) + ",";
    }
    // The second pass repeats only the even keys, 20 of them, for 60 members in all.
    for (int i = 0; i < 40; i += 2) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i + 100) + ",";
    // Both builders leave a trailing comma, which is turned into the closing brace.
    text.back() = '}';
    expected.back() = '}';
    quorvel::json::Document v = parsed(text);
    quorvel::json::collapse_repeated_keys(v);
    EXPECT_EQ(quorvel::json::to_compact(v), expected);
}

}  // namespace
