// Replies that break the protocol, from a raw wire-protocol server of our own
// (tests/support/raw_bson_server.py, its "broken" form): a field the client library asserts on
// (a zero error code, a write-concern error that is not a document) or a message frame that
// does not add up around a sound body. Each one, in the reply to a find, a getMore, a
// killCursors, the connect's listDatabases or the monitoring hello of an idle session, fails
// only its own request, as an invalid reply with the operation's code. The process goes on
// serving: a ping answers, and so does a second session on the test server.

#include <thread>

#include "mongo_fixture.hpp"
#include "script_server.hpp"

namespace quorvel::test {
namespace {

const std::vector<std::string> kFieldShapes = {
    "ok0-code0", "ok0-code0-errmsg", "ok1-code0", "code-double-zero", "code-int64-2^32",
    "wce-string", "wce-int", "wce-null", "wce-bool",
};

const std::vector<std::string> kFrameShapes = {
    "op-reply-opcode", "no-section", "first-section-kind-1", "first-section-kind-9",
    "checksum-wrong", "bytes-after-body", "section-past-message", "section-below-message",
    "header-shorter-than-body", "compressed",
};

// Every field and frame shape, fields first.
std::vector<std::string> plain_shapes() {
    std::vector<std::string> shapes = kFieldShapes;
    shapes.insert(shapes.end(), kFrameShapes.begin(), kFrameShapes.end());
    return shapes;
}

// Frame shapes that only a connection that agreed on zlib can meet past the compression check.
const std::vector<std::string> kCompressedShapes = {"compressed-wrong-size", "compressed-in-compressed"};

constexpr std::string_view kLimits = "serverSelectionTimeoutMS=2000&socketTimeoutMS=3000&heartbeatFrequencyMS=500";
const std::string kInvalidReply =
    ": Kind: The server returned an invalid reply to a database operation: the reply breaks the wire protocol: ";

std::string execute_line(const std::string& session, std::string_view sql, std::optional<int> max_rows = {}) {
    std::string line = R"({"op":"execute","id":"x","request":{"sessionId":)" + json_text(session) +
                       R"(,"sql":)" + json_text(sql);
    if (max_rows) line += R"(,"maxRows":)" + std::to_string(*max_rows);
    return line + R"(,"explain":false,"analyze":false}})";
}

class MongoBrokenReply : public ::testing::Test {
protected:
    ScriptServer server_{"raw_bson_server.py", {"broken"}};
    Quorvel q_;
    std::string healthy_ = session_id_of(q_.request(connect_line("healthy", test_server_fields())));

    Reply connect(const std::string& target, const std::string& shape, bool zlib = false) {
        std::string uri = server_.uri(std::string(kLimits) + "&appname=" + target + ":" + shape);
        if (zlib) uri += "&compressors=zlib";
        return reply_of(q_.request(connect_line("c", uri_fields(uri))));
    }

    Reply call(const std::string& line) { return reply_of(q_.request(line)); }

    void disconnect(const std::string& session) {
        call(R"({"op":"disconnect","id":"d","session_id":)" + json_text(session) + "}");
    }

    // The broken reply failed nothing else: the process answers, and so does the other session.
    void expect_still_serving() {
        Reply pong = call(R"({"op":"ping","id":"p"})");
        EXPECT_TRUE(pong.ok()) << pong.line;
        Reply found = call(execute_line(healthy_, R"({"db":"broken_reply","collection":"none"})"));
        EXPECT_TRUE(found.ok()) << found.line;
    }

    static void expect_invalid_reply(const Reply& reply, const std::string& code) {
        EXPECT_FALSE(reply.ok()) << reply.line;
        EXPECT_EQ(reply.code(), code) << reply.line;
        EXPECT_TRUE(reply.message().starts_with(code + kInvalidReply)) << reply.line;
        EXPECT_TRUE(reply.message().ends_with(", labels: {}")) << reply.line;
    }

    // A find on a session of `target:shape`: the find itself, or the getMore of the cursor it
    // leaves open, fails as an invalid reply.
    void expect_find_fails(const std::string& target, const std::string& shape, bool zlib = false) {
        SCOPED_TRACE(target + ":" + shape);
        Reply connected = connect(target, shape, zlib);
        ASSERT_TRUE(connected.ok()) << connected.line;
        const std::string session = session_id_of(connected.line);
        if (target == "hello") std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past a heartbeat
        expect_invalid_reply(call(execute_line(session, R"({"collection":"c"})")), "MONGO_EXEC");
        expect_still_serving();
        disconnect(session);
    }
};

TEST_F(MongoBrokenReply, FindGetMoreAndMonitoringHelloFailAsInvalidReplies) {
    ASSERT_FALSE(healthy_.empty()) << q_.err();
    for (const char* target : {"find", "getMore", "hello"}) {
        for (const std::string& shape : plain_shapes()) expect_find_fails(target, shape);
    }
    for (const char* target : {"find", "getMore"})
        for (const std::string& shape : kCompressedShapes) expect_find_fails(target, shape, true);
}

TEST_F(MongoBrokenReply, ConnectListingFailsAsAnInvalidReply) {
    ASSERT_FALSE(healthy_.empty()) << q_.err();
    for (const std::string& shape : plain_shapes()) {
        SCOPED_TRACE(shape);
        expect_invalid_reply(connect("listDatabases", shape), "MONGO_CONNECT");
        expect_still_serving();
    }
}

// A cursor closed before its end: the rows read are the answer, and a broken reply to the
// killCursors behind them changes nothing but that connection.
TEST_F(MongoBrokenReply, KillCursorsReplyLeavesTheRowsRead) {
    ASSERT_FALSE(healthy_.empty()) << q_.err();
    for (const std::string& shape : plain_shapes()) {
        SCOPED_TRACE(shape);
        Reply connected = connect("killCursors", shape);
        ASSERT_TRUE(connected.ok()) << connected.line;
        const std::string session = session_id_of(connected.line);
        Reply found = call(execute_line(session, R"({"collection":"c"})", 1));
        EXPECT_TRUE(found.ok()) << found.line;
        EXPECT_EQ(row_field(found, "name"), std::vector<std::string>{R"("a")"}) << found.line;
        expect_still_serving();
        Reply again = call(execute_line(session, R"({"collection":"c"})", 1));
        EXPECT_TRUE(again.ok()) << again.line;
        disconnect(session);
    }
}

// A compressed reply is read on a connection that agreed on its compressor, and on no other.
TEST_F(MongoBrokenReply, CompressedReplyIsReadOnlyWhereCompressionWasAgreed) {
    Reply connected = connect("find", "compressed", true);
    ASSERT_TRUE(connected.ok()) << connected.line;
    Reply found = call(execute_line(session_id_of(connected.line), R"({"collection":"c"})"));
    EXPECT_TRUE(found.ok()) << found.line;
    Reply listed = connect("listDatabases", "compressed", true);
    EXPECT_TRUE(listed.ok()) << listed.line;
    expect_invalid_reply(connect("listDatabases", "compressed"), "MONGO_CONNECT");
}

}  // namespace
}  // namespace quorvel::test
