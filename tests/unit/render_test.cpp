/*
 * Renders BSON documents to JSON. append_row_text writes an indented text with two blanks per
 * level and `$`-keyed extended forms for types JSON lacks. append_row_literal writes that same
 * text as one compact JSON string, which compact_of_text rebuilds for comparison. Both append to
 * the caller's string and return a RowText telling whether the row was shown, too deep, or
 * unreadable, writing an empty object in the last two cases. Documents are built with libbson, or
 * byte by byte for shapes libbson would tidy up or that would be slow to build.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <bson/bson.h>

#include "json/writer.hpp"
#include "mongo/convert.hpp"

namespace quorvel::mongo {
namespace {

// Renders into a fresh string, dropping the RowText result.
std::string row_text(const bson_t* doc) {
    std::string out;
    append_row_text(out, doc);
    return out;
}

// Renders the literal into a fresh string, dropping the RowText result.
std::string row_literal(const bson_t* doc) {
    std::string out;
    append_row_literal(out, doc);
    return out;
}

// What the compact writer makes of the row text: the literal must be exactly this.
std::string compact_of_text(const bson_t* doc) {
    std::string out;
    // Quoting the row text with the compact writer's string escaping gives the reference the
    // literal must match.
    json::append_string(out, row_text(doc));
    return out;
}

// A document made of the bytes of one element "v" of `type` holding `value` (for values that
// libbson's append functions would tidy up first).
std::vector<std::uint8_t> raw_document(bson_type_t type, const std::string& value) {
    // Body of one element: the type byte, the key "v" with its NUL (two bytes appended), the raw
    // value, then the document's closing NUL.
    std::string body;
    body.push_back(static_cast<char>(type));
    body.append("v", 2);
    body.append(value);
    body.push_back('\0');
    // The 4-byte length prefix counts itself. For the regex case the value is 6 bytes, so the body
    // is 1 + 2 + 6 + 1 = 10 bytes and the total is 14.
    auto total = static_cast<std::uint32_t>(body.size() + 4);
    std::vector<std::uint8_t> bytes;
    // BSON lengths are little-endian, so the lowest byte comes first.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(total >> (8 * i)));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// A fixed ObjectId read from 24 hex digits, so expected texts can spell it out.
bson_oid_t sample_oid() {
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
    return oid;
}

TEST(RowText, AnIntegerAndADoubleGiveFourLines) {
    BsonDocument doc;
    bson_append_int32(doc.get(), "count", -1, 42);
    bson_append_double(doc.get(), "price", -1, 2.0);
    // The double 2.0 keeps its ".0", so it stays distinct from the integer 42.
    EXPECT_EQ(row_text(doc.get()), "{\n  \"count\": 42,\n  \"price\": 2.0\n}");
}

TEST(RowText, EmptyContainersAreWrittenOnOneLine) {
    BsonDocument empty;
    EXPECT_EQ(row_text(empty.get()), "{}");

    BsonDocument doc;
    // One child is reused for the document and then the array. Each begin must be closed by its
    // end before the parent takes another member.
    bson_t child;
    bson_append_document_begin(doc.get(), "a", -1, &child);
    bson_append_document_end(doc.get(), &child);
    bson_append_array_begin(doc.get(), "b", -1, &child);
    bson_append_array_end(doc.get(), &child);
    EXPECT_EQ(row_text(doc.get()), "{\n  \"a\": {},\n  \"b\": []\n}");
}

TEST(RowText, NestingIndentsTwoBlanksPerLevel) {
    BsonDocument doc;
    // Array members are appended under the keys "0", "1", and so on, as libbson arrays require;
    // the renderer writes only their values.
    bson_t array, inner, inner_array, object;
    bson_append_array_begin(doc.get(), "a", -1, &array);
    bson_append_int64(&array, "0", -1, 1);
    bson_append_document_begin(&array, "1", -1, &inner);
    bson_append_array_begin(&inner, "b", -1, &inner_array);
    bson_append_bool(&inner_array, "0", -1, true);
    bson_append_null(&inner_array, "1", -1);
    bson_append_array_end(&inner, &inner_array);
    bson_append_document_end(&array, &inner);
    bson_append_array_end(doc.get(), &array);
    bson_append_document_begin(doc.get(), "c", -1, &object);
    bson_append_utf8(&object, "d", -1, "x", -1);
    bson_append_document_end(doc.get(), &object);
    EXPECT_EQ(row_text(doc.get()), R"({
  "a": [
    1,
    {
      "b": [
        true,
        null
      ]
    }
  ],
  "c": {
    "d": "x"
  }
})");
}

// One BSON type: a name for failure messages, a function that appends it as "v", and the exact row
// text expected.
struct TypeCase {
    const char* name;
    void (*append)(bson_t*);  // appends the member "v"
    const char* text;
};

// A fresh vector on each call, so both tests that use the table start from the same cases.
std::vector<TypeCase> type_cases() {
    // Non-finite doubles become $numberDouble strings. Dates from the epoch up to the end of year
    // 9999 are shown as UTC text with trailing zero digits of the milliseconds dropped (1500 gives
    // ".5", 12 gives ".012"). Dates before the epoch or after that year fall back to $numberLong.
    // Binary subtypes are written as two hex digits.
    return {
        {"double", [](bson_t* d) { bson_append_double(d, "v", -1, 1.5); }, "{\n  \"v\": 1.5\n}"},
        {"double exponent", [](bson_t* d) { bson_append_double(d, "v", -1, 1e16); }, "{\n  \"v\": 1e+16\n}"},
        {"negative zero", [](bson_t* d) { bson_append_double(d, "v", -1, -0.0); }, "{\n  \"v\": -0.0\n}"},
        {"NaN", [](bson_t* d) { bson_append_double(d, "v", -1, std::nan("")); },
         "{\n  \"v\": {\n    \"$numberDouble\": \"NaN\"\n  }\n}"},
        {"infinity", [](bson_t* d) { bson_append_double(d, "v", -1, HUGE_VAL); },
         "{\n  \"v\": {\n    \"$numberDouble\": \"Infinity\"\n  }\n}"},
        {"negative infinity", [](bson_t* d) { bson_append_double(d, "v", -1, -HUGE_VAL); },
         "{\n  \"v\": {\n    \"$numberDouble\": \"-Infinity\"\n  }\n}"},
        {"string", [](bson_t* d) { bson_append_utf8(d, "v", -1, "q\"b\\\b\t\n\f\r\x01\x7f/\xc3\xa9", -1); },
         "{\n  \"v\": \"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\x7f/\xc3\xa9\"\n}"},
        {"string with a null", [](bson_t* d) { bson_append_utf8(d, "v", -1, "a\0b", 3); }, "{\n  \"v\": \"a\\u0000b\"\n}"},
        {"int32", [](bson_t* d) { bson_append_int32(d, "v", -1, -7); }, "{\n  \"v\": -7\n}"},
        {"int64", [](bson_t* d) { bson_append_int64(d, "v", -1, std::numeric_limits<std::int64_t>::min()); },
         "{\n  \"v\": -9223372036854775808\n}"},
        {"bool", [](bson_t* d) { bson_append_bool(d, "v", -1, false); }, "{\n  \"v\": false\n}"},
        {"null", [](bson_t* d) { bson_append_null(d, "v", -1); }, "{\n  \"v\": null\n}"},
        {"binary subtype 0",
         [](bson_t* d) { bson_append_binary(d, "v", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>("\x01\x02\x03"), 3); },
         "{\n  \"v\": {\n    \"$binary\": {\n      \"base64\": \"AQID\",\n      \"subType\": \"00\"\n    }\n  }\n}"},
        {"binary subtype 4",
         [](bson_t* d) { bson_append_binary(d, "v", -1, BSON_SUBTYPE_UUID, reinterpret_cast<const std::uint8_t*>("\x01\x02\x03\x04"), 4); },
         "{\n  \"v\": {\n    \"$binary\": {\n      \"base64\": \"AQIDBA==\",\n      \"subType\": \"04\"\n    }\n  }\n}"},
        {"binary user subtype, empty",
         [](bson_t* d) { bson_append_binary(d, "v", -1, BSON_SUBTYPE_USER, nullptr, 0); },
         "{\n  \"v\": {\n    \"$binary\": {\n      \"base64\": \"\",\n      \"subType\": \"80\"\n    }\n  }\n}"},
        {"object id",
         [](bson_t* d) {
             bson_oid_t oid = sample_oid();
             bson_append_oid(d, "v", -1, &oid);
         },
         "{\n  \"v\": {\n    \"$oid\": \"0123456789abcdef01234567\"\n  }\n}"},
        {"date at the epoch", [](bson_t* d) { bson_append_date_time(d, "v", -1, 0); },
         "{\n  \"v\": {\n    \"$date\": \"1970-01-01T00:00:00Z\"\n  }\n}"},
        {"date with half a second", [](bson_t* d) { bson_append_date_time(d, "v", -1, 1500); },
         "{\n  \"v\": {\n    \"$date\": \"1970-01-01T00:00:01.5Z\"\n  }\n}"},
        {"date with 12 milliseconds", [](bson_t* d) { bson_append_date_time(d, "v", -1, 12); },
         "{\n  \"v\": {\n    \"$date\": \"1970-01-01T00:00:00.012Z\"\n  }\n}"},
        {"date on a leap day", [](bson_t* d) { bson_append_date_time(d, "v", -1, 951782400250); },
         "{\n  \"v\": {\n    \"$date\": \"2000-02-29T00:00:00.25Z\"\n  }\n}"},
        {"last date as text", [](bson_t* d) { bson_append_date_time(d, "v", -1, 253402300799999); },
         "{\n  \"v\": {\n    \"$date\": \"9999-12-31T23:59:59.999Z\"\n  }\n}"},
        {"date after the year 9999", [](bson_t* d) { bson_append_date_time(d, "v", -1, 253402300800000); },
         "{\n  \"v\": {\n    \"$date\": {\n      \"$numberLong\": \"253402300800000\"\n    }\n  }\n}"},
        {"date before the epoch", [](bson_t* d) { bson_append_date_time(d, "v", -1, -1000); },
         "{\n  \"v\": {\n    \"$date\": {\n      \"$numberLong\": \"-1000\"\n    }\n  }\n}"},
        {"regular expression", [](bson_t* d) { bson_append_regex(d, "v", -1, "^a\"", "im"); },
         "{\n  \"v\": {\n    \"$regularExpression\": {\n      \"pattern\": \"^a\\\"\",\n      \"options\": \"im\"\n    }\n  }\n}"},
        {"db pointer",
         [](bson_t* d) {
             bson_oid_t oid = sample_oid();
             bson_append_dbpointer(d, "v", -1, "db.c", &oid);
         },
         "{\n  \"v\": {\n    \"$dbPointer\": {\n      \"$ref\": \"db.c\",\n      \"$id\": {\n        \"$oid\": "
         "\"0123456789abcdef01234567\"\n      }\n    }\n  }\n}"},
        {"code", [](bson_t* d) { bson_append_code(d, "v", -1, "f()"); }, "{\n  \"v\": {\n    \"$code\": \"f()\"\n  }\n}"},
        {"symbol", [](bson_t* d) { bson_append_symbol(d, "v", -1, "s", -1); },
         "{\n  \"v\": {\n    \"$symbol\": \"s\"\n  }\n}"},
        {"code with scope",
         [](bson_t* d) {
             bson_t scope;
             bson_init(&scope);
             bson_append_int32(&scope, "x", -1, 1);
             bson_append_code_with_scope(d, "v", -1, "f(x)", &scope);
             bson_destroy(&scope);
         },
         "{\n  \"v\": {\n    \"$code\": \"f(x)\",\n    \"$scope\": {\n      \"x\": 1\n    }\n  }\n}"},
        {"code with empty scope",
         [](bson_t* d) {
             bson_t scope;
             bson_init(&scope);
             bson_append_code_with_scope(d, "v", -1, "f()", &scope);
             bson_destroy(&scope);
         },
         "{\n  \"v\": {\n    \"$code\": \"f()\",\n    \"$scope\": {}\n  }\n}"},
        {"timestamp", [](bson_t* d) { bson_append_timestamp(d, "v", -1, 4294967295u, 1); },
         "{\n  \"v\": {\n    \"$timestamp\": {\n      \"t\": 4294967295,\n      \"i\": 1\n    }\n  }\n}"},
        {"decimal128",
         [](bson_t* d) {
             bson_decimal128_t dec;
             bson_decimal128_from_string("1.50", &dec);
             bson_append_decimal128(d, "v", -1, &dec);
         },
         "{\n  \"v\": {\n    \"$numberDecimal\": \"1.50\"\n  }\n}"},
        {"min key", [](bson_t* d) { bson_append_minkey(d, "v", -1); }, "{\n  \"v\": {\n    \"$minKey\": 1\n  }\n}"},
        {"max key", [](bson_t* d) { bson_append_maxkey(d, "v", -1); }, "{\n  \"v\": {\n    \"$maxKey\": 1\n  }\n}"},
        {"undefined", [](bson_t* d) { bson_append_undefined(d, "v", -1); },
         "{\n  \"v\": {\n    \"$undefined\": true\n  }\n}"},
    };
}

// Each type is rendered in its own fresh document.
TEST(RowText, EveryBsonTypeHasItsForm) {
    for (const TypeCase& c : type_cases()) {
        BsonDocument doc;
        c.append(doc.get());
        EXPECT_EQ(row_text(doc.get()), c.text) << c.name;
    }
}

// Extended forms inside an array are indented by their own depth, like any other nested object.
TEST(RowText, ExtendedFormsIndentWithTheirDepth) {
    BsonDocument doc;
    bson_t array;
    bson_append_array_begin(doc.get(), "list", -1, &array);
    bson_oid_t oid = sample_oid();
    bson_append_oid(&array, "0", -1, &oid);
    bson_append_date_time(&array, "1", -1, -1);
    bson_append_array_end(doc.get(), &array);
    EXPECT_EQ(row_text(doc.get()), R"({
  "list": [
    {
      "$oid": "0123456789abcdef01234567"
    },
    {
      "$date": {
        "$numberLong": "-1"
      }
    }
  ]
})");
}

TEST(RowText, RegularExpressionOptionsAreSorted) {
    // Built from raw bytes so the options stay in the order "xsi" as stored; the renderer must
    // sort them to "isx".
    auto bytes = raw_document(BSON_TYPE_REGEX, std::string("a\0xsi\0", 6));
    bson_t doc;
    // The view borrows bytes, which outlives doc for the whole test.
    ASSERT_TRUE(bson_init_static(&doc, bytes.data(), bytes.size()));
    EXPECT_EQ(row_text(&doc),
              "{\n  \"v\": {\n    \"$regularExpression\": {\n      \"pattern\": \"a\",\n      \"options\": \"isx\"\n    }\n  }\n}");
}

// A decimal and a generic binary deep inside a document render alongside the other members rather
// than replacing the whole row.
TEST(RowText, DecimalsAndGenericBinariesNoLongerBlankTheDocument) {
    BsonDocument doc;
    bson_append_int32(doc.get(), "a", -1, 1);
    bson_t inner;
    bson_append_document_begin(doc.get(), "deep", -1, &inner);
    bson_decimal128_t dec;
    bson_decimal128_from_string("-0.001", &dec);
    bson_append_decimal128(&inner, "d", -1, &dec);
    bson_append_binary(&inner, "b", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>("x"), 1);
    bson_append_document_end(doc.get(), &inner);
    EXPECT_EQ(row_text(doc.get()), R"({
  "a": 1,
  "deep": {
    "d": {
      "$numberDecimal": "-0.001"
    },
    "b": {
      "$binary": {
        "base64": "eA==",
        "subType": "00"
      }
    }
  }
})");
}

TEST(RowText, KeysAreEscapedAndBytesThatAreNotUtf8Replaced) {
    BsonDocument doc;
    // The key's quote and tab are escaped, while its valid two-byte sequence passes through. The
    // stray 0xff in the value becomes the replacement character.
    bson_append_utf8(doc.get(), "k\"\t\xc3\xa9", -1, "bad\xff", -1);
    // A lead byte followed by `(` is not a valid sequence: only the lead byte is replaced and `(`
    // is kept.
    bson_append_int32(doc.get(), "\xe2\x28", -1, 1);
    EXPECT_EQ(row_text(doc.get()), "{\n  \"k\\\"\\t\xc3\xa9\": \"bad\xef\xbf\xbd\",\n  \"\xef\xbf\xbd(\": 1\n}");
}

TEST(RowText, DocumentsThatCannotBeReadRenderAsAnEmptyObject) {
    // A string whose length runs past the document.
    const std::uint8_t corrupt[] = {16, 0, 0, 0, 2, 'a', 0, 50, 0, 0, 0, 'x', 0, 0, 0, 0};
    bson_t doc;
    // The view only checks the outer length, so it is accepted, and the fault shows up when the
    // elements are walked.
    ASSERT_TRUE(bson_init_static(&doc, corrupt, sizeof corrupt));
    std::string out = "before:";
    // Text already in the string is kept, and only the empty object is appended.
    EXPECT_EQ(append_row_text(out, &doc), RowText::Unreadable);
    EXPECT_EQ(out, "before:{}");
    out = "before:";
    // The literal of an unreadable row is the quoted empty object.
    EXPECT_EQ(append_row_literal(out, &doc), RowText::Unreadable);
    EXPECT_EQ(out, "before:\"{}\"");
}

// The bytes of {"a": {"a": ... innermost}} with `depth` documents in all, written straight
// out (building it with libbson would copy it once per level).
std::vector<std::uint8_t> nested_bytes(int depth, const bson_t* innermost) {
    // Each wrapper adds 4 length bytes, a type byte, the key "a", its NUL, and a closing NUL: 8
    // bytes per level.
    std::vector<std::uint8_t> bytes;
    auto put_length = [&](std::uint32_t n) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    };
    for (int level = 0; level < depth - 1; ++level) {
        // Level 0 is outermost and wraps depth - 1 - level more levels. For example, with depth 2
        // and a 16-byte innermost document, the outer length is 16 + 8 = 24.
        put_length(static_cast<std::uint32_t>(innermost->len + 8 * (depth - 1 - level)));
        bytes.insert(bytes.end(), {BSON_TYPE_DOCUMENT, 'a', 0});
    }
    const std::uint8_t* data = bson_get_data(innermost);
    bytes.insert(bytes.end(), data, data + innermost->len);
    // One closing NUL for each wrapper, written after the innermost document.
    bytes.insert(bytes.end(), static_cast<std::size_t>(depth - 1), 0);
    return bytes;
}

// The view points into a local vector, so its bytes are copied into an owned document before the
// vector goes away.
BsonDocument nested(int depth, const bson_t* innermost) {
    auto bytes = nested_bytes(depth, innermost);
    bson_t view;
    EXPECT_TRUE(bson_init_static(&view, bytes.data(), bytes.size()));
    BsonDocument doc;
    bson_copy_to(&view, doc.get());
    return doc;
}

// {"a": {"a": ... {"leaf": 1}}} with `depth` documents in all.
BsonDocument nested(int depth) {
    // The leaf document is the innermost of the chain.
    BsonDocument leaf;
    bson_append_int32(leaf.get(), "leaf", -1, 1);
    return nested(depth, leaf.get());
}

TEST(RowText, DepthIsBoundedSoHostileRepliesCannotExhaustTheStack) {
    // 200 documents is within the 256 that are shown.
    BsonDocument deep = nested(200);
    std::string text = row_text(deep.get());
    // The leaf sits 2 * 200 blanks in, so a run of 398 blanks followed by the leaf is found within
    // it.
    EXPECT_NE(text.find(std::string(2 * 199, ' ') + "\"leaf\": 1"), std::string::npos);
    EXPECT_EQ(row_literal(deep.get()), compact_of_text(deep.get()));

    // 100,000 levels is far past the limit, and the row is rendered as an empty object rather than
    // recursing that deep.
    BsonDocument too_deep = nested(100000);
    EXPECT_EQ(row_text(too_deep.get()), "{}");
    EXPECT_EQ(row_literal(too_deep.get()), "\"{}\"");

    // The caller learns why a row shows as "{}": 256 levels are shown, one more is too deep.
    for (int depth : {256, 257, 100000}) {
        SCOPED_TRACE(depth);
        // 256 is the last depth still Shown; anything past it is TooDeep.
        const RowText expected = depth <= 256 ? RowText::Shown : RowText::TooDeep;
        BsonDocument doc = nested(depth);
        std::string out;
        EXPECT_EQ(append_row_text(out, doc.get()), expected);
        // Appending to the same string is fine here, since only the returned status is checked.
        EXPECT_EQ(append_row_literal(out, doc.get()), expected);
    }
}

// Each value at its longest: the widest numbers, texts of the character that grows most when
// escaped just within and just past the size escaped in one piece, binaries around the
// encoder's chunk, and every extended form. Each document holds the value as "v".
struct NamedDocument {
    const char* name;
    BsonDocument doc;
};

std::vector<NamedDocument> longest_values() {
    std::vector<NamedDocument> cases;
    // Builds each document at once with the given append function, then moves it into the list.
    auto add = [&](const char* name, auto append) {
        NamedDocument c{name, BsonDocument()};
        append(c.doc.get());
        cases.push_back(std::move(c));
    };
    // The text is taken by reference; that is fine because add runs the appender before returning.
    auto add_text = [&](const char* name, const std::string& text) {
        add(name, [&](bson_t* d) { bson_append_utf8(d, "v", -1, text.data(), static_cast<int>(text.size())); });
    };
    auto add_binary = [&](const char* name, std::size_t size, bson_subtype_t subtype) {
        // Bytes vary as i * 7, cut to 8 bits, so the encoder sees changing input rather than one
        // repeated byte.
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
        add(name, [&](bson_t* d) { bson_append_binary(d, "v", -1, subtype, bytes.data(), static_cast<std::uint32_t>(size)); });
    };
    const std::string short_controls(4096, '\x01');
    const std::string long_controls(4097, '\x01');
    std::string mixed;
    while (mixed.size() < 9000) mixed += "\"\\\n\x01\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 x";
    const bson_oid_t oid = sample_oid();

    add("widest double", [](bson_t* d) { bson_append_double(d, "v", -1, -1.7976931348623157e308); });
    add("smallest double", [](bson_t* d) { bson_append_double(d, "v", -1, -4.9406564584124654e-324); });
    add("negative infinity", [](bson_t* d) { bson_append_double(d, "v", -1, -HUGE_VAL); });
    add("NaN", [](bson_t* d) { bson_append_double(d, "v", -1, std::nan("")); });
    add("int32", [](bson_t* d) { bson_append_int32(d, "v", -1, std::numeric_limits<std::int32_t>::min()); });
    add("int64", [](bson_t* d) { bson_append_int64(d, "v", -1, std::numeric_limits<std::int64_t>::min()); });
    add_text("text escaped in one piece", short_controls);
    add_text("text escaped in pieces", long_controls);
    add_text("text that is not UTF-8", std::string(5000, '\xff'));
    add_text("text of every escape", mixed);
    add("key escaped in pieces", [&](bson_t* d) {
        bson_append_int32(d, long_controls.c_str(), static_cast<int>(long_controls.size()), 1);
    });
    add("bool", [](bson_t* d) { bson_append_bool(d, "v", -1, false); });
    add("null", [](bson_t* d) { bson_append_null(d, "v", -1); });
    add_binary("empty binary", 0, BSON_SUBTYPE_USER);
    // 3 * 4096 = 12288 bytes is a multiple of 3, so its base64 has no padding. Adding 1 or 2 bytes
    // gives the two padded endings.
    add_binary("binary of one chunk", 3 * 4096, BSON_SUBTYPE_BINARY);
    add_binary("binary past one chunk", 3 * 4096 + 1, BSON_SUBTYPE_UUID);
    add_binary("binary past one chunk by two", 3 * 4096 + 2, BSON_SUBTYPE_BINARY);
    add("object id", [&](bson_t* d) { bson_append_oid(d, "v", -1, &oid); });
    add("last date as text", [](bson_t* d) { bson_append_date_time(d, "v", -1, 253402300799999); });
    // The smallest 64-bit date is before the epoch, so it takes the $numberLong form, which is its
    // longest.
    add("first date", [](bson_t* d) { bson_append_date_time(d, "v", -1, std::numeric_limits<std::int64_t>::min()); });
    add("regular expression", [&](bson_t* d) { bson_append_regex(d, "v", -1, long_controls.c_str(), "imsux"); });
    add("db pointer", [&](bson_t* d) { bson_append_dbpointer(d, "v", -1, long_controls.c_str(), &oid); });
    add("code", [&](bson_t* d) { bson_append_code(d, "v", -1, long_controls.c_str()); });
    add("symbol", [&](bson_t* d) { bson_append_symbol(d, "v", -1, long_controls.c_str(), -1); });
    add("code with scope", [&](bson_t* d) {
        BsonDocument scope;
        bson_append_code_with_scope(d, "v", -1, long_controls.c_str(), scope.get());
    });
    add("timestamp", [](bson_t* d) { bson_append_timestamp(d, "v", -1, 4294967295u, 4294967295u); });
    add("decimal128", [](bson_t* d) {
        bson_decimal128_t dec;
        bson_decimal128_from_string("-9.999999999999999999999999999999999E-6143", &dec);
        bson_append_decimal128(d, "v", -1, &dec);
    });
    add("min key", [](bson_t* d) { bson_append_minkey(d, "v", -1); });
    add("max key", [](bson_t* d) { bson_append_maxkey(d, "v", -1); });
    add("undefined", [](bson_t* d) { bson_append_undefined(d, "v", -1); });
    add("empty document", [](bson_t* d) {
        bson_t child;
        bson_append_document_begin(d, "v", -1, &child);
        bson_append_document_end(d, &child);
    });
    return cases;
}

// The deepest documents get the least room to spare: each value's fixed parts are reserved at
// once, and their line feeds carry the most indentation there. In debug builds every write is
// also checked against what was reserved for it.
TEST(RowText, AtTheDeepestLevelEveryValueIsItsOwnTextShifted) {
    // kDeepest documents are still shown. The innermost one carries the value, and its lines gain
    // 2 * 255 blanks.
    constexpr int kDeepest = 256;  // documents in all: the innermost is the last one rendered
    for (NamedDocument& c : longest_values()) {
        SCOPED_TRACE(c.name);
        bson_t* inner = c.doc.get();
        // A member after the value, so each value is also followed by a comma and a line feed.
        bson_append_int32(inner, "after", -1, 1);

        std::string expected;
        // Each of the 255 wrappers opens with a brace, a line feed, blanks for its members' level,
        // and the key "a".
        for (int level = 0; level < kDeepest - 1; ++level)
            expected += "{\n" + std::string(2 * (level + 1), ' ') + "\"a\": ";
        const std::string indentation(2 * (kDeepest - 1), ' ');
        // The inner document's own text, with every line feed followed by the wrapper indentation.
        for (char ch : row_text(inner)) {
            expected += ch;
            if (ch == '\n') expected += indentation;
        }
        // The wrappers close from the innermost outward, each brace on its own line at its level's
        // indentation.
        for (int level = kDeepest - 2; level >= 0; --level) expected += "\n" + std::string(2 * level, ' ') + "}";

        BsonDocument deepest = nested(kDeepest, inner);
        EXPECT_EQ(row_text(deepest.get()), expected);
        EXPECT_EQ(row_literal(deepest.get()), compact_of_text(deepest.get()));
        // One level more and the whole row is an empty object.
        BsonDocument too_deep = nested(kDeepest + 1, inner);
        EXPECT_EQ(row_text(too_deep.get()), "{}");
    }
}

TEST(RowLiteral, IsTheCompactStringOfTheRowText) {
    std::vector<BsonDocument> docs;
    // The "after" member makes each value in the type table be followed by another member inside
    // the literal as well.
    for (const TypeCase& c : type_cases()) {
        BsonDocument doc;
        c.append(doc.get());
        bson_append_utf8(doc.get(), "after", -1, "x", -1);
        docs.push_back(std::move(doc));
    }
    // A 30-level chain and an empty document are added as well.
    docs.push_back(nested(30));
    docs.emplace_back();
    BsonDocument long_text;
    std::string big;
    // At least 200,000 bytes of plain text, with every seventh piece full of escapes.
    for (int i = 0; big.size() < 200000; ++i) big += i % 7 == 0 ? "\"\\\n\x01\xc3\xa9" : "plain text ";
    bson_append_utf8(long_text.get(), "big", -1, big.data(), static_cast<int>(big.size()));
    docs.push_back(std::move(long_text));

    for (const BsonDocument& doc : docs) EXPECT_EQ(row_literal(doc.get()), compact_of_text(doc.get()));
}

TEST(RowLiteral, AppendsAfterWhatIsAlreadyThere) {
    BsonDocument doc;
    bson_append_utf8(doc.get(), "s", -1, "a\"b", -1);
    // The literal is appended after whatever the string already holds, and later appends see it in
    // place.
    std::string out = "[[";
    append_row_literal(out, doc.get());
    out += "],[";
    append_row_literal(out, doc.get());
    out += "]]";
    EXPECT_EQ(out, R"([["{\n  \"s\": \"a\\\"b\"\n}"],["{\n  \"s\": \"a\\\"b\"\n}"]])");
}

}  // namespace
}  // namespace quorvel::mongo
