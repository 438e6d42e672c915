// The deployment going away under an open session and coming back on the same port: while it
// is down every request fails with its own error code within the connection string's time
// limits, and once it is back the same session serves again.

#include <functional>

#include "mongo_fixture.hpp"

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kLimits = "serverSelectionTimeoutMS=2000&socketTimeoutMS=1000";
// Server selection, then at most one exchange waiting out its socket time limit, plus room
// for a loaded machine. A request that ignored the limits would wait for the driver's default
// of 30 seconds.
constexpr milliseconds kAnswerBound{2000 + 1000 + 2000};

struct Timed {
    Reply reply;
    milliseconds took;
};

Timed timed(const std::function<Reply()>& call) {
    const auto start = Clock::now();
    Reply reply = call();
    return {std::move(reply), std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
}

std::string insert_command(std::string_view document) {
    return R"({"collection":"things","op":"insert","document":)" + std::string(document) + "}";
}

class HoldRestart : public ::testing::Test {
protected:
    PrivateTestServer server_;
    std::string uri_ = server_.uri(kLimits);
    MongoSession session_{uri_fields(uri_, R"("database":"outage")")};

    std::string first_oid() {
        Reply found = session_.execute(R"({"collection":"things"})");
        std::vector<json::Document> docs = row_documents(found);
        return docs.empty() ? std::string() : std::string(docs.front().find("_id")->find("$oid")->as_string());
    }

    // The session works end to end: a write, the tree that shows it, a read and an edit of it.
    void expect_session_serves(std::string_view mark) {
        Reply inserted = session_.execute(insert_command(R"({"mark":)" + json_text(mark) + "}"));
        ASSERT_TRUE(inserted.ok()) << inserted.line;
        Reply tree = session_.op("listTree");
        ASSERT_TRUE(tree.ok()) << tree.line;
        EXPECT_NE(tree.line.find(R"("id":"collection:outage.things")"), std::string::npos) << tree.line;
        Reply page = session_.page("things", 0, 10);
        ASSERT_TRUE(page.ok()) << page.line;
        EXPECT_EQ(row_field(page, "mark"), std::vector<std::string>{json_text(mark)});
        Reply edited = session_.edit(R"([{"table":"things","pk":{"_id":{"$oid":")" + first_oid() +
                                     R"("}},"column":"mark","newValue":"edited"}])");
        EXPECT_EQ(edited.result_json(), R"({"affected":1})") << edited.line;
        EXPECT_EQ(row_field(session_.page("things", 0, 10), "mark"), std::vector<std::string>{R"("edited")"});
    }
};

TEST_F(HoldRestart, RequestsFailWithinTheLimitsWhileTheServerIsDownAndTheSessionServesOnceItIsBack) {
    Quorvel& q = session_.process();
    const std::string doomed = session_id_of(q.request(connect_line("second", uri_fields(uri_))));
    ASSERT_FALSE(doomed.empty());
    expect_session_serves("before");
    const std::string oid = first_oid();

    server_.kill();

    struct Case {
        std::string name;
        std::string code;
        std::function<Reply()> call;
    };
    const std::vector<Case> cases = {
        {"listTree", "MONGO_INTROSPECT", [&] { return session_.op("listTree"); }},
        {"listTableNames", "MONGO_INTROSPECT", [&] { return session_.op("listTableNames"); }},
        {"describeTable", "MONGO_DESCRIBE", [&] { return session_.op("describeTable", R"("table":"things")"); }},
        // The collection listing comes first, so it is the one that fails.
        {"erd", "MONGO_INTROSPECT", [&] { return session_.op("erd"); }},
        {"find", "MONGO_EXEC", [&] { return session_.execute(R"({"collection":"things"})"); }},
        {"insert", "MONGO_EXEC", [&] { return session_.execute(insert_command(R"({"mark":"lost"})")); }},
        {"tablePage", "MONGO_EXEC", [&] { return session_.page("things", 0, 10); }},
        {"applyEdits", "MONGO_EDIT",
         [&] {
             return session_.edit(R"([{"table":"things","pk":{"_id":{"$oid":")" + oid +
                                  R"("}},"column":"mark","newValue":"lost"}])");
         }},
        {"connect", "MONGO_CONNECT", [&] { return session_.call(connect_line("c", uri_fields(uri_))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Timed t = timed(c.call);
        EXPECT_FALSE(t.reply.ok()) << t.reply.line;
        EXPECT_EQ(t.reply.code(), c.code) << t.reply.line;
        EXPECT_TRUE(t.reply.message().starts_with(c.code + ": Kind: ")) << t.reply.message();
        EXPECT_LT(t.took, kAnswerBound);
    }

    // What needs no server still answers at once, and a session can be closed meanwhile.
    EXPECT_TRUE(session_.call(R"({"op":"ping","id":"p"})").ok());
    EXPECT_TRUE(session_.op("generateDdl", R"("table":"things")").ok());
    Timed closed = timed([&] { return session_.call(R"({"op":"disconnect","id":"d","session_id":)" + json_text(doomed) + "}"); });
    EXPECT_EQ(closed.reply.line, R"({"id":"d","ok":true,"result":null,"code":null,"message":null})");
    EXPECT_LT(closed.took, kAnswerBound);

    // The server comes back empty (it keeps its data in memory only); the same session finds it.
    server_.restart();
    Reply tree = session_.op("listTree");
    EXPECT_EQ(tree.line, R"({"id":"o","ok":true,"result":{"id":"mongo:","kind":"cluster","name":"MongoDB",)"
                         R"("engine":"mongodb","children":[],"meta":{}},"code":null,"message":null})");
    expect_session_serves("after");
    EXPECT_EQ(q.wait(), 0);
}

TEST_F(HoldRestart, ServerReplacedBetweenTwoRequestsIsNotNoticedByTheNext) {
    expect_session_serves("before");
    server_.kill();
    server_.restart();
    Reply tree = session_.op("listTree");
    EXPECT_TRUE(tree.ok()) << tree.line;
    expect_session_serves("after");
    EXPECT_EQ(session_.process().wait(), 0);
}

}  // namespace
}  // namespace quorvel::test
