#include "mongo/convert.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/codes.hpp"
#include "json/escape.hpp"
#include "json/writer.hpp"

namespace quorvel::mongo {

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers of both directions

// The characters of a regular expression's options in code-point order. Sorting whole UTF-8
// sequences byte-wise gives code-point order; lone bytes that are not UTF-8 sort as themselves.
std::string sorted_regex_options(std::string_view options) {
    std::string sorted(options);
    bool ascii = std::all_of(options.begin(), options.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::vector<std::string_view> characters;
    const auto* begin = reinterpret_cast<const unsigned char*>(options.data());
    const auto* end = begin + options.size();
    for (const auto* p = begin; p < end;) {
        std::size_t n = *p < 0x80 ? 1 : json::detail::utf8_sequence_length(p, end);
        if (n == 0) n = 1;
        characters.emplace_back(reinterpret_cast<const char*>(p), n);
        p += n;
    }
    std::sort(characters.begin(), characters.end(), [](std::string_view a, std::string_view b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
    });
    sorted.clear();
    for (std::string_view c : characters) sorted.append(c);
    return sorted;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

// ---------------------------------------------------------------------------------------------
// From JSON to BSON

DriverError unsigned_integer_error(std::uint64_t value) {
    return driver_error(codes::kMongoBson, "BSON does not support unsigned integers.\n" + std::string(17, ' ') +
                                          "An attempt to serialize the value: " + std::to_string(value) +
                                          " in a signed type failed due to the value's size.");
}

// BSON keeps keys, regular expressions and their options as C strings.
DriverError null_character_error() {
    return driver_error(codes::kMongoBson, "BSON keys and regular expressions cannot contain a null character");
}

DriverError too_large_error() { return driver_error(codes::kMongoBson, "The document is too large for BSON"); }

DriverError expected_document_error() {
    return driver_error(codes::kMongoQuery, "Expected a JSON object for Mongo document/filter");
}

// The extended-JSON form that an object's member names ask for. Only these objects are
// checked once their members are converted; every other object is a Document outright.
enum class Form : std::uint8_t {
    None,
    ObjectId,
    Symbol,
    NumberInt,
    NumberLong,
    NumberDouble,
    NumberDecimal,
    NumberDecimalBytes,
    Binary,
    Code,
    CodeWithScope,
    Timestamp,
    RegularExpression,
    DbPointer,
    Date,
    MinKey,
    MaxKey,
    Undefined,
};

Form single_member_form(std::string_view name) {
    struct Entry {
        std::string_view name;
        Form form;
    };
    static constexpr Entry entries[] = {
        {"$oid", Form::ObjectId},
        {"$symbol", Form::Symbol},
        {"$numberInt", Form::NumberInt},
        {"$numberLong", Form::NumberLong},
        {"$numberDouble", Form::NumberDouble},
        {"$numberDecimal", Form::NumberDecimal},
        {"$numberDecimalBytes", Form::NumberDecimalBytes},
        {"$binary", Form::Binary},
        {"$code", Form::Code},
        {"$timestamp", Form::Timestamp},
        {"$regularExpression", Form::RegularExpression},
        {"$dbPointer", Form::DbPointer},
        {"$date", Form::Date},
        {"$minKey", Form::MinKey},
        {"$maxKey", Form::MaxKey},
        {"$undefined", Form::Undefined},
    };
    if (name.empty() || name.front() != '$') return Form::None;
    for (const Entry& e : entries)
        if (e.name == name) return e.form;
    return Form::None;
}

Form form_of(const json::Object& object) {
    if (object.size() == 1) return single_member_form(object[0].key);
    if (object.size() == 2) {
        std::string_view a = object[0].key;
        std::string_view b = object[1].key;
        if ((a == "$code" && b == "$scope") || (a == "$scope" && b == "$code")) return Form::CodeWithScope;
    }
    return Form::None;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

template <class Integer>
std::optional<Integer> parse_integer(std::string_view text) {
    // A leading plus sign is accepted, as for a minus sign; nothing else around the digits.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    Integer value{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<double> parse_double(std::string_view text) {
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out-of-range texts are refused by from_chars; a finite huge text is no double.
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Standard Base64, padding optional.
std::optional<std::string> decode_base64(std::string_view text) {
    static constexpr auto values = [] {
        struct Table { signed char v[256]; } t{};
        for (auto& v : t.v) v = -1;
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t.v[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
    std::string_view body = text.substr(0, text.size() - padding);
    if (body.size() % 4 == 1) return std::nullopt;
    std::string bytes;
    bytes.reserve(body.size() / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char c : body) {
        int v = values.v[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
        }
    }
    return bytes;
}

// An RFC 3339 date-time ("1970-01-01T00:00:01.5Z", "2024-02-29t12:00:00+01:00") as
// milliseconds since the epoch; the fraction beyond milliseconds is cut towards zero.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&](std::size_t n) -> std::optional<int> {
        if (s.size() - i < n) return std::nullopt;
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        i += n;
        return v;
    };
    auto expect = [&](auto... options) {
        if (i >= s.size()) return false;
        const char c = s[i];
        const bool matches = (... || (c == options));
        if (matches) ++i;
        return matches;
    };
    auto year = digits(4);
    if (!year || !expect('-')) return std::nullopt;
    auto month = digits(2);
    if (!month || !expect('-')) return std::nullopt;
    auto day = digits(2);
    if (!day || !expect('T', 't')) return std::nullopt;
    auto hour = digits(2);
    if (!hour || !expect(':')) return std::nullopt;
    auto minute = digits(2);
    if (!minute || !expect(':')) return std::nullopt;
    auto second = digits(2);
    if (!second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month)) ||
        *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    std::int64_t fraction_nanos = 0;
    if (expect('.')) {
        std::size_t first = i;
        std::int64_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            fraction_nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == first) return std::nullopt;
    }
    std::int64_t offset_seconds = 0;
    if (!expect('Z', 'z')) {
        if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        auto offset_hour = digits(2);
        if (!offset_hour || !expect(':')) return std::nullopt;
        auto offset_minute = digits(2);
        if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
        offset_seconds = sign * (*offset_hour * 3600 + *offset_minute * 60);
    }
    if (i != s.size()) return std::nullopt;
    std::int64_t seconds = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                           *hour * 3600 + *minute * 60 + *second - offset_seconds;
    // Truncation towards zero of the whole instant in nanoseconds.
    std::int64_t millis = fraction_nanos / 1000000;
    if (seconds < 0 && fraction_nanos % 1000000 != 0) ++millis;
    return seconds * 1000 + millis;
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Appends one element given as its type and value bytes: for the values that libbson's
// append functions would cut at a null character or rewrite (code, DbPointer namespaces,
// regular-expression options).
bool append_raw_element(bson_t* parent, bson_type_t type, std::string_view key, std::string_view value) {
    std::string doc;
    std::size_t total = 4 + 1 + key.size() + 1 + value.size() + 1;
    if (total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    doc.reserve(total);
    put_le32(doc, static_cast<std::uint32_t>(total));
    doc.push_back(static_cast<char>(type));
    doc.append(key);
    doc.push_back('\0');
    doc.append(value);
    doc.push_back('\0');
    bson_t element;
    if (!bson_init_static(&element, reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size())) return false;
    return bson_concat(parent, &element);
}

// A BSON string value's bytes: its length with the null, the text, the null.
void put_bson_string(std::string& out, std::string_view text) {
    put_le32(out, static_cast<std::uint32_t>(text.size() + 1));
    out.append(text);
    out.push_back('\0');
}

std::optional<std::string_view> text_of(const bson_iter_t& it) {
    if (!BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(&it, &length);
    return std::string_view(text, length);
}

// The member `name` of the embedded document at `it` (first occurrence).
bool find_member(const bson_iter_t& it, const char* name, bson_iter_t& member) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
    return bson_iter_recurse(&it, &member) && bson_iter_find(&member, name);
}

struct GenericBinary {
    const std::uint8_t* data;
    std::uint32_t size;
};

std::optional<GenericBinary> generic_binary_of(const bson_iter_t& it) {
    if (!BSON_ITER_HOLDS_BINARY(&it)) return std::nullopt;
    bson_subtype_t subtype;
    GenericBinary binary{nullptr, 0};
    bson_iter_binary(&it, &subtype, &binary.size, &binary.data);
    if (subtype != BSON_SUBTYPE_BINARY) return std::nullopt;
    return binary;
}

bool is_one(const bson_iter_t& it) {
    return (BSON_ITER_HOLDS_INT32(&it) && bson_iter_int32(&it) == 1) ||
           (BSON_ITER_HOLDS_INT64(&it) && bson_iter_int64(&it) == 1);
}

class Converter {
public:
    enum class Match { Matched, NotMatched, Failed };

    bool append(bson_t* parent, std::string_view key, const json::Value& value) {
        if (std::memchr(key.data(), '\0', key.size()) != nullptr) return fail(null_character_error());
        const char* k = key.data();
        const int kl = static_cast<int>(key.size());
        switch (value.kind()) {
        case json::Kind::Null: return appended(bson_append_null(parent, k, kl));
        case json::Kind::Bool: return appended(bson_append_bool(parent, k, kl, value.as_bool()));
        case json::Kind::Uint: {
            std::uint64_t u = value.as_uint();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail(unsigned_integer_error(u));
            return appended(bson_append_int64(parent, k, kl, static_cast<std::int64_t>(u)));
        }
        case json::Kind::Int: return appended(bson_append_int64(parent, k, kl, value.as_int()));
        case json::Kind::Double: return appended(bson_append_double(parent, k, kl, value.as_double()));
        case json::Kind::String: {
            std::string_view s = value.as_string();
            if (s.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail(too_large_error());
            return appended(bson_append_utf8(parent, k, kl, s.data(), static_cast<int>(s.size())));
        }
        case json::Kind::Array: return append_array(parent, k, kl, value.as_array());
        case json::Kind::Object: return append_object(parent, k, kl, value.as_object());
        }
        return false;
    }

    bool append_members(bson_t* doc, const json::Object& object) {
        for (const json::Member& m : object)
            if (!append(doc, m.key, m.value)) return false;
        return true;
    }

    // Appends the value of `form` made from `members` (the converted members of an object
    // whose names ask for it), when their values have the shape the form needs.
    Match append_extended(bson_t* parent, const char* k, int kl, Form form, const bson_t* members) {
        bson_iter_t it;
        if (!bson_iter_init(&it, members) || !bson_iter_next(&it)) return Match::NotMatched;
        switch (form) {
        case Form::None: return Match::NotMatched;
        case Form::ObjectId: {
            auto text = text_of(it);
            if (!text || text->size() != 24 || !std::all_of(text->begin(), text->end(), is_hex_digit))
                return Match::NotMatched;
            bson_oid_t oid;
            bson_oid_init_from_string(&oid, text->data());
            return matched(bson_append_oid(parent, k, kl, &oid));
        }
        case Form::Symbol: {
            auto text = text_of(it);
            if (!text) return Match::NotMatched;
            return matched(bson_append_symbol(parent, k, kl, text->data(), static_cast<int>(text->size())));
        }
        case Form::NumberInt: {
            auto text = text_of(it);
            auto n = text ? parse_integer<std::int32_t>(*text) : std::nullopt;
            if (!n) return Match::NotMatched;
            return matched(bson_append_int32(parent, k, kl, *n));
        }
        case Form::NumberLong: {
            auto text = text_of(it);
            auto n = text ? parse_integer<std::int64_t>(*text) : std::nullopt;
            if (!n) return Match::NotMatched;
            return matched(bson_append_int64(parent, k, kl, *n));
        }
        case Form::NumberDouble: {
            auto text = text_of(it);
            auto d = text ? parse_double(*text) : std::nullopt;
            if (!d) return Match::NotMatched;
            return matched(bson_append_double(parent, k, kl, *d));
        }
        case Form::NumberDecimal: {
            auto text = text_of(it);
            bson_decimal128_t dec;
            if (!text || !bson_decimal128_from_string_w_len(text->data(), static_cast<int>(text->size()), &dec))
                return Match::NotMatched;
            return matched(bson_append_decimal128(parent, k, kl, &dec));
        }
        case Form::NumberDecimalBytes: {
            auto binary = generic_binary_of(it);
            if (!binary || binary->size != 16) return Match::NotMatched;
            bson_decimal128_t dec;
            std::uint64_t low, high;
            std::memcpy(&low, binary->data, 8);
            std::memcpy(&high, binary->data + 8, 8);
            dec.low = BSON_UINT64_FROM_LE(low);
            dec.high = BSON_UINT64_FROM_LE(high);
            return matched(bson_append_decimal128(parent, k, kl, &dec));
        }
        case Form::Binary: return append_binary(parent, k, kl, it);
        case Form::Code: {
            auto text = text_of(it);
            if (!text) return Match::NotMatched;
            std::string value;
            put_bson_string(value, *text);
            return matched(append_raw_element(parent, BSON_TYPE_CODE, {k, static_cast<std::size_t>(kl)}, value));
        }
        case Form::CodeWithScope: return append_code_with_scope(parent, k, kl, members);
        case Form::Timestamp: {
            bson_iter_t t, i;
            if (!find_member(it, "t", t) || !find_member(it, "i", i)) return Match::NotMatched;
            std::uint32_t time, increment;
            if (BSON_ITER_HOLDS_INT32(&t) && BSON_ITER_HOLDS_INT32(&i)) {
                time = static_cast<std::uint32_t>(bson_iter_int32(&t));
                increment = static_cast<std::uint32_t>(bson_iter_int32(&i));
            } else if (BSON_ITER_HOLDS_INT64(&t) && BSON_ITER_HOLDS_INT64(&i)) {
                std::int64_t tv = bson_iter_int64(&t), iv = bson_iter_int64(&i);
                constexpr std::int64_t max = std::numeric_limits<std::uint32_t>::max();
                if (tv < 0 || iv < 0 || tv > max || iv > max) return Match::NotMatched;
                time = static_cast<std::uint32_t>(tv);
                increment = static_cast<std::uint32_t>(iv);
            } else {
                return Match::NotMatched;
            }
            return matched(bson_append_timestamp(parent, k, kl, time, increment));
        }
        case Form::RegularExpression: {
            bson_iter_t pattern_it, options_it;
            if (!find_member(it, "pattern", pattern_it) || !find_member(it, "options", options_it))
                return Match::NotMatched;
            auto pattern = text_of(pattern_it);
            auto options = text_of(options_it);
            if (!pattern || !options) return Match::NotMatched;
            if (pattern->find('\0') != std::string_view::npos || options->find('\0') != std::string_view::npos) {
                fail(null_character_error());
                return Match::Failed;
            }
            std::string value(*pattern);
            value.push_back('\0');
            value.append(sorted_regex_options(*options));
            value.push_back('\0');
            return matched(append_raw_element(parent, BSON_TYPE_REGEX, {k, static_cast<std::size_t>(kl)}, value));
        }
        case Form::DbPointer: {
            bson_iter_t ref_it, id_it;
            if (!find_member(it, "$ref", ref_it) || !find_member(it, "$id", id_it)) return Match::NotMatched;
            auto ref = text_of(ref_it);
            if (!ref || !BSON_ITER_HOLDS_OID(&id_it)) return Match::NotMatched;
            std::string value;
            put_bson_string(value, *ref);
            value.append(reinterpret_cast<const char*>(bson_iter_oid(&id_it)->bytes), 12);
            return matched(append_raw_element(parent, BSON_TYPE_DBPOINTER, {k, static_cast<std::size_t>(kl)}, value));
        }
        case Form::Date: {
            std::optional<std::int64_t> millis;
            if (BSON_ITER_HOLDS_INT64(&it))
                millis = bson_iter_int64(&it);
            else if (auto text = text_of(it))
                millis = parse_rfc3339_millis(*text);
            if (!millis) return Match::NotMatched;
            return matched(bson_append_date_time(parent, k, kl, *millis));
        }
        case Form::MinKey:
            if (!is_one(it)) return Match::NotMatched;
            return matched(bson_append_minkey(parent, k, kl));
        case Form::MaxKey:
            if (!is_one(it)) return Match::NotMatched;
            return matched(bson_append_maxkey(parent, k, kl));
        case Form::Undefined:
            if (!BSON_ITER_HOLDS_BOOL(&it) || !bson_iter_bool(&it)) return Match::NotMatched;
            return matched(bson_append_undefined(parent, k, kl));
        }
        return Match::NotMatched;
    }

    DriverError take_error() { return std::move(error_); }

private:
    bool fail(DriverError error) {
        error_ = std::move(error);
        return false;
    }
    bool appended(bool ok) { return ok || fail(too_large_error()); }
    Match matched(bool ok) { return appended(ok) ? Match::Matched : Match::Failed; }

    bool append_array(bson_t* parent, const char* k, int kl, const json::Array& array) {
        bson_t child;
        if (!bson_append_array_begin(parent, k, kl, &child)) return fail(too_large_error());
        bool ok = true;
        std::uint32_t index = 0;
        for (const json::Value& element : array) {
            char buffer[16];
            const char* key = nullptr;
            std::size_t length = bson_uint32_to_string(index++, &key, buffer, sizeof buffer);
            if (!append(&child, {key, length}, element)) {
                ok = false;
                break;
            }
        }
        bool ended = bson_append_array_end(parent, &child);
        return ok && appended(ended);
    }

    bool append_object(bson_t* parent, const char* k, int kl, const json::Object& object) {
        Form form = form_of(object);
        if (form == Form::None) {
            bson_t child;
            if (!bson_append_document_begin(parent, k, kl, &child)) return fail(too_large_error());
            bool ok = append_members(&child, object);
            bool ended = bson_append_document_end(parent, &child);
            return ok && appended(ended);
        }
        // The members are converted first, into a document of their own, because the form's
        // rules look at converted values; when they match no form that document is the value.
        BsonDocument members;
        bool ok = append_members(members.get(), object);
        if (ok) {
            switch (append_extended(parent, k, kl, form, members.get())) {
            case Match::Matched: break;
            case Match::Failed: ok = false; break;
            case Match::NotMatched: ok = appended(bson_append_document(parent, k, kl, members.get())); break;
            }
        }
        return ok;
    }

    Match append_binary(bson_t* parent, const char* k, int kl, const bson_iter_t& it) {
        bson_iter_t base64_it, subtype_it;
        if (find_member(it, "base64", base64_it) && BSON_ITER_HOLDS_UTF8(&base64_it)) {
            auto bytes = decode_base64(*text_of(base64_it));
            if (!bytes || !find_member(it, "subType", subtype_it)) return Match::NotMatched;
            auto subtype = text_of(subtype_it);
            if (!subtype || subtype->size() != 2 || !is_hex_digit((*subtype)[0]) || !is_hex_digit((*subtype)[1]))
                return Match::NotMatched;
            auto code = static_cast<bson_subtype_t>(hex_value((*subtype)[0]) * 16 + hex_value((*subtype)[1]));
            return matched(bson_append_binary(parent, k, kl, code, reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                              static_cast<std::uint32_t>(bytes->size())));
        }
        bson_iter_t bytes_it;
        if (!find_member(it, "bytes", bytes_it) || !find_member(it, "subType", subtype_it)) return Match::NotMatched;
        auto bytes = generic_binary_of(bytes_it);
        if (!bytes || !BSON_ITER_HOLDS_INT32(&subtype_it)) return Match::NotMatched;
        std::int32_t subtype = bson_iter_int32(&subtype_it);
        if (subtype < 0 || subtype > 255) return Match::NotMatched;
        return matched(bson_append_binary(parent, k, kl, static_cast<bson_subtype_t>(subtype), bytes->data, bytes->size));
    }

    Match append_code_with_scope(bson_t* parent, const char* k, int kl, const bson_t* members) {
        bson_iter_t code_it, scope_it;
        if (!bson_iter_init_find(&code_it, members, "$code") || !bson_iter_init_find(&scope_it, members, "$scope"))
            return Match::NotMatched;
        auto code = text_of(code_it);
        if (!code || !BSON_ITER_HOLDS_DOCUMENT(&scope_it)) return Match::NotMatched;
        std::uint32_t scope_length = 0;
        const std::uint8_t* scope = nullptr;
        bson_iter_document(&scope_it, &scope_length, &scope);
        std::string value;
        put_le32(value, static_cast<std::uint32_t>(4 + 4 + code->size() + 1 + scope_length));
        put_bson_string(value, *code);
        value.append(reinterpret_cast<const char*>(scope), scope_length);
        return matched(append_raw_element(parent, BSON_TYPE_CODEWSCOPE, {k, static_cast<std::size_t>(kl)}, value));
    }

    DriverError error_;
};

// ---------------------------------------------------------------------------------------------
// From BSON to row text

// Deeper documents than this are not rendered (their row is "{}"): no server stores them, and
// the limit keeps a hostile reply from exhausting the stack.
constexpr int kMaxRenderDepth = 256;

// The last DateTime written as text: 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kLastTextDate = 253402300799999;

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The longest date text write_date_text writes.
constexpr std::size_t kMaxDateText = sizeof("9999-12-31T23:59:59.999Z") - 1;

char* write_two_digits(char* p, unsigned v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

// "1970-01-01T00:00:01.5Z" for a DateTime from the epoch to the end of the year 9999; at most
// kMaxDateText bytes.
char* write_date_text(char* p, std::int64_t millis) {
    std::int64_t days = millis / 86400000;
    auto rest = static_cast<unsigned>(millis % 86400000);
    CivilDate date = civil_from_days(days);
    auto year = static_cast<unsigned>(date.year);
    p = write_two_digits(p, year / 100);
    p = write_two_digits(p, year % 100);
    *p++ = '-';
    p = write_two_digits(p, date.month);
    *p++ = '-';
    p = write_two_digits(p, date.day);
    *p++ = 'T';
    p = write_two_digits(p, rest / 3600000);
    *p++ = ':';
    p = write_two_digits(p, rest / 60000 % 60);
    *p++ = ':';
    p = write_two_digits(p, rest / 1000 % 60);
    unsigned ms = rest % 1000;
    if (ms != 0) {
        *p++ = '.';
        char fraction[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10)};
        int length = fraction[2] != '0' ? 3 : fraction[1] != '0' ? 2 : 1;
        std::memcpy(p, fraction, static_cast<std::size_t>(length));
        p += length;
    }
    *p++ = 'Z';
    return p;
}

// The room the renderer last asked the sink for. Every write must stay inside it: the fixed
// parts of a value are reserved at once against a hand-computed bound (fixed_room), and a
// write past that bound goes unnoticed, even by a sanitizer, unless the string happens to end
// right there. Debug builds check every write against the reservation; release builds carry
// nothing.
class WriteBudget {
public:
#ifdef NDEBUG
    void reserve(const char*, std::size_t) {}
    void claim(const char*, std::size_t) const {}
#else
    void reserve(const char* p, std::size_t n) { end_ = p + n; }
    // The `n` bytes from `p` on are about to be written (or may be, for a writer that is
    // handed a window).
    void claim(const char* p, std::size_t n) const {
        assert(end_ != nullptr && p <= end_ && n <= static_cast<std::size_t>(end_ - p) &&
               "a write of the row renderer runs past the room it reserved");
    }

private:
    const char* end_ = nullptr;
#endif
};

// Writes the pretty row text straight from the BSON bytes. In literal form the same text goes
// out already escaped as the content of a JSON string: structural quotes and line feeds are
// written escaped, and string contents are escaped twice.
//
// The write position travels as a local pointer through every function (a store through a
// char pointer could alias any member, so a member position would be reloaded after each
// byte). Each element asks the sink once for room for all its fixed-size parts; each text asks
// for its own. Every write goes through put, quote or new_line, into a window it claims, or
// into room asked for it alone, so that debug builds check it against the room (WriteBudget).
template <bool Literal>
class RowRenderer {
public:
    RowRenderer(json::detail::Sink& sink, const bson_t* doc)
        : sink_(sink), readable_end_(reinterpret_cast<const char*>(bson_get_data(doc)) + doc->len) {}

    // Shown, or why the document cannot be read.
    RowText document(const bson_t* doc) {
        bson_iter_t it;
        if (!bson_iter_init(&it, doc)) return RowText::Unreadable;
        char* p = container(room(sink_.pos(), fixed_room(0)), it, 0, false);
        if (p == nullptr) return too_deep_ ? RowText::TooDeep : RowText::Unreadable;
        sink_.pos() = p;
        return RowText::Shown;
    }

private:
    static constexpr int kLevel = Literal ? 2 : 1;
    static constexpr std::size_t kGrowth = json::detail::kMaxGrowth<kLevel>;
    static constexpr std::size_t kSlack = json::detail::kEscapeSlack;
    // Texts up to this size are escaped after one room check; longer ones chunk by chunk.
    static constexpr std::size_t kShortText = 4096;
    static constexpr char kBlanks[] = "                                ";  // 32

    // Room for everything one value at `depth` writes besides its texts: at most eight line
    // feeds with indentation up to depth + 3 (whole 32-byte blocks of blanks), names, quotes,
    // numbers.
    static constexpr std::size_t fixed_room(int depth) { return 16 * static_cast<std::size_t>(depth) + 640; }

    char* room(char* p, std::size_t n) {
        p = sink_.room(p, n);
        budget_.reserve(p, n);
        return p;
    }

    // Room for `n` bytes at `p`, claimed for a writer that writes anywhere in them.
    char* window(char* p, std::size_t n) const {
        budget_.claim(p, n);
        return p;
    }

    char* put(char* p, char c) const {
        *window(p, 1) = c;
        return p + 1;
    }

    template <std::size_t N>
    char* put(char* p, const char (&text)[N]) const {
        std::memcpy(window(p, N - 1), text, N - 1);
        return p + N - 1;
    }

    char* quote(char* p) const {
        budget_.claim(p, Literal ? 2 : 1);
        if constexpr (Literal) {
            p[0] = '\\';
            p[1] = '"';
            return p + 2;
        } else {
            *p = '"';
            return p + 1;
        }
    }

    // A line feed and the indentation of `depth`.
    char* new_line(char* p, int depth) const {
        auto width = static_cast<std::size_t>(depth) * 2;
        budget_.claim(p, (Literal ? 2 : 1) + (width + 31) / 32 * 32);
        if constexpr (Literal) {
            p[0] = '\\';
            p[1] = 'n';
            p += 2;
        } else {
            *p++ = '\n';
        }
        for (std::size_t i = 0; i < width; i += 32) std::memcpy(p + i, kBlanks, 32);
        return p + width;
    }

    // A member name of our own (ASCII, nothing to escape), its colon and blank.
    template <std::size_t N>
    char* name(char* p, const char (&text)[N]) const {
        return put(quote(put(quote(p), text)), ": ");
    }

    // Opens an object value that starts on a line at `depth`, with its first member `first`.
    template <std::size_t N>
    char* open_object(char* p, int depth, const char (&first)[N]) const {
        return name(new_line(put(p, '{'), depth + 1), first);
    }

    // The next member of an object whose members sit at `depth`.
    template <std::size_t N>
    char* next_member(char* p, int depth, const char (&member)[N]) const {
        return name(new_line(put(p, ','), depth), member);
    }

    char* close_object(char* p, int depth) const { return put(new_line(p, depth), '}'); }

    template <std::size_t N>
    char* literal_text(char* p, const char (&text)[N]) const {
        return quote(put(quote(p), text));
    }

    template <class Integer>
    char* integer(char* p, Integer n) const {
        constexpr std::size_t kWidth = 24;
        return std::to_chars(window(p, kWidth), p + kWidth, n).ptr;
    }

    char* object_id(char* p, const bson_oid_t& oid) const {
        p = window(quote(p), 2 * sizeof oid.bytes);
        for (std::uint8_t byte : oid.bytes) {
            *p++ = kHexDigits[byte >> 4];
            *p++ = kHexDigits[byte & 0xF];
        }
        return quote(p);
    }

    // A quoted, escaped text of a value at `depth`; leaves room for the value's fixed parts.
    char* text(char* p, const char* s, std::size_t n, const char* readable_end, int depth) {
        const char* src = s;
        const char* end = s + n;
        if (n <= kShortText) {
            p = quote(room(p, n * kGrowth + kSlack + fixed_room(depth)));
            p = json::detail::escape_into<kLevel>(window(p, n * kGrowth + kSlack), src, end, end, readable_end);
            return quote(p);
        }
        p = quote(room(p, 2));
        while (src < end) {
            const char* stop = static_cast<std::size_t>(end - src) > kShortText ? src + kShortText : end;
            const std::size_t escaped_room = static_cast<std::size_t>(stop - src) * kGrowth + kSlack;
            p = json::detail::escape_into<kLevel>(room(p, escaped_room), src, stop, end, readable_end);
        }
        return quote(room(p, fixed_room(depth)));
    }

    // A text held outside the document (nothing may be read past its end).
    char* own_text(char* p, std::string_view s, int depth) { return text(p, s.data(), s.size(), s.data() + s.size(), depth); }

    char* base64(char* p, const std::uint8_t* data, std::size_t size, int depth) {
        p = quote(p);
        constexpr std::size_t kChunk = 3 * 4096;
        while (size > 0) {
            std::size_t n = std::min(size, kChunk);
            p = room(p, (n + 2) / 3 * 4);
            std::size_t i = 0;
            for (; i + 3 <= n; i += 3) {
                std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
                p[0] = kBase64Alphabet[v >> 18];
                p[1] = kBase64Alphabet[(v >> 12) & 63];
                p[2] = kBase64Alphabet[(v >> 6) & 63];
                p[3] = kBase64Alphabet[v & 63];
                p += 4;
            }
            if (i < n) {
                std::uint32_t v = std::uint32_t{data[i]} << 16;
                if (i + 1 < n) v |= std::uint32_t{data[i + 1]} << 8;
                p[0] = kBase64Alphabet[v >> 18];
                p[1] = kBase64Alphabet[(v >> 12) & 63];
                p[2] = i + 1 < n ? kBase64Alphabet[(v >> 6) & 63] : '=';
                p[3] = '=';
                p += 4;
            }
            data += n;
            size -= n;
        }
        return quote(room(p, fixed_room(depth)));
    }

    // A document or array whose opening bracket goes on a line at `depth`; there is room for
    // fixed_room(depth). Null when it cannot be read.
    char* container(char* p, bson_iter_t& it, int depth, bool array) {
        const char open = array ? '[' : '{';
        const char close = array ? ']' : '}';
        if (!bson_iter_next(&it)) {
            if (it.err_off != 0) return nullptr;
            return put(put(p, open), close);
        }
        if (depth >= kMaxRenderDepth) {
            too_deep_ = true;
            return nullptr;
        }
        p = put(p, open);
        bool first = true;
        do {
            p = room(p, fixed_room(depth + 1));
            if (!first) p = put(p, ',');
            first = false;
            p = new_line(p, depth + 1);
            if (!array) {
                p = text(p, bson_iter_key_unsafe(&it), bson_iter_key_len(&it), readable_end_, depth + 1);
                p = put(p, ": ");
            }
            p = value(p, it, depth + 1);
            if (p == nullptr) return nullptr;
        } while (bson_iter_next(&it));
        if (it.err_off != 0) return nullptr;
        return put(new_line(room(p, fixed_room(depth)), depth), close);
    }

    // The value at `it`, starting on a line at `depth`; there is room for fixed_room(depth).
    char* value(char* p, const bson_iter_t& it, int depth) {
        switch (bson_iter_type(&it)) {
        case BSON_TYPE_DOUBLE: {
            double d = bson_iter_double_unsafe(&it);
            if (std::isfinite(d)) return json::write_double(window(p, json::kMaxDoubleText), d);
            p = open_object(p, depth, "$numberDouble");
            if (std::isnan(d))
                p = literal_text(p, "NaN");
            else if (d > 0)
                p = literal_text(p, "Infinity");
            else
                p = literal_text(p, "-Infinity");
            return close_object(p, depth);
        }
        case BSON_TYPE_UTF8: {
            std::size_t length = 0;
            const char* s = bson_iter_utf8_unsafe(&it, &length);
            return text(p, s, length, readable_end_, depth);
        }
        case BSON_TYPE_DOCUMENT:
        case BSON_TYPE_ARRAY: {
            bson_iter_t child;
            if (!bson_iter_recurse(&it, &child)) return nullptr;
            return container(p, child, depth, bson_iter_type(&it) == BSON_TYPE_ARRAY);
        }
        case BSON_TYPE_BINARY: {
            bson_subtype_t subtype;
            std::uint32_t length = 0;
            const std::uint8_t* data = nullptr;
            bson_iter_binary(&it, &subtype, &length, &data);
            if (data == nullptr && length != 0) return nullptr;
            p = open_object(p, depth, "$binary");
            p = open_object(p, depth + 1, "base64");
            p = base64(p, data, length, depth);
            p = next_member(p, depth + 2, "subType");
            auto code = static_cast<unsigned>(subtype) & 0xFF;
            p = quote(put(put(quote(p), kHexDigits[code >> 4]), kHexDigits[code & 0xF]));
            return close_object(close_object(p, depth + 1), depth);
        }
        case BSON_TYPE_UNDEFINED:
            p = open_object(p, depth, "$undefined");
            return close_object(put(p, "true"), depth);
        case BSON_TYPE_OID:
            p = open_object(p, depth, "$oid");
            return close_object(object_id(p, *bson_iter_oid_unsafe(&it)), depth);
        case BSON_TYPE_BOOL:
            return bson_iter_bool_unsafe(&it) ? put(p, "true") : put(p, "false");
        case BSON_TYPE_DATE_TIME: {
            std::int64_t millis = bson_iter_date_time(&it);
            p = open_object(p, depth, "$date");
            if (millis >= 0 && millis <= kLastTextDate) {
                p = quote(write_date_text(window(quote(p), kMaxDateText), millis));
            } else {
                p = open_object(p, depth + 1, "$numberLong");
                p = quote(integer(quote(p), millis));
                p = close_object(p, depth + 1);
            }
            return close_object(p, depth);
        }
        case BSON_TYPE_NULL:
            return put(p, "null");
        case BSON_TYPE_REGEX: {
            const char* options = nullptr;
            const char* pattern = bson_iter_regex(&it, &options);
            if (pattern == nullptr || options == nullptr) return nullptr;
            p = open_object(p, depth, "$regularExpression");
            p = open_object(p, depth + 1, "pattern");
            p = text(p, pattern, std::strlen(pattern), readable_end_, depth);
            p = next_member(p, depth + 2, "options");
            p = own_text(p, sorted_regex_options(options), depth);
            return close_object(close_object(p, depth + 1), depth);
        }
        case BSON_TYPE_DBPOINTER: {
            std::uint32_t length = 0;
            const char* collection = nullptr;
            const bson_oid_t* oid = nullptr;
            bson_iter_dbpointer(&it, &length, &collection, &oid);
            if (collection == nullptr || oid == nullptr) return nullptr;
            p = open_object(p, depth, "$dbPointer");
            p = open_object(p, depth + 1, "$ref");
            p = text(p, collection, length, readable_end_, depth);
            p = next_member(p, depth + 2, "$id");
            p = open_object(p, depth + 2, "$oid");
            p = close_object(object_id(p, *oid), depth + 2);
            return close_object(close_object(p, depth + 1), depth);
        }
        case BSON_TYPE_CODE:
        case BSON_TYPE_SYMBOL: {
            bool code = bson_iter_type(&it) == BSON_TYPE_CODE;
            std::uint32_t length = 0;
            const char* s = code ? bson_iter_code(&it, &length) : bson_iter_symbol(&it, &length);
            if (s == nullptr) return nullptr;
            p = code ? open_object(p, depth, "$code") : open_object(p, depth, "$symbol");
            return close_object(text(p, s, length, readable_end_, depth), depth);
        }
        case BSON_TYPE_CODEWSCOPE: {
            std::uint32_t length = 0, scope_length = 0;
            const std::uint8_t* scope_data = nullptr;
            const char* code = bson_iter_codewscope(&it, &length, &scope_length, &scope_data);
            bson_t scope;
            bson_iter_t scope_it;
            if (code == nullptr || scope_data == nullptr || !bson_init_static(&scope, scope_data, scope_length) ||
                !bson_iter_init(&scope_it, &scope))
                return nullptr;
            p = open_object(p, depth, "$code");
            p = text(p, code, length, readable_end_, depth);
            p = next_member(p, depth + 1, "$scope");
            p = container(p, scope_it, depth + 1, false);
            if (p == nullptr) return nullptr;
            return close_object(room(p, fixed_room(depth)), depth);
        }
        case BSON_TYPE_INT32:
            return integer(p, bson_iter_int32_unsafe(&it));
        case BSON_TYPE_TIMESTAMP: {
            std::uint32_t time = 0, increment = 0;
            bson_iter_timestamp(&it, &time, &increment);
            p = open_object(p, depth, "$timestamp");
            p = open_object(p, depth + 1, "t");
            p = integer(p, time);
            p = next_member(p, depth + 2, "i");
            p = integer(p, increment);
            return close_object(close_object(p, depth + 1), depth);
        }
        case BSON_TYPE_INT64:
            return integer(p, bson_iter_int64_unsafe(&it));
        case BSON_TYPE_DECIMAL128: {
            bson_decimal128_t dec;
            bson_iter_decimal128_unsafe(&it, &dec);
            char digits[BSON_DECIMAL128_STRING];
            bson_decimal128_to_string(&dec, digits);
            p = open_object(p, depth, "$numberDecimal");
            return close_object(own_text(p, digits, depth), depth);
        }
        case BSON_TYPE_MAXKEY:
        case BSON_TYPE_MINKEY:
            p = bson_iter_type(&it) == BSON_TYPE_MAXKEY ? open_object(p, depth, "$maxKey")
                                                        : open_object(p, depth, "$minKey");
            return close_object(put(p, '1'), depth);
        default:
            return nullptr;
        }
    }

    json::detail::Sink& sink_;
    const char* readable_end_;  // the end of the whole document's bytes
    bool too_deep_ = false;     // the rendering stopped at the depth limit
    [[no_unique_address]] WriteBudget budget_;
};

// A first reservation that most rows fit in: the text is rarely more than twice the BSON.
std::size_t row_size_hint(const bson_t* doc) { return static_cast<std::size_t>(doc->len) * 2 + 64; }

}  // namespace

Result<void> append_json(bson_t* parent, std::string_view key, const json::Value& value) {
    Converter converter;
    if (!converter.append(parent, key, value)) return converter.take_error();
    return {};
}

Result<BsonDocument> json_to_document(const json::Value& value) {
    Converter converter;
    if (!value.is_object()) {
        // The conversion runs anyway: its failure is reported before the shape.
        BsonDocument scratch;
        if (!converter.append(scratch.get(), "v", value)) return converter.take_error();
        return expected_document_error();
    }
    const json::Object& object = value.as_object();
    BsonDocument doc;
    if (!converter.append_members(doc.get(), object)) return converter.take_error();
    if (Form form = form_of(object); form != Form::None) {
        BsonDocument scratch;
        switch (converter.append_extended(scratch.get(), "v", 1, form, doc.get())) {
        case Converter::Match::Failed: return converter.take_error();
        case Converter::Match::Matched: return expected_document_error();
        case Converter::Match::NotMatched: break;
        }
    }
    return doc;
}

Result<BsonDocument> json_to_insert_document(const json::Value& value) {
    if (!value.is_object() || value.find("_id") || form_of(value.as_object()) != Form::None)
        return json_to_document(value);
    BsonDocument doc;
    bson_oid_t id;
    bson_oid_init(&id, nullptr);
    BSON_APPEND_OID(doc.get(), "_id", &id);
    Converter converter;
    if (!converter.append_members(doc.get(), value.as_object())) return converter.take_error();
    return doc;
}

RowText append_row_text(std::string& out, const bson_t* doc) {
    json::detail::Sink sink(out, row_size_hint(doc));
    RowRenderer<false> renderer(sink, doc);
    const RowText shown = renderer.document(doc);
    if (shown != RowText::Shown) {
        sink.rewind();
        sink.ensure(2);
        sink.put("{}");
    }
    return shown;
}

RowText append_row_literal(std::string& out, const bson_t* doc) {
    json::detail::Sink sink(out, row_size_hint(doc) + 2);
    sink.put('"');
    RowRenderer<true> renderer(sink, doc);
    const RowText shown = renderer.document(doc);
    if (shown != RowText::Shown) {
        sink.rewind();
        sink.ensure(4);
        sink.put("\"{}\"");
        return shown;
    }
    sink.ensure(1);
    sink.put('"');
    return shown;
}

}  // namespace quorvel::mongo
