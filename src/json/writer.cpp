/*
 * Appends values to a std::string as compact JSON text. Strings are copied between quotes when
 * they need no escaping; otherwise they go through the escape sink. A double is first tried as a
 * short decimal with at most six fractional digits. When that fails, it is laid out from
 * std::to_chars' shortest scientific digits, and non-finite doubles become null. append_compact
 * walks arrays and objects recursively: commas go between elements, and each key is written
 * through append_string. write_double fills a caller's buffer of kMaxDoubleText bytes, which
 * append_double supplies on the stack.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "json/escape.hpp"

namespace quorvel::json {

void append_string(std::string& out, std::string_view text) {
    // Most texts need no escape at all: a scan and one copy beat reserving for the worst case.
    if (!detail::has_special(text.data(), text.data() + text.size())) {
        out.reserve(out.size() + text.size() + 2);
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return;
    }
    detail::Sink sink(out, 1);
    sink.put('"');
    detail::escape_to_sink<1>(sink, text.data(), text.size());
    sink.ensure(1);
    sink.put('"');
}

namespace {

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};

// Values with few decimals (prices, coordinates, counts) are most of what documents hold, and
// their digits come cheaper than through the general shortest-digits search: the first
// scale k at which round(d * 10^k) / 10^k gives back d exactly names the shortest decimal
// (both operands of that division are exact, so it is correctly rounded). Writes nothing and
// returns null when d is not such a value.
char* write_short_decimal(char* out, double d) {
    double magnitude = std::fabs(d);
    // The negated test also rejects NaN. Zero falls out here too, and the general path writes it
    // as 0.0 or -0.0.
    if (!(magnitude >= 1e-5 && magnitude < 1e15)) return nullptr;
    for (int k = 0; k < static_cast<int>(std::size(kPowersOfTen)); ++k) {
        double scaled = std::nearbyint(magnitude * kPowersOfTen[k]);
        if (scaled >= 9007199254740992.0) return nullptr;  // 2^53: no longer exact
        // Example for 12.5: at k=0, nearbyint rounds half to even, giving 12, which is not 12.5.
        // At k=1 it gives 125, and 125/10 equals 12.5.
        if (scaled / kPowersOfTen[k] != magnitude) continue;
        auto digits = static_cast<std::uint64_t>(scaled);
        char text[24];
        char* end = std::to_chars(text, text + sizeof text, digits).ptr;
        auto count = static_cast<int>(end - text);
        if (d < 0) *out++ = '-';
        // For 12.5 at k=1, the digits are "125" (count 3), so integral is 2 and the text is
        // "12.5". For 0.05 at k=2, the digits are "5", so integral is -1 and the text is "0." plus
        // one zero plus "5".
        int integral = count - k;
        if (integral <= 0) {
            // 0.000ddd: the value is below one.
            *out++ = '0';
            *out++ = '.';
            std::memset(out, '0', static_cast<std::size_t>(-integral));
            out += -integral;
            std::memcpy(out, text, static_cast<std::size_t>(count));
            return out + count;
        }
        std::memcpy(out, text, static_cast<std::size_t>(integral));
        out += integral;
        *out++ = '.';
        // A whole number still gets ".0", giving "5.0", so it reads back as a double rather than
        // an integer.
        if (k == 0) {
            *out++ = '0';
            return out;
        }
        std::memcpy(out, text + integral, static_cast<std::size_t>(k));
        return out + k;
    }
    return nullptr;
}

}  // namespace

char* write_double(char* out, double d) {
    if (!std::isfinite(d)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    if (char* end = write_short_decimal(out, d)) return end;
    // Shortest round-trip digits in scientific form ("-1.2345e+02"), then laid out by the
    // exponent.
    char sci[kMaxDoubleText];
    // to_chars puts one digit before the point and at least two exponent digits, as in "1.5e-07";
    // the steps below take it apart into digits and exponent.
    const char* sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
    const char* s = sci;
    if (*s == '-') {
        *out++ = '-';
        ++s;
    }
    char digits[24];
    int count = 0;
    digits[count++] = *s++;
    if (*s == '.') {
        ++s;
        while (*s != 'e') digits[count++] = *s++;
    }
    ++s;  // the 'e'
    bool negative_exponent = *s++ == '-';
    int exponent = 0;
    while (s != sci_end) exponent = exponent * 10 + (*s++ - '0');
    if (negative_exponent) exponent = -exponent;

    // Inside this range the number is written without an exponent. 1e15 skips the short path and
    // lands here: the digit "1", fifteen zeros, then ".0". 1e16 falls outside and becomes "1e+16".
    if (exponent >= -5 && exponent <= 15) {
        if (exponent < 0) {
            *out++ = '0';
            *out++ = '.';
            // For 1.2345e-03, which needs seven fractional digits and so missed the short path,
            // the text is "0." plus two zeros plus "12345".
            int zeros = -exponent - 1;
            std::memset(out, '0', static_cast<std::size_t>(zeros));
            out += zeros;
            std::memcpy(out, digits, static_cast<std::size_t>(count));
            return out + count;
        }
        int integral = exponent + 1;
        // All digits lie before the point, so zeros pad out to the integral width and ".0" marks
        // the value as a double.
        if (count <= integral) {
            std::memcpy(out, digits, static_cast<std::size_t>(count));
            out += count;
            std::memset(out, '0', static_cast<std::size_t>(integral - count));
            out += integral - count;
            *out++ = '.';
            *out++ = '0';
            return out;
        }
        // For 1.2345678e+02, integral is 3, giving "123.45678".
        std::memcpy(out, digits, static_cast<std::size_t>(integral));
        out += integral;
        *out++ = '.';
        std::memcpy(out, digits + integral, static_cast<std::size_t>(count - integral));
        return out + (count - integral);
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
        out += count - 1;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    // The exponent is written without padding, so 1.5e-07 comes out as "1.5e-7". A double's
    // exponent has at most three digits, which fit in the four bytes allowed.
    return std::to_chars(out, out + 4, exponent < 0 ? -exponent : exponent).ptr;
}

void append_double(std::string& out, double d) {
    char text[kMaxDoubleText];
    out.append(text, write_double(text, d));
}

namespace {

template <class Integer>
void append_integer(std::string& out, Integer n) {
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, n).ptr);
}

}  // namespace

void append_compact(std::string& out, const Value& value) {
    switch (value.kind()) {
    case Kind::Null: out.append("null"); break;
    case Kind::Bool: out.append(value.as_bool() ? "true" : "false"); break;
    case Kind::Uint: append_integer(out, value.as_uint()); break;
    case Kind::Int: append_integer(out, value.as_int()); break;
    case Kind::Double: append_double(out, value.as_double()); break;
    case Kind::String: append_string(out, value.as_string()); break;
    case Kind::Array: {
        out.push_back('[');
        bool first = true;
        for (const Value& v : value.as_array()) {
            if (!first) out.push_back(',');
            first = false;
            // Recursion depth follows the nesting depth of the value.
            append_compact(out, v);
        }
        out.push_back(']');
        break;
    }
    case Kind::Object: {
        out.push_back('{');
        bool first = true;
        // Members are written in their stored order, and each one is written, repeated keys
        // included.
        for (const Member& m : value.as_object()) {
            if (!first) out.push_back(',');
            first = false;
            append_string(out, m.key);
            out.push_back(':');
            append_compact(out, m.value);
        }
        out.push_back('}');
        break;
    }
    }
}

std::string to_compact(const Value& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

}  // namespace quorvel::json
