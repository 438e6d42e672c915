// Input that reaches the driver's own checks: names it aborts on or sends to another namespace,
// and connection strings that crash its background thread or make it wait without end. Every
// line gets its answer in time and the process goes on serving.

#include <chrono>
#include <csignal>
#include <mutex>
#include <cctype>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

#include "mongo_fixture.hpp"

namespace quorvel::test {
namespace {

// Far beyond any answer, also under the sanitizers (the slowest line waits out the driver's
// default 10 s handshake limit); a hang fails its line instead of stalling the suite.
constexpr std::chrono::seconds kAnswerDeadline{90};
constexpr std::string_view kPing = R"({"op":"ping","id":"ping"})";
constexpr std::string_view kPong = R"({"id":"ping","ok":true,"result":{"pong":true},"code":null,"message":null})";
constexpr std::string_view kInvalidArgument = ": Kind: An invalid argument was provided: ";

// The answer to `line`; nullopt when none comes in time or the process is gone.
std::optional<Reply> answer(Quorvel& q, std::string_view line) {
    // A process that died must show up as a missing answer, not end the test binary.
    static std::once_flag ignore_broken_pipes;
    std::call_once(ignore_broken_pipes, [] { std::signal(SIGPIPE, SIG_IGN); });
    try {
        q.write(std::string(line) + "\n");
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    std::optional<std::string> text = q.read_line(kAnswerDeadline);
    if (!text) return std::nullopt;
    Reply reply;
    reply.line = std::move(*text);
    reply.value = parse_json(reply.line);
    return reply;
}

// Inserts `count` documents {"a": i} straight through the driver, for names this process
// refuses to write to.
void seed(const std::string& uri, const std::string& db, const std::string& collection, int count) {
    mongoc_init();
    mongoc_client_t* client = mongoc_client_new(uri.c_str());
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), collection.c_str());
    for (int i = 0; i < count; ++i) {
        bson_t* doc = BCON_NEW("a", BCON_INT32(i));
        bson_error_t error;
        bool inserted = mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &error);
        bson_destroy(doc);
        if (!inserted) throw std::runtime_error(std::string("seed insert failed: ") + error.message);
    }
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(client);
}

enum class Expect {
    Ok,        // an ok answer
    Refused,   // refused before the driver, with `code` and exactly `detail`
    Invalid,   // refused as an invalid argument (by the driver's parser), with `code`
    Answered,  // the server's verdict: ok, or an error with `code`
};

struct Line {
    std::string what;
    std::string request;
    Expect expect;
    std::string code;
    std::string detail;  // Refused: the text after the kind; Ok: the whole result, when fixed
};

void check(const Line& line, const Reply& reply) {
    const std::string refusal_start = line.code + std::string(kInvalidArgument);
    switch (line.expect) {
        case Expect::Ok:
            EXPECT_TRUE(reply.ok()) << reply.line;
            if (!line.detail.empty()) {
                EXPECT_EQ(reply.result_json(), line.detail);
            }
            break;
        case Expect::Refused:
            EXPECT_EQ(reply.code(), line.code) << reply.line;
            EXPECT_EQ(reply.message(), refusal_start + line.detail + ", labels: {}");
            break;
        case Expect::Invalid:
            EXPECT_EQ(reply.code(), line.code) << reply.line;
            EXPECT_TRUE(reply.message().starts_with(refusal_start)) << reply.line;
            break;
        case Expect::Answered:
            if (!reply.ok()) {
                EXPECT_EQ(reply.code(), line.code) << reply.line;
            }
            break;
    }
}

// Sends every line and a ping after it; a session that a line opened is closed again.
void run_lines(Quorvel& q, const std::vector<Line>& lines) {
    for (const Line& line : lines) {
        SCOPED_TRACE(line.what);
        std::optional<Reply> reply = answer(q, line.request);
        ASSERT_TRUE(reply) << "no answer in time to " << line.request.substr(0, 300) << "\nstderr: " << q.err();
        check(line, *reply);
        const json::Value* session = reply->ok() ? reply->result().find("sessionId") : nullptr;
        if (session) answer(q, R"({"op":"disconnect","id":"d","session_id":)" + json_text(session->as_string()) + "}");
        std::optional<Reply> pong = answer(q, kPing);
        ASSERT_TRUE(pong) << "the process stopped serving after " << line.request.substr(0, 300);
        EXPECT_EQ(pong->line, kPong);
    }
}

