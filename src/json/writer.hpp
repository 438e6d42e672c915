#pragma once
// The JSON writers: compact text for response lines, and the Double text shared by the
// compact writer, the row renderer and the reader's error texts.

#include <cstddef>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quorvel::json {

// Appends `text` as a JSON string literal, quotes included. Bytes that are not valid UTF-8
// are written as U+FFFD, so the line stays valid UTF-8 whatever a driver text held.
void append_string(std::string& out, std::string_view text);

// Appends the shortest decimal text that reads back as `d`: 5.0, 1000000000000000.0,
// 1e+16, 1.5e-7, 0.0, -0.0. NaN and the infinities are written as null.
void append_double(std::string& out, double d);

// The most bytes write_double writes.
inline constexpr std::size_t kMaxDoubleText = 32;

// append_double's text written at `out`, which has room for kMaxDoubleText bytes; returns
// the end of what was written.
char* write_double(char* out, double d);

// Appends `value` as compact JSON.
void append_compact(std::string& out, const Value& value);

std::string to_compact(const Value& value);

}  // namespace quorvel::json
