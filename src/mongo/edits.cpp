// Cell edits: each edited cell becomes one "$set" update of the document with its "_id",
// applied one after another; the first failure ends the request.

#include "mongo/command_failures.hpp"
#include "core/codes.hpp"
#include "mongo/convert.hpp"
#include "mongo/edits.hpp"
#include "mongo/guards.hpp"
#include "mongo/handles.hpp"

namespace quorvel::mongo {

namespace {

const std::string kPkCode{codes::kEditPk};
const std::string kEditCode{codes::kMongoEdit};

// {"_id": the key's "_id"}
Result<BsonDocument> filter_for(const json::Value& pk) {
    if (!pk.is_object()) return driver_error(kPkCode, "Primary key object required");
    const json::Value* id = pk.find("_id");
    if (!id) return driver_error(kPkCode, "Mongo edits require _id");
    BsonDocument filter;
    auto appended = append_json(filter.get(), "_id", *id);
    if (!appended) return appended.error();
    return filter;
}

// {"$set": {column: new value}}
Result<BsonDocument> update_for(const std::string& column, const json::Value& new_value) {
    BsonDocument fields;
    auto appended = append_json(fields.get(), column, new_value);
    if (!appended) return appended.error();
    BsonDocument update;
    bson_append_document(update.get(), "$set", 4, fields.get());
    return update;
}

Result<void> apply_edit(const Session& session, PendingCellEdit& edit) {
    // Repeated keys count once, with their last value, as everywhere else in a request.
    json::collapse_repeated_keys(edit.pk);
    json::collapse_repeated_keys(edit.new_value);

    auto filter = filter_for(edit.pk);
    if (!filter) return filter.error();
    auto update = update_for(edit.column, edit.new_value);
    if (!update) return update.error();

    const std::string& database = database_for(session, edit.schema);
    if (auto checked = check_names(kEditCode, database, edit.table); !checked) return checked.error();
    if (edit.column.find('\0') != std::string::npos)
        return DriverError{kEditCode, invalid_argument_text("field names cannot contain a NUL character")};

    SessionClient client(session);
    CollectionHandle collection = open_collection(client.get(), database, edit.table);
    if (auto checked = check_acknowledged(collection.get(), kEditCode); !checked) return checked.error();

    // Field names are the server's to judge ("$"-prefixed, dotted or empty ones included).
    BsonDocument opts;
    BSON_APPEND_BOOL(opts.get(), "validate", false);
    BsonDocument reply;
    bson_error_t error;
    FailedCommandReply refused;
    if (!mongoc_collection_update_one(collection.get(), filter->get(), update->get(), opts.get(), reply.get(), &error))
        return client_error(kEditCode, error, reply.get(), refused.get());
    return {};
}

}  // namespace

Result<std::uint64_t> apply_cell_edits(const Session& session, ApplyEditsRequest request) {
    std::uint64_t affected = 0;
    for (PendingCellEdit& edit : request.edits) {
        auto applied = apply_edit(session, edit);
        if (!applied) return applied.error();
        ++affected;
    }
    return affected;
}

}  // namespace quorvel::mongo
