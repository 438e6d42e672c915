#pragma once
// The JSON reader. Its error sentences and positions are part of the protocol: they reach
// the client inside "BAD_REQUEST" and "MONGO_QUERY" messages exactly as written here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quorvel::json {

inline constexpr int kMaxDepth = 127;

// A reader error: its sentence and, for errors found in the text, where it was found.
struct ReadError {
    std::string reason;
    bool has_position = false;
    std::size_t line = 0;
    std::size_t column = 0;

    // "reason" or "reason at line L column C".
    std::string display() const;
};

// The found-part of "invalid type: {}, expected {}": how a value is named in error texts.
std::string describe(const Value& value);

// Reads a whole text as one JSON value (white space around it allowed, nothing else).
// Repeated keys are kept; callers that want a plain JSON value collapse them.
// On failure returns std::nullopt and fills `error`.
std::optional<Value> parse(std::string_view text, ReadError& error);

}  // namespace quorvel::json
