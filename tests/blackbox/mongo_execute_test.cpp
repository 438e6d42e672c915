// "execute": JSON commands (find, aggregate, insert) against the real test server.

#include "mongo_fixture.hpp"

namespace quorvel::test {
namespace {

using Strings = std::vector<std::string>;

// The result without its timing, which no test can know.
std::string without_duration(const Reply& reply) {
    // Works on a copy of the result, checks that durationMs is an unsigned number, then sets it to
    // 0 so that the rest of the reply can be compared as exact text.
    json::Value result = reply.result();
    for (json::Member& m : result.as_object())
        if (m.key == "durationMs") {
            EXPECT_TRUE(m.value.is_uint()) << reply.line;
            m.value = json::Value(std::uint64_t{0});
        }
    return compact(result);
}

// The command's first member is "db"; `rest` holds the other members without braces. For example,
// ("d", "\"collection\":\"items\"") gives {"db":"d","collection":"items"}.
std::string command(std::string_view db, std::string_view rest) {
    return R"({"db":)" + json_text(db) + "," + std::string(rest) + "}";
}

// Each test gets its own database, seeded with three items. The first item has a known ObjectId so
// it can be found by $oid, and the session's default database is set to that same database.
class MongoExecute : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = unique_db("exec");
        first_id_ = new_oid_hex();
        // The seeded values are n 1, 2 and 3 with tags a, b and b. Later tests rely on these
        // values and on this insertion order.
        seeder_.insert(db_, "items",
                       {R"({"_id": {"$oid": ")" + first_id_ + R"("}, "n": 1, "tag": "a"})", R"({"n": 2, "tag": "b"})",
                        R"({"n": 3, "tag": "b"})"});
        session_ = std::make_unique<MongoSession>(test_server_fields(R"("database":)" + json_text(db_)));
    }

    Seeder seeder_;
    std::string db_;
    std::string first_id_;
    std::unique_ptr<MongoSession> session_;
};

TEST_F(MongoExecute, FindByValueAndByObjectId) {
    // The filter on tag "b" matches the second and third seeded documents only.
    Reply by_value = session_->execute(command(db_, R"("collection":"items","op":"find","filter":{"tag":"b"})"));
    ASSERT_TRUE(by_value.ok()) << by_value.line;
    EXPECT_EQ(row_field(by_value, "n"), (Strings{"2", "3"}));

    // This command has no "op", so it runs as a find. Each row holds one "document" column: the
    // document pretty-printed with a two-space indent, with the ObjectId kept as extended JSON
    // {"$oid": ...}.
    Reply by_id = session_->execute(
        command(db_, R"("collection":"items","filter":{"_id":{"$oid":")" + first_id_ + R"("}})"));
    ASSERT_TRUE(by_id.ok()) << by_id.line;
    EXPECT_EQ(without_duration(by_id),
              R"({"columns":["document"],"rows":[[)" +
                  json_text("{\n  \"_id\": {\n    \"$oid\": \"" + first_id_ +
                            "\"\n  },\n  \"n\": 1,\n  \"tag\": \"a\"\n}") +
                  R"(]],"rowCount":1,"truncated":false,"durationMs":0,"messages":[],"explainText":null})");
}

TEST_F(MongoExecute, OnlyACollectionFindsEverythingInTheDefaultDatabase) {
    // Three commands that should all fall back to a find in the session's default database. The
    // first has only a collection. The second has a non-string "db" and a null "op", which are
    // treated as absent. The third repeats "collection", and the later value, items, is the one
    // used.
    for (std::string sql : {R"({"collection":"items"})", R"({"collection":"items","db":5,"op":null})",
                            R"({"collection":"nothing","collection":"items"})"}) {
        Reply reply = session_->execute(sql);
        ASSERT_TRUE(reply.ok()) << sql << " " << reply.line;
        EXPECT_EQ(row_field(reply, "n"), (Strings{"1", "2", "3"})) << sql;
    }
}

TEST_F(MongoExecute, ExplainOnlyAddsTheNote) {
    // The third argument turns explain on. The rows are still returned, and only explainText
    // changes from null to a fixed note.
    Reply reply = session_->execute(command(db_, R"("collection":"items","filter":{"n":1})"), std::nullopt, true);
    ASSERT_TRUE(reply.ok()) << reply.line;
    EXPECT_EQ(row_field(reply, "n"), (Strings{"1"}));
    EXPECT_EQ(compact(*reply.result().find("explainText")), R"("Mongo explain available via aggregate $explain stages")");
}

