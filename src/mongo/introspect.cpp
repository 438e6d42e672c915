// The structure of a deployment in the vocabulary the desktop client shares with relational
// engines: the tree of databases and collections, collection descriptions from a sample
// document, the diagram, and the statement that creates a collection.

#include "mongo/introspect.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include "core/codes.hpp"
#include "json/object_writer.hpp"
#include "mongo/convert.hpp"
#include "mongo/guards.hpp"
#include "mongo/handles.hpp"
#include "mongo/reply_cursor.hpp"

namespace quorvel::mongo {

namespace {

const std::string kIntrospectCode{codes::kMongoIntrospect};
const std::string kDescribeCode{codes::kMongoDescribe};

struct Column {
    std::string name;
    const char* data_type;
};

// A listing entry without its name is a reply the client cannot use.
DriverError unnamed_entry(const std::string& code) { return invalid_reply_error(code, "missing field `name`"); }

// The "name" of a listing entry; nullopt when it has none.
std::optional<std::string> name_of(const bson_t* entry) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, entry, "name") || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
    std::uint32_t length = 0;
    const char* name = bson_iter_utf8(&it, &length);
    return std::string(name, length);
}

// The "name" of every entry of a listing cursor. An entry that cannot be read fails the
// listing, as does one without a name: a listing with names left out would show part of the
// deployment as the whole. So does a cursor the server stopped filling, or one past the budget.
Result<std::vector<std::string>> names_from(ReplyCursor& cursor, const std::string& code, NameBudget& budget) {
    std::vector<std::string> names;
    BatchEntry entry;
    while ((entry = cursor.next()) == BatchEntry::Document || entry == BatchEntry::Unreadable) {
        if (entry == BatchEntry::Unreadable || !fields_readable(cursor.document())) return cursor.unreadable(code);
        std::optional<std::string> name = name_of(cursor.document());
        if (!name) return unnamed_entry(code);
        if (!budget.take(*name)) return budget.exceeded(code);
        names.push_back(std::move(*name));
    }
    if (entry == BatchEntry::Failed) return cursor.failure(code);
    return names;
}

// The same for the "databases" array of a listDatabases reply, which holds the whole listing
// without a cursor.
Result<std::vector<std::string>> names_from_database_listing(const bson_t* reply, const std::string& code) {
    std::vector<std::string> names;
    bson_iter_t it;
    // As for the driver, a reply without the array lists nothing.
    if (!bson_iter_init_find(&it, reply, "databases")) return names;
    // Only the first would be read, and the databases of another would go unseen.
    bson_iter_t later = it;
    while (bson_iter_next(&later))
        if (std::strcmp(bson_iter_key(&later), "databases") == 0)
            return invalid_reply_error(code, "the listDatabases reply holds more than one databases array");
    if (!BSON_ITER_HOLDS_ARRAY(&it)) return names;
    BatchWalk walk;
    if (!walk.start(it)) return corrupt_entry_error(code, "listDatabases", "databases", 1);
    bson_t entry;
    std::uint32_t length = 0;
    BatchEntry found;
    while ((found = walk.next(entry, length)) == BatchEntry::Document || found == BatchEntry::Unreadable) {
        if (found == BatchEntry::Unreadable || !fields_readable(&entry))
            return corrupt_entry_error(code, "listDatabases", "databases", walk.position());
        std::optional<std::string> name = name_of(&entry);
        if (!name) return unnamed_entry(code);
        names.push_back(std::move(*name));
    }
    if (found == BatchEntry::Failed) return corrupt_entry_error(code, "listDatabases", "databases", walk.position());
    return names;
}

const char* data_type_name(bson_type_t type) {
    switch (type) {
        case BSON_TYPE_DOUBLE: return "double";
        case BSON_TYPE_UTF8: return "string";
        case BSON_TYPE_ARRAY: return "array";
        case BSON_TYPE_DOCUMENT: return "object";
        case BSON_TYPE_BOOL: return "bool";
        case BSON_TYPE_NULL: return "null";
        case BSON_TYPE_INT32: return "int";
        case BSON_TYPE_INT64: return "long";
        case BSON_TYPE_OID: return "objectId";
        case BSON_TYPE_DATE_TIME: return "date";
        default: return "mixed";
    }
}

