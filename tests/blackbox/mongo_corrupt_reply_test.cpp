// Server replies whose documents are corrupt, from a raw wire-protocol server of our own
// (tests/support/raw_bson_server.py; no real server sends invalid BSON). The documents are the
// decode errors of the public BSON corpus, served in find, aggregate and getMore batches and
// in both listings. Every request gets its answer on its own path: a document whose bytes can
// be delimited but not read shows as "{}", a reply that cannot be walked past an entry fails
// the request with its code, and the process goes on serving. The same server also plays cursors
// that no real server opens: empty batches of a cursor kept open, ids that are not integers, a
// namespace holding a NUL, a cursor gone between two getMores, a listing without end. A result
// cut short by them is never shown as the whole. A real server's replies still arrive whole,
// batch after batch.

#include <chrono>
#include <functional>
#include <optional>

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

// No test here waits for the socket timeout: it only has to stay above what the long replies
// take on a loaded machine (the listing of 4 MiB names, the batches at the result bound).
constexpr const char* kLimits = "serverSelectionTimeoutMS=3000&socketTimeoutMS=20000";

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

std::string rows_line(const std::string& id, const Strings& rows, bool truncated = false,
                      const Strings& messages = {}) {
    std::string list;
    for (const std::string& row : rows) list += (list.empty() ? "[" : ",[") + json_text(row) + "]";
    std::string message_list;
    for (const std::string& m : messages) message_list += (message_list.empty() ? "" : ",") + json_text(m);
    return R"({"id":")" + id + R"(","ok":true,"result":{"columns":["document"],"rows":[)" + list +
           R"(],"rowCount":)" + std::to_string(rows.size()) + R"(,"truncated":)" + (truncated ? "true" : "false") +
           R"(,"durationMs":0,"messages":[)" + message_list + R"(],"explainText":null},"code":null,"message":null})";
}

std::string error_line(const std::string& id, const std::string& code, const std::string& kind) {
    return R"({"id":")" + id + R"(","ok":false,"result":null,"code":")" + code + R"(","message":)" +
           json_text(code + ": Kind: " + kind + ", labels: {}") + "}";
}

