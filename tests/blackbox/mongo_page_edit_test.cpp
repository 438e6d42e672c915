// "tablePage" and "applyEdits" against the real test server.

#include "mongo_fixture.hpp"

namespace quorvel::test {
namespace {

using Strings = std::vector<std::string>;

// Each test gets a fresh database holding a collection "ten" of ten numbered documents. The
// session is bound to that database, so page calls without "schema" read from it.
class MongoPage : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = unique_db("page");
        seeder_.insert_numbered(db_, "ten", 10);
        // The session is made after seeding and carries the database name as its "database" field.
        session_ = std::make_unique<MongoSession>(test_server_fields(R"("database":)" + json_text(db_)));
    }

    // Dereferences "messages" without a check, so a reply lacking that array fails the test
    // instead of returning an empty list.
    Strings messages(const Reply& reply) {
        Strings out;
        for (const json::Value& m : reply.result().find("messages")->as_array()) out.emplace_back(m.as_string());
        return out;
    }

    Seeder seeder_;
    std::string db_;
    std::unique_ptr<MongoSession> session_;
};

// Each case pages the ten-document collection, whose "n" values run 0 to 9. "truncated" is true
// whenever rows remain past the page: 8/5 returns 8 and 9 and is not truncated, while 0/0 returns
// nothing yet is truncated. The last case shows that "orderBy":"n DESC" still yields "0","1" in
// ascending order.
TEST_F(MongoPage, OffsetStartsThePageFurtherInAndOrderByChangesNothing) {
    struct Case {
        std::uint32_t offset, limit;
        std::string extra;
        Strings n;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {0, 3, "", {"0", "1", "2"}, true},
        {4, 3, "", {"4", "5", "6"}, true},
        {8, 5, "", {"8", "9"}, false},
        {12, 5, "", {}, false},
        {0, 0, "", {}, true},
        {0, 2, R"("orderBy":"n DESC")", {"0", "1"}, true},
    };
    for (const Case& c : cases) {
        // Labels the assertions of each case with its offset and limit, for example "4/3".
        SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit) + c.extra);
        Reply reply = session_->page("ten", c.offset, c.limit, c.extra);
        ASSERT_TRUE(reply.ok()) << reply.line;
        EXPECT_EQ(row_field(reply, "n"), c.n);
        EXPECT_EQ(reply.result().find("truncated")->as_bool(), c.truncated);
        EXPECT_TRUE(reply.result().find("explainText")->is_null());
        EXPECT_TRUE(messages(reply).empty());
    }
}

TEST_F(MongoPage, JsonFilterSelectsAndBlankFilterDoesNot) {
    // The filter travels as a JSON string inside the request. With limit 2 the filter n >= 7 gives
    // 7 and 8, and the page is truncated because 9 still matches.
    Reply filtered = session_->page("ten", 0, 2, R"("filterSql":"{\"n\":{\"$gte\":7}}")");
    ASSERT_TRUE(filtered.ok()) << filtered.line;
    EXPECT_EQ(row_field(filtered, "n"), (Strings{"7", "8"}));
    EXPECT_TRUE(filtered.result().find("truncated")->as_bool());

    // No filter, a null filter, an empty filter and a whitespace-only filter each select all ten
    // rows and add no message.
    for (std::string extra : {"", R"("filterSql":null)", R"("filterSql":"")", R"("filterSql":"  \n\t")"}) {
        Reply reply = session_->page("ten", 0, 100, extra);
        ASSERT_TRUE(reply.ok()) << extra << " " << reply.line;
        EXPECT_EQ(reply.result().find("rowCount")->as_uint(), 10u) << extra;
        EXPECT_TRUE(messages(reply).empty()) << extra;
    }
}

TEST_F(MongoPage, UnreadableFilterGivesTheWholePageAndSaysSo) {
    // These filters sit inside a JSON string, so \" is an escaped quote. The third is a valid
    // object followed by extra text, and it is still unreadable as a whole.
    for (std::string filter : {"SELECT * WHERE n = 1", R"({\"n\":)", R"({\"n\":1} and more)"}) {
        Reply reply = session_->page("ten", 0, 100, R"("filterSql":")" + filter + "\"");
        ASSERT_TRUE(reply.ok()) << filter << " " << reply.line;
        EXPECT_EQ(reply.result().find("rowCount")->as_uint(), 10u) << filter;
        Strings said = messages(reply);
        ASSERT_EQ(said.size(), 1u) << reply.line;
        EXPECT_TRUE(said[0].starts_with("Filter ignored, not JSON: ")) << said[0];
        // Something must follow the prefix, namely the JSON reader's own reason.
        EXPECT_GT(said[0].size(), std::string_view("Filter ignored, not JSON: ").size()) << "the reader's reason";
    }
}

TEST_F(MongoPage, FilterThatIsNotAnObjectIsRefused) {
    // Each filter here is valid JSON but not a plain document. That includes an extended-JSON
    // {"$oid":...} value, which is refused rather than taken as a filter.
    for (std::string filter : {"null", "5", R"(\"n\")", "true", "[1]", R"({\"$oid\":\"0123456789abcdef01234567\"})"}) {
        Reply reply = session_->page("ten", 0, 10, R"("filterSql":")" + filter + "\"");
        EXPECT_EQ(reply.message(), "MONGO_QUERY: Expected a JSON object for Mongo document/filter") << filter;
    }
}

