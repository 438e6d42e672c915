#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "json/object_writer.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace quorvel::json {
namespace {

std::string double_text(double d) {
    std::string out;
    append_double(out, d);
    return out;
}

std::string literal(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

// The layout rule applied to the general shortest digits of the standard library: the text
// every double must come out as (short decimals take a faster road to the same text).
std::string reference_double_text(double d) {
    char sci[40];
    std::string s(sci, std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr);
    std::string sign;
    if (s[0] == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    std::size_t e = s.find('e');
    int exponent = std::stoi(s.substr(e + 1));
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits.push_back(c);
    if (exponent >= -5 && exponent <= 15) {
        if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        auto integral = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integral) return sign + digits + std::string(integral - digits.size(), '0') + ".0";
        return sign + digits.substr(0, integral) + "." + digits.substr(integral);
    }
    std::string mantissa = digits.size() > 1 ? digits.substr(0, 1) + "." + digits.substr(1) : digits;
    return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + std::to_string(std::abs(exponent));
}

TEST(DoubleText, PositionalFromExponentMinusFiveToFifteenElseScientific) {
    struct Case { double value; const char* text; };
    const Case cases[] = {
        {5.0, "5.0"},
        {10.0, "10.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {123.45, "123.45"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-1e-7, "-1e-7"},
        {1000000000000000.0, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {999999999999999.9, "999999999999999.9"},
        {1e16, "1e+16"},
        {1.2345678901234568e17, "1.2345678901234568e+17"},
        {1e20, "1e+20"},
        {1e100, "1e+100"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(double_text(c.value), c.text) << c.text;
}

TEST(DoubleText, ReadsBackAsTheSameValue) {
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        std::string text = double_text(d);
        ASSERT_EQ(text, reference_double_text(d));
        ASSERT_LE(text.size(), kMaxDoubleText);
        double back = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(ec, std::errc()) << text;
        ASSERT_EQ(ptr, text.data() + text.size()) << text;
        ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
    }
}

TEST(DoubleText, ShortDecimalsComeOutAsTheGeneralRuleWritesThem) {
    std::mt19937_64 random(11);
    const double scales[] = {1, 10, 100, 1000, 1e4, 1e5, 1e6, 1e7};
    for (int i = 0; i < 200000; ++i) {
        auto digits = static_cast<double>(random() % 100000000000000ull >> (random() % 40));
        double d = digits / scales[random() % std::size(scales)];
        if (random() % 2) d = -d;
        ASSERT_EQ(double_text(d), reference_double_text(d)) << digits;
    }
}

TEST(CompactString, EscapesExactlyTheCharactersTheProtocolNames) {
    struct Case { std::string text; std::string json; };
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x01", 1), R"("\u0001")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x1f", R"("\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"a/b", R"("a/b")"},
    };
    for (const Case& c : cases) EXPECT_EQ(literal(c.text), c.json) << testing::PrintToString(c.text);
}

TEST(CompactString, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    struct Case { std::string text; std::string json; };
    const Case cases[] = {
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xc3", "\"\xef\xbf\xbd\""},                              // cut short at the end
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},              // overlong
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
        {"0123456789abcdef\xfe" "0123456789abcdef", "\"0123456789abcdef\xef\xbf\xbd" "0123456789abcdef\""},
    };
    for (const Case& c : cases) EXPECT_EQ(literal(c.text), c.json) << testing::PrintToString(c.text);
}

// The escaper takes whole 16- and 8-byte blocks where it can; a special character must be
// found wherever it falls in a block, and a character must survive a block or chunk edge.
std::string reference_literal(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(ch);
            }
        }
    }
    return out + "\"";
}

TEST(CompactString, FindsSpecialCharactersAtEveryPositionOfABlock) {
    const std::string specials[] = {"\"", "\\", "\n", std::string("\0", 1), "\x1f", "\xc3\xa9", "\xe2\x82\xac",
                                    "\xf0\x9f\x98\x80"};
    for (std::size_t length = 0; length <= 40; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (const std::string& special : specials) {
                std::string text(length, 'x');
                text.insert(at, special);
                ASSERT_EQ(literal(text), reference_literal(text)) << length << " " << at;
            }
        }
    }
}

TEST(CompactString, LongTextsKeepCharactersAcrossChunkEdges) {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) {
        text += "\xe2\x82\xac";
        text += std::string(static_cast<std::size_t>(i % 37), 'y');
        if (i % 5 == 0) text += "\"\n";
    }
    EXPECT_EQ(literal(text), reference_literal(text));
}

TEST(CompactString, AppendsAfterWhatIsAlreadyThere) {
    std::string out = "prefix:";
    append_string(out, "tab\there");
    append_string(out, "plain");
    EXPECT_EQ(out, "prefix:\"tab\\there\"\"plain\"");
}

TEST(CompactValue, WritesEveryKindWithoutWhiteSpaceInMemberOrder) {
    // Values are views: the items they show are kept here.
    Member inner[] = {{"z", Value(std::uint64_t{1})}, {"a", Value(std::int64_t{-2})},
                      {"z", Value(2.0)}};  // a repeated key is written as it is held
    Value list[] = {Value(), Value(true), Value(false), Value(0.5), Value("t\"x")};
    Member top[] = {{"list", Value(Array(list, std::size(list)))},
                    {"inner", Value(Object(inner, std::size(inner)))},
                    {"empty", Value(Object{})},
                    {"none", Value(Array{})},
                    {"max", Value(std::numeric_limits<std::uint64_t>::max())},
                    {"min", Value(std::numeric_limits<std::int64_t>::min())}};
    EXPECT_EQ(to_compact(Value(Object(top, std::size(top)))),
              R"({"list":[null,true,false,0.5,"t\"x"],"inner":{"z":1,"a":-2,"z":2.0},"empty":{},"none":[],)"
              R"("max":18446744073709551615,"min":-9223372036854775808})");
}

TEST(ObjectWriter, PutsCommasAndColonsAndEscapesKeysAndTexts) {
    std::string out;
    ObjectWriter w(out);
    w.begin_object()
        .key("id").string("a\"b")
        .key("n").number(18446744073709551615u)
        .key("list").strings(std::vector<std::string>{"x", "y"})
        .key("empty").begin_array().end_array()
        .key("nested").begin_object().key("ok").boolean(true).key("none").null().end_object()
        .key("rows").raw("[[1],[2]]")
        .end_object();
    EXPECT_TRUE(w.done());
    EXPECT_EQ(out, R"({"id":"a\"b","n":18446744073709551615,"list":["x","y"],"empty":[],)"
                   R"("nested":{"ok":true,"none":null},"rows":[[1],[2]]})");
}

TEST(ObjectWriter, ContinuesAnObjectWrittenBeforeIt) {
    std::string out = R"({"rows":[])";
    ObjectWriter(out, ObjectWriter::InObject{}).key("rowCount").number(0).end_object();
    EXPECT_EQ(out, R"({"rows":[],"rowCount":0})");
}

}  // namespace
}  // namespace quorvel::json
