// Faults the real test server cannot produce, from a scripted server (tests/support/fault_server.py):
// refused commands with their code names and labels, a dropped connection, listings that
// name "local" and "config", and an entry without a name.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mongo_fixture.hpp"

// posix_spawn is passed this environment, so the server inherits the test's variables.
extern char** environ;

namespace quorvel::test {
namespace {

// The scripted server in one mode; it runs until its standard input closes.
class FaultServer {
public:
    // The child's stdin comes from in[0] and its stdout goes to out[1]. O_CLOEXEC keeps the other
    // pipe ends out of the child, while dup2 onto 0 and 1 leaves those two open. The parent closes
    // the child's ends, keeps in[1] as the handle whose closing stops the server, and reads the
    // port from the first stdout line.
    explicit FaultServer(const std::string& mode) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string python = "/usr/bin/python3";
        std::string script = std::string(QUORVEL_SOURCE_DIR) + "/tests/support/fault_server.py";
        std::string mode_arg = mode;
        // argv needs char*, so the arguments are held in mutable strings that outlive the spawn.
        char* argv[] = {python.data(), script.data(), mode_arg.data(), nullptr};
        int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        if (rc != 0) throw std::runtime_error("cannot start the fault server");
        port_ = read_port(out[0]);
        close(out[0]);
    }

    // stdin is closed before waiting. The server runs until its stdin closes, so waiting first
    // would block forever.
    ~FaultServer() {
        close(stdin_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    std::string uri() const {
        // The 1500 ms socket timeout is what turns the "slow" mode's late reply into an I/O error.
        return "mongodb://127.0.0.1:" + std::to_string(port_) + "/?serverSelectionTimeoutMS=3000&socketTimeoutMS=1500";
    }

private:
    // Reads one byte at a time, up to the newline or end of file, allowing up to 20 s per byte.
    // The line must be "listening <port>", and the number starts after the 10 characters of
    // "listening ".
    static int read_port(int fd) {
        std::string line;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 20000) > 0 && read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
        if (!line.starts_with("listening ")) throw std::runtime_error("fault server did not start: " + line);
        return std::stoi(line.substr(10));
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// Quorvel is used directly because MongoSession throws on a failed connect. The refused
// listDatabases fails the connect itself.
TEST(MongoFaults, RefusedDatabaseListingFailsTheConnect) {
    FaultServer server("deny-listing");
    Quorvel q;
    Reply reply;
    reply.line = q.request(connect_line("c", uri_fields(server.uri())));
    reply.value = parse_json(reply.line);
    EXPECT_EQ(reply.line,
              R"({"id":"c","ok":false,"result":null,"code":"MONGO_CONNECT","message":"MONGO_CONNECT: Kind: Command )"
              R"(failed: Error code 13 (Unauthorized): not authorized on admin to execute command { listDatabases: 1 }, )"
              R"(labels: {}"})");
}

class MongoFaultSession : public ::testing::Test {
protected:
    // server_ is declared first, so it starts before the session connects and is destroyed after
    // it.
    FaultServer server_{"faults"};
    MongoSession session_{uri_fields(server_.uri(), R"("database":"cdb")")};
};

// Only the exact lowercase names local and config are dropped. Differently cased names stay, in
// listing order.
TEST_F(MongoFaultSession, TreeSkipsExactlyLocalAndConfig) {
    Reply tree = session_.op("listTree");
    ASSERT_TRUE(tree.ok()) << tree.line;
    std::vector<std::string> names;
    for (const json::Value& db : tree.result().find("children")->as_array()) names.emplace_back(db.find("name")->as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"admin", "Local", "CONFIG", "shop"}));
}

TEST_F(MongoFaultSession, ListingEntryWithoutANameIsAnInvalidReply) {
    // The "unnamed" schema makes the scripted listing return an entry with no name field.
    Reply reply = session_.op("listTableNames", R"("schema":"unnamed")");
    EXPECT_EQ(reply.message(),
              "MONGO_INTROSPECT: Kind: The server returned an invalid reply to a database operation: missing field "
              "`name`, labels: {}");
}

TEST_F(MongoFaultSession, RefusedCommandsCarryCodeNameAndLabels) {
    // Every request runs as its case is built. The server's code name and any error labels are
    // relayed verbatim, each with its operation's prefix.
    const std::string denied = "Kind: Command failed: Error code 13 (Unauthorized): not authorized on cdb to execute command ";
    struct Case {
        std::string name;
        Reply reply;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"describe", session_.op("describeTable", R"("table":"denied")"),
                     "MONGO_DESCRIBE: " + denied + "{ find: 1 }, labels: {}"});
    cases.push_back({"erd", session_.op("erd"), "MONGO_DESCRIBE: " + denied + "{ find: 1 }, labels: {}"});
    cases.push_back({"find", session_.execute(R"({"collection":"denied"})"),
                     "MONGO_EXEC: " + denied + "{ find: 1 }, labels: {}"});
    // For this collection the server attaches two labels, which appear inside the braces.
    cases.push_back({"labels", session_.execute(R"({"collection":"labelled"})"),
                     "MONGO_EXEC: " + denied + R"({ find: 1 }, labels: {"NoWritesPerformed", "RetryableWriteError"})"});
    cases.push_back({"insert", session_.execute(R"({"collection":"denied","op":"insert","document":{}})"),
                     "MONGO_EXEC: " + denied + "{ insert: 1 }, labels: {}"});
    cases.push_back({"edit", session_.edit(R"([{"table":"denied","pk":{"_id":1},"column":"a","newValue":1}])"),
                     "MONGO_EDIT: " + denied + "{ update: 1 }, labels: {}"});
    cases.push_back({"retryable writes", session_.execute(R"({"collection":"txn","op":"insert","document":{}})"),
                     "MONGO_EXEC: Kind: Command failed: Error code 20 (IllegalOperation): This MongoDB deployment does "
                     "not support retryable writes. Please add retryWrites=false to your connection string., labels: {}"});
    for (const Case& c : cases) EXPECT_EQ(c.reply.message(), c.message) << c.name;
    // After all of these refusals, the session still serves a find.
    EXPECT_TRUE(session_.execute(R"({"collection":"fine"})").ok()) << "the session stays usable";
}

// A find on `collection` fails as an I/O error, and the session serves the next request.
void expect_io_error_then_service(MongoSession& session, const std::string& collection) {
    // The reply must start with the I/O error kind and end with empty labels; the detail in
    // between is left unchecked.
    Reply reply = session.execute(R"({"collection":")" + collection + R"("})");
    EXPECT_EQ(reply.code(), "MONGO_EXEC");
    EXPECT_TRUE(reply.message().starts_with("MONGO_EXEC: Kind: I/O error: ")) << reply.message();
    EXPECT_TRUE(reply.message().ends_with(", labels: {}")) << reply.message();
    EXPECT_TRUE(session.execute(R"({"collection":"fine"})").ok());
}

TEST_F(MongoFaultSession, DroppedConnectionIsAnIoError) { expect_io_error_then_service(session_, "hangup"); }

// The "slow" collection's reply arrives after the socket timeout set in uri().
TEST_F(MongoFaultSession, ReplySlowerThanTheSocketTimeoutIsAnIoError) {
    expect_io_error_then_service(session_, "slow");
}

}  // namespace
}  // namespace quorvel::test
