#pragma once
// What the MongoDB black-box tests share: a quorvel with an open session on the test server,
// request lines built with proper JSON quoting, responses read back as JSON values, and a
// direct driver connection to seed the server and look at what it stored.

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quorvel::test {

inline std::string json_text(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// A document that keeps its own copy of the text.
inline json::Document parse_json(std::string_view text) {
    json::ReadError error;
    auto value = json::parse_owning(std::string(text), error);
    if (!value) throw std::runtime_error("not JSON (" + error.display() + "): " + std::string(text));
    return std::move(*value);
}

inline std::string compact(const json::Value& value) { return json::to_compact(value); }

// The draft fields that reach the test server through the built connection string.
inline std::string test_server_fields(std::string_view more = "") {
    std::string fields = R"("host":"127.0.0.1","port":)" + std::to_string(mongo_test_port());
    if (!more.empty()) fields += "," + std::string(more);
    return fields;
}

inline std::string uri_fields(std::string_view uri, std::string_view more = "") {
    std::string fields = R"("connectionUri":)" + json_text(uri);
    if (!more.empty()) fields += "," + std::string(more);
    return fields;
}

// One response line, read.
struct Reply {
    std::string line;
    json::Document value;

    bool ok() const { return value.find("ok")->as_bool(); }
    const json::Value& result() const { return *value.find("result"); }
    std::string result_json() const { return compact(result()); }
    std::string code() const {
        const json::Value* c = value.find("code");
        return std::string(c && c->is_string() ? c->as_string() : "");
    }
    std::string message() const {
        const json::Value* m = value.find("message");
        return std::string(m && m->is_string() ? m->as_string() : "");
    }
};

inline Reply reply_of(std::string line) {
    Reply reply{std::move(line), {}};
    reply.value = parse_json(reply.line);
    return reply;
}

// The text of the rows of a find or aggregation result, each read back as a JSON value.
inline std::vector<json::Document> row_documents(const Reply& reply) {
    std::vector<json::Document> docs;
    for (const json::Value& row : reply.result().find("rows")->as_array())
        docs.push_back(parse_json(row.as_array().at(0).as_string()));
    return docs;
}

// The compact text of member `key` of every row document ("-" where it is missing).
inline std::vector<std::string> row_field(const Reply& reply, std::string_view key) {
    std::vector<std::string> out;
    for (const json::Value& doc : row_documents(reply)) {
        const json::Value* v = doc.find(key);
        out.push_back(v ? compact(*v) : "-");
    }
    return out;
}

// A running quorvel with one session opened by a "connect" with `draft_fields`.
class MongoSession {
public:
    explicit MongoSession(std::string draft_fields = test_server_fields(),
                          const std::vector<std::string>& env = client_env())
        : process_(env) {
        Reply connected = call(connect_line("connect", draft_fields));
        if (!connected.ok()) throw std::runtime_error("connect failed: " + connected.line);
        id_ = session_id_of(connected.line);
    }

    Reply call(std::string_view line) { return reply_of(process_.request(line)); }

    const std::string& id() const { return id_; }
    Quorvel& process() { return process_; }

    // "execute" with the command text `sql`.
    Reply execute(std::string_view sql, std::optional<std::uint32_t> max_rows = std::nullopt, bool explain = false) {
        std::string line = R"({"op":"execute","id":"x","request":{"sessionId":)" + json_text(id_) +
                           R"(,"sql":)" + json_text(sql);
        if (max_rows) line += R"(,"maxRows":)" + std::to_string(*max_rows);
        line += std::string(R"(,"explain":)") + (explain ? "true" : "false") + R"(,"analyze":false}})";
        return call(line);
    }

    // "tablePage"; `extra` holds further members such as "filterSql" or "schema".
    Reply page(std::string_view table, std::uint32_t offset, std::uint32_t limit, std::string_view extra = "") {
        std::string line = R"({"op":"tablePage","id":"p","request":{"sessionId":)" + json_text(id_) +
                           R"(,"table":)" + json_text(table) + R"(,"offset":)" + std::to_string(offset) +
                           R"(,"limit":)" + std::to_string(limit);
        if (!extra.empty()) line += "," + std::string(extra);
        line += "}}";
        return call(line);
    }

    // "applyEdits" with the JSON array text `edits`.
    Reply edit(std::string_view edits) {
        return call(R"({"op":"applyEdits","id":"e","request":{"sessionId":)" + json_text(id_) + R"(,"edits":)" +
                    std::string(edits) + "}}");
    }

    // A session-bound operation with `fields` (compact members) beside id and session_id.
    Reply op(std::string_view name, std::string_view fields = "") {
        std::string line = R"({"op":)" + json_text(name) + R"(,"id":"o","session_id":)" + json_text(id_);
        if (!fields.empty()) line += "," + std::string(fields);
        line += "}";
        return call(line);
    }

private:
    Quorvel process_;
    std::string id_;
};

// The driver itself, connected to the test server, for seeding and checking stored data.
class Seeder {
public:
    Seeder() {
        mongoc_init();
        client_ = mongoc_client_new(mongo_test_uri("serverSelectionTimeoutMS=10000").c_str());
        if (!client_) throw std::runtime_error("no seeding client");
    }
    ~Seeder() { mongoc_client_destroy(client_); }
    Seeder(const Seeder&) = delete;
    Seeder& operator=(const Seeder&) = delete;

    // Inserts each canonical extended-JSON document, in order.
    void insert(const std::string& db, const std::string& coll, const std::vector<std::string>& docs) {
        mongoc_collection_t* c = mongoc_client_get_collection(client_, db.c_str(), coll.c_str());
        for (const std::string& text : docs) {
            bson_error_t error;
            bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                             static_cast<ssize_t>(text.size()), &error);
            if (!doc) throw std::runtime_error(std::string("bad seed JSON: ") + error.message);
            bool inserted = mongoc_collection_insert_one(c, doc, nullptr, nullptr, &error);
            bson_destroy(doc);
            if (!inserted) throw std::runtime_error(std::string("seed insert failed: ") + error.message);
        }
        mongoc_collection_destroy(c);
    }

    // Inserts `count` documents {"n": i} for i from 0.
    void insert_numbered(const std::string& db, const std::string& coll, int count) {
        std::vector<std::string> docs;
        for (int i = 0; i < count; ++i) docs.push_back(R"({"n": {"$numberInt": ")" + std::to_string(i) + R"("}})");
        insert(db, coll, docs);
    }

    // Creates an empty collection (an update that matches nothing creates it on this server).
    void create_empty(const std::string& db, const std::string& coll) {
        mongoc_collection_t* c = mongoc_client_get_collection(client_, db.c_str(), coll.c_str());
        bson_t* filter = BCON_NEW("_id", BCON_INT32(-1));
        bson_t* update = BCON_NEW("$set", "{", "x", BCON_INT32(1), "}");
        bson_error_t error;
        bool done = mongoc_collection_update_one(c, filter, update, nullptr, nullptr, &error);
        bson_destroy(filter);
        bson_destroy(update);
        mongoc_collection_destroy(c);
        if (!done) throw std::runtime_error(std::string("create failed: ") + error.message);
    }

    // Every stored document as canonical extended JSON, in the server's order.
    std::vector<std::string> documents(const std::string& db, const std::string& coll) {
        mongoc_collection_t* c = mongoc_client_get_collection(client_, db.c_str(), coll.c_str());
        bson_t filter = BSON_INITIALIZER;
        mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, &filter, nullptr, nullptr);
        std::vector<std::string> out;
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor, &doc)) {
            char* text = bson_as_canonical_extended_json(doc, nullptr);
            out.emplace_back(text);
            bson_free(text);
        }
        bson_error_t error;
        bool failed = mongoc_cursor_error(cursor, &error);
        mongoc_cursor_destroy(cursor);
        mongoc_collection_destroy(c);
        bson_destroy(&filter);
        if (failed) throw std::runtime_error(std::string("read failed: ") + error.message);
        return out;
    }

private:
    mongoc_client_t* client_ = nullptr;
};

// A fresh ObjectId as 24 hexadecimal digits.
inline std::string new_oid_hex() {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    char hex[25];
    bson_oid_to_string(&oid, hex);
    return hex;
}

}  // namespace quorvel::test