TEST_F(MongoExecute, AggregatePipelines) {
    // $project removes _id, so each row is exactly {"n": …} and the expected text needs no
    // ObjectId.
    Reply matched = session_->execute(
        command(db_, R"("collection":"items","op":"aggregate","pipeline":[{"$match":{"tag":"b"}},{"$project":{"_id":0,"n":1}}])"));
    ASSERT_TRUE(matched.ok()) << matched.line;
    EXPECT_EQ(without_duration(matched),
              R"({"columns":["document"],"rows":[["{\n  \"n\": 2\n}"],["{\n  \"n\": 3\n}"]],"rowCount":2,)"
              R"("truncated":false,"durationMs":0,"messages":[],"explainText":null})");

    // No pipeline, an empty one, or one that is not an array: every document.
    for (std::string pipeline : {"", R"(,"pipeline":[])", R"(,"pipeline":{"$match":{"n":1}})", R"(,"pipeline":null)"}) {
        // None of these pipeline shapes filters anything; even the object holding a $match is
        // ignored rather than applied.
        Reply all = session_->execute(command(db_, R"("collection":"items","op":"aggregate")" + pipeline));
        ASSERT_TRUE(all.ok()) << pipeline << " " << all.line;
        EXPECT_EQ(row_field(all, "n"), (Strings{"1", "2", "3"})) << pipeline;
    }
}

TEST_F(MongoExecute, InsertThenDuplicateKey) {
    std::string id = new_oid_hex();
    // "v" is written as canonical {"$numberInt":"5"} so that it matches, character for character,
    // the seeder's canonical read-back below.
    std::string insert = command(db_, R"("collection":"fresh","op":"insert","document":{"_id":{"$oid":")" + id +
                                          R"("},"v":{"$numberInt":"5"}})");
    // Explain is on here too, yet explainText stays null: the note only appears for reads.
    Reply inserted = session_->execute(insert, std::nullopt, true);
    ASSERT_TRUE(inserted.ok()) << inserted.line;
    EXPECT_EQ(without_duration(inserted),
              R"({"columns":["ok"],"rows":[[1]],"rowCount":1,"truncated":false,"durationMs":0,)"
              R"("messages":["Inserted 1 document"],"explainText":null})");
    EXPECT_EQ(seeder_.documents(db_, "fresh"), (Strings{R"({ "_id" : { "$oid" : ")" + id +
                                                        R"(" }, "v" : { "$numberInt" : "5" } })"}));

    // The same text is sent again, with the same _id. The server refuses it with code 11000, and
    // the driver's error text comes back whole after the MONGO_EXEC prefix.
    Reply duplicate = session_->execute(insert);
    EXPECT_EQ(duplicate.code(), "MONGO_EXEC");
    EXPECT_EQ(duplicate.message(),
              "MONGO_EXEC: Kind: An error occurred when trying to execute a write operation: WriteError(WriteError { "
              "code: 11000, code_name: None, message: \"Duplicate key error: _id " +
                  id + "\", details: None }), labels: {}");
    // The refused insert left the collection unchanged, still holding one document.
    EXPECT_EQ(seeder_.documents(db_, "fresh").size(), 1u);
}

TEST_F(MongoExecute, RowLimitAndTruncation) {
    // "ten" holds n 0 to 9. "hollow" exists but holds no documents.
    seeder_.insert_numbered(db_, "ten", 10);
    seeder_.create_empty(db_, "hollow");
    struct Case {
        std::string collection;
        std::optional<std::uint32_t> max_rows;
        std::size_t rows;
        bool truncated;
    };
    // truncated is true only when documents remain beyond the limit. With 10 documents, limits 3
    // and 0 are truncated, while limits 10, 11 and none are not. A limit of 0 on the empty
    // collection is not truncated because nothing was left out.
    const std::vector<Case> cases = {
        {"ten", 3, 3, true}, {"ten", 0, 0, true},     {"ten", 10, 10, false},
        {"ten", 11, 10, false}, {"hollow", 0, 0, false}, {"ten", std::nullopt, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.collection + " " + (c.max_rows ? std::to_string(*c.max_rows) : "absent"));
        // There is no "db" member, so the session's default database is used.
        Reply reply = session_->execute(R"({"collection":)" + json_text(c.collection) + "}", c.max_rows);
        ASSERT_TRUE(reply.ok()) << reply.line;
        EXPECT_EQ(reply.result().find("rows")->as_array().size(), c.rows);
        EXPECT_EQ(reply.result().find("rowCount")->as_uint(), c.rows);
        EXPECT_EQ(reply.result().find("truncated")->as_bool(), c.truncated);
    }
    // A limit keeps the first documents in stored order, here n 0, 1 and 2.
    std::vector<std::string> first_three = row_field(session_->execute(R"({"collection":"ten"})", 3), "n");
    EXPECT_EQ(first_three, (Strings{"0", "1", "2"}));
}

TEST_F(MongoExecute, WithoutMaxRowsAtMostFiveHundred) {
    // With no maxRows, 501 documents come back as 500 rows with truncated set.
    seeder_.insert_numbered(db_, "many", 501);
    Reply reply = session_->execute(R"({"collection":"many"})");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.result().find("rowCount")->as_uint(), 500u);
    EXPECT_TRUE(reply.result().find("truncated")->as_bool());
}

