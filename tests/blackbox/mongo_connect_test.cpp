// "connect" against the real test server: the built connection string, a given connectionUri,
// the refusals of the parser, an unreachable deployment, and passwords that never show.

#include <chrono>
#include <fstream>
#include <sstream>

#include "mongo_fixture.hpp"

namespace quorvel::test {
namespace {

constexpr std::string_view kInvalidArgument = "MONGO_CONNECT: Kind: An invalid argument was provided: ";

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

// One "connect" in a fresh process; the reply and everything the process wrote to stderr.
struct Attempt {
    Reply reply;
    std::string err;
};

Attempt connect_once(std::string_view fields, const std::vector<std::string>& env = client_env()) {
    Quorvel q(env);
    Attempt attempt;
    attempt.reply.line = q.request(connect_line("c1", fields));
    attempt.reply.value = parse_json(attempt.reply.line);
    q.close_stdin();
    q.wait();
    attempt.err = q.err();
    return attempt;
}

// Whether a shared object whose path contains `name` is mapped into process `pid`.
bool maps_library(pid_t pid, std::string_view name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(name) != std::string::npos;
}

std::vector<std::string> column_names(const Reply& described) {
    std::vector<std::string> names;
    for (const json::Value& column : described.result().find("columns")->as_array())
        names.emplace_back(column.find("name")->as_string());
    return names;
}

TEST(MongoConnect, BuiltStringOpensASessionOnTheNamedDatabase) {
    Seeder seeder;
    std::string db = unique_db("conn_built");
    seeder.insert_numbered(db, "things", 1);

    MongoSession session(test_server_fields(R"("database":)" + json_text(db) + R"(,"id":"c-17")"));
    EXPECT_EQ(session.id().size(), 36u);
    Reply names = session.op("listTableNames");
    ASSERT_TRUE(names.ok()) << names.line;
    EXPECT_EQ(names.result_json(), R"(["things"])");
}

TEST(MongoConnect, DefaultDatabaseComesFromTheDatabaseFieldAloneNeverFromTheUriPath) {
    Seeder seeder;
    std::string db = unique_db("conn_path");
    std::string table = unique_db("shared_name");
    seeder.insert(db, table, {R"({"inNamed": true})"});
    seeder.insert("admin", table, {R"({"inAdmin": true})"});
    std::string uri = "mongodb://127.0.0.1:" + std::to_string(mongo_test_port()) + "/" + db;

    MongoSession through_uri(uri_fields(uri));
    Reply from_uri = through_uri.op("describeTable", R"("table":)" + json_text(table));
    ASSERT_TRUE(from_uri.ok()) << from_uri.line;
    EXPECT_EQ(column_names(from_uri), (std::vector<std::string>{"_id", "inAdmin"}));

    MongoSession with_field(uri_fields(uri, R"("database":)" + json_text(db)));
    Reply from_field = with_field.op("describeTable", R"("table":)" + json_text(table));
    ASSERT_TRUE(from_field.ok()) << from_field.line;
    EXPECT_EQ(column_names(from_field), (std::vector<std::string>{"_id", "inNamed"}));
}

TEST(MongoConnect, EmptyConnectionUriFallsBackToTheFields) {
    MongoSession session(test_server_fields(R"("connectionUri":"")"));
    EXPECT_TRUE(session.op("listTableNames", R"("schema":"nothing_here")").ok());
}

// Reserved characters in the credentials are percent-encoded, so the parser reads the test
// server's host and the login reaches it: this server refuses the default mechanism with its
// own text, which proves the exchange happened. The password shows nowhere.
TEST(MongoConnect, CredentialsWithReservedCharactersReachTheServer) {
    const std::string password = "pw@:/?#%[]-zq9";
    Attempt attempt = connect_once(test_server_fields(R"("username":"us@r:/?#%","password":)" + json_text(password)),
                                   client_env({"QUORVEL_LOG=trace"}));
    EXPECT_EQ(attempt.reply.code(), "MONGO_CONNECT");
    EXPECT_EQ(attempt.reply.message(), "MONGO_CONNECT: Kind: Incorrect step for 'done', labels: {}");
    EXPECT_NE(attempt.err.find("Failed authentication"), std::string::npos) << "the driver's lines go to stderr";
    for (std::string_view secret : {std::string_view(password), std::string_view("pw%40%3A%2F")}) {
        EXPECT_EQ(attempt.reply.line.find(secret), std::string::npos);
        EXPECT_EQ(attempt.err.find(secret), std::string::npos);
    }
}

TEST(MongoConnect, ConnectionUriIsUsedAsGivenAndItsPasswordNeverShows) {
    std::string uri = "mongodb://reader:s3cr%40tZq@127.0.0.1:" + std::to_string(mongo_test_port()) +
                      "/?authMechanism=PLAIN&authSource=$external";
    // Host and port fields that lead nowhere: a connectionUri replaces them.
    Attempt attempt = connect_once(uri_fields(uri, R"("host":"192.0.2.1","port":1)"), client_env({"QUORVEL_LOG=trace"}));
    EXPECT_TRUE(attempt.reply.ok()) << attempt.reply.line;
    for (std::string_view secret : {"s3cr@tZq", "s3cr%40tZq"}) EXPECT_EQ(attempt.err.find(secret), std::string::npos);
}

TEST(MongoConnect, UnreachableDeploymentFailsAfterTheSelectionTimeout) {
    auto start = std::chrono::steady_clock::now();
    Attempt attempt = connect_once(uri_fields("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=600"));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(attempt.reply.code(), "MONGO_CONNECT");
    std::string message = attempt.reply.message();
    EXPECT_TRUE(message.starts_with(
        "MONGO_CONNECT: Kind: Server selection timeout: No available servers. Topology: "))
        << message;
    EXPECT_TRUE(ends_with(message, ", labels: {}")) << message;
    EXPECT_GE(waited, std::chrono::milliseconds(500)) << "the client waits for the deployment";
}

struct Refusal {
    const char* name;
    std::string fields;
    std::string detail;  // the parser's text after the kind, when it is fixed here
    std::string logged = "";  // a warning of the parser's that reaches standard error
};

TEST(MongoConnect, ConnectionStringsTheParserRefuses) {
    const std::string port = std::to_string(mongo_test_port());
    const std::vector<Refusal> cases = {
        {"no scheme", uri_fields("127.0.0.1:" + port), ""},
        {"unknown scheme", uri_fields("postgres://127.0.0.1/"), ""},
        {"unknown option", uri_fields("mongodb://127.0.0.1:" + port + "/?notAnOption=1"), ""},
        {"options without slash", uri_fields("mongodb://127.0.0.1:" + port + "?appname=x"), ""},
        {"empty host field", R"("host":"","port":)" + port, ""},
        {"port zero", R"("host":"127.0.0.1","port":0)", ""},
        {"raw at sign in password", uri_fields("mongodb://u:p@ssZq7@127.0.0.1:" + port + "/"),
         "password must be URL encoded"},
        {"raw at sign in user name", uri_fields("mongodb://u@x:pw@127.0.0.1:" + port + "/"),
         "username must be URL encoded"},
        // An "@" in an option's value ends no user information: the parser's own refusal stands.
        {"at sign in appname", uri_fields("mongodb://127.0.0.1:" + port + "/?appname=me@x&tls=maybe"),
         R"(Unsupported value for "tls": "maybe")"},
        {"at sign in authSource", uri_fields("mongodb://127.0.0.1:" + port + "/?authSource=me@x&tls=maybe"),
         R"(Unsupported value for "tls": "maybe")"},
        {"at sign in an unknown option", uri_fields("mongodb://127.0.0.1:" + port + "/?qzOption=me@x"),
         R"(Unsupported URI option "qzoption")", R"(mongoc: Unsupported URI option "qzoption")"},
        {"user without a password, at sign in an option",
         uri_fields("mongodb://app@127.0.0.1:" + port + "/?appname=me@x&tls=maybe"),
         R"(Unsupported value for "tls": "maybe")"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Attempt attempt = connect_once(c.fields);
        EXPECT_EQ(attempt.reply.code(), "MONGO_CONNECT");
        std::string message = attempt.reply.message();
        EXPECT_TRUE(message.starts_with(kInvalidArgument)) << message;
        EXPECT_TRUE(ends_with(message, ", labels: {}")) << message;
        if (!c.detail.empty()) {
            EXPECT_EQ(message, std::string(kInvalidArgument) + c.detail + ", labels: {}");
        }
        EXPECT_EQ(attempt.reply.line.find("ssZq7"), std::string::npos);
        EXPECT_NE(attempt.err.find(c.logged), std::string::npos) << attempt.err;
    }
}

TEST(MongoConnect, TheDriverLoadsWithTheFirstConnectAndTheSshLibraryOnlyForATunnel) {
    Quorvel q;
    EXPECT_EQ(q.request(R"({"op":"ping","id":"p"})"),
              R"({"id":"p","ok":true,"result":{"pong":true},"code":null,"message":null})");
    EXPECT_FALSE(maps_library(q.pid(), "libmongoc"));
    EXPECT_FALSE(maps_library(q.pid(), "libssh"));
    session_id_of(q.request(connect_line("c", test_server_fields())));
    EXPECT_TRUE(maps_library(q.pid(), "libmongoc"));
    EXPECT_FALSE(maps_library(q.pid(), "libssh"));
}

TEST(MongoConnect, TwoSessionsAreIndependentAndDisconnectEndsOnlyOne) {
    Quorvel q;
    std::string first = session_id_of(q.request(connect_line("a", test_server_fields())));
    std::string second = session_id_of(q.request(connect_line("b", test_server_fields())));
    ASSERT_EQ(first.size(), 36u);
    ASSERT_EQ(second.size(), 36u);
    EXPECT_NE(first, second);

    auto tree = [&](const std::string& session) {
        return parse_json(q.request(R"({"op":"listTree","id":"t","session_id":)" + json_text(session) + "}"));
    };
    EXPECT_EQ(compact(parse_json(q.request(R"({"op":"disconnect","id":"d","session_id":)" + json_text(first) + "}"))),
              R"({"id":"d","ok":true,"result":null,"code":null,"message":null})");
    EXPECT_EQ(compact(tree(first)),
              R"({"id":"t","ok":false,"result":null,"code":"SESSION_MISSING","message":"Session is not open"})");
    EXPECT_TRUE(tree(second).find("ok")->as_bool());
    // A second disconnect of the same session is no error.
    EXPECT_TRUE(parse_json(q.request(R"({"op":"disconnect","id":"d2","session_id":)" + json_text(first) + "}"))
                    .find("ok")
                    ->as_bool());
}

TEST(MongoConnect, StandardOutputCarriesOnlyResponsesWhileTheDriverLogs) {
    std::string input = connect_line("c", test_server_fields()) + "\n" + R"({"op":"ping","id":"p"})" + "\n";
    Finished done = run_quorvel(input, client_env({"QUORVEL_LOG=trace"}));
    std::vector<std::string> lines = lines_of(done.out);
    ASSERT_EQ(lines.size(), 2u) << done.out;
    EXPECT_TRUE(lines[0].starts_with(R"({"id":"c","ok":true,"result":{"sessionId":")")) << lines[0];
    EXPECT_EQ(lines[1], R"({"id":"p","ok":true,"result":{"pong":true},"code":null,"message":null})");
    EXPECT_EQ(done.exit_status, 0);
}

}  // namespace
}  // namespace quorvel::test
