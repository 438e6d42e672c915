#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorvel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// For each byte below 0x80: 0 when it goes out as it is, else the letter of its short escape,
// or 'u' for the \u00XX form.
constexpr auto kEscapes = [] {
    struct Table { char c[128]; } t{};
    for (int i = 0; i < 0x20; ++i) t.c[i] = 'u';
    t.c['\b'] = 'b';
    t.c['\t'] = 't';
    t.c['\n'] = 'n';
    t.c['\f'] = 'f';
    t.c['\r'] = 'r';
    t.c['"'] = '"';
    t.c['\\'] = '\\';
    return t;
}();

}  // namespace

void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* run = text.data();
    const char* end = text.data() + text.size();
    for (const char* p = run; p != end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80 || kEscapes.c[c] == 0) continue;
        out.append(run, p);
        out.push_back('\\');
        char e = kEscapes.c[c];
        out.push_back(e);
        if (e == 'u') {
            out.append("00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
        run = p + 1;
    }
    out.append(run, end);
    out.push_back('"');
}

void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    // Shortest round-trip digits in scientific form, then laid out by the exponent.
    char sci[32];
    auto [ptr, ec] = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    (void)ec;
    std::string_view s(sci, static_cast<std::size_t>(ptr - sci));
    bool negative = s.front() == '-';
    if (negative) s.remove_prefix(1);
    std::size_t e_pos = s.find('e');
    std::string_view mantissa = s.substr(0, e_pos);
    int exponent = std::atoi(std::string(s.substr(e_pos + 1)).c_str());
    std::string digits;
    digits.reserve(mantissa.size());
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);

    if (negative) out.push_back('-');
    if (exponent >= -5 && exponent <= 15) {
        if (exponent < 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits);
        } else {
            auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out.append(digits);
                out.append(int_len - digits.size(), '0');
                out.append(".0");
            } else {
                out.append(digits, 0, int_len);
                out.push_back('.');
                out.append(digits, int_len);
            }
        }
        return;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out.append(std::to_string(exponent < 0 ? -exponent : exponent));
}

void append_compact(std::string& out, const Value& value) {
    switch (value.kind()) {
    case Kind::Null: out.append("null"); break;
    case Kind::Bool: out.append(value.as_bool() ? "true" : "false"); break;
    case Kind::Uint: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, value.as_uint());
        out.append(buf, r.ptr);
        break;
    }
    case Kind::Int: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, value.as_int());
        out.append(buf, r.ptr);
        break;
    }
    case Kind::Double: append_double(out, value.as_double()); break;
    case Kind::String: append_string(out, value.as_string()); break;
    case Kind::Array: {
        out.push_back('[');
        bool first = true;
        for (const Value& v : value.as_array()) {
            if (!first) out.push_back(',');
            first = false;
            append_compact(out, v);
        }
        out.push_back(']');
        break;
    }
    case Kind::Object: {
        out.push_back('{');
        bool first = true;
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
