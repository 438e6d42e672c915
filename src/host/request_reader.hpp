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

}  // namespace quorvel
