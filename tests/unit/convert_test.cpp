/*
 * Tests append_json and json_to_document, which turn a parsed JSON document into BSON. The cases
 * cover plain JSON values, extended JSON forms such as $oid, $date, $binary or $timestamp, and the
 * failures. Each table row parses its text, converts it as member "v" of a fresh document, and
 * compares the BSON type and libbson's canonical extended JSON of that value with the expected
 * ones. A form only converts when its members have exactly the types and texts it needs; any other
 * object stays a document with its members converted as plain JSON. Failures are checked by error
 * code and error text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <bson/bson.h>

#include "json/reader.hpp"
#include "mongo/convert.hpp"

namespace quorvel::mongo {
namespace {

// A parse failure is reported through EXPECT and returns an empty json::Document. The test goes
// on, so the conversion's result fails too and names the text.
json::Document parsed(std::string_view text) {
    json::ReadError error;
    auto value = json::parse_owning(std::string(text), error);
    EXPECT_TRUE(value.has_value()) << text << ": " << error.display();
    return value ? std::move(*value) : json::Document();
}

// libbson's canonical extended JSON names every type, Int32 and Int64 apart.
std::string canonical(const bson_t* doc) {
    // libbson returns null when it cannot render a document. The placeholder keeps std::string
    // from being built from null and makes the case visible in the comparison.
    char* text = bson_as_canonical_extended_json(doc, nullptr);
    std::string out = text != nullptr ? text : "<not renderable by libbson>";
    bson_free(text);
    return out;
}

struct Converted {
    bson_type_t type = BSON_TYPE_EOD;
    std::string canonical;  // of the converted value alone, or "CODE: text" on failure
};

// The conversion of `text` as the member "v" of a document.
Converted convert_value(std::string_view text) {
    BsonDocument doc;
    // A failed conversion gives type EOD and "CODE: text" as the canonical text, so the row's type
    // and text comparisons both report it.
    auto result = append_json(doc.get(), "v", parsed(text));
    if (!result) return {BSON_TYPE_EOD, result.error().code + ": " + result.error().text};
    bson_iter_t it;
    EXPECT_TRUE(bson_iter_init_find(&it, doc.get(), "v"));
    std::string whole = canonical(doc.get());
    // "{ "v" : X }" -> X
    const std::string prefix = "{ \"v\" : ";
    EXPECT_EQ(whole.rfind(prefix, 0), 0u) << whole;
    // The whole document renders as { "v" : X }. Cutting the prefix and the final two characters "
    // }" leaves X, so for 5 that is { "$numberLong" : "5" }.
    return {bson_iter_type(&it), whole.substr(prefix.size(), whole.size() - prefix.size() - 2)};
}

struct Case {
    const char* json;
    bson_type_t type;
    const char* canonical;
};

// Every row is checked even after an earlier one fails, since EXPECT does not stop the loop. Each
// message carries the row's JSON text to identify it.
void expect_conversions(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) {
        Converted got = convert_value(c->json);
        EXPECT_EQ(got.type, c->type) << c->json;
        EXPECT_EQ(got.canonical, c->canonical) << c->json;
    }
}

// Integers become Int64 at any size within the signed 64-bit range, and only a number written with
// a fraction, such as 5.0, becomes a Double. Arrays and objects are converted member by member in
// their given order.
TEST(JsonToBson, PlainValuesAndIntegersAlwaysInt64) {
    const Case cases[] = {
        {"null", BSON_TYPE_NULL, "null"},
        {"true", BSON_TYPE_BOOL, "true"},
        {"false", BSON_TYPE_BOOL, "false"},
        {"5", BSON_TYPE_INT64, R"({ "$numberLong" : "5" })"},
        {"0", BSON_TYPE_INT64, R"({ "$numberLong" : "0" })"},
        {"-1", BSON_TYPE_INT64, R"({ "$numberLong" : "-1" })"},
        {"9223372036854775807", BSON_TYPE_INT64, R"({ "$numberLong" : "9223372036854775807" })"},
        {"-9223372036854775808", BSON_TYPE_INT64, R"({ "$numberLong" : "-9223372036854775808" })"},
        {"5.0", BSON_TYPE_DOUBLE, R"({ "$numberDouble" : "5.0" })"},
        {"\"text\"", BSON_TYPE_UTF8, R"("text")"},
        {"[]", BSON_TYPE_ARRAY, "[  ]"},
        {R"([1, "a", [2.5]])", BSON_TYPE_ARRAY,
         R"([ { "$numberLong" : "1" }, "a", [ { "$numberDouble" : "2.5" } ] ])"},
        {"{}", BSON_TYPE_DOCUMENT, "{  }"},
        {R"({"b": 2, "a": {"c": null}})", BSON_TYPE_DOCUMENT, R"({ "b" : { "$numberLong" : "2" }, "a" : { "c" : null } })"},
        // A repeated key is appended as given.
        {R"({"a": 1, "a": 2})", BSON_TYPE_DOCUMENT, R"({ "a" : { "$numberLong" : "1" }, "a" : { "$numberLong" : "2" } })"},
    };
    // The plain values are covered, and extended JSON forms follow.
    expect_conversions(std::begin(cases), std::end(cases));
}

// Each form converts only when its value has the exact type and text it needs. An $oid needs 24
// hex digits: upper case is accepted and printed in lower case, while "0123" or a non-hex digit
// keeps the object a document. "2147483648" is one past the Int32 maximum and stays a document, as
// do spaces or "+-". A value given as a number instead of a string converts as a plain number
// inside the document. $minKey takes 1 as Int64 or $numberInt, but not 2 or true.
TEST(JsonToBson, ScalarExtendedForms) {
    const Case cases[] = {
        {R"({"$oid": "0123456789abcdef01234567"})", BSON_TYPE_OID, R"({ "$oid" : "0123456789abcdef01234567" })"},
        {R"({"$oid": "0123456789ABCDEF01234567"})", BSON_TYPE_OID, R"({ "$oid" : "0123456789abcdef01234567" })"},
        {R"({"$oid": "0123"})", BSON_TYPE_DOCUMENT, R"({ "$oid" : "0123" })"},
        {R"({"$oid": "0123456789abcdef0123456g"})", BSON_TYPE_DOCUMENT, R"({ "$oid" : "0123456789abcdef0123456g" })"},
        {R"({"$oid": 5})", BSON_TYPE_DOCUMENT, R"({ "$oid" : { "$numberLong" : "5" } })"},
        {R"({"$symbol": "s"})", BSON_TYPE_SYMBOL, R"({ "$symbol" : "s" })"},
        {R"({"$symbol": 1})", BSON_TYPE_DOCUMENT, R"({ "$symbol" : { "$numberLong" : "1" } })"},
        {R"({"$numberInt": "7"})", BSON_TYPE_INT32, R"({ "$numberInt" : "7" })"},
        {R"({"$numberInt": "+7"})", BSON_TYPE_INT32, R"({ "$numberInt" : "7" })"},
        {R"({"$numberInt": "-2147483648"})", BSON_TYPE_INT32, R"({ "$numberInt" : "-2147483648" })"},
        {R"({"$numberInt": "2147483648"})", BSON_TYPE_DOCUMENT, R"({ "$numberInt" : "2147483648" })"},
        {R"({"$numberInt": "7.0"})", BSON_TYPE_DOCUMENT, R"({ "$numberInt" : "7.0" })"},
        {R"({"$numberInt": " 7"})", BSON_TYPE_DOCUMENT, R"({ "$numberInt" : " 7" })"},
        {R"({"$numberInt": "+-7"})", BSON_TYPE_DOCUMENT, R"({ "$numberInt" : "+-7" })"},
        {R"({"$numberInt": 7})", BSON_TYPE_DOCUMENT, R"({ "$numberInt" : { "$numberLong" : "7" } })"},
        {R"({"$numberLong": "7"})", BSON_TYPE_INT64, R"({ "$numberLong" : "7" })"},
        {R"({"$numberLong": "-9223372036854775808"})", BSON_TYPE_INT64, R"({ "$numberLong" : "-9223372036854775808" })"},
        {R"({"$numberLong": "9223372036854775808"})", BSON_TYPE_DOCUMENT, R"({ "$numberLong" : "9223372036854775808" })"},
        {R"({"$numberLong": ""})", BSON_TYPE_DOCUMENT, R"({ "$numberLong" : "" })"},
        {R"({"$numberDouble": "NaN"})", BSON_TYPE_DOUBLE, R"({ "$numberDouble" : "NaN" })"},
        {R"({"$numberDouble": "Infinity"})", BSON_TYPE_DOUBLE, R"({ "$numberDouble" : "Infinity" })"},
        {R"({"$numberDouble": "-Infinity"})", BSON_TYPE_DOUBLE, R"({ "$numberDouble" : "-Infinity" })"},
        {R"({"$numberDouble": "1.5"})", BSON_TYPE_DOUBLE, R"({ "$numberDouble" : "1.5" })"},
        {R"({"$numberDouble": "-2e3"})", BSON_TYPE_DOUBLE, R"({ "$numberDouble" : "-2000.0" })"},
        {R"({"$numberDouble": "abc"})", BSON_TYPE_DOCUMENT, R"({ "$numberDouble" : "abc" })"},
        {R"({"$numberDouble": 1.5})", BSON_TYPE_DOCUMENT, R"({ "$numberDouble" : { "$numberDouble" : "1.5" } })"},
        {R"({"$numberDecimal": "1.50"})", BSON_TYPE_DECIMAL128, R"({ "$numberDecimal" : "1.50" })"},
        {R"({"$numberDecimal": "-Infinity"})", BSON_TYPE_DECIMAL128, R"({ "$numberDecimal" : "-Infinity" })"},
        {R"({"$numberDecimal": "one"})", BSON_TYPE_DOCUMENT, R"({ "$numberDecimal" : "one" })"},
        {R"({"$code": "x+1"})", BSON_TYPE_CODE, R"({ "$code" : "x+1" })"},
        {R"({"$code": 1})", BSON_TYPE_DOCUMENT, R"({ "$code" : { "$numberLong" : "1" } })"},
        {R"({"$minKey": 1})", BSON_TYPE_MINKEY, R"({ "$minKey" : 1 })"},
        {R"({"$minKey": {"$numberInt": "1"}})", BSON_TYPE_MINKEY, R"({ "$minKey" : 1 })"},
        {R"({"$minKey": 2})", BSON_TYPE_DOCUMENT, R"({ "$minKey" : { "$numberLong" : "2" } })"},
        {R"({"$minKey": true})", BSON_TYPE_DOCUMENT, R"({ "$minKey" : true })"},
        {R"({"$maxKey": 1})", BSON_TYPE_MAXKEY, R"({ "$maxKey" : 1 })"},
        {R"({"$maxKey": 1.0})", BSON_TYPE_DOCUMENT, R"({ "$maxKey" : { "$numberDouble" : "1.0" } })"},
        {R"({"$undefined": true})", BSON_TYPE_UNDEFINED, R"({ "$undefined" : true })"},
        {R"({"$undefined": false})", BSON_TYPE_DOCUMENT, R"({ "$undefined" : false })"},
    };
    // Dates are checked next.
    expect_conversions(std::begin(cases), std::end(cases));
}

// A date is a millisecond integer given as Int64 or $numberLong, or RFC 3339 text with a zone.
// "1970-01-01T00:00:01.5Z" gives 1500. The +01:00 offset is subtracted, so
// 2000-02-29T01:00:00.25+01:00 is midnight UTC, 951782400 seconds, which gives 951782400250.
// Lower-case t and z are accepted, and digits beyond milliseconds are dropped (.999999 gives 999).
// Feb 29 in 2023, a missing zone, a date alone, hour 24, a Double and $numberInt all stay
// documents.
TEST(JsonToBson, DatesFromMillisecondsOrRfc3339Text) {
    const Case cases[] = {
        {R"({"$date": 0})", BSON_TYPE_DATE_TIME, R"({ "$date" : { "$numberLong" : "0" } })"},
        {R"({"$date": -1000})", BSON_TYPE_DATE_TIME, R"({ "$date" : { "$numberLong" : "-1000" } })"},
        {R"({"$date": {"$numberLong": "0"}})", BSON_TYPE_DATE_TIME, R"({ "$date" : { "$numberLong" : "0" } })"},
        {R"({"$date": "1970-01-01T00:00:01.5Z"})", BSON_TYPE_DATE_TIME, R"({ "$date" : { "$numberLong" : "1500" } })"},
        {R"({"$date": "2000-02-29T01:00:00.25+01:00"})", BSON_TYPE_DATE_TIME,
         R"({ "$date" : { "$numberLong" : "951782400250" } })"},
        {R"({"$date": "1969-12-31t23:59:59z"})", BSON_TYPE_DATE_TIME, R"({ "$date" : { "$numberLong" : "-1000" } })"},
        {R"({"$date": "9999-12-31T23:59:59.999999Z"})", BSON_TYPE_DATE_TIME,
         R"({ "$date" : { "$numberLong" : "253402300799999" } })"},
        {R"({"$date": "2023-02-29T00:00:00Z"})", BSON_TYPE_DOCUMENT, R"({ "$date" : "2023-02-29T00:00:00Z" })"},
        {R"({"$date": "2023-01-01T00:00:00"})", BSON_TYPE_DOCUMENT, R"({ "$date" : "2023-01-01T00:00:00" })"},
        {R"({"$date": "2023-01-01"})", BSON_TYPE_DOCUMENT, R"({ "$date" : "2023-01-01" })"},
        {R"({"$date": "2023-01-01T24:00:00Z"})", BSON_TYPE_DOCUMENT, R"({ "$date" : "2023-01-01T24:00:00Z" })"},
        {R"({"$date": 1.5})", BSON_TYPE_DOCUMENT, R"({ "$date" : { "$numberDouble" : "1.5" } })"},
        {R"({"$date": {"$numberInt": "5"}})", BSON_TYPE_DOCUMENT, R"({ "$date" : { "$numberInt" : "5" } })"},
    };
    // Forms whose values are documents are checked next.
    expect_conversions(std::begin(cases), std::end(cases));
}

// $binary needs a base64 string and a two-hex-digit subType. The subType is printed in lower case,
// unpadded base64 is printed padded ("AQIDBA" becomes "AQIDBA=="), and extra members are ignored.
// When base64 is absent or not a string, "bytes" must be a Binary of subtype 00 and subType a
// $numberInt from 0 to 255. $code with a document $scope becomes CodeWScope in either member
// order. Timestamp t and i must both be Int64 or both Int32 and fit 32 bits unsigned, with Int32
// -1 read as 4294967295. A $dbPointer needs an $oid form as its $id.
TEST(JsonToBson, FormsHoldingDocumentsMatchTheirConvertedMembers) {
    const Case cases[] = {
        {R"({"$binary": {"base64": "AQID", "subType": "04"}})", BSON_TYPE_BINARY,
         R"({ "$binary" : { "base64" : "AQID", "subType" : "04" } })"},
        {R"({"$binary": {"subType": "8A", "base64": "AQIDBA=="}})", BSON_TYPE_BINARY,
         R"({ "$binary" : { "base64" : "AQIDBA==", "subType" : "8a" } })"},
        {R"({"$binary": {"base64": "AQIDBA", "subType": "00", "extra": 1}})", BSON_TYPE_BINARY,
         R"({ "$binary" : { "base64" : "AQIDBA==", "subType" : "00" } })"},
        {R"({"$binary": {"base64": "AQID", "subType": "4"}})", BSON_TYPE_DOCUMENT,
         R"({ "$binary" : { "base64" : "AQID", "subType" : "4" } })"},
        {R"({"$binary": {"base64": "A", "subType": "00"}})", BSON_TYPE_DOCUMENT,
         R"({ "$binary" : { "base64" : "A", "subType" : "00" } })"},
        {R"({"$binary": {"base64": "AQID"}})", BSON_TYPE_DOCUMENT, R"({ "$binary" : { "base64" : "AQID" } })"},
        // Without a base64 text: the bytes of a generic Binary and an Int32 subtype.
        {R"({"$binary": {"bytes": {"$binary": {"base64": "AQID", "subType": "00"}}, "subType": {"$numberInt": "5"}}})",
         BSON_TYPE_BINARY, R"({ "$binary" : { "base64" : "AQID", "subType" : "05" } })"},
        {R"({"$binary": {"base64": 1, "bytes": {"$binary": {"base64": "AQID", "subType": "00"}}, "subType": {"$numberInt": "255"}}})",
         BSON_TYPE_BINARY, R"({ "$binary" : { "base64" : "AQID", "subType" : "ff" } })"},
        {R"({"$binary": {"bytes": {"$binary": {"base64": "AQID", "subType": "00"}}, "subType": 5}})", BSON_TYPE_DOCUMENT,
         R"({ "$binary" : { "bytes" : { "$binary" : { "base64" : "AQID", "subType" : "00" } }, "subType" : { "$numberLong" : "5" } } })"},
        {R"({"$binary": {"bytes": {"$binary": {"base64": "AQID", "subType": "00"}}, "subType": {"$numberInt": "256"}}})",
         BSON_TYPE_DOCUMENT,
         R"({ "$binary" : { "bytes" : { "$binary" : { "base64" : "AQID", "subType" : "00" } }, "subType" : { "$numberInt" : "256" } } })"},
        {R"({"$binary": {"bytes": {"$binary": {"base64": "AQID", "subType": "04"}}, "subType": {"$numberInt": "0"}}})",
         BSON_TYPE_DOCUMENT,
         R"({ "$binary" : { "bytes" : { "$binary" : { "base64" : "AQID", "subType" : "04" } }, "subType" : { "$numberInt" : "0" } } })"},
        {R"({"$numberDecimalBytes": {"$binary": {"base64": "AQAAAAAAAAAAAAAAAABAMA==", "subType": "00"}}})",
         BSON_TYPE_DECIMAL128, R"({ "$numberDecimal" : "1" })"},
        {R"({"$numberDecimalBytes": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAA", "subType": "00"}}})",
         BSON_TYPE_DOCUMENT,
         R"({ "$numberDecimalBytes" : { "$binary" : { "base64" : "AAAAAAAAAAAAAAAAAAAA", "subType" : "00" } } })"},
        {R"({"$code": "f+1", "$scope": {"a": 1}})", BSON_TYPE_CODEWSCOPE,
         R"({ "$code" : "f+1", "$scope" : { "a" : { "$numberLong" : "1" } } })"},
        {R"({"$scope": {"a": 1}, "$code": "f+1"})", BSON_TYPE_CODEWSCOPE,
         R"({ "$code" : "f+1", "$scope" : { "a" : { "$numberLong" : "1" } } })"},
        {R"({"$code": "f+1", "$scope": 1})", BSON_TYPE_DOCUMENT,
         R"({ "$code" : "f+1", "$scope" : { "$numberLong" : "1" } })"},
        {R"({"$timestamp": {"t": 1, "i": 2}})", BSON_TYPE_TIMESTAMP, R"({ "$timestamp" : { "t" : 1, "i" : 2 } })"},
        {R"({"$timestamp": {"i": 2, "t": 4294967295}})", BSON_TYPE_TIMESTAMP,
         R"({ "$timestamp" : { "t" : 4294967295, "i" : 2 } })"},
        {R"({"$timestamp": {"t": {"$numberInt": "-1"}, "i": {"$numberInt": "2"}}})", BSON_TYPE_TIMESTAMP,
         R"({ "$timestamp" : { "t" : 4294967295, "i" : 2 } })"},
        {R"({"$timestamp": {"t": 4294967296, "i": 1}})", BSON_TYPE_DOCUMENT,
         R"({ "$timestamp" : { "t" : { "$numberLong" : "4294967296" }, "i" : { "$numberLong" : "1" } } })"},
        {R"({"$timestamp": {"t": -1, "i": 1}})", BSON_TYPE_DOCUMENT,
         R"({ "$timestamp" : { "t" : { "$numberLong" : "-1" }, "i" : { "$numberLong" : "1" } } })"},
        {R"({"$timestamp": {"t": 1, "i": {"$numberInt": "2"}}})", BSON_TYPE_DOCUMENT,
         R"({ "$timestamp" : { "t" : { "$numberLong" : "1" }, "i" : { "$numberInt" : "2" } } })"},
        {R"({"$regularExpression": {"pattern": "a+", "options": "xmi"}})", BSON_TYPE_REGEX,
         R"({ "$regularExpression" : { "pattern" : "a+", "options" : "imx" } })"},
        {R"({"$regularExpression": {"pattern": "a+", "options": 1}})", BSON_TYPE_DOCUMENT,
         R"({ "$regularExpression" : { "pattern" : "a+", "options" : { "$numberLong" : "1" } } })"},
        {R"({"$dbPointer": {"$ref": "db.c", "$id": {"$oid": "0123456789abcdef01234567"}}})", BSON_TYPE_DBPOINTER,
         R"({ "$dbPointer" : { "$ref" : "db.c", "$id" : { "$oid" : "0123456789abcdef01234567" } } })"},
        {R"({"$dbPointer": {"$ref": "db.c", "$id": "0123456789abcdef01234567"}})", BSON_TYPE_DOCUMENT,
         R"({ "$dbPointer" : { "$ref" : "db.c", "$id" : "0123456789abcdef01234567" } })"},
    };
    // Objects that match no form are checked next.
    expect_conversions(std::begin(cases), std::end(cases));
}

// Query operators, keys without a leading $, forms carrying an extra member and forms with a
// repeated key all stay documents. Their members are still converted, as the last row shows with
// an inner $oid.
TEST(JsonToBson, ObjectsMatchingNoRowStayDocuments) {
    const Case cases[] = {
        // Query operators pass through to the server.
        {R"({"$set": {"a": 1}})", BSON_TYPE_DOCUMENT, R"({ "$set" : { "a" : { "$numberLong" : "1" } } })"},
        {R"({"$gt": 5})", BSON_TYPE_DOCUMENT, R"({ "$gt" : { "$numberLong" : "5" } })"},
        {R"({"oid": "0123456789abcdef01234567"})", BSON_TYPE_DOCUMENT, R"({ "oid" : "0123456789abcdef01234567" })"},
        // Two or three members where no row takes them.
        {R"({"$oid": "0123456789abcdef01234567", "x": 1})", BSON_TYPE_DOCUMENT,
         R"({ "$oid" : "0123456789abcdef01234567", "x" : { "$numberLong" : "1" } })"},
        {R"({"$oid": "0123456789abcdef01234567", "a": 1, "b": 2})", BSON_TYPE_DOCUMENT,
         R"({ "$oid" : "0123456789abcdef01234567", "a" : { "$numberLong" : "1" }, "b" : { "$numberLong" : "2" } })"},
        {R"({"$code": "f+1", "$scope": {}, "x": 1})", BSON_TYPE_DOCUMENT,
         R"({ "$code" : "f+1", "$scope" : {  }, "x" : { "$numberLong" : "1" } })"},
        {R"({"$code": "f+1", "$code": "g+1"})", BSON_TYPE_DOCUMENT, R"({ "$code" : "f+1", "$code" : "g+1" })"},
        // Members convert first, so an inner form becomes its value inside the document.
        {R"({"$set": {"_id": {"$oid": "0123456789abcdef01234567"}}})", BSON_TYPE_DOCUMENT,
         R"({ "$set" : { "_id" : { "$oid" : "0123456789abcdef01234567" } } })"},
    };
    expect_conversions(std::begin(cases), std::end(cases));
}

// The option letters come out sorted, "xsqim" becomes "imqsx", and a letter outside the common
// set, here q, is kept.
TEST(JsonToBson, RegularExpressionOptionsAreSortedAndKeptWhole) {
    BsonDocument doc;
    ASSERT_TRUE(append_json(doc.get(), "r", parsed(R"({"$regularExpression": {"pattern": "^a", "options": "xsqim"}})")));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "r"));
    ASSERT_EQ(bson_iter_type(&it), BSON_TYPE_REGEX);
    const char* options = nullptr;
    EXPECT_STREQ(bson_iter_regex(&it, &options), "^a");
    EXPECT_STREQ(options, "imqsx");
}

// The code is stored with an explicit length, so a null character inside it survives. The length
// of 3 shows it was not cut off at the null.
TEST(JsonToBson, CodeKeepsANullCharacter) {
    BsonDocument doc;
    ASSERT_TRUE(append_json(doc.get(), "c", parsed(R"({"$code": "a\u0000b"})")));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "c"));
    ASSERT_EQ(bson_iter_type(&it), BSON_TYPE_CODE);
    std::uint32_t length = 0;
    const char* code = bson_iter_code(&it, &length);
    EXPECT_EQ(std::string(code, length), std::string("a\0b", 3));
}

// The expected error text for an unsigned value, with "{}" standing for the value. The run of
// spaces after the line feed is part of the text being compared.
constexpr const char* kUnsignedText =
    "BSON does not support unsigned integers.\n"
    "                 An attempt to serialize the value: {} in a signed type failed due to the value's size.";

std::string unsigned_text(const std::string& value) {
    std::string text = kUnsignedText;
    // Replaces the first "{}" only, so for "9223372036854775808" the text reads "...the value:
    // 9223372036854775808 in a signed type...".
    return text.replace(text.find("{}"), 2, value);
}

// Integers from 2^63 up to the unsigned 64-bit maximum fail with MONGO_BSON wherever they appear:
// at the top, in arrays, in nested objects and inside form values. In the nested row,
// 18446744073709551615 comes before 9223372036854775808 in document order and is the value
// reported.
TEST(JsonToBson, UnsignedIntegersAboveInt64FailWithTheirValue) {
    struct Failure { const char* json; const char* value; };
    const Failure cases[] = {
        {"9223372036854775808", "9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        {R"({"a": [1, {"b": 18446744073709551615}, 9223372036854775808]})", "18446744073709551615"},
        {R"({"$oid": 9223372036854775808})", "9223372036854775808"},
        {R"({"$timestamp": {"t": 9223372036854775809, "i": 1}})", "9223372036854775809"},
    };
    for (const Failure& c : cases) {
        BsonDocument doc;
        auto result = append_json(doc.get(), "v", parsed(c.json));
        ASSERT_FALSE(result) << c.json;
        EXPECT_EQ(result.error().code, "MONGO_BSON");
        EXPECT_EQ(result.error().text, unsigned_text(c.value));
    }
}

// Keys and regular expression patterns are C strings in BSON, so a null character inside them
// fails with MONGO_BSON, unlike in $code above.
TEST(JsonToBson, NullCharactersWhereBsonHasCStringsFail) {
    for (const char* json : {R"({"a\u0000b": 1})", R"({"$regularExpression": {"pattern": "a\u0000", "options": ""}})"}) {
        BsonDocument doc;
        auto result = append_json(doc.get(), "v", parsed(json));
        ASSERT_FALSE(result) << json;
        EXPECT_EQ(result.error().code, "MONGO_BSON");
    }
}

// At the top level, inner forms such as $oid are converted, operators are kept, and an invalid
// form stays a plain document.
TEST(JsonToDocument, ObjectsBecomeDocumentsWithInnerFormsConverted) {
    auto doc = json_to_document(parsed(R"({"_id": {"$oid": "0123456789abcdef01234567"}, "n": 5, "d": 5.0, "m": -1})"));
    ASSERT_TRUE(doc) << doc.error().text;
    EXPECT_EQ(canonical(doc->get()),
              R"({ "_id" : { "$oid" : "0123456789abcdef01234567" }, "n" : { "$numberLong" : "5" }, )"
              R"("d" : { "$numberDouble" : "5.0" }, "m" : { "$numberLong" : "-1" } })");

    auto operators = json_to_document(parsed(R"({"$gt": 5})"));
    ASSERT_TRUE(operators);
    EXPECT_EQ(canonical(operators->get()), R"({ "$gt" : { "$numberLong" : "5" } })");

    auto not_an_id = json_to_document(parsed(R"({"$oid": "xyz"})"));
    ASSERT_TRUE(not_an_id);
    EXPECT_EQ(canonical(not_an_id->get()), R"({ "$oid" : "xyz" })");

    auto empty = json_to_document(parsed("{}"));
    ASSERT_TRUE(empty);
    // Five bytes is an empty BSON document: the four-byte length followed by the terminating zero.
    EXPECT_EQ(empty->get()->len, 5u);
}

// The top-level value must convert to a document. Scalars, arrays, a string holding "{}", and
// objects that convert to an ObjectId, a date or CodeWScope are refused with MONGO_QUERY. When the
// conversion itself fails, its MONGO_BSON error is reported instead, with the offending value.
TEST(JsonToDocument, EverythingButADocumentIsRefusedAfterConversion) {
    struct Failure { const char* json; const char* code; std::string text; };
    const std::string expected = "Expected a JSON object for Mongo document/filter";
    const Failure cases[] = {
        {"null", "MONGO_QUERY", expected},
        {"true", "MONGO_QUERY", expected},
        {"5", "MONGO_QUERY", expected},
        {"\"{}\"", "MONGO_QUERY", expected},
        {"[{}]", "MONGO_QUERY", expected},
        {R"({"$oid": "0123456789abcdef01234567"})", "MONGO_QUERY", expected},
        {R"({"$date": 0})", "MONGO_QUERY", expected},
        {R"({"$code": "f+1", "$scope": {}})", "MONGO_QUERY", expected},
        // The conversion's failure comes first.
        {"[18446744073709551615]", "MONGO_BSON", unsigned_text("18446744073709551615")},
        {"18446744073709551615", "MONGO_BSON", unsigned_text("18446744073709551615")},
        {R"({"a": 9223372036854775808})", "MONGO_BSON", unsigned_text("9223372036854775808")},
    };
    // Each failure is checked for both its code and its full text, and every row runs even after
    // an earlier one fails.
    for (const Failure& c : cases) {
        auto result = json_to_document(parsed(c.json));
        ASSERT_FALSE(result) << c.json;
        EXPECT_EQ(result.error().code, c.code) << c.json;
        EXPECT_EQ(result.error().text, c.text) << c.json;
    }
}

}  // namespace
}  // namespace quorvel::mongo
