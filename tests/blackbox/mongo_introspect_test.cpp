// The tree, collection names, descriptions, the diagram and DDL against the real test server.

#include "mongo_fixture.hpp"

namespace quorvel::test {
namespace {

// Returns the child of `node` whose "id" equals `id`, or nullptr when none matches; the find()
// results are dereferenced unchecked, so `node` must carry a "children" array and every child an
// "id" string.
const json::Value* child_with_id(const json::Value& node, std::string_view id) {
    for (const json::Value& child : node.find("children")->as_array())
        if (child.find("id")->as_string() == id) return &child;
    return nullptr;
}

// Keys come back in the order the object stores its members, so comparing against a vector checks
// the key order as well as the key set.
std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> keys;
    for (const json::Member& m : object.as_object()) keys.emplace_back(m.key);
    return keys;
}

// Expected compact JSON of one collection node: for db "d" and name "orders.archive" the id is
// "collection:d.orders.archive", children is empty and meta.schema names the database.
std::string collection_node(const std::string& db, const std::string& name) {
    return R"({"id":)" + json_text("collection:" + db + "." + name) + R"(,"kind":"collection","name":)" + json_text(name) +
           R"(,"engine":"mongodb","children":[],"meta":{"schema":)" + json_text(db) + "}}";
}

// Seeds a plain and a dotted collection in a fresh database, then checks the cluster root, the
// database node and both collection nodes, including the order of their keys.
TEST(MongoTree, DatabasesAndCollectionsWithTheirKeysInOrder) {
    Seeder seeder;
    std::string db = unique_db("tree");
    seeder.insert_numbered(db, "orders", 1);
    seeder.insert_numbered(db, "orders.archive", 1);

    // The connection id "conn-9" passed here is expected back as the root id "mongo:conn-9".
    MongoSession session(test_server_fields(R"("id":"conn-9")"));
    Reply tree = session.op("listTree");
    ASSERT_TRUE(tree.ok()) << tree.line;
    const json::Value& root = tree.result();
    EXPECT_EQ(keys_of(root), (std::vector<std::string>{"id", "kind", "name", "engine", "children", "meta"}));
    EXPECT_EQ(root.find("id")->as_string(), "mongo:conn-9");
    EXPECT_EQ(root.find("kind")->as_string(), "cluster");
    EXPECT_EQ(root.find("name")->as_string(), "MongoDB");
    EXPECT_EQ(compact(*root.find("engine")), R"("mongodb")");
    EXPECT_EQ(compact(*root.find("meta")), "{}");

    const json::Value* database = child_with_id(root, "database:" + db);
    ASSERT_NE(database, nullptr) << tree.line;
    EXPECT_EQ(keys_of(*database), (std::vector<std::string>{"id", "kind", "name", "engine", "children", "meta"}));
    EXPECT_EQ(database->find("name")->as_string(), db);
    EXPECT_EQ(database->find("kind")->as_string(), "database");
    EXPECT_EQ(compact(*database->find("meta")), "{}");
    // Exactly two children: "orders.archive" is one collection beside "orders", not nested under
    // it.
    ASSERT_EQ(database->find("children")->as_array().size(), 2u);
    // A dotted collection name keeps one full stop between database and collection.
    for (std::string name : {"orders", "orders.archive"}) {
        const json::Value* node = child_with_id(*database, "collection:" + db + "." + name);
        ASSERT_NE(node, nullptr) << name;
        EXPECT_EQ(compact(*node), collection_node(db, name));
    }
}

// A session opened without a connection id still gets the "mongo:" prefix, with nothing after it.
TEST(MongoTree, RootIdWithoutConnectionId) {
    MongoSession session;
    Reply tree = session.op("listTree");
    ASSERT_TRUE(tree.ok()) << tree.line;
    EXPECT_EQ(tree.result().find("id")->as_string(), "mongo:");
}

// The same database is reached three ways: named as schema, with no schema field, and with schema
// null; the last two fall back to the "database" given at connect. A database that does not exist
// lists as an empty array, not an error.
TEST(MongoTableNames, NamedDefaultAndMissingDatabases) {
    Seeder seeder;
    std::string db = unique_db("names");
    seeder.insert_numbered(db, "a.b", 1);

    MongoSession session(test_server_fields(R"("database":)" + json_text(db)));
    Reply named = session.op("listTableNames", R"("schema":)" + json_text(db));
    Reply by_default = session.op("listTableNames");
    Reply null_schema = session.op("listTableNames", R"("schema":null)");
    Reply missing = session.op("listTableNames", R"("schema":)" + json_text(unique_db("absent")));
    EXPECT_EQ(named.result_json(), R"(["a.b"])") << named.line;
    EXPECT_EQ(by_default.result_json(), R"(["a.b"])") << by_default.line;
    EXPECT_EQ(null_schema.result_json(), R"(["a.b"])") << null_schema.line;
    EXPECT_EQ(missing.result_json(), "[]") << missing.line;
}

// Expected JSON of one described column: every column is nullable with a null default, and only
// `primary` decides primaryKey.
std::string column(std::string_view name, std::string_view type, bool primary = false) {
    return R"({"name":)" + json_text(name) + R"(,"dataType":)" + json_text(type) + R"(,"nullable":true,"primaryKey":)" +
           (primary ? "true" : "false") + R"(,"defaultValue":null})";
}

// One field per BSON type in the first document; the expected columns follow that document's field
// order, the decimal field is expected as "mixed", and "only_in_second" from the second document
// is not among them.
TEST(MongoDescribe, TenTypesInDocumentOrder) {
    Seeder seeder;
    std::string db = unique_db("describe");
    seeder.insert(db, "sample",
                  {R"({"_id": {"$oid": ")" + new_oid_hex() +
                   R"("}, "count": {"$numberInt": "7"}, "big": {"$numberLong": "9007199254740993"},)"
                   R"( "ratio": {"$numberDouble": "2.5"}, "tags": ["x"], "nested": {"k": "v"}, "flag": true,)"
                   R"( "nothing": null, "when": {"$date": {"$numberLong": "-1000"}},)"
                   R"( "price": {"$numberDecimal": "1.5"}})",
                   R"({"only_in_second": 1})"});

    MongoSession session(test_server_fields(R"("database":)" + json_text(db)));
    Reply described = session.op("describeTable", R"("table":"sample")");
    ASSERT_TRUE(described.ok()) << described.line;
    EXPECT_EQ(described.result_json(),
              "{\"columns\":[" + column("_id", "objectId", true) + "," + column("count", "int") + "," +
                  column("big", "long") + "," + column("ratio", "double") + "," + column("tags", "array") + "," +
                  column("nested", "object") + "," + column("flag", "bool") + "," + column("nothing", "null") +
                  "," + column("when", "date") + "," + column("price", "mixed") + "],\"foreignKeys\":[]}");
}