std::string invalid_reply(const std::string& text) {
    return "The server returned an invalid reply to a database operation: " + text;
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

// The message naming a row shown as "{}" because its document is corrupt.
std::string corrupt_row(int row) {
    return "Row " + std::to_string(row) + " could not be read: its BSON is corrupt; it is shown as {}";
}

// The single batch [{"n": 1}, the document, {"n": 3}], read by a find or an aggregation.
std::string first_batch_answer(const CorruptCase& c, const std::string& id, const std::string& code,
                               const std::string& command) {
    switch (c.shape) {
    case Shape::Delimited: return rows_line(id, {kN1, "{}", kN3}, false, {corrupt_row(2)});
    case Shape::Undelimited: return invalid_reply_line(id, code, command, 2, "firstBatch");
    case Shape::Misframed: return invalid_reply_line(id, code, command, 3, "firstBatch");
    case Shape::Valid: break;
    }
    return rows_line(id, {kN1, kServed, kN3});
}

// [{"n": 1}] first, then [the document, {"n": 3}] from the getMore.
std::string get_more_answer(const CorruptCase& c) {
    switch (c.shape) {
    case Shape::Delimited: return rows_line("x", {kN1, "{}", kN3}, false, {corrupt_row(2)});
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

std::string database_node(const std::string& db, const Strings& collections = {"a", "b"}) {
    std::string children;
    for (const std::string& c : collections) children += (children.empty() ? "" : ",") + collection_node(db, c);
    return R"({"id":"database:)" + db + R"(","kind":"database","name":")" + db + R"(","engine":"mongodb","children":[)" +
           children + R"(],"meta":{}})";
}

std::string tree_line(const std::string& databases) {
    return ok_line("o", R"({"id":"mongo:","kind":"cluster","name":"MongoDB","engine":"mongodb","children":[)" +
                            databases + R"(],"meta":{}})");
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
                  valid ? tree_line(database_node("cdb") + "," + database_node("b"))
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

// Cursor replies of a broken or hostile server (the raw server's shape form): every find,
// aggregate and listCollections opens the same kind of cursor, of entries {"name": ...}.
struct CursorShapeCase {
    std::string shape;
    // The kind of error of every operation that reads past the first batch, "{}" standing for
    // the command that opened the cursor; empty when the cursor can be read.
    std::string failure;
    Strings names;        // what a reading gets before the end, or before the server stalls
    bool stalls = false;  // empty batches only, from some point on, while the cursor stays open
    bool sampled = false; // describeTable finds its sample in the first batch
};

std::string replaced(std::string text, const std::string& command) {
    if (std::size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, command);
    return text;
}

const std::string kStalled = invalid_reply("the server sent 16 empty batches in a row on a cursor it kept open");
const std::string kIdNotInteger = invalid_reply("the {} reply's cursor id is not an int64 or int32");
const std::string kNulNamespace = invalid_reply("the {} reply names a namespace holding a NUL for its cursor");
const std::string kTwoBatches = invalid_reply("the {} reply's cursor holds more than one batch");

const std::vector<CursorShapeCase> kShapeCases = {
    {"empty-open", "", {}, true, false},
    {"rows-then-empty", "", {"a"}, true, true},
    // Thirty empty batches in all, ten in a row at most.
    {"empty-between-rows", "", {"a", "b", "c"}, false, true},
    {"id-string", kIdNotInteger, {}, false, false},
    {"id-null", kIdNotInteger, {}, false, false},
    {"id-bool", kIdNotInteger, {}, false, false},
    {"id-double", kIdNotInteger, {}, false, false},
    {"id-missing", invalid_reply("the {} reply's cursor has no id"), {}, false, false},
    {"id-int32", "", {"a", "b"}, false, true},
    {"ns-nul-collection", kNulNamespace, {}, false, true},
    {"ns-nul-database", kNulNamespace, {}, false, true},
    {"gone", "Command failed: Error code 43 (CursorNotFound): cursor id 77 not found", {}, false, true},
    // Only one of two batch arrays would be read, and the rows of the other dropped unseen.
    {"batches-first-and-next", kTwoBatches, {}, false, false},
    {"batches-first-twice", kTwoBatches, {}, false, false},
    {"batches-next-twice", invalid_reply("the getMore reply's cursor holds more than one batch"), {}, false, true},
};

std::string name_row(const std::string& name) { return "{\n  \"name\": " + json_text(name) + "\n}"; }

// A query cut short by a stalled cursor keeps its rows, marked as cut short.
std::string query_answer(const CursorShapeCase& c, const std::string& id, const std::string& command) {
    if (!c.failure.empty()) return error_line(id, "MONGO_EXEC", replaced(c.failure, command));
    Strings rows;
    for (const std::string& name : c.names) rows.push_back(name_row(name));
    if (!c.stalls) return rows_line(id, rows);
    return rows_line(id, rows, true,
                     {"Reading stopped early: the server sent 16 empty batches in a row on a cursor it kept open"});
}

// A listing cut short would show part of the deployment as the whole: it fails.
std::string listing_error(const CursorShapeCase& c) {
    if (!c.failure.empty()) return error_line("o", "MONGO_INTROSPECT", replaced(c.failure, "listCollections"));
    return c.stalls ? error_line("o", "MONGO_INTROSPECT", kStalled) : "";
}

std::string describe_answer(const CursorShapeCase& c) {
    if (c.sampled)
        return ok_line("o", R"({"columns":[{"name":"name","dataType":"string","nullable":true,)"
                            R"("primaryKey":false,"defaultValue":null}],"foreignKeys":[]})");
    return error_line("o", "MONGO_DESCRIBE", c.failure.empty() ? kStalled : replaced(c.failure, "find"));
}

std::string names_json(const Strings& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ",") + json_text(name);
    return "[" + out + "]";
}

TEST(MongoCursorReply, EveryOperationAnswersOddCursorsAndTheProcessGoesOnServing) {
    for (const CursorShapeCase& c : kShapeCases) {
        SCOPED_TRACE(c.shape);
        ScriptServer server("raw_bson_server.py", {"shape", c.shape});
        MongoSession session(uri_fields(server.uri(kLimits), R"("database":"cdb")"));

        EXPECT_EQ(without_duration(session.execute(R"({"collection":"c"})")), query_answer(c, "x", "find"));
        EXPECT_EQ(without_duration(session.execute(R"({"collection":"c","op":"aggregate"})")),
                  query_answer(c, "x", "aggregate"));
        EXPECT_EQ(without_duration(session.page("c", 0, 10)), query_answer(c, "p", "find"));
        EXPECT_EQ(session.op("describeTable", R"("table":"c")").line, describe_answer(c));
        const std::string failed = listing_error(c);
        EXPECT_EQ(session.op("listTableNames").line, failed.empty() ? ok_line("o", names_json(c.names)) : failed);
        EXPECT_EQ(session.op("listTree").line, failed.empty() ? tree_line(database_node("cdb", c.names)) : failed);

        EXPECT_EQ(session.call(R"({"op":"ping","id":"ping"})").line, ok_line("ping", R"({"pong":true})"));
    }
}

// The names of the commands the raw server received since it was last asked.
Strings received(MongoSession& session) {
    Reply reply = session.execute(R"({"collection":"received"})");
    std::vector<json::Document> docs = row_documents(reply);
    Strings names;
    if (docs.size() == 1)
        for (const json::Value& name : docs[0].find("commands")->as_array()) names.emplace_back(name.as_string());
    return names;
}

TEST(MongoCursorReply, ACursorTheServerNoLongerKnowsIsNotClosedAgain) {
    ScriptServer server("raw_bson_server.py", {"shape", "gone"});
    MongoSession session(uri_fields(server.uri(kLimits), R"("database":"cdb")"));
    received(session);

    EXPECT_EQ(session.execute(R"({"collection":"c"})").code(), "MONGO_EXEC");
    EXPECT_EQ(received(session), (Strings{"find", "getMore"}));
    EXPECT_EQ(session.op("listTableNames").code(), "MONGO_INTROSPECT");
    EXPECT_EQ(received(session), (Strings{"listCollections", "getMore"}));
    // A cursor left open is still closed: the row limit stops before the getMore.
    EXPECT_TRUE(session.execute(R"({"collection":"c"})", 0).ok());
    EXPECT_EQ(received(session), (Strings{"find", "killCursors"}));
}

// A listing whose getMores hand out names without end stops at the budget of one request: a
// million names, or 64 MiB of them. Long names reach the byte bound in a few batches; the
// operations that list share the budget's path, which the count bound takes too.
TEST(MongoCursorReply, AListingThatNeverEndsFailsAtItsBound) {
    struct Bound {
        std::string shape;
        std::string bound;
        Strings operations;
    };
    const std::vector<Bound> bounds = {
        {"endless-long-names", "67108864 bytes of names", {"listTableNames", "listTree", "erd"}},
        {"endless-short-names", "1000000 names", {"listTableNames"}},
    };
    for (const Bound& b : bounds) {
        SCOPED_TRACE(b.shape);
        ScriptServer server("raw_bson_server.py", {"shape", b.shape});
        MongoSession session(uri_fields(server.uri(kLimits), R"("database":"cdb")"));
        const std::string failed = error_line(
            "o", "MONGO_INTROSPECT", invalid_reply("the listing runs past " + b.bound + ", the most one request reads"));
        for (const std::string& operation : b.operations) EXPECT_EQ(session.op(operation).line, failed) << operation;
        EXPECT_EQ(session.call(R"({"op":"ping","id":"ping"})").line, ok_line("ping", R"({"pong":true})"));
    }
}

TEST(MongoCursorReply, AListingOfDatabasesWithTwoArraysIsRefused) {
    ScriptServer server("raw_bson_server.py", {"shape", "databases-twice"});
    MongoSession session(uri_fields(server.uri(kLimits), R"("database":"cdb")"));
    EXPECT_EQ(session.op("listTree").line,
              error_line("o", "MONGO_INTROSPECT",
                         invalid_reply("the listDatabases reply holds more than one databases array")));
    EXPECT_EQ(session.call(R"({"op":"ping","id":"ping"})").line, ok_line("ping", R"({"pong":true})"));
}

// Documents framed right but unreadable inside, or nested past the renderer's depth, show as
// "{}" among the rows read; the messages name each such row, up to ten, then count the rest,
// so that the result never reads as complete data. The listings fail at the first entry whose
// fields cannot be delimited.
TEST(MongoCursorReply, RowsThatCannotBeReadAreNamedInTheMessages) {
    ScriptServer server("raw_bson_server.py", {"shape", "unreadable-rows"});
    MongoSession session(uri_fields(server.uri(kLimits), R"("database":"cdb")"));
    // Row 1 reads; rows 2 to 13 cannot be read (row 3 is nested 300 levels deep); row 14 reads.
    Strings all_rows = {name_row("a")};
    all_rows.insert(all_rows.end(), 12, "{}");
    all_rows.push_back(name_row("z"));
    Strings named = {corrupt_row(2), "Row 3 could not be read: it nests deeper than 256 levels; it is shown as {}"};
    for (int row = 4; row <= 11; ++row) named.push_back(corrupt_row(row));
    Strings all_messages = named;
    all_messages.push_back("2 more rows could not be read; each is shown as {}");

    EXPECT_EQ(without_duration(session.execute(R"({"collection":"c"})")), rows_line("x", all_rows, false, all_messages));
    EXPECT_EQ(without_duration(session.execute(R"({"collection":"c","op":"aggregate"})")),
              rows_line("x", all_rows, false, all_messages));
    EXPECT_EQ(without_duration(session.page("c", 0, 100)), rows_line("p", all_rows, false, all_messages));
    // Only the rows shown are named.
    EXPECT_EQ(without_duration(session.execute(R"({"collection":"c"})", 3)),
              rows_line("x", Strings(all_rows.begin(), all_rows.begin() + 3), true,
                        Strings(named.begin(), named.begin() + 2)));
    EXPECT_EQ(without_duration(session.page("c", 0, 11)),
              rows_line("p", Strings(all_rows.begin(), all_rows.begin() + 11), true, named));
    Strings twelve = named;
    twelve.push_back("1 more row could not be read; it is shown as {}");
    EXPECT_EQ(without_duration(session.page("c", 0, 12)),
              rows_line("p", Strings(all_rows.begin(), all_rows.begin() + 12), true, twelve));

    // The sample's fields read; a listing stops at the entry it cannot delimit.
    EXPECT_EQ(session.op("describeTable", R"("table":"c")").line,
              ok_line("o", R"({"columns":[{"name":"name","dataType":"string","nullable":true,)"
                           R"("primaryKey":false,"defaultValue":null}],"foreignKeys":[]})"));
    EXPECT_EQ(session.op("listTableNames").line,
              invalid_reply_line("o", "MONGO_INTROSPECT", "listCollections", 4, "firstBatch"));
    EXPECT_EQ(session.call(R"({"op":"ping","id":"ping"})").line, ok_line("ping", R"({"pong":true})"));
}

// The text of "rows" in a response line.
std::string_view rows_text(const std::string& line) {
    const std::size_t start = line.find(R"("rows":)") + 7;
    return std::string_view(line).substr(start, line.find(R"(,"rowCount":)") - start);
}

// A cursor that never ends (a thousand documents of about 1 KB a batch) is read up to 64 MiB
// of row text, not until memory runs out; the rows read are answered as a result cut short,
// and the cursor is closed on the server.
TEST(MongoCursorReply, AResultStopsAtItsBoundInBytes) {
    ScriptServer server("raw_bson_server.py", {"shape", "endless-kilobyte-docs"});
    MongoSession session(uri_fields(server.uri(kLimits), R"("database":"cdb")"));
    constexpr std::size_t kBound = std::size_t{64} << 20;
    const std::string bound_message =
        "Reading stopped early: the rows run past 67108864 bytes of text, the most one result holds";
    struct Reading {
        std::string name;
        std::function<Reply()> run;
    };
    const std::vector<Reading> readings = {
        {"find", [&] { return session.execute(R"({"collection":"c"})", 4294967295u); }},
        {"aggregate", [&] { return session.execute(R"({"collection":"c","op":"aggregate"})", 4294967295u); }},
        {"tablePage", [&] { return session.page("c", 0, 4294967295u); }},
    };
    received(session);
    for (const Reading& reading : readings) {
        SCOPED_TRACE(reading.name);
        Reply reply = reading.run();
        ASSERT_TRUE(reply.ok()) << reply.line.substr(0, 300);
        const json::Value& result = reply.result();
        EXPECT_EQ(compact(*result.find("truncated")), "true");
        EXPECT_EQ(compact(*result.find("messages")), "[" + json_text(bound_message) + "]");
        // As many rows as fit: the next one would have passed the bound.
        const std::size_t rows = result.find("rows")->as_array().size();
        const std::string_view text = rows_text(reply.line);
        EXPECT_EQ(compact(*result.find("rowCount")), std::to_string(rows));
        EXPECT_LE(text.size(), kBound);
        EXPECT_GT(text.size() + text.size() / rows + 1, kBound);
        Strings commands = received(session);
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back(), "killCursors");
    }
    EXPECT_EQ(session.call(R"({"op":"ping","id":"ping"})").line, ok_line("ping", R"({"pong":true})"));
}

// A find whose rows are read answers at once, although the server holds the killCursors that
// closes its cursor: the cursor is closed after the answer is written. The socket timeout is
// far above how long the answer is waited for.
TEST(MongoCursorReply, AReadyAnswerDoesNotWaitForItsCursorToClose) {
    ScriptServer server("raw_bson_server.py", {"shape", "kill-held"});
    MongoSession session(
        uri_fields(server.uri("serverSelectionTimeoutMS=3000&socketTimeoutMS=600000"), R"("database":"cdb")"));
    struct Reading {
        std::string name;
        std::string line;
        std::string answer;
    };
    const std::string session_id = json_text(session.id());
    const std::vector<Reading> readings = {
        {"find",
         R"({"op":"execute","id":"x","request":{"sessionId":)" + session_id +
             R"(,"sql":"{\"collection\":\"c\"}","maxRows":1,"explain":false,"analyze":false}})",
         rows_line("x", {name_row("a")}, true)},
        {"tablePage", R"({"op":"tablePage","id":"p","request":{"sessionId":)" + session_id + R"(,"table":"c","offset":0,"limit":1}})",
         rows_line("p", {name_row("a")}, true)},
    };
    received(session);
    for (const Reading& reading : readings) {
        SCOPED_TRACE(reading.name);
        session.process().write(reading.line + "\n");
        std::optional<std::string> answer = session.process().read_line(std::chrono::seconds(60));
        ASSERT_TRUE(answer) << "no answer while the server holds the killCursors";
        EXPECT_EQ(without_duration(reply_of(*answer)), reading.answer);
        server.say("release");
        EXPECT_EQ(session.call(R"({"op":"ping","id":"ping"})").line, ok_line("ping", R"({"pong":true})"));
        EXPECT_EQ(received(session), (Strings{"find", "killCursors"}));
    }
}