// ---- connection strings

// Short waits for a deployment that cannot answer (a TLS handshake with a plain server),
// unless the line is about that very option.
std::string with_short_waits(std::string options) {
    if (options.find("serverSelectionTimeoutMS=") == std::string::npos) options += "&serverSelectionTimeoutMS=1000";
    if (options.find("connectTimeoutMS=") == std::string::npos) options += "&connectTimeoutMS=300";
    return options;
}

Line connect_case(const PrivateTestServer& server, std::string userinfo, std::string options, Expect expect,
                  std::string detail = "") {
    std::string uri = "mongodb://" + userinfo + "127.0.0.1:" + std::to_string(server.port()) + "/?" +
                      with_short_waits(options);
    return Line{uri, connect_line("c", uri_fields(uri)), expect, "MONGO_CONNECT", std::move(detail)};
}

std::vector<Line> connection_lines(const PrivateTestServer& server) {
    const std::string x509 = "'MONGODB-X509' authentication mechanism requires TLS";
    auto negative = [](std::string_view option, std::string_view value) {
        return "Invalid \"" + std::string(option) + "\" of " + std::string(value) + ": must not be negative";
    };
    std::vector<Line> lines;
    auto add = [&](std::string userinfo, std::string options, Expect expect, std::string detail = "") {
        lines.push_back(connect_case(server, std::move(userinfo), std::move(options), expect, std::move(detail)));
    };

    // Every mechanism but MONGODB-AWS (which asks an address off this machine), without TLS and
    // with it; the plain test server cannot finish a TLS handshake.
    add("", "authMechanism=MONGODB-X509", Expect::Refused, x509);
    add("CN%3Dclient@", "authMechanism=MONGODB-X509", Expect::Refused, x509);
    add("", "authMechanism=MONGODB-X509&tls=false", Expect::Refused, x509);
    add("", "authMechanism=MONGODB-X509&ssl=false", Expect::Refused, x509);
    add("", "authMechanism=mongodb-x509", Expect::Refused, x509);
    add("u:pw-9Zq@", "authMechanism=MONGODB-X509", Expect::Invalid);
    add("", "authMechanism=MONGODB-X509&tls=true", Expect::Answered);
    add("", "authMechanism=MONGODB-X509&tlsAllowInvalidHostnames=true", Expect::Answered);
    for (std::string mechanism : {"SCRAM-SHA-1", "SCRAM-SHA-256", "MONGODB-CR", "GSSAPI"}) {
        add("u:pw-9Zq@", "authMechanism=" + mechanism, Expect::Answered);
        add("u:pw-9Zq@", "authMechanism=" + mechanism + "&tls=true", Expect::Answered);
    }
    add("u:pw-9Zq@", "authMechanism=PLAIN&authSource=$external", Expect::Ok);
    add("u:pw-9Zq@", "authMechanism=PLAIN&tls=true", Expect::Answered);
    add("", "authMechanism=GSSAPI", Expect::Invalid);

    // Negative time limits; zero is the driver's default.
    for (std::string option : {"connectTimeoutMS", "socketTimeoutMS", "serverSelectionTimeoutMS", "localThresholdMS",
                               "maxIdleTimeMS", "waitQueueTimeoutMS", "socketCheckIntervalMS"}) {
        std::string lower;
        for (char c : option) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        add("", option + "=-1", Expect::Refused, negative(lower, "-1"));
        add("", option + "=0", Expect::Ok);
    }
    add("", "tls=true&connectTimeoutMS=-1", Expect::Refused, negative("connecttimeoutms", "-1"));
    add("", "tlsAllowInvalidHostnames=false&connectTimeoutMS=-1", Expect::Refused, negative("connecttimeoutms", "-1"));
    add("", "connectTimeoutMS=-2147483648", Expect::Refused, negative("connecttimeoutms", "-2147483648"));
    add("", "tls=true&connectTimeoutMS=0&serverSelectionTimeoutMS=300", Expect::Answered);
    add("", "heartbeatFrequencyMS=-1", Expect::Invalid);
    add("", "wTimeoutMS=-1", Expect::Invalid);
    add("", "maxStalenessSeconds=0", Expect::Refused, R"(Unsupported value for "maxstalenessseconds": "0")");

    // Read preferences and tag sets.
    add("", "readPreference=secondary&readPreferenceTags=dc:ny,rack:1&readPreferenceTags=", Expect::Ok);
    add("", "readPreference=nearest&maxStalenessSeconds=-1", Expect::Ok);
    add("", "readPreference=secondaryPreferred&maxStalenessSeconds=90", Expect::Ok);
    add("", "readPreference=primary&readPreferenceTags=dc:ny", Expect::Invalid);
    add("", "readPreferenceTags=dc:ny", Expect::Invalid);
    add("", "readPreference=nearest&readPreferenceTags=garbage", Expect::Invalid);
    add("", "readPreference=", Expect::Invalid);
    add("", "readPreference=primary&maxStalenessSeconds=120", Expect::Invalid);

    // Compressors: unknown ones are left out by the driver, the rest negotiated with the server.
    add("", "compressors=zlib,snappy,zstd&zlibCompressionLevel=9", Expect::Ok);
    add("", "compressors=foo,,zlib", Expect::Ok);
    add("", "compressors=", Expect::Ok);
    add("", "compressors=zlib&zlibCompressionLevel=10", Expect::Invalid);
    return lines;
}

