#pragma once
// Reads one request line into a DriverRequest: the envelope pass over the text, the field
// pass over the buffered body, then the end check.

#include <string_view>
#include <variant>

#include "core/records.hpp"
#include "json/reader.hpp"

namespace quorvel {

// `line` is the line as received, its line end removed, not trimmed.
// The error's display() text is the "BAD_REQUEST" message.
std::variant<DriverRequest, json::ReadError> parse_driver_request(std::string_view line);

// The same for a line that holds no line feed, taking over its buffer: texts with escapes are
// decoded in place, the request's JSON values view into it, and its longest text may become
// that buffer. Whatever the request does not keep is released before this returns. `line`
// comes back empty, possibly with a buffer of an earlier line for the next one to fill.
std::variant<DriverRequest, json::ReadError> parse_driver_request_taking(std::string&& line);

}  // namespace quorvel