// The page command wraps the filter in one more level: the deepest filter the reader takes
// makes a command one level too deep, and a filter deeper still does not read at all.
TEST_F(MongoPage, FilterNestingMeetsTheReadersLimitInsideTheCommand) {
    // Builds an array nested to `depth`, so depth 2 gives "[[]]".
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    Reply deepest = session_->page("ten", 0, 10, R"("filterSql":)" + json_text(nested(json::kMaxDepth)));
    // A filter at exactly kMaxDepth reads on its own, but once wrapped in the command it fails
    // with MONGO_QUERY.
    EXPECT_EQ(deepest.code(), "MONGO_QUERY");
    EXPECT_TRUE(deepest.message().starts_with("MONGO_QUERY: Mongo queries must be JSON commands: ")) << deepest.line;

    // At kMaxDepth + 1 the filter itself does not read, so it is treated like any unreadable
    // filter: all ten rows and one message.
    Reply deeper = session_->page("ten", 0, 10, R"("filterSql":)" + json_text(nested(json::kMaxDepth + 1)));
    ASSERT_TRUE(deeper.ok()) << deeper.line;
    EXPECT_EQ(deeper.result().find("rowCount")->as_uint(), 10u);
    EXPECT_EQ(messages(deeper).size(), 1u);
}

TEST_F(MongoPage, SchemaNamesTheDatabase) {
    std::string other = unique_db("page_other");
    seeder_.insert_numbered(other, "ten", 2);
    // "schema" selects another database, whose "ten" holds only two documents. A null schema falls
    // back to the session's database, which gives ten.
    EXPECT_EQ(session_->page("ten", 0, 100, R"("schema":)" + json_text(other)).result().find("rowCount")->as_uint(), 2u);
    EXPECT_EQ(session_->page("ten", 0, 100, R"("schema":null)").result().find("rowCount")->as_uint(), 10u);
}

// Each test gets three "people" documents with fresh ObjectIds and names "p0", "p1" and "p2", plus
// a session bound to their database.
class MongoEdits : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = unique_db("edits");
        ids_ = {new_oid_hex(), new_oid_hex(), new_oid_hex()};
        for (std::size_t i = 0; i < ids_.size(); ++i)
            seeder_.insert(db_, "people",
                           {R"({"_id": {"$oid": ")" + ids_[i] + R"("}, "name": "p)" + std::to_string(i) + R"("})"});
        session_ = std::make_unique<MongoSession>(test_server_fields(R"("database":)" + json_text(db_)));
    }

    // Builds one edit keyed by the ObjectId of ids_[index]. `new_value` is inserted as raw JSON,
    // so string values must arrive already quoted.
    std::string edit(std::size_t index, std::string_view column, std::string_view new_value) {
        return R"({"table":"people","pk":{"_id":{"$oid":")" + ids_[index] + R"("}},"column":)" + json_text(column) +
               R"(,"newValue":)" + std::string(new_value) + "}";
    }

    // Gives the expected text of a stored document in the " : " spacing that Seeder's documents()
    // returns; `fields` is written without braces.
    std::string stored(std::size_t index, std::string_view fields) {
        return R"({ "_id" : { "$oid" : ")" + ids_[index] + R"(" }, )" + std::string(fields) + " }";
    }

    Strings people() { return seeder_.documents(db_, "people"); }

    Seeder seeder_;
    std::string db_;
    std::vector<std::string> ids_;
    std::unique_ptr<MongoSession> session_;
};

TEST_F(MongoEdits, SetsOneFieldOfTheDocumentWithThatObjectId) {
    Reply reply = session_->edit("[" + edit(1, "name", R"("renamed")") + "," +
                                 edit(2, "born", R"({"$date":{"$numberLong":"-1000"}})") + "]");
    // The whole reply line is compared, so "affected" counts both edits and the id is "e".
    EXPECT_EQ(reply.line, R"({"id":"e","ok":true,"result":{"affected":2},"code":null,"message":null})");
    EXPECT_EQ(people(), (Strings{stored(0, R"("name" : "p0")"), stored(1, R"("name" : "renamed")"),
                                 stored(2, R"("name" : "p2", "born" : { "$date" : { "$numberLong" : "-1000" } })")}));
}

TEST_F(MongoEdits, OnlyUnderscoreIdOfTheKeyCountsAndNullIsStored) {
    // The key also carries "name", but only "_id" selects the document. A null newValue is stored
    // as a null field, not as a removal.
    Reply reply = session_->edit(R"([{"table":"people","pk":{"name":"p0","_id":{"$oid":")" + ids_[0] +
                                 R"("}},"column":"name","newValue":null}])");
    EXPECT_EQ(reply.result_json(), R"({"affected":1})") << reply.line;
    EXPECT_EQ(people()[0], stored(0, R"("name" : null)"));
}

