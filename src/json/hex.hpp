#pragma once
// Hexadecimal digits, as \u escapes and percent-encoded texts spell bytes.

namespace quorvel::json {

// The value of hexadecimal digit `c` (either case), or -1 when it is none.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace quorvel::json
