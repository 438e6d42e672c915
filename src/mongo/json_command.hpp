#pragma once
// The JSON command language of "execute": its text read and checked, every document converted,
// before anything is sent to the server.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "mongo/convert.hpp"

namespace quorvel::mongo {

struct JsonCommand {
    enum class Op { Find, Aggregate, Insert };

    std::optional<std::string> database;  // absent: the session's default database
    std::string collection;
    Op op = Op::Find;
    BsonDocument filter;                 // find
    std::vector<BsonDocument> pipeline;  // aggregate
    BsonDocument document;               // insert
};

// "MONGO_QUERY" or "MONGO_BSON" errors in the order a user meets them.
Result<JsonCommand> parse_json_command(std::string_view text);

}  // namespace quorvel::mongo
