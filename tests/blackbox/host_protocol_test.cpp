// The request loop as the desktop client sees it: start-up, line handling, the response line,
// dispatch of the host's own operations and the session lookup.

#include <gtest/gtest.h>

#include "harness.hpp"

namespace quorvel::test {
namespace {

// The id is put between quotes as given, without escaping, so a caller passes an id already in its
// escaped JSON form, as the escaping test does; the result goes in as raw JSON text.
std::string ok_line(std::string_view id, std::string_view result) {
    return R"({"id":")" + std::string(id) + R"(","ok":true,"result":)" + std::string(result) +
           R"(,"code":null,"message":null})";
}

// A line that cannot be parsed gets the id "?" because no id could be read from it; message_json
// is a JSON string literal, quotes included.
std::string bad_request(std::string_view message_json) {
    return R"({"id":"?","ok":false,"result":null,"code":"BAD_REQUEST","message":)" + std::string(message_json) + "}";
}

const std::string kPing = R"({"op":"ping","id":"p1"})";

// End of input with no line at all ends the loop with status 0.
TEST(StartUp, EmptyInputEndsWithStatusZeroAndNoOutput) {
    Finished f = run_quorvel("");
    EXPECT_EQ(f.exit_status, 0);
    EXPECT_EQ(f.out, "");
}

TEST(StartUp, MissingTokenEndsWithStatusTwoBeforeReading) {
    // The token is absent, empty, or bytes that are not valid UTF-8; each must end with status 2
    // and the message on stderr, with the ping never answered.
    const std::vector<std::vector<std::string>> envs = {
        {"PATH=/usr/bin:/bin"},
        {"PATH=/usr/bin:/bin", "QUORVEL_TOKEN="},
        {"PATH=/usr/bin:/bin", "QUORVEL_TOKEN=\xff\xfe"},
    };
    for (const auto& env : envs) {
        Finished f = run_quorvel(kPing + "\n", env);
        EXPECT_EQ(f.exit_status, 2);
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(f.err, "QUORVEL_TOKEN is required\n");
    }
}

TEST(StartUp, AnyNonEmptyTokenIsAccepted) {
    // A token of only spaces passes, so the check is for presence and not for visible content.
    Finished f = run_quorvel(kPing + "\n", {"PATH=/usr/bin:/bin", "QUORVEL_TOKEN=   "});
    EXPECT_EQ(f.exit_status, 0);
    EXPECT_EQ(f.out, ok_line("p1", R"({"pong":true})") + "\n");
    EXPECT_EQ(f.err, "");
}

TEST(RequestLoop, LineEndsAndBlankLines) {
    struct Case { std::string input; std::vector<std::string> lines; };
    const std::string pong = ok_line("p1", R"({"pong":true})");
    // Each input must yield exactly the listed answers; blank lines, whatever their white space,
    // get no answer at all.
    const Case cases[] = {
        {kPing + "\r\n", {pong}},
        {kPing, {pong}},                      // last line without a line feed
        {kPing + "\r", {pong}},               // its carriage return stays and is JSON white space
        {"\r\n   \t\n\n" + kPing + "\n", {pong}},
        {"\xc2\xa0\xc2\xa0\n" + kPing + "\n", {pong}},   // a line of no-break spaces is blank
        {"\xe3\x80\x80\n", {}},
        {kPing + "\n" + kPing + "\n", {pong, pong}},
    };
    for (const Case& c : cases) {
        Finished f = run_quorvel(c.input);
        EXPECT_EQ(f.exit_status, 0);
        EXPECT_EQ(lines_of(f.out), c.lines) << testing::PrintToString(c.input);
    }
}

TEST(RequestLoop, LinesThatAreNotOneRequestGetOneBadRequestEach) {
    struct Case { std::string line; std::string message_json; };
    // Columns count from 1 on the 23-character kPing: the " x" puts x at column 25, and a second
    // kPing starts at column 24. A leading no-break space or byte-order mark is not JSON white
    // space, so it fails at column 1.
    const Case cases[] = {
        {"\xc2\xa0" + kPing, R"("expected value at line 1 column 1")"},
        {"\xef\xbb\xbf" + kPing, R"("expected value at line 1 column 1")"},
        {kPing + " x", R"("trailing characters at line 1 column 25")"},
        {kPing + kPing, R"("trailing characters at line 1 column 24")"},
        {"{", R"("EOF while parsing an object at line 1 column 1")"},
        {R"({"op":"ping"})", R"("missing field `id`")"},
    };
    for (const Case& c : cases) {
        // A ping follows each bad line to show that the failure gives one answer only and the next
        // line is still served.
        Finished f = run_quorvel(c.line + "\n" + kPing + "\n");
        ASSERT_EQ(lines_of(f.out).size(), 2u) << c.line;
        EXPECT_EQ(lines_of(f.out)[0], bad_request(c.message_json)) << c.line;
        EXPECT_EQ(lines_of(f.out)[1], ok_line("p1", R"({"pong":true})"));
    }
}

TEST(RequestLoop, PrettyPrintedRequestGetsOneErrorPerNonBlankLine) {
    // The object spans five lines, one blank; each of the four non-blank ones is parsed alone and
    // fails.
    Finished f = run_quorvel("{\n  \"op\": \"ping\",\n\n  \"id\": \"1\"\n}\n");
    auto lines = lines_of(f.out);
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) EXPECT_NE(line.find(R"("code":"BAD_REQUEST")"), std::string::npos);
}

TEST(RequestLoop, InvalidUtf8EndsTheLoopSilently) {
    // The third line holds invalid UTF-8: the two pings before it are answered, and the loop stops
    // there, so the fourth ping is not.
    Finished f = run_quorvel(kPing + "\n" + kPing + "\n{\"op\":\"ping\",\"id\":\"\xff\"}\n" + kPing + "\n");
    EXPECT_EQ(f.exit_status, 0);
    EXPECT_EQ(lines_of(f.out).size(), 2u);
    EXPECT_EQ(f.err, "");
}

TEST(RequestLoop, LongLinesAreReadWhole) {
    // The 100,000-byte id must come back whole, with no line-length cut.
    std::string id(100000, 'x');
    Finished f = run_quorvel(R"({"op":"ping","id":")" + id + "\"}\n");
    EXPECT_EQ(f.out, ok_line(id, R"({"pong":true})") + "\n");
}

