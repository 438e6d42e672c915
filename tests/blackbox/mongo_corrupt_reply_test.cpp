// Server replies whose documents are corrupt, from a raw wire-protocol server of our own
// (tests/support/raw_bson_server.py; no real server sends invalid BSON). The documents are the
// decode errors of the public BSON corpus, served in find, aggregate and getMore batches and
// in both listings. Every request gets its answer on its own path: a document whose bytes can
// be delimited but not read shows as "{}", a reply that cannot be walked past an entry fails
// the request with its code, and the process goes on serving. A real server's replies still
// arrive whole, batch after batch.

#include "mongo_fixture.hpp"
#include "script_server.hpp"

namespace quorvel::test {
namespace {

using Strings = std::vector<std::string>;

// How a corrupt document sits in a batch.
enum class Shape {
    Delimited,   // its bytes end where its stated length says: the entry shows as "{}"
    Undelimited, // a stated length below 5 bytes: nothing after it can be found
    Misframed,   // its stated length disagrees with its bytes: the walk fails on the entry after it
    Valid,       // the control case, {"name": "b"}
};

struct CorruptCase {
    std::string name;
    std::string hex;  // the document's bytes, as the server sends them
    Shape shape;
};

const std::vector<CorruptCase> kCases = {
    {"end byte 0x01", "0500000001", Shape::Delimited},
    {"end byte 0xff", "05000000ff", Shape::Delimited},
    {"end byte 0x70", "0500000070", Shape::Delimited},
    {"stated length 0", "00000000000000000000", Shape::Undelimited},
    {"stated length 1", "0100000000", Shape::Undelimited},
    {"stated length 4", "0400000000", Shape::Undelimited},
    {"truncated double", "0b0000000164000000f03f00", Shape::Misframed},
    {"missing end byte", "05000000", Shape::Misframed},
    {"stated length beyond the bytes", "1300000002666f6f00040000006261720000", Shape::Misframed},
    {"cut inside a key", "1200000002666f", Shape::Misframed},
    {"valid", "valid", Shape::Valid},
};

constexpr const char* kLimits = "serverSelectionTimeoutMS=3000&socketTimeoutMS=3000";

const std::string kN1 = "{\n  \"n\": 1\n}";
const std::string kN3 = "{\n  \"n\": 3\n}";
const std::string kServed = "{\n  \"name\": \"b\"\n}";

// The response line with its timing blanked, which no test can know.
std::string without_duration(const Reply& reply) {
    json::Value value = reply.value;
    for (json::Member& member : value.as_object()) {
        if (member.key != "result" || !member.value.is_object()) continue;
        for (json::Member& m : member.value.as_object())
            if (m.key == "durationMs") m.value = json::Value(std::uint64_t{0});
    }
    return compact(value);
}

std::string rows_line(const std::string& id, const Strings& rows) {
    std::string list;
    for (const std::string& row : rows) list += (list.empty() ? "[" : ",[") + json_text(row) + "]";
    return R"({"id":")" + id + R"(","ok":true,"result":{"columns":["document"],"rows":[)" + list +
           R"(],"rowCount":)" + std::to_string(rows.size()) +
           R"(,"truncated":false,"durationMs":0,"messages":[],"explainText":null},"code":null,"message":null})";
}

std::string invalid_reply_line(const std::string& id, const std::string& code, const std::string& command,
                               int entry, const std::string& array) {
    return R"({"id":")" + id + R"(","ok":false,"result":null,"code":")" + code + R"(","message":)" +
           json_text(code + ": Kind: The server returned an invalid reply to a database operation: corrupt BSON in "
                            "the " + command + " reply at entry " + std::to_string(entry) + " of " + array +
                     ", labels: {}") +
           "}";
}

std::string ok_line(const std::string& id, const std::string& result) {
    return R"({"id":")" + id + R"(","ok":true,"result":)" + result + R"(,"code":null,"message":null})";
}

// The single batch [{"n": 1}, the document, {"n": 3}], read by a find or an aggregation.
std::string first_batch_answer(const CorruptCase& c, const std::string& id, const std::string& code,
                               const std::string& command) {
    switch (c.shape) {
    case Shape::Delimited: return rows_line(id, {kN1, "{}", kN3});
    case Shape::Undelimited: return invalid_reply_line(id, code, command, 2, "firstBatch");
    case Shape::Misframed: return invalid_reply_line(id, code, command, 3, "firstBatch");
    case Shape::Valid: break;
    }
    return rows_line(id, {kN1, kServed, kN3});
}

// [{"n": 1}] first, then [the document, {"n": 3}] from the getMore.
std::string get_more_answer(const CorruptCase& c) {
    switch (c.shape) {
    case Shape::Delimited: return rows_line("x", {kN1, "{}", kN3});
    case Shape::Undelimited: return invalid_reply_line("x", "MONGO_EXEC", "getMore", 1, "nextBatch");
    case Shape::Misframed: return invalid_reply_line("x", "MONGO_EXEC", "getMore", 2, "nextBatch");
    case Shape::Valid: break;
    }
    return rows_line("x", {kN1, kServed, kN3});
}

std::string collection_node(const std::string& db, const std::string& name) {
    return R"({"id":"collection:)" + db + "." + name + R"(","kind":"collection","name":")" + name +
           R"(","engine":"mongodb","children":[],"meta":{"schema":")" + db + R"("}})";
}