// The top-level fields of the first document of `cursor`, in document order.
Result<std::vector<Column>> first_document_columns(ReplyCursor& cursor) {
    std::vector<Column> columns;
    switch (cursor.next()) {
    case BatchEntry::Document:
        break;
    case BatchEntry::Unreadable:
        return cursor.unreadable(kDescribeCode);
    case BatchEntry::End:
        return columns;
    case BatchEntry::Failed:
        return cursor.failure(kDescribeCode);
    }
    // The columns of a sample whose fields cannot all be read would leave some out unseen.
    const bson_t* doc = cursor.document();
    if (!fields_readable(doc)) return cursor.unreadable(kDescribeCode);
    bson_iter_t it;
    bson_iter_init(&it, doc);
    while (bson_iter_next(&it))
        columns.push_back(
            Column{std::string(bson_iter_key(&it), bson_iter_key_len(&it)), data_type_name(bson_iter_type(&it))});
    return columns;
}

// The columns of the first document the server returns. A cursor the server left open is
// closed once the answer is written.
Result<std::vector<Column>> sample_columns(const Session& session, const OptText& schema, const std::string& table) {
    const std::string& database = database_for(session, schema);
    if (auto checked = check_names(kDescribeCode, database, table); !checked) return checked.error();
    bson_t filter = BSON_INITIALIZER;
    BsonDocument opts;
    BSON_APPEND_INT32(opts.get(), "limit", 1);
    BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    return read_kept_cursor(
        session, [&](ReplyCursor& cursor) { cursor.open_find(database, table, &filter, opts.get()); },
        first_document_columns);
}

// A tree node's members up to its children, which the caller writes next.
void begin_tree_node(json::ObjectWriter& w, std::string_view id, std::string_view kind, std::string_view name) {
    w.begin_object().key("id").string(id).key("kind").string(kind).key("name").string(name);
    w.key("engine").string("mongodb").key("children").begin_array();
}

void write_collection_node(json::ObjectWriter& w, const std::string& database, const std::string& collection) {
    begin_tree_node(w, "collection:" + database + "." + collection, "collection", collection);
    w.end_array().key("meta").begin_object().key("schema").string(database).end_object().end_object();
}

void write_database_node(json::ObjectWriter& w, const std::string& database, const std::vector<std::string>& collections) {
    begin_tree_node(w, "database:" + database, "database", database);
    for (const std::string& collection : collections) write_collection_node(w, database, collection);
    w.end_array().key("meta").begin_object().end_object().end_object();
}

// A shell string literal in single quotes.
void append_shell_literal(std::string& out, std::string_view text) {
    out.push_back('\'');
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    out.push_back('\'');
}

}  // namespace

// A listing that never ends (its cursor handing out new names batch after batch) stops here,
// far above any real deployment: names are at most 255 bytes, and a deployment of a hundred
// thousand collections is rare.
bool NameBudget::take(const std::string& name) {
    ++names_;
    bytes_ += name.size();
    return names_ <= kMostNames && bytes_ <= kMostBytes;
}

DriverError NameBudget::exceeded(const std::string& code) const {
    std::string bound = names_ > kMostNames ? std::to_string(kMostNames) + " names"
                                            : std::to_string(kMostBytes) + " bytes of names";
    return invalid_reply_error(code, "the listing runs past " + bound + ", the most one request reads");
}

Result<std::vector<std::string>> database_names(mongoc_client_t* client, const std::string& code) {
    DatabaseHandle admin = listing_database(client, "admin");
    ReadPrefsHandle primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
    BsonDocument command;
    BSON_APPEND_INT32(command.get(), "listDatabases", 1);
    BSON_APPEND_BOOL(command.get(), "nameOnly", true);
    BsonDocument reply;
    bson_error_t error;
    if (!mongoc_database_read_command_with_opts(admin.get(), command.get(), primary.get(), nullptr, reply.get(),
                                                &error))
        return client_error(code, error, reply.get());
    return names_from_database_listing(reply.get(), code);
}