// Standard input is read in large chunks: lines that end just before, at and just after a
// chunk's end, or span several, keep every byte, and so do the lines around them.
TEST(RequestLoop, LinesAcrossReadChunksKeepTheirBytes) {
    std::string input;
    std::vector<std::string> expected;
    const std::string head = R"({"op":"ping","id":")";
    std::size_t serial = 0;
    // Appends a line of exactly line_bytes bytes before its ending: head, the id grown digit by
    // digit, and the closing two bytes.
    auto ping = [&](std::size_t line_bytes, std::string_view end) {
        // An id of digits that differ from line to line, so that no byte can go astray unseen.
        std::string id = std::to_string(serial++) + "-";
        while (id.size() < line_bytes - head.size() - 2) id += static_cast<char>('0' + (id.size() * 7 + serial) % 10);
        input += head + id + "\"}" + std::string(end);
        expected.push_back(ok_line(id, R"({"pong":true})"));
    };
    // Ten lines, size from 2^18-24 to 2^18+24 in steps of 5. Each line ends size bytes past the
    // next multiple of 2^18: the first, on empty input, is 524,264 bytes and ends 24 bytes before
    // offset 2^19.
    for (std::size_t size = (std::size_t{1} << 18) - 24; size <= (std::size_t{1} << 18) + 24; size += 5)
        ping(size - input.size() % (std::size_t{1} << 18) + (std::size_t{1} << 18), "\n");
    // One line, and then a blank one, each long enough to span several such multiples.
    ping(700'000, "\r\n");
    input += std::string(300'000, ' ') + "\r\n";  // blank, across a chunk's end: no answer
    // Short lines of growing size with alternating endings, so the bytes after the long ones land
    // at shifting offsets.
    for (int i = 0; i < 50; ++i) ping(40 + i, i % 2 ? "\n" : "\r\n");
    ping(1'000'000, "");  // the last line, without a line feed
    EXPECT_EQ(lines_of(run_quorvel(input).out), expected);
}

TEST(RequestLoop, ResponsesKeepTheOrderOfTheLines) {
    std::string input;
    std::vector<std::string> expected;
    // Every third ping is followed by a line that cannot be parsed: 200 pings and 67 errors must
    // come out interleaved as sent.
    for (int i = 0; i < 200; ++i) {
        input += R"({"op":"ping","id":")" + std::to_string(i) + "\"}\n";
        expected.push_back(ok_line(std::to_string(i), R"({"pong":true})"));
        if (i % 3 == 0) {
            input += "xyz\n";
            expected.push_back(bad_request(R"("expected value at line 1 column 1")"));
        }
    }
    EXPECT_EQ(lines_of(run_quorvel(input).out), expected);
}