// Only the exact key "_id" is the primary key; "id" and "_ID" describe as plain ints, and regex,
// timestamp, binary, code, minKey and maxKey values all describe as "mixed".
TEST(MongoDescribe, OtherTypesAreMixedAndOnlyUnderscoreIdIsTheKey) {
    Seeder seeder;
    std::string db = unique_db("describe_mixed");
    seeder.insert(db, "odd",
                  {R"({"id": 1, "_ID": 2, "re": {"$regularExpression": {"pattern": "a", "options": "i"}},)"
                   R"( "ts": {"$timestamp": {"t": 1, "i": 2}}, "uuid": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}},)"
                   R"J( "code": {"$code": "f()"}, "low": {"$minKey": 1}, "high": {"$maxKey": 1}})J"});

    MongoSession session(test_server_fields(R"("database":)" + json_text(db)));
    Reply described = session.op("describeTable", R"("table":"odd")");
    ASSERT_TRUE(described.ok()) << described.line;
    // The server adds the ObjectId "_id" in front.
    EXPECT_EQ(described.result_json(),
              "{\"columns\":[" + column("_id", "objectId", true) + "," + column("id", "int") + "," +
                  column("_ID", "int") + "," + column("re", "mixed") + "," + column("ts", "mixed") + "," +
                  column("uuid", "mixed") + "," + column("code", "mixed") + "," + column("low", "mixed") + "," +
                  column("high", "mixed") + "],\"foreignKeys\":[]}");
}