// ---- names

constexpr std::string_view kEmptyCollection = "collection names cannot be empty";
constexpr std::string_view kDottedDatabase = "database names cannot contain '.'";
constexpr std::string_view kNulInName = "database and collection names cannot contain a NUL character";

struct OddName {
    std::string what;
    std::string name;
    std::string as_collection;  // the refusal of the name as a collection; empty: the server decides
    std::string as_database;    // the same, as a database
};

std::vector<OddName> odd_names() {
    return {
        {"empty", "", std::string(kEmptyCollection), ""},
        {"dot", ".", "", std::string(kDottedDatabase)},
        {"dollar", "$x", "", ""},
        {"trailing dot", "a.", "", std::string(kDottedDatabase)},
        {"dotted", "a.b", "", std::string(kDottedDatabase)},
        {"220 bytes", std::string(220, 'n'), "", ""},
        {"NUL", std::string("n\0l", 3), std::string(kNulInName), std::string(kNulInName)},
    };
}

// Every operation that takes a database or a collection name, as one request line.
struct Operation {
    std::string name;
    std::string code;  // empty: the operation never fails
    bool takes_collection;
    std::function<std::string(const std::string& database, const std::string& collection)> line;
};

// A session-bound operation with `fields` beside id and session_id.
std::string op_line(const std::string& session, std::string_view name, const std::string& fields) {
    return R"({"op":")" + std::string(name) + R"(","id":"o","session_id":)" + json_text(session) + "," + fields + "}";
}

std::vector<Operation> operations(const std::string& session) {
    const std::string sid = json_text(session);
    auto op = [session](std::string_view name, const std::string& fields) { return op_line(session, name, fields); };
    auto execute = [sid](const std::string& database, const std::string& collection, std::string_view rest) {
        std::string command = R"({"db":)" + json_text(database) + R"(,"collection":)" + json_text(collection) +
                              std::string(rest) + "}";
        return R"({"op":"execute","id":"x","request":{"sessionId":)" + sid + R"(,"sql":)" + json_text(command) +
               R"(,"explain":false,"analyze":false}})";
    };
    auto schema_table = [](const std::string& database, const std::string& collection) {
        return R"("schema":)" + json_text(database) + R"(,"table":)" + json_text(collection);
    };
    return {
        {"listTableNames", "MONGO_INTROSPECT", false,
         [=](const std::string& d, const std::string&) { return op("listTableNames", R"("schema":)" + json_text(d)); }},
        {"erd", "MONGO_INTROSPECT", false,
         [=](const std::string& d, const std::string&) { return op("erd", R"("schema":)" + json_text(d)); }},
        {"describeTable", "MONGO_DESCRIBE", true,
         [=](const std::string& d, const std::string& c) { return op("describeTable", schema_table(d, c)); }},
        {"generateDdl", "", true,
         [=](const std::string& d, const std::string& c) { return op("generateDdl", schema_table(d, c)); }},
        {"find", "MONGO_EXEC", true,
         [=](const std::string& d, const std::string& c) { return execute(d, c, R"(,"op":"find")"); }},
        {"aggregate", "MONGO_EXEC", true,
         [=](const std::string& d, const std::string& c) { return execute(d, c, R"(,"op":"aggregate")"); }},
        {"insert", "MONGO_EXEC", true,
         [=](const std::string& d, const std::string& c) { return execute(d, c, R"(,"op":"insert","document":{"a":1})"); }},
        {"tablePage", "MONGO_EXEC", true,
         [=](const std::string& d, const std::string& c) {
             return R"({"op":"tablePage","id":"p","request":{"sessionId":)" + sid + "," + schema_table(d, c) +
                    R"(,"offset":0,"limit":5}})";
         }},
        {"applyEdits", "MONGO_EDIT", true,
         [=](const std::string& d, const std::string& c) {
             return R"({"op":"applyEdits","id":"e","request":{"sessionId":)" + sid + R"(,"edits":[{)" +
                    schema_table(d, c) + R"(,"pk":{"_id":{"$oid":"0123456789abcdef01234567"}},"column":"a","newValue":2}]}})";
         }},
    };
}