TEST(ResponseLine, TextsAreEscapedOntoOneLine) {
    // The id is decoded and written again: newline, tab, quote and the 0x01 control character come
    // back escaped, while é, the slash and the 0x7f byte are written raw.
    Finished f = run_quorvel("{\"op\":\"ping\",\"id\":\"a\\nb\\t\\\"\\u0001\xc3\xa9/\\u007f\"}\n");
    EXPECT_EQ(f.out, ok_line("a\\nb\\t\\\"\\u0001\xc3\xa9/\x7f", R"({"pong":true})") + "\n");
}

TEST(ResponseLine, EmptyIdIsEchoed) {
    // A request given as an array reads its fields by position, and an empty id is echoed as is.
    EXPECT_EQ(run_quorvel(R"(["ping",""])" "\n").out, ok_line("", R"({"pong":true})") + "\n");
}

TEST(Dispatch, ShutdownEndsAtOnceWithoutAResponse) {
    // Shutdown writes nothing and ends with status 0 at once, so the ping after it is never
    // answered.
    Finished f = run_quorvel(kPing + "\n" + R"({"op":"shutdown","id":"s"})" + "\n" + kPing + "\n");
    EXPECT_EQ(f.exit_status, 0);
    EXPECT_EQ(f.out, ok_line("p1", R"({"pong":true})") + "\n");
}

TEST(Dispatch, DisconnectOfAnUnknownSessionSucceeds) {
    // Closing a session that was never opened still answers with a null result.
    Finished f = run_quorvel(R"({"op":"disconnect","id":"d","session_id":"nope"})" "\n");
    EXPECT_EQ(f.out, ok_line("d", "null") + "\n");
}

TEST(Dispatch, SessionBoundOperationsNeedAnOpenSession) {
    // Session "s" was never opened; whether the id is a top-level session_id or a sessionId inside
    // request, each answer is SESSION_MISSING.
    const std::string lines[] = {
        R"({"op":"listTree","id":"r","session_id":"s"})",
        R"({"op":"listTableNames","id":"r","session_id":"s"})",
        R"({"op":"describeTable","id":"r","session_id":"s","table":"t"})",
        R"({"op":"erd","id":"r","session_id":"s","schema":null})",
        R"({"op":"generateDdl","id":"r","session_id":"s","table":"t"})",
        R"({"op":"execute","id":"r","request":{"sessionId":"s","sql":"{}","explain":false,"analyze":false}})",
        R"({"op":"tablePage","id":"r","request":{"sessionId":"s","table":"t","offset":0,"limit":1}})",
        R"({"op":"applyEdits","id":"r","request":{"sessionId":"s","edits":[]}})",
    };
    for (const std::string& line : lines) {
        EXPECT_EQ(run_quorvel(line + "\n").out,
                  R"({"id":"r","ok":false,"result":null,"code":"SESSION_MISSING","message":"Session is not open"})" "\n")
            << line;
    }
}

TEST(Dispatch, OtherEnginesAreRefused) {
    struct Case { std::string engine; std::string message; };
    const Case cases[] = {
        {"sqlite", "ENGINE_UNSUPPORTED: SQLite is handled in the core app, not a sidecar"},
        {"postgresql", "ENGINE_UNSUPPORTED: This engine was not built into this sidecar"},
        {"mysql", "ENGINE_UNSUPPORTED: This engine was not built into this sidecar"},
        {"mariadb", "ENGINE_UNSUPPORTED: This engine was not built into this sidecar"},
        {"mssql", "ENGINE_UNSUPPORTED: This engine was not built into this sidecar"},
    };
    for (const Case& c : cases) {
        std::string line = connect_line("c", "");
        // The 18 characters replaced are exactly "engine":"mongodb" in the line that connect_line
        // builds.
        line.replace(line.find(R"("engine":"mongodb")"), 18, R"("engine":")" + c.engine + "\"");
        EXPECT_EQ(run_quorvel(line + "\n").out,
                  R"({"id":"c","ok":false,"result":null,"code":"ENGINE_UNSUPPORTED","message":")" + c.message + "\"}\n");
    }
}

TEST(Output, AClosedStandardOutputDoesNotStopTheLoop) {
    Quorvel q;
    EXPECT_EQ(q.request(kPing), ok_line("p1", R"({"pong":true})"));
    // After stdout is closed, answers cannot be written, yet the process keeps reading the 50
    // pings and still exits with status 0.
    q.close_stdout();
    for (int i = 0; i < 50; ++i) q.write(kPing + "\n");
    EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quorvel::test