Result<std::vector<std::string>> collection_names(mongoc_client_t* client, const std::string& database,
                                                  const std::string& code, NameBudget& budget) {
    if (auto checked = check_database_name(code, database); !checked) return checked.error();
    ReplyCursor cursor(client);
    cursor.open_collection_listing(database);
    return names_from(cursor, code, budget);
}

Result<std::string> list_tree(const Session& session) {
    SessionClient client(session);
    auto databases = database_names(client.get(), kIntrospectCode);
    if (!databases) return databases.error();
    // One budget for the whole tree: each database's listing may be bounded, but not their sum.
    NameBudget budget;
    for (const std::string& database : databases.value())
        if (!budget.take(database)) return budget.exceeded(kIntrospectCode);

    std::string out;
    json::ObjectWriter w(out);
    begin_tree_node(w, "mongo:" + session.connection_id, "cluster", "MongoDB");
    for (const std::string& database : databases.value()) {
        if (database == "local" || database == "config") continue;
        auto collections = collection_names(client.get(), database, kIntrospectCode, budget);
        if (!collections) return collections.error();
        write_database_node(w, database, collections.value());
    }
    w.end_array().key("meta").begin_object().end_object().end_object();
    return out;
}

Result<std::string> list_table_names(const Session& session, const OptText& schema) {
    SessionClient client(session);
    NameBudget budget;
    auto names = collection_names(client.get(), database_for(session, schema), kIntrospectCode, budget);
    if (!names) return names.error();
    std::string out;
    json::ObjectWriter(out).strings(names.value());
    return out;
}

Result<std::string> describe_table(const Session& session, const OptText& schema, const std::string& table) {
    auto columns = sample_columns(session, schema, table);
    if (!columns) return columns.error();
    std::string out;
    json::ObjectWriter w(out);
    w.begin_object().key("columns").begin_array();
    for (const Column& column : columns.value()) {
        w.begin_object().key("name").string(column.name).key("dataType").string(column.data_type);
        w.key("nullable").boolean(true).key("primaryKey").boolean(column.name == "_id");
        w.key("defaultValue").null().end_object();
    }
    w.end_array().key("foreignKeys").begin_array().end_array().end_object();
    return out;
}

Result<std::string> erd(const Session& session, const OptText& schema) {
    std::vector<std::string> names;
    {
        SessionClient client(session);
        NameBudget budget;
        auto listed = collection_names(client.get(), database_for(session, schema), kIntrospectCode, budget);
        if (!listed) return listed.error();
        names = std::move(listed.value());
    }
    std::string out;
    json::ObjectWriter w(out);
    w.begin_object().key("nodes").begin_array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A listed collection that no find can address (one named "", which the driver aborts
        // on) is drawn without columns: the diagram still shows every collection the listing
        // holds, and one odd name does not cost the user the whole diagram.
        Result<std::vector<Column>> columns = std::vector<Column>{};
        if (check_collection_name(kIntrospectCode, names[i])) columns = sample_columns(session, schema, names[i]);
        if (!columns) return columns.error();
        w.begin_object().key("id").string(names[i]).key("label").string(names[i]).key("columns").begin_array();
        for (const Column& column : columns.value()) w.string(column.name);
        w.end_array().end_object();
    }
    w.end_array().key("edges").begin_array().end_array().end_object();
    return out;
}

std::string generate_ddl(const Session& session, const OptText& schema, const std::string& table) {
    std::string statement = "db.getSiblingDB(";
    append_shell_literal(statement, database_for(session, schema));
    statement += ").createCollection(";
    append_shell_literal(statement, table);
    statement += ");";
    std::string out;
    json::ObjectWriter(out).begin_object().key("ddl").string(statement).end_object();
    return out;
}

}  // namespace quorvel::mongo