std::string database_node(const std::string& db) {
    return R"({"id":"database:)" + db + R"(","kind":"database","name":")" + db + R"(","engine":"mongodb","children":[)" +
           collection_node(db, "a") + "," + collection_node(db, "b") + R"(],"meta":{}})";
}

TEST(MongoCorruptReply, EveryPathAnswersAndTheProcessGoesOnServing) {
    for (const CorruptCase& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptServer server("raw_bson_server.py", {c.hex});
        MongoSession session(uri_fields(server.uri(kLimits), R"("database":"cdb")"));
        const bool valid = c.shape == Shape::Valid;

        EXPECT_EQ(without_duration(session.execute(R"({"collection":"first"})")),
                  first_batch_answer(c, "x", "MONGO_EXEC", "find"));
        EXPECT_EQ(without_duration(session.execute(R"({"collection":"first","op":"aggregate"})")),
                  first_batch_answer(c, "x", "MONGO_EXEC", "aggregate"));
        EXPECT_EQ(without_duration(session.page("first", 0, 10)), first_batch_answer(c, "p", "MONGO_EXEC", "find"));
        EXPECT_EQ(without_duration(session.execute(R"({"collection":"next"})")), get_more_answer(c));

        // The first document is the sample: one that cannot be read leaves the columns unknown.
        EXPECT_EQ(session.op("describeTable", R"("table":"lead")").line,
                  valid ? ok_line("o", R"({"columns":[{"name":"name","dataType":"string","nullable":true,)"
                                       R"("primaryKey":false,"defaultValue":null}],"foreignKeys":[]})")
                        : invalid_reply_line("o", "MONGO_DESCRIBE", "find", 1, "firstBatch"));
        // A listing with an entry left out would show part of the deployment as the whole.
        EXPECT_EQ(session.op("listTableNames").line,
                  valid ? ok_line("o", R"(["a","b"])")
                        : invalid_reply_line("o", "MONGO_INTROSPECT", "listCollections", 2, "firstBatch"));
        EXPECT_EQ(session.op("listTree").line,
                  valid ? ok_line("o", R"({"id":"mongo:","kind":"cluster","name":"MongoDB","engine":"mongodb",)"
                                       R"("children":[)" + database_node("cdb") + "," + database_node("b") +
                                           R"(],"meta":{}})")
                        : invalid_reply_line("o", "MONGO_INTROSPECT", "listDatabases", 2, "databases"));

        EXPECT_EQ(session.call(R"({"op":"ping","id":"ping"})").line, ok_line("ping", R"({"pong":true})"));
        EXPECT_EQ(without_duration(session.execute(R"({"collection":"fine"})")),
                  rows_line("x", {kN1, "{\n  \"n\": 2\n}"}));
    }
}

TEST(MongoCorruptReply, ACursorLeftUnfinishedIsClosedOnTheServerInItsSession) {
    ScriptServer server("raw_bson_server.py", {"valid"});
    MongoSession session(uri_fields(server.uri(kLimits), R"("database":"cdb")"));
    // A row limit of 0 stops at the first document; the cursor's other batch is never fetched.
    Reply cut = session.execute(R"({"collection":"next"})", 0);
    ASSERT_TRUE(cut.ok()) << cut.line;
    EXPECT_EQ(row_documents(cut).size(), 0u);
    Reply kills = session.execute(R"({"collection":"kills"})");
    EXPECT_EQ(without_duration(kills), rows_line("x", {"{\n  \"killed\": [\n    77\n  ]\n}"}));
}

TEST(MongoReplyBatches, ACursorLongerThanOneBatchArrivesWholeAndInOrder) {
    Seeder seeder;
    const std::string db = unique_db("batches");
    seeder.insert_numbered(db, "many", 250);
    MongoSession session(test_server_fields(R"("database":)" + json_text(db)));
    Strings numbers;
    for (int i = 0; i < 250; ++i) numbers.push_back(std::to_string(i));

    // The server's first batch holds 101 documents; the others come in two getMore batches.
    Reply all = session.execute(R"({"collection":"many","op":"aggregate"})");
    ASSERT_TRUE(all.ok()) << all.line.substr(0, 300);
    EXPECT_EQ(row_field(all, "n"), numbers);
    Reply cut = session.execute(R"({"collection":"many","op":"aggregate"})", 150);
    ASSERT_TRUE(cut.ok()) << cut.line.substr(0, 300);
    EXPECT_EQ(row_field(cut, "n"), Strings(numbers.begin(), numbers.begin() + 150));
    EXPECT_EQ(compact(*cut.result().find("truncated")), "true");
    // A cursor left open before does not stand in the way of the next command.
    Reply again = session.execute(R"({"collection":"many","filter":{"n":{"$gte":240}}})");
    EXPECT_EQ(row_field(again, "n"), Strings(numbers.begin() + 240, numbers.end()));
}

}  // namespace
}  // namespace quorvel::test
