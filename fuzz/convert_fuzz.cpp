// Fuzzes the road of a request value into BSON and of a result document back into row text:
// read the input as JSON, convert it, render it. Besides never crashing, the rendering must
// hold three properties:
//   - the row literal is exactly the compact string of the row text (it reads back as it);
//   - the row text is valid UTF-8 and, unless too deeply nested, valid JSON;
//   - reading the row text back and converting it settles after one round: the first round
//     may change what the text cannot tell apart (an Int32 comes back as an Int64, which a
//     "$date" then takes), the second must render the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <bson/bson.h>

#include "json/reader.hpp"
#include "json/utf8.hpp"
#include "json/value.hpp"
#include "mongo/convert.hpp"

namespace {

using namespace quorvel;

void check(bool condition) {
    if (!condition) std::abort();
}

std::string row_text(const bson_t* doc) {
    std::string out;
    mongo::append_row_text(out, doc);
    return out;
}

// The row text of `doc` after checking its literal and its form; empty when the text is
// nested too deeply to be read back.
std::string checked_text(const bson_t* doc) {
    std::string text = row_text(doc);
    check(json::is_valid_utf8(text));

    std::string literal;
    mongo::append_row_literal(literal, doc);
    json::ReadError error;
    auto read_literal = json::parse(literal, error);
    check(read_literal.has_value() && read_literal->is_string() && read_literal->as_string() == text);

    auto read_text = json::parse(text, error);
    if (!read_text) {
        // Extended forms add up to three levels; only the nesting limit may refuse the text.
        check(error.reason == "recursion limit exceeded");
        return {};
    }
    return text;
}

// Reads `text` back and renders its conversion.
std::string round_trip(const std::string& text) {
    json::ReadError error;
    auto read = json::parse(text, error);
    check(read.has_value());
    auto doc = mongo::json_to_document(*read);
    check(doc.ok());
    return checked_text(doc->get());
}

void check_rendering(const bson_t* doc) {
    std::string first = checked_text(doc);
    if (first.empty()) return;
    std::string second = round_trip(first);
    if (second.empty()) return;
    check(round_trip(second) == second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The request loop refuses lines that are not UTF-8 before any reading.
    if (!json::is_valid_utf8(input)) return 0;
    json::ReadError error;
    auto value = json::parse(input, error);
    if (!value) return 0;

    // Any value, as a member of a document (the way cell edits use it).
    mongo::BsonDocument holder;
    if (mongo::append_json(holder.get(), "v", *value).ok()) check_rendering(holder.get());

    // As a document or filter.
    auto doc = mongo::json_to_document(*value);
    if (doc.ok()) check_rendering(doc->get());
    else check(doc.error().code == "MONGO_BSON" || doc.error().code == "MONGO_QUERY");
    return 0;
}
