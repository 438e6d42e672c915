/*
 * Turns the text of a Mongo query, a JSON object, into a JsonCommand: the optional "db", the
 * required "collection", and "op" (find when absent) with its filter, pipeline or insert document
 * converted to BSON. collapse_repeated_keys runs on the parsed value before any member is read,
 * and each failure carries the query code.
 */
#include "mongo/json_command.hpp"

#include "core/codes.hpp"
#include "json/reader.hpp"

namespace quorvel::mongo {

namespace {

const std::string kQueryCode{codes::kMongoQuery};

// Members of another type than string count as absent.
std::optional<std::string_view> string_member(const json::Value& command, std::string_view key) {
    const json::Value* member = command.find(key);
    if (!member || !member->is_string()) return std::nullopt;
    return member->as_string();
}

Result<void> convert_filter(const json::Value* value, JsonCommand& command) {
    // An absent filter is no error: command.filter keeps JsonCommand's default.
    if (!value) return {};
    auto filter = json_to_document(*value);
    if (!filter) return filter.error();
    command.filter = std::move(filter.value());
    return {};
}

// A pipeline that is not an array is the empty one; the first stage that fails decides.
Result<void> convert_pipeline(const json::Value* value, JsonCommand& command) {
    if (!value || !value->is_array()) return {};
    for (const json::Value& element : value->as_array()) {
        auto stage = json_to_document(element);
        if (!stage) return stage.error();
        command.pipeline.push_back(std::move(stage.value()));
    }
    return {};
}

Result<void> convert_document(const json::Value* value, JsonCommand& command) {
    // Unlike a filter or a pipeline, an insert cannot do without its document.
    if (!value) return driver_error(kQueryCode, "document is required");
    auto document = json_to_insert_document(*value);
    if (!document) return document.error();
    command.document = std::move(document.value());
    return {};
}

}  // namespace

Result<JsonCommand> parse_json_command(std::string_view text) {
    json::ReadError read_error;
    std::optional<json::Document> parsed = json::parse(text, read_error);
    if (!parsed) return driver_error(kQueryCode, "Mongo queries must be JSON commands: " + read_error.display());
    json::Value& value = *parsed;
    json::collapse_repeated_keys(value);

    JsonCommand command;
    // A "db" that is missing or not a string leaves command.database unset.
    if (auto db = string_member(value, "db")) command.database = std::string(*db);
    auto collection = string_member(value, "collection");
    // Since non-strings count as absent, {"collection": 5} fails here with "collection is
    // required".
    if (!collection) return driver_error(kQueryCode, "collection is required");
    command.collection = *collection;
    // A non-string op counts as absent too, so {"op": 3} runs as a find.
    const std::string op(string_member(value, "op").value_or("find"));

    Result<void> converted;
    if (op == "find") {
        command.op = JsonCommand::Op::Find;
        converted = convert_filter(value.find("filter"), command);
    } else if (op == "aggregate") {
        command.op = JsonCommand::Op::Aggregate;
        converted = convert_pipeline(value.find("pipeline"), command);
    } else if (op == "insert") {
        command.op = JsonCommand::Op::Insert;
        converted = convert_document(value.find("document"), command);
    } else {
        // Any other op, such as "update", is refused before its members are converted.
        return driver_error(kQueryCode, "Unsupported op: " + op);
    }
    if (!converted) return converted.error();
    return command;
}

}  // namespace quorvel::mongo