TEST_F(MongoEdits, SameCellTwiceKeepsTheLastValueAndCountsBoth) {
    // Both edits are counted and applied in order, so the second value is what remains.
    Reply reply = session_->edit("[" + edit(0, "name", R"("first")") + "," + edit(0, "name", R"("second")") + "]");
    EXPECT_EQ(reply.result_json(), R"({"affected":2})") << reply.line;
    EXPECT_EQ(people()[0], stored(0, R"("name" : "second")"));
}

// This server turns every _id into an ObjectId, so no document has a string _id: an edit by a
// string _id matches nothing, creates nothing, and still counts.
TEST_F(MongoEdits, StringIdMatchesNothingAndStillCounts) {
    Strings before = people();
    // The _id is the string "p1", not an ObjectId.
    Reply reply = session_->edit(R"([{"table":"people","pk":{"_id":"p1"},"column":"name","newValue":"x"}])");
    EXPECT_EQ(reply.result_json(), R"({"affected":1})") << reply.line;
    EXPECT_EQ(people(), before);
}

TEST_F(MongoEdits, FirstFailureEndsTheRequestAndEarlierEditsStay) {
    struct Case {
        std::string bad_edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"table":"people","pk":"p1","column":"name","newValue":"x"})", "EDIT_PK: Primary key object required"},
        {R"({"table":"people","pk":[1],"column":"name","newValue":"x"})", "EDIT_PK: Primary key object required"},
        {R"({"table":"people","pk":{},"column":"name","newValue":"x"})", "EDIT_PK: Mongo edits require _id"},
        {R"({"table":"people","pk":{"_ID":1},"column":"name","newValue":"x"})", "EDIT_PK: Mongo edits require _id"},
        {edit(1, "name", "18446744073709551615"),
         "MONGO_BSON: BSON does not support unsigned integers.\n                 An attempt to serialize the value: "
         "18446744073709551615 in a signed type failed due to the value's size."},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad_edit);
        // A distinct value each round ("round1", "round2", and so on) proves the first edit of
        // this very round was kept, not one from an earlier round.
        std::string first = "round" + std::to_string(++round);
        Reply reply = session_->edit("[" + edit(0, "name", json_text(first)) + "," + c.bad_edit + "," +
                                     edit(2, "name", R"("never")") + "]");
        EXPECT_FALSE(reply.ok());
        EXPECT_EQ(reply.message(), c.message);
        // On failure the reply carries no partial count, although the first edit stays written and
        // the third is never applied.
        EXPECT_TRUE(reply.result().is_null());
        EXPECT_EQ(people(), (Strings{stored(0, R"("name" : ")" + first + "\""), stored(1, R"("name" : "p1")"),
                                     stored(2, R"("name" : "p2")")}));
    }
}

TEST_F(MongoEdits, NoEditsAffectNothing) {
    // An empty list of edits is still a success, with a count of zero.
    EXPECT_EQ(session_->edit("[]").result_json(), R"({"affected":0})");
}

TEST_F(MongoEdits, EachEditGoesToItsOwnDatabaseAndCollection) {
    std::string other = unique_db("edits_other");
    std::string id = new_oid_hex();
    seeder_.insert(other, "pets", {R"({"_id": {"$oid": ")" + id + R"("}, "kind": "cat"})"});
    // The second edit names its own "schema" and "table", while the first uses the session's
    // database and "people"; each lands only in its own collection.
    Reply reply = session_->edit("[" + edit(0, "name", R"("here")") + R"(,{"schema":)" + json_text(other) +
                                 R"(,"table":"pets","pk":{"_id":{"$oid":")" + id +
                                 R"("}},"column":"kind","newValue":"dog"}])");
    EXPECT_EQ(reply.result_json(), R"({"affected":2})") << reply.line;
    EXPECT_EQ(people()[0], stored(0, R"("name" : "here")"));
    EXPECT_EQ(seeder_.documents(other, "pets"),
              (Strings{R"({ "_id" : { "$oid" : ")" + id + R"(" }, "kind" : "dog" })"}));
}

TEST_F(MongoEdits, UnacknowledgedWriteConcernIsRefusedAndNothingIsSent) {
    // The w=0 option in the connection string asks for unacknowledged writes. The edit is refused
    // with MONGO_EDIT, the documents stay as they were, and the same session still answers
    // listTableNames.
    MongoSession unacknowledged(uri_fields(mongo_test_uri("w=0"), R"("database":)" + json_text(db_)));
    Strings before = people();
    Reply reply = unacknowledged.edit("[" + edit(0, "name", R"("quiet")") + "]");
    EXPECT_EQ(reply.code(), "MONGO_EDIT");
    EXPECT_EQ(reply.message(),
              "MONGO_EDIT: Kind: An invalid argument was provided: Unacknowledged write concerns are not supported, "
              "labels: {}");
    EXPECT_EQ(people(), before);
    EXPECT_TRUE(unacknowledged.op("listTableNames").ok()) << "the session stays usable";
}

}  // namespace
}  // namespace quorvel::test