// An empty collection and one that was never created must give the same whole reply line, with no
// columns and no foreign keys.
TEST(MongoDescribe, EmptyAndMissingCollectionsHaveNoColumns) {
    Seeder seeder;
    std::string db = unique_db("describe_empty");
    seeder.create_empty(db, "hollow");

    MongoSession session;
    // The default session has no database, so each request names the schema itself.
    for (std::string table : {"hollow", "never_made"}) {
        Reply described = session.op("describeTable", R"("schema":)" + json_text(db) + R"(,"table":)" + json_text(table));
        EXPECT_EQ(described.line,
                  R"({"id":"o","ok":true,"result":{"columns":[],"foreignKeys":[]},"code":null,"message":null})");
    }
}

// A collection with a document and an empty one each get one node; the empty one has no columns. A
// database that does not exist gives empty nodes and edges.
TEST(MongoErd, OneNodePerCollectionAndNoneForAnEmptyDatabase) {
    Seeder seeder;
    std::string db = unique_db("erd");
    seeder.insert(db, "people", {R"({"name": "a", "age": 3})"});
    seeder.create_empty(db, "hollow");

    MongoSession session(test_server_fields(R"("database":)" + json_text(db)));
    Reply graph = session.op("erd");
    ASSERT_TRUE(graph.ok()) << graph.line;
    const json::Value& nodes = *graph.result().find("nodes");
    ASSERT_EQ(nodes.as_array().size(), 2u) << graph.line;
    EXPECT_EQ(keys_of(graph.result()), (std::vector<std::string>{"nodes", "edges"}));
    EXPECT_EQ(compact(*graph.result().find("edges")), "[]");
    // Node order is not fixed, so each node is matched by its id; "_id" is expected first, ahead
    // of the seeded fields.
    for (const json::Value& node : nodes.as_array()) {
        std::string name(node.find("id")->as_string());
        if (name == "people")
            EXPECT_EQ(compact(node), R"({"id":"people","label":"people","columns":["_id","name","age"]})");
        else
            EXPECT_EQ(compact(node), R"({"id":"hollow","label":"hollow","columns":[]})");
    }

    Reply nothing = session.op("erd", R"("schema":)" + json_text(unique_db("erd_absent")));
    EXPECT_EQ(nothing.result_json(), R"({"nodes":[],"edges":[]})") << nothing.line;
}

// The session's default database contains a single quote, so the DDL must escape it inside its
// single-quoted literal.
TEST(MongoDdl, NamesAreEscapedInsideTheirLiterals) {
    MongoSession session(test_server_fields(R"("database":"shop's")"));
    struct Case {
        std::string fields;
        std::string ddl;
    };
    // An explicit "" schema is used as given rather than replaced by the default, while null falls
    // back to "shop's". In the third case the table a'b\c, newline, d, carriage return, e becomes
    // the literal 'a\'b\\c\nd\re'.
    const std::vector<Case> cases = {
        {R"("table":"orders")", R"(db.getSiblingDB('shop\'s').createCollection('orders');)"},
        {R"("schema":"","table":"orders")", R"(db.getSiblingDB('').createCollection('orders');)"},
        {R"("schema":null,"table":"a'b\\c\nd\re")",
         "db.getSiblingDB('shop\\'s').createCollection('a\\'b\\\\c\\nd\\re');"},
    };
    for (const Case& c : cases) {
        Reply reply = session.op("generateDdl", c.fields);
        EXPECT_EQ(reply.result_json(), R"({"ddl":)" + json_text(c.ddl) + "}") << c.fields;
    }
}

}  // namespace
}  // namespace quorvel::test
