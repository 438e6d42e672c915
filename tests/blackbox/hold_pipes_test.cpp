// The pipes and the input misbehaving: a reader of standard output or standard error that goes
// away, input that ends in the middle of a line or while a request runs, request lines of
// 100 MB, lines larger than the memory left, ten thousand edits in one request, and nesting at
// the reader's limit.

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "mongo_fixture.hpp"

namespace quorvel::test {
namespace {

using Strings = std::vector<std::string>;

std::string ok_line(std::string_view id, std::string_view result) {
    return R"({"id":)" + json_text(id) + R"(,"ok":true,"result":)" + std::string(result) + R"(,"code":null,"message":null})";
}

std::string bad_request(std::string_view message) {
    return R"({"id":"?","ok":false,"result":null,"code":"BAD_REQUEST","message":)" + json_text(message) + "}";
}

std::string ping(std::string_view id) { return R"({"op":"ping","id":)" + json_text(id) + "}"; }

std::string db_field(const std::string& db) { return R"("database":)" + json_text(db); }

std::string execute_line(const std::string& session, std::string_view sql) {
    return R"({"op":"execute","id":"x","request":{"sessionId":)" + json_text(session) + R"(,"sql":)" + json_text(sql) +
           R"(,"explain":false,"analyze":false}})";
}

std::string edits_line(const std::string& session, std::string_view edits) {
    return R"({"op":"applyEdits","id":"e","request":{"sessionId":)" + json_text(session) + R"(,"edits":)" +
           std::string(edits) + "}}";
}

std::string set_name(const std::string& oid, std::string_view name) {
    return R"({"table":"people","pk":{"_id":{"$oid":")" + oid + R"("}},"column":"name","newValue":)" + json_text(name) +
           "}";
}

std::string stored_person(const std::string& oid, std::string_view name) {
    return R"({ "_id" : { "$oid" : ")" + oid + R"(" }, "name" : )" + json_text(name) + " }";
}

// A database holding one person, and a session on it.
struct OnePerson {
    Seeder seeder;
    std::string db = unique_db("hold_pipes");
    std::string oid = new_oid_hex();
    MongoSession session;

    explicit OnePerson(const std::vector<std::string>& env = client_env())
        : session(seeded_fields(), env) {}