// A frozen server holds a command that opens a cursor or a listing for twice the socket
// timeout, as the README says: the client library retries the read once, on a new connection.
// Both tries reach the server, and the request fails with its operation's code.
TEST(MongoCursorReply, AFrozenServerIsAskedTwiceForAnOpeningCommand) {
    ScriptServer server("raw_bson_server.py", {"shape", "open-held"});
    MongoSession session(
        uri_fields(server.uri("serverSelectionTimeoutMS=3000&socketTimeoutMS=1000"), R"("database":"cdb")"));
    struct Opening {
        std::string command;
        std::function<Reply()> run;
        std::string code;
    };
    const std::vector<Opening> openings = {
        {"find", [&] { return session.execute(R"({"collection":"c"})"); }, "MONGO_EXEC"},
        {"aggregate", [&] { return session.execute(R"({"collection":"c","op":"aggregate"})"); }, "MONGO_EXEC"},
        {"find", [&] { return session.page("c", 0, 10); }, "MONGO_EXEC"},
        {"listCollections", [&] { return session.op("listTableNames"); }, "MONGO_INTROSPECT"},
    };
    received(session);
    for (const Opening& opening : openings) {
        SCOPED_TRACE(opening.command);
        Reply failed = opening.run();
        EXPECT_EQ(failed.code(), opening.code) << failed.line;
        EXPECT_EQ(received(session), (Strings{opening.command, opening.command}));
    }
    EXPECT_EQ(session.call(R"({"op":"ping","id":"ping"})").line, ok_line("ping", R"({"pong":true})"));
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