Line name_case(const Operation& operation, const OddName& odd, bool as_collection, const std::string& good_db,
               const std::string& good_collection) {
    const std::string& database = as_collection ? good_db : odd.name;
    const std::string& collection = as_collection ? odd.name : good_collection;
    const std::string& refusal = as_collection ? odd.as_collection : odd.as_database;
    Line line{operation.name + " with " + odd.what + (as_collection ? " collection" : " database"),
              operation.line(database, collection), Expect::Answered, operation.code, ""};
    if (operation.code.empty()) {
        line.expect = Expect::Ok;
    } else if (!refusal.empty()) {
        line.expect = Expect::Refused;
        line.detail = refusal;
    }
    return line;
}

std::vector<Line> name_lines(const std::string& session, const std::string& good_db) {
    std::vector<Line> lines;
    for (const Operation& operation : operations(session)) {
        for (const OddName& odd : odd_names()) {
            lines.push_back(name_case(operation, odd, false, good_db, "things"));
            if (operation.takes_collection) lines.push_back(name_case(operation, odd, true, good_db, "things"));
        }
    }
    return lines;
}

TEST(MongoGuards, EveryOddNameAndConnectionStringIsAnsweredAndPingStillAnswers) {
    PrivateTestServer server;
    // A collection named "" holding more than one batch: a find, an aggregation or a page of it
    // reached the driver's abort, at the first batch or at the getMore after it.
    const std::string db = "guarded";
    seed(server.uri("serverSelectionTimeoutMS=10000"), db, "", 150);
    seed(server.uri("serverSelectionTimeoutMS=10000"), db, "things", 1);

    Quorvel q;
    run_lines(q, connection_lines(server));
    if (HasFatalFailure()) return;

    std::optional<Reply> connected = answer(q, connect_line("c", uri_fields(server.uri())));
    ASSERT_TRUE(connected && connected->ok());
    const std::string session = session_id_of(connected->line);
    // The diagram still draws the collection named "", without columns, as the listing shows it
    // (before the lines below add collections with odd names).
    run_lines(q, {
        {"erd of a listing that holds \"\"", op_line(session, "erd", R"("schema":)" + json_text(db)), Expect::Ok, "",
         R"({"nodes":[{"id":"","label":"","columns":[]},{"id":"things","label":"things","columns":["_id","a"]}],)"
         R"("edges":[]})"},
        {"listTableNames of it", op_line(session, "listTableNames", R"("schema":)" + json_text(db)), Expect::Ok, "",
         R"(["","things"])"},
    });
    if (HasFatalFailure()) return;
    run_lines(q, name_lines(session, db));
}

// ---- a random run