    // Runs before `session` exists: the person is stored before the session is opened on it.
    std::string seeded_fields() {
        seeder.insert(db, "people", {R"({"_id": {"$oid": ")" + oid + R"("}, "name": "before"})"});
        return test_server_fields(db_field(db));
    }
    Strings people() { return seeder.documents(db, "people"); }
};

TEST(HoldPipes, ClosedOutputStillServesEverySessionRequestToTheEndOfInput) {
    OnePerson world;
    Quorvel& q = world.session.process();
    q.close_stdout();

    const std::string& sid = world.session.id();
    std::string input;
    constexpr int kRounds = 60;
    for (int i = 0; i < kRounds; ++i) {
        input += ping("p" + std::to_string(i)) + "\n";
        input += R"({"op":"listTree","id":"t","session_id":)" + json_text(sid) + "}\n";
        input += execute_line(sid, R"({"collection":"marks","op":"insert","document":{"i":)" + std::to_string(i) + "}}") + "\n";
        input += R"({"op":"tablePage","id":"g","request":{"sessionId":)" + json_text(sid) +
                 R"(,"table":"people","offset":0,"limit":5}})" "\n";
        input += edits_line(sid, "[" + set_name(world.oid, "after-" + std::to_string(i)) + "]") + "\n";
    }
    q.write(input);
    EXPECT_EQ(q.wait(), 0);
    EXPECT_EQ(q.err(), "") << "lost responses are not complained about";

    // Every write was still carried out, in order: nothing read after the reader left was dropped.
    Strings marks = world.seeder.documents(world.db, "marks");
    ASSERT_EQ(marks.size(), static_cast<std::size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i)
        EXPECT_NE(marks[i].find(R"("i" : { "$numberInt" : ")" + std::to_string(i) + "\" }"), std::string::npos) << marks[i];
    EXPECT_EQ(world.people(), Strings{stored_person(world.oid, "after-" + std::to_string(kRounds - 1))});
}

TEST(HoldPipes, ClosedErrorStreamStopsNeitherTheLogNorTheAnswers) {
    Quorvel q(client_env({"QUORVEL_LOG=trace"}));
    q.close_stderr();
    // An unreachable deployment makes the driver log while the request runs.
    std::string refused = q.request(connect_line("u", R"("connectionUri":"mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300")"));
    EXPECT_NE(refused.find(R"("code":"MONGO_CONNECT")"), std::string::npos) << refused;
    std::string sid = session_id_of(q.request(connect_line("c", test_server_fields())));
    ASSERT_FALSE(sid.empty());
    EXPECT_NE(q.request(R"({"op":"listTree","id":"t","session_id":)" + json_text(sid) + "}").find(R"("ok":true)"),
              std::string::npos);
    EXPECT_EQ(q.request(ping("p")), ok_line("p", R"({"pong":true})"));
    EXPECT_EQ(q.wait(), 0);
}

TEST(HoldPipes, InputThatEndsInTheMiddleOfALine) {
    struct Case {
        std::string tail;  // the last bytes of input, without a line feed
        Strings after_first;
    };
    const Case cases[] = {
        {ping("b"), {ok_line("b", R"({"pong":true})")}},
        {ping("b") + "   ", {ok_line("b", R"({"pong":true})")}},
        {R"({"op":"ping","id":"b)", {bad_request("EOF while parsing a string at line 1 column 20")}},
        {R"({"op":"ping","id":"b")", {bad_request("EOF while parsing an object at line 1 column 21")}},
        {R"({"op":"pi)", {bad_request("EOF while parsing a string at line 1 column 9")}},
        {R"(["ping",)", {bad_request("EOF while parsing a value at line 1 column 8")}},
        {"[", {bad_request("EOF while parsing a list at line 1 column 1")}},
        {" \t ", {}},
        // A character cut after its first byte is not valid UTF-8: the process ends silently.
        {"{\"op\":\"ping\",\"id\":\"\xc3", {}},
    };
    for (const Case& c : cases) {
        Finished f = run_quorvel(ping("a") + "\n" + c.tail);
        Strings expected{ok_line("a", R"({"pong":true})")};
        expected.insert(expected.end(), c.after_first.begin(), c.after_first.end());
        EXPECT_EQ(lines_of(f.out), expected) << testing::PrintToString(c.tail);
        EXPECT_TRUE(f.out.empty() || f.out.back() == '\n') << "every response ends with its line feed";
        EXPECT_EQ(f.exit_status, 0);
        EXPECT_EQ(f.err, "");
    }
}

TEST(HoldPipes, EditsCutOffByTheEndOfInputChangeNothingAndWholeOnesApply) {
    struct Case {
        std::string name;
        bool cut;
    };
    for (const Case& c : {Case{"cut inside the second edit", true}, Case{"whole, without a line feed", false}}) {
        SCOPED_TRACE(c.name);
        OnePerson world;
        std::string line = edits_line(world.session.id(), "[" + set_name(world.oid, "first") + "," +
                                                              set_name(world.oid, "second") + "]");
        if (c.cut) line.resize(line.rfind("second"));
        Quorvel& q = world.session.process();
        q.write(line);
        q.close_stdin();
        auto reply = q.read_line();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(q.wait(), 0);
        if (c.cut) {
            EXPECT_EQ(*reply, bad_request("EOF while parsing a string at line 1 column " + std::to_string(line.size())));
            EXPECT_EQ(world.people(), Strings{stored_person(world.oid, "before")}) << "not even the first edit";
        } else {
            EXPECT_EQ(*reply, R"({"id":"e","ok":true,"result":{"affected":2},"code":null,"message":null})");
            EXPECT_EQ(world.people(), Strings{stored_person(world.oid, "second")});
        }
    }
}

TEST(HoldPipes, InputClosedWhileARequestWaitsStillGetsEveryAnswer) {
    Quorvel q;
    q.write(connect_line("slow", R"("connectionUri":"mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=1000")") + "\n" +
            ping("after"));
    q.close_stdin();
    auto slow = q.read_line();
    ASSERT_TRUE(slow.has_value());
    EXPECT_TRUE(slow->starts_with(R"({"id":"slow","ok":false,"result":null,"code":"MONGO_CONNECT",)")) << *slow;
    EXPECT_EQ(q.read_line(), ok_line("after", R"({"pong":true})"));
    EXPECT_FALSE(q.read_line().has_value()) << "nothing more";
    EXPECT_EQ(q.wait(), 0);
}

constexpr std::size_t kHundredMegabytes = 100'000'000;

// Compares without printing 100 MB when they differ.
void expect_same_big_text(const std::string& got, const std::string& expected) {
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "got " << got.substr(0, 120) << " ... " << got.substr(got.size() - std::min<std::size_t>(got.size(), 120));
}

TEST(HoldPipes, PingWithAHundredMegabyteIdIsEchoedWholeAndTheNextLineAnswered) {
    const std::string id(kHundredMegabytes, 'q');
    Finished f = run_quorvel(ping(id) + "\n" + ping("next") + "\n");
    EXPECT_EQ(f.exit_status, 0);
    expect_same_big_text(f.out, ok_line(id, R"({"pong":true})") + "\n" + ok_line("next", R"({"pong":true})") + "\n");
}

TEST(HoldPipes, NonBlockingOutputThatFillsUpStillCarriesEveryLineWhole) {
    // Two answers far larger than a pipe holds, written while nobody reads: each must still
    // arrive whole and on a line of its own.
    Quorvel q(client_env(), Launch{.nonblocking_stdout = true});
    const std::string first(2'000'000, 'a'), second(3'000'000, 'b');
    std::thread writer([&] { q.write(ping(first) + "\n" + ping(second) + "\n" + ping("last") + "\n"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto wait = std::chrono::seconds(20);
    auto one = q.read_line(wait), two = q.read_line(wait), three = q.read_line(wait);
    writer.join();
    ASSERT_TRUE(one && two && three) << q.err();
    expect_same_big_text(*one, ok_line(first, R"({"pong":true})"));
    expect_same_big_text(*two, ok_line(second, R"({"pong":true})"));
    EXPECT_EQ(*three, ok_line("last", R"({"pong":true})"));
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
}

TEST(HoldPipes, NonBlockingInputThatPausesStillGetsEveryRequestAnswered) {
    // The writer pauses between lines and in the middle of one: each pause finds the input
    // empty, which a non-blocking read reports as EAGAIN, not as its end.
    Quorvel q(client_env(), Launch{.nonblocking_stdin = true});
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    q.write(ping("first") + "\n");
    auto first = q.read_line(std::chrono::seconds(20));
    pause();
    q.write(R"({"op":"ping",)");
    pause();
    q.write(R"("id":"second"})" "\n");
    auto second = q.read_line(std::chrono::seconds(20));
    pause();
    q.write(ping("third") + "\n");
    auto third = q.read_line(std::chrono::seconds(20));
    ASSERT_TRUE(first && second && third) << q.err();
    EXPECT_EQ(*first, ok_line("first", R"({"pong":true})"));
    EXPECT_EQ(*second, ok_line("second", R"({"pong":true})"));
    EXPECT_EQ(*third, ok_line("third", R"({"pong":true})"));
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
}

// AddressSanitizer reserves far more address space than it maps, so a limit on it says nothing
// about the program under it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kUnderAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// A running quorvel allowed `extra` bytes of address space beyond what it has mapped now.
void limit_address_space(Quorvel& q, std::uint64_t extra) {
    std::ifstream status("/proc/" + std::to_string(q.pid()) + "/status");
    std::uint64_t mapped_kb = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) mapped_kb = std::stoull(line.substr(7));
    ASSERT_GT(mapped_kb, 0u);
    const rlimit limit{mapped_kb * 1024 + extra, mapped_kb * 1024 + extra};
    ASSERT_EQ(prlimit(q.pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
}

// `head`, then `item` and a comma until the line holds `bytes`, then `tail` (the last comma
// left out).
std::string repeated_line(std::string_view head, std::string_view item, std::size_t bytes, std::string_view tail) {
    std::string line;
    line.reserve(bytes + tail.size() + item.size() + 1);
    line += head;
    while (line.size() < bytes) {
        line += item;
        line += ',';
    }
    line.pop_back();
    line += tail;
    return line;
}

constexpr std::uint64_t kMegabyte = 1'000'000;

TEST(HoldPipes, LargeMembersThatAreOnlyCheckedCostLittleMoreThanTheirLine) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << "an address-space limit does not hold under AddressSanitizer";
    // Built, each of these lines would take 9 to 17 times its 100 MB; only checked, the line
    // and a little more, within the 450 MB allowed. The last two hide their large member
    // inside the records that a field holds.
    Quorvel q;
    ASSERT_EQ(q.request(ping("warm")), ok_line("warm", R"({"pong":true})"));
    limit_address_space(q, 450 * kMegabyte);
    const std::size_t size = 100 * kMegabyte;
    struct Case {
        std::string line;
        std::string answer;
    };
    const std::vector<std::function<Case()>> cases = {
        [&] { return Case{repeated_line(R"({"op":"ping","id":"a","x":[)", "1", size, "]}"), ok_line("a", R"({"pong":true})")}; },
        [&] { return Case{repeated_line(R"({"x":[)", "{}", size, R"(],"op":"ping","id":"b"})"), ok_line("b", R"({"pong":true})")}; },
        [&] { return Case{repeated_line(R"({"op":"ping","id":"c","x":{)", R"("a":1)", size, "}}"), ok_line("c", R"({"pong":true})")}; },
        [&] { return Case{repeated_line(R"({"op":"ping","id":"d","id":[)", "1", size, "]}"), bad_request("duplicate field `id`")}; },
        [&] {
            std::string line = repeated_line(R"(["ping","e",)", "1", size, "]");
            const std::size_t elements = static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
            return Case{line, bad_request("invalid length " + std::to_string(elements - 1) + ", expected 1 element in sequence")};
        },
        [&] {
            return Case{repeated_line(R"({"op":"execute","id":"f","request":{"sessionId":"s","x":[)", "1", size,
                                      R"(],"sql":"{}","explain":false,"analyze":false}})"),
                        R"({"id":"f","ok":false,"result":null,"code":"SESSION_MISSING","message":"Session is not open"})"};
        },
        [&] {
            return Case{repeated_line(R"({"op":"applyEdits","id":"g","request":{"sessionId":"s","x":[)", "{}", size,
                                      R"(],"edits":[{"table":"t","pk":1,"column":"c","newValue":2}]}})"),
                        R"({"id":"g","ok":false,"result":null,"code":"SESSION_MISSING","message":"Session is not open"})"};
        },
        // An element past a record's fields, the record given as an array, at two depths.
        [&] {
            return Case{repeated_line(R"(["execute","h",["s","{}",5,false,true,[)", "1", size, "]]]"),
                        bad_request("invalid length 6, expected 5 elements in sequence")};
        },
        [&] {
            return Case{repeated_line(R"({"op":"connect","id":"i","draft":{"name":"n","engine":"mongodb",)"
                                      R"("groupName":"g","envColor":"neutral","ssh":{"enabled":false,"host":"",)"
                                      R"("port":0,"username":"","authMethod":""},"extraOptions":null,)"
                                      R"("ssl":["require",null,null,null,[)",
                                      "1", size, "]]}}"),
                        bad_request("invalid length 5, expected 4 elements in sequence")};
        },
        // A value of the wrong type for its field: refused for its type alone.
        [&] {
            return Case{repeated_line(R"({"op":"ping","id":[)", "1", size, "]}"),
                        bad_request("invalid type: sequence, expected a string")};
        },
        [&] {
            return Case{repeated_line(R"({"op":"execute","id":"k","request":{"sessionId":"s","explain":false,)"
                                      R"("analyze":false,"sql":{"x":[)",
                                      "1", size, "]}}}"),
                        bad_request("invalid type: map, expected a string")};
        },
    };
    for (const auto& make : cases) {
        Case c = make();
        const std::string answer = q.request(c.line);
        EXPECT_EQ(answer, c.answer) << c.line.substr(0, 40) << " ... " << q.err();
    }
    EXPECT_EQ(q.request(ping("after")), ok_line("after", R"({"pong":true})"));
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
}

// A running quorvel allowed `total` bytes of address space in all.
void limit_address_space_to(Quorvel& q, std::uint64_t total) {
    const rlimit limit{total, total};
    ASSERT_EQ(prlimit(q.pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
}

std::uint64_t mapped_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

TEST(HoldPipes, LinesThatFitAreAnsweredWhateverTheirAnswerWouldTakeAndTheNextLineIsServed) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << "an address-space limit does not hold under AddressSanitizer";
    // Each line fits in 128 MiB of address space; quoting its value in full, or escaping its
    // id into a copy of its own, would not.
    Quorvel q;
    ASSERT_EQ(q.request(ping("warm")), ok_line("warm", R"({"pong":true})"));
    limit_address_space_to(q, std::uint64_t{128} << 20);
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string operations =
        "one of `ping`, `connect`, `disconnect`, `listTree`, `describeTable`, `execute`, `tablePage`, `applyEdits`, "
        "`erd`, `generateDdl`, `listTableNames`, `shutdown`";
    const std::string engines = "one of `postgresql`, `mysql`, `mariadb`, `mssql`, `sqlite`, `mongodb`";
    auto draft = [](std::string_view engine, std::string_view port) {
        return R"({"op":"connect","id":"c","draft":{"name":"n","engine":)" + std::string(engine) +
               R"(,"groupName":"g","envColor":"neutral","ssl":{"mode":""},"ssh":{"enabled":true,"host":"h","port":)" +
               std::string(port) + R"(,"username":"u","authMethod":"password"},"extraOptions":null}})";
    };
    std::string escaped_quotes;
    for (int i = 0; i < 10'000'000; ++i) escaped_quotes += "\\\"";
    std::string escaped_line_feeds;
    for (int i = 0; i < 10'000'000; ++i) escaped_line_feeds += "\\n";
    struct Case {
        std::string line;
        std::string answer;
    };
    const std::vector<std::function<Case()>> cases = {
        [&] {
            const std::string line = R"({"op":")" + std::string(20'000'000, 'p') + R"(","id":"1"})";
            return Case{line, bad_request("unknown variant `" + std::string(1024, 'p') + ellipsis + "`, expected " +
                                          operations + " at line 1 column 20000008")};
        },
        [&] {
            // 20 million escaped quotes: the id is 20 MB, its escaped answer 40 MB.
            return Case{R"({"op":"ping","id":")" + escaped_quotes + escaped_quotes + R"("})",
                        ok_line(std::string(20'000'000, '"'), R"({"pong":true})")};
        },
        [&] {
            std::string shown;
            for (int i = 0; i < 1024; ++i) shown += "\\\"";
            return Case{draft(R"("mongodb")", "\"" + escaped_quotes + "\""),
                        bad_request("invalid type: string \"" + shown + ellipsis + "\", expected u16")};
        },
        [&] {
            return Case{draft("\"" + escaped_line_feeds + "\"", "22"),
                        bad_request("unknown variant `" + std::string(1024, '\n') + ellipsis + "`, expected " + engines)};
        },
    };
    for (const auto& make : cases) {
        Case c = make();
        auto answers = q.exchange(c.line + "\n" + ping("next") + "\n", 2, std::chrono::seconds(60));
        ASSERT_EQ(answers.size(), 2u) << c.line.substr(0, 40) << " ... " << q.err();
        EXPECT_TRUE(answers[0] == c.answer) << c.line.substr(0, 40) << " ... answered ... "
                                            << answers[0].substr(answers[0].size() - std::min<std::size_t>(answers[0].size(), 300));
        EXPECT_EQ(answers[1], ok_line("next", R"({"pong":true})"));
    }
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
}

TEST(HoldPipes, MemoryOfLargeRequestsGoesBackToTheSystemAndSmallLinesAreServedAfterThem) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << "an address-space limit does not hold under AddressSanitizer";
    // Ten edits whose primary key has two million members, each a line of 25 MB that is kept
    // whole; then the process idles.
    Quorvel q;
    std::string line = R"({"op":"applyEdits","id":"e","request":{"sessionId":"s","edits":[{"table":"t","pk":{)";
    for (int i = 0; i < 2'000'000; ++i) {
        if (i != 0) line += ',';
        line += "\"key";
        line += std::to_string(i);
        line += "\":1";
    }
    line += R"(},"column":"c","newValue":1}]}})";
    ASSERT_GT(line.size(), 25'000'000u);
    std::string lines;
    for (int i = 0; i < 10; ++i) lines += line + "\n";
    auto answers = q.exchange(lines + ping("idle") + "\n", 11, std::chrono::seconds(120));
    ASSERT_EQ(answers.size(), 11u) << q.err();
    EXPECT_EQ(answers[9], R"({"id":"e","ok":false,"result":null,"code":"SESSION_MISSING","message":"Session is not open"})");
    EXPECT_EQ(answers[10], ok_line("idle", R"({"pong":true})"));
    // The memory goes back once the process has answered and waits for input.
    long resident = -1;
    for (int tries = 0; tries < 100; ++tries) {
        resident = resident_kib(q.pid());
        if (resident >= 0 && resident < 40 * 1024) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(resident, 0);
    EXPECT_LT(resident, 40 * 1024) << "KiB resident once idle";
    // With no address space beyond what it holds, small lines are still read and answered:
    // enough of them to fill several read chunks, so that lines span chunk ends.
    limit_address_space_to(q, mapped_bytes(q.pid()));
    std::string pings;
    const int count = 30'000;
    for (int i = 0; i < count; ++i) pings += ping("p" + std::to_string(i)) + "\n";
    answers = q.exchange(pings, count, std::chrono::seconds(120));
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(count)) << q.err();
    int refused = 0;
    for (int i = 0; i < count; ++i)
        if (answers[i] != ok_line("p" + std::to_string(i), R"({"pong":true})")) ++refused;
    EXPECT_EQ(refused, 0) << "first answer: " << answers.front();
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
}

TEST(HoldPipes, LineLargerThanTheMemoryLeftIsOneBadRequestAndTheNextLinesAreServed) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << "an address-space limit does not hold under AddressSanitizer";
    Quorvel q;
    ASSERT_EQ(q.request(ping("warm")), ok_line("warm", R"({"pong":true})"));
    limit_address_space(q, 450 * kMegabyte);
    const std::string too_large = bad_request("line could not be held in memory");
    // A kept value that its line's memory cannot hold (a new value of 50 million elements).
    const std::string edits = repeated_line(
        R"({"op":"applyEdits","id":"e","request":{"sessionId":"s","edits":[{"table":"t","pk":1,"column":"c","newValue":[)",
        "1", 100 * kMegabyte, "]}]}}");
    EXPECT_EQ(q.request(edits), too_large) << q.err();
    EXPECT_EQ(q.request(ping("next")), ok_line("next", R"({"pong":true})"));
    // A line that cannot even be gathered, twice, then a line that can.
    const std::string huge = R"({"op":"ping","id":")" + std::string(600 * kMegabyte, 'h') + R"("})";
    for (int i = 0; i < 2; ++i) {
        q.write(huge);
        q.write("\n");
    }
    for (int i = 0; i < 2; ++i) {
        auto answer = q.read_line();
        ASSERT_TRUE(answer) << q.err();
        EXPECT_EQ(*answer, too_large);
    }
    EXPECT_EQ(q.request(ping("last")), ok_line("last", R"({"pong":true})"));
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
}

TEST(HoldPipes, HundredMegabyteLineCutBeforeItsEndIsOneBadRequest) {
    std::string line = R"({"op":"ping","id":")" + std::string(kHundredMegabytes, 'q');
    Finished f = run_quorvel(line + "\n" + ping("next") + "\n");
    EXPECT_EQ(f.exit_status, 0);
    EXPECT_EQ(lines_of(f.out), (Strings{bad_request("EOF while parsing a string at line 1 column " + std::to_string(line.size())),
                                        ok_line("next", R"({"pong":true})")}));
}

TEST(HoldPipes, HundredMegabyteCommandThatIsNotJsonIsAQueryErrorAndTheSessionGoesOn) {
    MongoSession session(test_server_fields(db_field(unique_db("hold_big"))));
    const std::string sql = R"({"collection":"c","filter":{"a":")" + std::string(kHundredMegabytes, 'q') + R"("})";
    Reply reply = session.execute(sql);
    EXPECT_EQ(reply.line, R"({"id":"x","ok":false,"result":null,"code":"MONGO_QUERY","message":"MONGO_QUERY: Mongo )"
                          R"(queries must be JSON commands: EOF while parsing an object at line 1 column )" +
                              std::to_string(sql.size()) + "\"}");
    EXPECT_TRUE(session.op("listTree").ok());
    EXPECT_EQ(session.call(ping("next")).line, ok_line("next", R"({"pong":true})"));
}

TEST(HoldPipes, TenThousandEditsInOneRequestAllLand) {
    // Fewer documents with more columns: this server scans the whole collection for each update.
    constexpr int kDocuments = 200, kColumns = 50;
    Seeder seeder;
    const std::string db = unique_db("hold_grid");
    Strings ids, seeds;
    for (int d = 0; d < kDocuments; ++d) {
        ids.push_back(new_oid_hex());
        seeds.push_back(R"({"_id": {"$oid": ")" + ids.back() + R"("}, "i": {"$numberInt": ")" + std::to_string(d) + R"("}})");
    }
    seeder.insert(db, "grid", seeds);
    MongoSession session(test_server_fields(db_field(db)));

    // Column by column, so that every document is written again and again over the run.
    std::string edits = "[";
    for (int c = 0; c < kColumns; ++c)
        for (int d = 0; d < kDocuments; ++d) {
            if (edits.size() > 1) edits += ",";
            edits += R"({"table":"grid","pk":{"_id":{"$oid":")" + ids[d] + R"("}},"column":"c)" + std::to_string(c) +
                     R"(","newValue":)" + std::to_string(d * kColumns + c) + "}";
        }
    edits += "]";
    EXPECT_EQ(session.edit(edits).line, R"({"id":"e","ok":true,"result":{"affected":10000},"code":null,"message":null})");

    Strings stored = seeder.documents(db, "grid");
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(kDocuments));
    for (int d = 0; d < kDocuments; ++d) {
        std::string expected = R"({ "_id" : { "$oid" : ")" + ids[d] + R"(" }, "i" : { "$numberInt" : ")" + std::to_string(d) + "\" }";
        for (int c = 0; c < kColumns; ++c)
            expected += R"(, "c)" + std::to_string(c) + R"(" : { "$numberInt" : ")" + std::to_string(d * kColumns + c) + "\" }";
        expected += " }";
        EXPECT_EQ(stored[d], expected);
    }
    EXPECT_TRUE(session.op("listTree").ok());
}

