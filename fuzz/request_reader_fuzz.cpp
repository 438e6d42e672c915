// Feeds arbitrary request lines to the request reader. A line is what the request loop would
// hand over: valid UTF-8 without a line feed. Besides the sanitizers' findings, it checks
// that every refusal is a message the client can show on one line, that positions stay
// inside the line, and that the reader agrees with the plain JSON reader on what is JSON and
// on the first syntax fault of a line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "host/request_reader.hpp"
#include "json/reader.hpp"
#include "json/utf8.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void check_error(std::string_view line, const quorvel::json::ReadError& error) {
    const std::string text = error.display();
    require(!error.reason.empty());
    // Only an unknown name is quoted as given, so only it can carry a line feed of the input.
    if (text.find('\n') != std::string::npos) require(error.reason.rfind("unknown variant `", 0) == 0);
    if (error.has_position) {
        require(error.line == 1);
        require(error.column <= line.size());
        require(error.column > 0 || line.empty() || line.find_first_not_of(" \t\r") == std::string_view::npos);
    }
}

bool is_syntax_sentence(std::string_view reason) {
    using quorvel::json::Syntax;
    for (int fault = 0; fault <= static_cast<int>(Syntax::RecursionLimitExceeded); ++fault)
        if (quorvel::json::sentence(static_cast<Syntax>(fault)) == reason) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    if (line.find('\n') != std::string_view::npos || !quorvel::json::is_valid_utf8(line)) return 0;

    auto request = quorvel::parse_driver_request(line);
    quorvel::json::ReadError plain_error;
    const bool is_json = quorvel::json::parse(line, plain_error).has_value();
    if (auto* error = std::get_if<quorvel::json::ReadError>(&request)) {
        check_error(line, *error);
        // A syntax fault found by the plain reader is what the request reader reports too,
        // unless an envelope fault ("op" first of all) stopped it earlier in the line.
        if (!is_json && error->has_position) require(error->column <= plain_error.column);
        // A syntax fault it reports is the first one in the line, members it only checks
        // included: the plain reader, which builds every value, meets the same one there.
        if (error->has_position && is_syntax_sentence(error->reason))
            require(!is_json && plain_error.reason == error->reason && plain_error.column == error->column);
    } else {
        require(is_json);
    }
    if (!is_json) check_error(line, plain_error);
    return 0;
}