// One option of a connection string, drawn from what users write and what goes wrong: TLS
// against the plain test server, every mechanism but MONGODB-AWS, negative and zero limits,
// odd read preferences and compressors.
std::string random_option(std::mt19937& rng, std::string& userinfo) {
    auto pick = [&](std::initializer_list<const char*> choices) {
        return std::string(choices.begin()[rng() % choices.size()]);
    };
    switch (rng() % 8) {
        case 0:
            return pick({"tls=true", "tls=false", "ssl=true", "tlsInsecure=true", "tlsAllowInvalidHostnames=false",
                         "tlsAllowInvalidCertificates=true", "tlsCAFile=/nonexistent/ca.pem"});
        case 1:
            userinfo = pick({"", "u@", "u:pw-9Zq@", "CN%3Dclient@"});
            return "authMechanism=" +
                   pick({"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN", "GSSAPI", "MONGODB-X509", "MONGODB-CR", "BOGUS"});
        case 2:
        case 3:
            return pick({"connectTimeoutMS", "socketTimeoutMS", "serverSelectionTimeoutMS", "localThresholdMS",
                         "maxIdleTimeMS", "waitQueueTimeoutMS", "heartbeatFrequencyMS", "socketCheckIntervalMS",
                         "wTimeoutMS"}) +
                   "=" + pick({"-1", "-2147483648", "0", "1", "250", "600"});
        case 4:
            return pick({"readPreference=primary", "readPreference=secondary", "readPreference=nearest",
                         "readPreference=bogus", "readPreferenceTags=dc:ny", "readPreferenceTags=",
                         "readPreferenceTags=garbage", "maxStalenessSeconds=-1", "maxStalenessSeconds=0",
                         "maxStalenessSeconds=90"});
        case 5:
            return pick({"compressors=zlib", "compressors=snappy,zstd", "compressors=foo", "compressors=",
                         "zlibCompressionLevel=-1", "zlibCompressionLevel=10"});
        case 6:
            return pick({"appname=guard", "retryWrites=false", "retryReads=false", "directConnection=true",
                         "replicaSet=rs0", "w=majority", "w=0", "journal=true", "loadBalanced=true",
                         "authSource=$external", "serverSelectionTryOnce=false"});
        default:
            return pick({"tls=true", "authMechanism=MONGODB-X509", "connectTimeoutMS=-1", "socketTimeoutMS=0"});
    }
}

std::string random_uri(std::mt19937& rng, std::uint16_t port) {
    std::string userinfo;
    std::string options;
    const unsigned count = 1 + rng() % 4;
    for (unsigned i = 0; i < count; ++i) {
        if (!options.empty()) options += '&';
        options += random_option(rng, userinfo);
    }
    // A zero selection limit is the driver's 30 s. Where selection cannot succeed (TLS against
    // the plain server, a replica set it is not part of), a later short limit overrides it.
    if (options.find("serverSelectionTimeoutMS=0") != std::string::npos &&
        (options.find("tls") != std::string::npos || options.find("ssl") != std::string::npos ||
         options.find("replicaSet") != std::string::npos))
        options += "&serverSelectionTimeoutMS=300";
    return "mongodb://" + userinfo + "127.0.0.1:" + std::to_string(port) + "/?" + with_short_waits(options);
}

TEST(MongoGuards, TwoHundredRandomConnectionStringsAllAnswerAndTheProcessLives) {
    PrivateTestServer server;
    std::mt19937 rng(20240611);  // fixed, so a failing string comes back on every run
    std::vector<std::string> uris;
    for (int i = 0; i < 200; ++i) uris.push_back(random_uri(rng, server.port()));

    // Four processes share the strings, so the ones that wait out a limit overlap.
    constexpr std::size_t kWorkers = 4;
    std::vector<std::vector<std::string>> failures(kWorkers);
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            Quorvel q;
            for (std::size_t i = w; i < uris.size(); i += kWorkers) {
                const std::string& uri = uris[i];
                std::optional<Reply> reply = answer(q, connect_line("c", uri_fields(uri)));
                if (!reply) {
                    failures[w].push_back("no answer in time: " + uri);
                    return;
                }
                if (!reply->ok() && reply->code() != "MONGO_CONNECT") failures[w].push_back(uri + " -> " + reply->line);
                if (reply->ok())
                    answer(q, R"({"op":"disconnect","id":"d","session_id":)" + json_text(session_id_of(reply->line)) +
                                  "}");
                std::optional<Reply> pong = answer(q, kPing);
                if (!pong || pong->line != kPong) {
                    failures[w].push_back("stopped serving after " + uri + "\nstderr: " + q.err());
                    return;
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (const auto& list : failures)
        for (const std::string& failure : list) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace quorvel::test