// `levels` levels of nesting made of `open` and `close`, around `core`.
std::string nested(int levels, std::string_view open, std::string_view close, std::string_view core = "") {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += core;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

TEST(HoldPipes, RequestLinesNestAtMost127LevelsDeep) {
    // The request's own object or array is level 1; `inner(n)` gives n levels inside it.
    struct Case {
        std::string name;
        std::string prefix;
        std::function<std::string(int)> inner;
        std::size_t open_width;  // bytes of one level's opening
        std::string reply_at_127;
    };
    const std::string pong = ok_line("a", R"({"pong":true})");
    const Case cases[] = {
        {"arrays under an unknown key", R"({"op":"ping","id":"a","x":)", [](int n) { return nested(n, "[", "]") + "}"; }, 1,
         pong},
        {"objects under an unknown key", R"({"op":"ping","id":"a","x":)",
         [](int n) { return nested(n, R"({"k":)", "}", "null") + "}"; }, 5, pong},
        // In array form the deep value is a surplus element: read whole, then refused by the field pass.
        {"array form", R"(["ping","a",)", [](int n) { return nested(n, "[", "]") + "]"; }, 1,
         bad_request("invalid length 2, expected 1 element in sequence")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Finished f = run_quorvel(c.prefix + c.inner(126) + "\n" + c.prefix + c.inner(127) + "\n" + ping("b") + "\n");
        // The 128th level opens with the 127th opening after the prefix.
        const std::size_t column = c.prefix.size() + 126 * c.open_width + 1;
        EXPECT_EQ(lines_of(f.out), (Strings{c.reply_at_127,
                                            bad_request("recursion limit exceeded at line 1 column " + std::to_string(column)),
                                            ok_line("b", R"({"pong":true})")}));
    }
}

// How deeply the arrays and objects of `value` nest, `value` itself being level 1.
int depth_of(const json::Value& value) {
    int inner = 0;
    if (value.is_array())
        for (const json::Value& item : value.as_array()) inner = std::max(inner, depth_of(item));
    else if (value.is_object())
        for (const json::Member& member : value.as_object()) inner = std::max(inner, depth_of(member.value));
    else
        return 0;
    return inner + 1;
}

TEST(HoldPipes, CommandTextsNestAtMost127LevelsDeep) {
    const std::string db = unique_db("hold_deep");
    MongoSession session(test_server_fields(db_field(db)));
    const std::string recursion = "MONGO_QUERY: Mongo queries must be JSON commands: recursion limit exceeded at line 1 column ";

    // The command's own object is level 1 and its filter level 2: arrays make up the rest.
    const std::string find_prefix = R"({"collection":"deep","filter":{"a":)";
    EXPECT_TRUE(session.execute(find_prefix + nested(125, "[", "]") + "}}").ok());
    Reply too_deep = session.execute(find_prefix + nested(126, "[", "]") + "}}");
    EXPECT_EQ(too_deep.message(), recursion + std::to_string(find_prefix.size() + 126));

    // A document 127 levels deep in its command is stored and read back whole.
    const std::string insert_prefix = R"({"collection":"deep","op":"insert","document":{"a":)";
    Reply inserted = session.execute(insert_prefix + nested(125, "[", "]", "7") + "}}");
    ASSERT_TRUE(inserted.ok()) << inserted.line;
    EXPECT_EQ(session.execute(insert_prefix + nested(126, "[", "]") + "}}").message(),
              recursion + std::to_string(insert_prefix.size() + 126));
    Reply found = session.execute(R"({"collection":"deep"})");
    ASSERT_TRUE(found.ok()) << found.line;
    std::vector<json::Document> rows = row_documents(found);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(depth_of(rows[0]), 126) << "the stored document: itself and 125 arrays";

    // A page filter as deep as the reader takes reads, but the page's own command around it is
    // one level deeper; one level more and the filter does not read at all.
    const std::string page_prefix = R"({"db":)" + json_text(db) + R"(,"collection":"deep","op":"find","filter":)";
    Reply page_at_limit = session.page("deep", 0, 5, R"("filterSql":)" + json_text(nested(127, "[", "]")));
    EXPECT_EQ(page_at_limit.message(), recursion + std::to_string(page_prefix.size() + 127));
    Reply page_beyond = session.page("deep", 0, 5, R"("filterSql":)" + json_text(nested(128, "[", "]")));
    ASSERT_TRUE(page_beyond.ok()) << page_beyond.line;
    EXPECT_EQ(compact(*page_beyond.result().find("messages")),
              R"(["Filter ignored, not JSON: recursion limit exceeded at line 1 column 128"])");

    EXPECT_TRUE(session.op("listTree").ok());
}

}  // namespace
}  // namespace quorvel::test