struct Failure {
    std::string sql;
    std::string code;
    std::string message;  // exact, or a prefix when `prefix_only`
    bool prefix_only = false;
};

// Each input passes every earlier check and fails one later check. A prefix is compared where the
// message ends in parser detail. "[1,2]" and "7" are valid JSON but not objects, so they fail as
// missing a collection. A non-string collection is reported before the missing document. "Find"
// shows that op names are case-sensitive. A top-level {"$oid"} filter converts to an ObjectId
// rather than a document. 9223372036854775808 is one past the largest signed 64-bit value. $bogus
// is the only case that reaches the server.
TEST_F(MongoExecute, FailuresInTheirOrder) {
    const std::string not_object = "MONGO_QUERY: Expected a JSON object for Mongo document/filter";
    const std::vector<Failure> cases = {
        {"", "MONGO_QUERY", "MONGO_QUERY: Mongo queries must be JSON commands: ", true},
        {"   ", "MONGO_QUERY", "MONGO_QUERY: Mongo queries must be JSON commands: ", true},
        {"SELECT * FROM items", "MONGO_QUERY", "MONGO_QUERY: Mongo queries must be JSON commands: ", true},
        {R"({"collection":"items"} x)", "MONGO_QUERY", "MONGO_QUERY: Mongo queries must be JSON commands: ", true},
        {"[1,2]", "MONGO_QUERY", "MONGO_QUERY: collection is required"},
        {"7", "MONGO_QUERY", "MONGO_QUERY: collection is required"},
        {R"({"collection":5,"op":"insert"})", "MONGO_QUERY", "MONGO_QUERY: collection is required"},
        {R"({"collection":"items","op":"insert"})", "MONGO_QUERY", "MONGO_QUERY: document is required"},
        {R"({"collection":"items","op":"Find"})", "MONGO_QUERY", "MONGO_QUERY: Unsupported op: Find"},
        {R"({"collection":"items","op":"insert","document":null})", "MONGO_QUERY", not_object},
        {R"({"collection":"items","filter":null})", "MONGO_QUERY", not_object},
        {R"({"collection":"items","filter":[1]})", "MONGO_QUERY", not_object},
        {R"({"collection":"items","filter":{"$oid":"0123456789abcdef01234567"}})", "MONGO_QUERY", not_object},
        {R"({"collection":"items","op":"aggregate","pipeline":[{"$match":{}},5]})", "MONGO_QUERY", not_object},
        {R"({"collection":"items","filter":{"n":9223372036854775808}})", "MONGO_BSON",
         "MONGO_BSON: BSON does not support unsigned integers.\n                 An attempt to serialize the value: "
         "9223372036854775808 in a signed type failed due to the value's size."},
        {R"({"collection":"items","op":"aggregate","pipeline":[{"$bogus":1}]})", "MONGO_EXEC",
         "MONGO_EXEC: Kind: Command failed: Error code 1 (InternalError): unregistered pipeline operator $bogus., "
         "labels: {}"},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.sql);
        Reply reply = session_->execute(c.sql);
        // EXPECT rather than ASSERT, so a failing case does not stop the remaining ones.
        EXPECT_FALSE(reply.ok());
        EXPECT_EQ(reply.code(), c.code);
        if (c.prefix_only) EXPECT_TRUE(reply.message().starts_with(c.message)) << reply.message();
        else EXPECT_EQ(reply.message(), c.message);
    }
}

TEST_F(MongoExecute, RefusedConversionSendsNothing) {
    // 18446744073709551615, the largest unsigned 64-bit value, sits inside an array and has no
    // BSON type. The insert is refused during conversion, and the collection stays empty.
    Reply reply = session_->execute(
        command(db_, R"("collection":"untouched","op":"insert","document":{"a":[1,18446744073709551615]})"));
    EXPECT_EQ(reply.code(), "MONGO_BSON");
    EXPECT_TRUE(seeder_.documents(db_, "untouched").empty());
}

TEST_F(MongoExecute, UnacknowledgedInsertIsRefused) {
    // w=0 in the URI asks for unacknowledged writes. The insert is refused, nothing is stored, and
    // a later find on the same session still succeeds.
    MongoSession unacknowledged(uri_fields(mongo_test_uri("w=0"), R"("database":)" + json_text(db_)));
    Reply reply = unacknowledged.execute(R"({"collection":"quiet","op":"insert","document":{"a":1}})");
    EXPECT_EQ(reply.message(),
              "MONGO_EXEC: Kind: An invalid argument was provided: Unacknowledged write concerns are not supported, "
              "labels: {}");
    EXPECT_TRUE(seeder_.documents(db_, "quiet").empty());
    EXPECT_TRUE(unacknowledged.execute(R"({"collection":"items"})").ok()) << "the session stays usable";
}

}  // namespace
}  // namespace quorvel::test
