// Passwords never leave the process: not in a response, not in an error text, not on standard
// error, at any log level, whether the connect succeeds, is refused by the server, or is refused
// by the parser before anything is sent; raw, percent-encoded or cut into fragments.
//
// Each password is made of fragments that cannot occur in any other text the process writes
// (letters outside the hexadecimal digits of session ids), so a fragment anywhere in the output
// is a leak, whole or partial, in whatever encoding the separators took.

#include <algorithm>
#include <cctype>
#include <ostream>

#include "mongo_fixture.hpp"
#include "script_server.hpp"

namespace quorvel::test {
namespace {

using Strings = std::vector<std::string>;

std::string lower_hex_percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string upper_hex_percent_encode(std::string_view text) {
    std::string out = lower_hex_percent_encode(text);
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] == '%') {
            out[i + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i + 1])));
            out[i + 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i + 2])));
        }
    return out;
}

// Every form of `password` that must never show: the text itself, both percent-encodings, the
// text as written in a connection string, and each of its fragments.
Strings forms_of(std::string_view password, std::string_view written, const Strings& fragments) {
    Strings forms{std::string(password), upper_hex_percent_encode(password), lower_hex_percent_encode(password)};
    if (!written.empty()) forms.emplace_back(written);
    forms.insert(forms.end(), fragments.begin(), fragments.end());
    return forms;
}

struct SecretCase {
    std::string name;
    std::string connect;  // the whole "connect" line
    Strings secrets;
    bool opens;  // the session opens, and is then used through every kind of request
};

std::string port_text() { return std::to_string(mongo_test_port()); }

std::string uri_connect(const std::string& uri, std::string_view more = "") {
    return connect_line("c", uri_fields(uri, more));
}

// A connect through an SSH bastion that does not listen, logging in with `password`.
std::string ssh_connect(std::string_view password) {
    std::string line = connect_line("c", R"("password":)" + json_text(password));
    const std::string off = R"("ssh":{"enabled":false,"host":"","port":0,"username":"","authMethod":""})";
    line.replace(line.find(off), off.size(),
                 R"("ssh":{"enabled":true,"host":"127.0.0.1","port":1,"username":"tunnel","authMethod":"password"})");
    return line;
}

std::vector<SecretCase> secret_cases() {
    const std::string host = "127.0.0.1:" + port_text();
    std::vector<SecretCase> cases;
    cases.push_back({"built string with reserved characters, refused by the server",
                     connect_line("c", test_server_fields(R"("username":"app","password":"Qzxa:Qzxb@Qzxc/Qzxd%Qzxe Qzxf?Qzxg")")),
                     forms_of("Qzxa:Qzxb@Qzxc/Qzxd%Qzxe Qzxf?Qzxg", "", {"Qzxa", "Qzxb", "Qzxc", "Qzxd", "Qzxe", "Qzxf", "Qzxg"}),
                     false});
    cases.push_back({"password without a user name, not used",
                     connect_line("c", test_server_fields(R"("password":"Qzya:Qzyb")")),
                     forms_of("Qzya:Qzyb", "", {"Qzya", "Qzyb"}), true});
    cases.push_back({"connectionUri accepted by the server (PLAIN)",
                     uri_connect("mongodb://app:Qzwa%3AQzwb%40Qzwc@" + host + "/?authMechanism=PLAIN"),
                     forms_of("Qzwa:Qzwb@Qzwc", "Qzwa%3AQzwb%40Qzwc", {"Qzwa", "Qzwb", "Qzwc"}), true});
    cases.push_back({"connectionUri refused by the server (SCRAM)", uri_connect("mongodb://app:QzvaQzvb@" + host + "/"),
                     forms_of("QzvaQzvb", "", {"Qzva", "Qzvb"}), false});
    cases.push_back({"connectionUri and a draft password", uri_connect("mongodb://" + host + "/", R"("password":"Qzoa:Qzob")"),
                     forms_of("Qzoa:Qzob", "", {"Qzoa", "Qzob"}), true});
    cases.push_back({"unescaped colon", uri_connect("mongodb://user:S3c:retPw@" + host + "/"),
                     forms_of("S3c:retPw", "", {"retPw"}), false});
    cases.push_back({"unescaped at sign", uri_connect("mongodb://user:Qzua@Qzub@" + host + "/"),
                     forms_of("Qzua@Qzub", "", {"Qzua", "Qzub"}), false});
    cases.push_back({"unescaped slash, read as a host by the parser", uri_connect("mongodb://user:Qzta/Qztb@" + host + "/"),
                     forms_of("Qzta/Qztb", "", {"Qzta", "Qztb"}), false});
    cases.push_back({"broken percent escape", uri_connect("mongodb://user:Qzsa%zzQzsb@" + host + "/"),
                     forms_of("Qzsa%zzQzsb", "", {"Qzsa", "Qzsb"}), false});
    cases.push_back({"unknown option", uri_connect("mongodb://user:QzraQzrb@" + host + "/?qzrOption=1"),
                     forms_of("QzraQzrb", "", {"Qzra", "Qzrb"}), false});
    cases.push_back({"mechanism that takes no password",
                     uri_connect("mongodb://user:QzqaQzqb@" + host + "/?authMechanism=MONGODB-X509"),
                     forms_of("QzqaQzqb", "", {"Qzqa", "Qzqb"}), false});
    cases.push_back({"unreachable deployment",
                     uri_connect("mongodb://user:Qzpa%2FQzpb@127.0.0.1:1/?serverSelectionTimeoutMS=300"),
                     forms_of("Qzpa/Qzpb", "Qzpa%2FQzpb", {"Qzpa", "Qzpb"}), false});
    cases.push_back({"SSH password, bastion not listening", ssh_connect("Qzna:Qznb"), forms_of("Qzna:Qznb", "", {"Qzna", "Qznb"}),
                     false});
    return cases;
}

// Every kind of request on an open session, failing ones included.
Strings session_requests(const std::string& session) {
    const std::string sid = json_text(session);
    auto execute = [&](std::string_view sql) {
        return R"({"op":"execute","id":"x","request":{"sessionId":)" + sid + R"(,"sql":)" + json_text(sql) +
               R"(,"explain":false,"analyze":false}})";
    };
    return {
        R"({"op":"listTree","id":"t","session_id":)" + sid + "}",
        R"({"op":"listTableNames","id":"n","session_id":)" + sid + "}",
        R"({"op":"describeTable","id":"d","session_id":)" + sid + R"(,"table":"secrets"})",
        R"({"op":"erd","id":"r","session_id":)" + sid + "}",
        execute(R"({"collection":"secrets","op":"insert","document":{"a":1}})"),
        execute(R"({"collection":"secrets"})"),
        execute("not a command"),
        execute(R"({"collection":"secrets","op":"drop"})"),
        R"({"op":"tablePage","id":"p","request":{"sessionId":)" + sid +
            R"(,"table":"secrets","offset":0,"limit":5,"filterSql":"SELECT 1"}})",
        R"({"op":"applyEdits","id":"e","request":{"sessionId":)" + sid + R"(,"edits":[{"table":"secrets","pk":{},"column":"a","newValue":2}]}})",
        R"({"op":"disconnect","id":"z","session_id":)" + sid + "}",
    };
}

struct Exchange {
    Strings responses;
    std::string err;
};

Exchange run_case(const SecretCase& c, const std::vector<std::string>& env) {
    Quorvel q(env);
    Exchange run;
    run.responses.push_back(q.request(c.connect));
    std::string session = session_id_of(run.responses.back());
    if (!session.empty())
        for (const std::string& line : session_requests(session)) run.responses.push_back(q.request(line));
    EXPECT_EQ(q.wait(), 0);
    run.err = q.err();
    return run;
}

struct LogSetting {
    std::string name;
    std::vector<std::string> env;
    std::string logged;  // a text that shows the driver's lines did reach standard error
};

void PrintTo(const LogSetting& setting, std::ostream* out) { *out << setting.name; }

class HoldSecrets : public ::testing::TestWithParam<LogSetting> {};

TEST_P(HoldSecrets, NoPasswordShowsInAnyResponseOrLogLine) {
    const LogSetting& setting = GetParam();
    std::string all_err;
    for (const SecretCase& c : secret_cases()) {
        SCOPED_TRACE(c.name);
        Exchange run = run_case(c, client_env(setting.env));
        ASSERT_FALSE(run.responses.empty());
        EXPECT_EQ(!session_id_of(run.responses.front()).empty(), c.opens) << run.responses.front();
        for (const std::string& secret : c.secrets) {
            for (const std::string& line : run.responses)
                EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
            EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << " on standard error:\n" << run.err;
        }
        all_err += run.err;
    }
    EXPECT_NE(all_err.find(setting.logged), std::string::npos) << "the log was not on:\n" << all_err;
}

INSTANTIATE_TEST_SUITE_P(
    LogLevels, HoldSecrets,
    ::testing::Values(LogSetting{"trace", {"QUORVEL_LOG=trace"}, "Authentication failed"},
                      LogSetting{"debug", {"QUORVEL_LOG=debug"}, "Authentication failed"},
                      LogSetting{"info", {"QUORVEL_LOG=info"}, "Failed authentication"},
                      LogSetting{"warn", {"QUORVEL_LOG=warn"}, "Failed authentication"},
                      LogSetting{"default", {}, "Failed authentication"},
                      LogSetting{"mongoc_trace", {"QUORVEL_LOG=mongoc=trace"}, "Unsupported URI option"},
                      LogSetting{"every_driver_target",
                                 {"QUORVEL_LOG=off,mongoc=trace,cluster=trace,client=trace,monitor=trace,stream=trace"},
                                 "Using custom stream initiator"},
                      LogSetting{"trace_in_colour", {"QUORVEL_LOG=trace", "QUORVEL_LOG_STYLE=always"}, "Authentication failed"}),
    [](const ::testing::TestParamInfo<LogSetting>& info) { return info.param.name; });

// A password holding "/?" unescaped: the parser takes what follows the "?" for an option name
// and names it, lower-cased, in its refusal or in a warning line. The password's tail must not
// show in any case.
TEST(HoldSecretsInOptionNames, PasswordCutIntoAnOptionNameDoesNotShow) {
    const SecretCase cases[] = {
        {"slash and question mark, read as an option",
         uri_connect("mongodb://user:27018/?Qzkatail@127.0.0.1:" + port_text() + "/"),
         forms_of("27018/?Qzkatail", "", {"Qzkatail", "qzkatail"}), false},
        {"slash and question mark, read as an unknown option with a value",
         uri_connect("mongodb://user:27018/?Qzkbtail=1@127.0.0.1:" + port_text() + "/"),
         forms_of("27018/?Qzkbtail=1", "", {"Qzkbtail", "qzkbtail"}), false},
    };
    for (const SecretCase& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange run = run_case(c, client_env({"QUORVEL_LOG=trace"}));
        for (const std::string& secret : c.secrets) {
            for (const std::string& line : run.responses)
                EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
            EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << " on standard error:\n" << run.err;
        }
    }
}

// Masking is for texts that can quote a password; the process's own texts and the request
// reader's messages are answered as they stand, however short the password of a session that
// is open meanwhile, and so is the refusal of a connect that carried the same password.

// The draft's disabled SSH settings replaced by `ssh` (a JSON object).
std::string with_ssh(std::string line, std::string_view ssh) {
    const std::string off = R"("ssh":{"enabled":false,"host":"","port":0,"username":"","authMethod":""})";
    line.replace(line.find(off), off.size(), R"("ssh":)" + std::string(ssh));
    return line;
}

std::string password_field(std::string_view password) { return R"("password":)" + json_text(password); }

std::string sqlite_connect(std::string_view password) {
    std::string line = connect_line("q", password_field(password));
    const std::string mongodb = R"("engine":"mongodb")";
    line.replace(line.find(mongodb), mongodb.size(), R"("engine":"sqlite")");
    return line;
}

// A session on the test server that logs in with `password` (the server takes any for PLAIN).
std::string plain_session_connect(std::string_view password) {
    return uri_connect("mongodb://app:" + upper_hex_percent_encode(password) + "@127.0.0.1:" + port_text() +
                           "/?authMechanism=PLAIN",
                       password_field(password));
}

struct Answer {
    std::string code;
    std::string message;
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) { return out << a.code << " / " << a.message; }

Answer answer_of(const std::string& line) {
    Reply reply = reply_of(line);
    return {reply.code(), reply.message()};
}

struct UntouchedCase {
    std::string password;
    std::string line;
    Answer answer;
};

TEST(HoldSecretsUntouched, TextsThatNeverHeldThePasswordAreAnsweredAsTheyStand) {
    const UntouchedCase cases[] = {
        {"e", "x", {"BAD_REQUEST", "expected value at line 1 column 1"}},
        {"open", R"({"op":"listTree","id":"t","session_id":"00000000-0000-4000-8000-000000000000"})",
         {"SESSION_MISSING", "Session is not open"}},
        {"1", R"({"op":"ping","id":"1"} x)", {"BAD_REQUEST", "trailing characters at line 1 column 24"}},
        {"SSH",
         with_ssh(connect_line("s", password_field("SSH")),
                  R"({"enabled":true,"host":"","port":22,"username":"","authMethod":"password"})"),
         {"SSH_CONFIG", "SSH_CONFIG: SSH host and username are required"}},
        {"p",
         with_ssh(connect_line("s", password_field("p")),
                  R"({"enabled":true,"host":"127.0.0.1","port":1,"username":"tunnel","authMethod":"Password"})"),
         {"SSH_AUTH", "SSH_AUTH: Unsupported SSH auth method: Password"}},
    };
    for (const UntouchedCase& c : cases) {
        SCOPED_TRACE("password " + c.password);
        Quorvel q;
        std::string opened = q.request(plain_session_connect(c.password));
        ASSERT_FALSE(session_id_of(opened).empty()) << opened;
        EXPECT_EQ(answer_of(q.request(sqlite_connect(c.password))),
                  (Answer{"ENGINE_UNSUPPORTED", "ENGINE_UNSUPPORTED: SQLite is handled in the core app, not a sidecar"}));
        EXPECT_EQ(answer_of(q.request(c.line)), c.answer) << c.line;
        q.close_stdin();
        EXPECT_EQ(q.wait(), 0);
    }
}

// A password stays masked in the driver's texts while a session that logged in with it is open,
// and no longer than that: a refused connect, by the engine check, the tunnel, the parser or the
// server, lets its password go with its answer. The parser quotes a refused option value as a
// token of its own, so it shows whether "e" is held; the frame around it and the driver's words
// about a deployment that is not there are answered exactly, whatever is held.
TEST(HoldSecretsLifetime, APasswordIsMaskedUntilTheLastSessionThatUsesItCloses) {
    const std::string password = "e";
    const std::string unreachable = uri_connect("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300");
    const std::string quoting = uri_connect("mongodb://127.0.0.1:1/?tls=e");
    const std::string refusal = "MONGO_CONNECT: Kind: An invalid argument was provided: Unsupported value for \"tls\": ";
    Quorvel q;
    const std::string unreachable_answer = answer_of(q.request(unreachable)).message;
    ASSERT_TRUE(unreachable_answer.starts_with("MONGO_CONNECT: Kind: Server selection timeout: No available servers."))
        << unreachable_answer;
    auto expect = [&](std::string_view when, std::string_view quoted) {
        EXPECT_EQ(answer_of(q.request(quoting)).message, refusal + std::string(quoted) + ", labels: {}") << when;
        EXPECT_EQ(answer_of(q.request(unreachable)).message, unreachable_answer) << when;
    };

    expect("before any password", "\"e\"");
    for (const std::string& refused :
         {sqlite_connect(password), ssh_connect(password), uri_connect("mongodb://app:e@127.0.0.1:" + port_text() + "/"),
          uri_connect("mongodb://app:e@127.0.0.1:" + port_text() + "/?qzOption=1"),
          connect_line("c", test_server_fields(R"("username":"app","password":"e")"))}) {
        EXPECT_TRUE(session_id_of(q.request(refused)).empty()) << refused;
    }
    expect("after refused connects", "\"e\"");

    std::string first = session_id_of(q.request(plain_session_connect(password)));
    std::string second = session_id_of(q.request(plain_session_connect(password)));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    expect("two sessions open", "\"*****\"");
    q.request(R"({"op":"disconnect","id":"z","session_id":)" + json_text(first) + "}");
    expect("one session still open", "\"*****\"");
    q.request(R"({"op":"disconnect","id":"z","session_id":)" + json_text(second) + "}");
    expect("every session closed", "\"e\"");
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
}

// Passwords that occur inside the words of nearly every error text ("e", "in", "timeout"),
// held by open sessions, change no failure's answer: not the driver's words about an
// unreachable deployment or a refused option, not a server's refusal with its code name and
// label, not this side's words about a corrupt reply. A password of one digit or one sign
// ("1", ":") is a token wherever it stands, so it may garble the driver's words about an
// address or a quoted option; the frame and this side's own words stay exact.
struct ProvokedFailure {
    std::string name;
    std::string request;
    std::string starts;  // how the answer begins
    std::string frame;   // how it begins in this side's own words
};

struct Provoked {
    std::vector<ProvokedFailure> failures;
    Strings answers;
};

Provoked provoke_failures(const Strings& held) {
    ScriptServer faults("fault_server.py", {"faults"});
    ScriptServer corrupt("raw_bson_server.py", {"0100000000"});  // a document of stated length 1
    Quorvel q;
    for (const std::string& password : held)
        EXPECT_FALSE(session_id_of(q.request(plain_session_connect(password))).empty()) << password;
    const std::string fault_session =
        session_id_of(q.request(uri_connect(faults.uri("serverSelectionTimeoutMS=3000&socketTimeoutMS=3000"))));
    const std::string corrupt_session = session_id_of(q.request(
        uri_connect(corrupt.uri("serverSelectionTimeoutMS=3000&socketTimeoutMS=3000"), R"("database":"cdb")")));
    EXPECT_FALSE(fault_session.empty());
    EXPECT_FALSE(corrupt_session.empty());
    auto execute = [](const std::string& session, std::string_view sql) {
        return R"({"op":"execute","id":"x","request":{"sessionId":)" + json_text(session) + R"(,"sql":)" +
               json_text(sql) + R"(,"explain":false,"analyze":false}})";
    };
    auto op = [](const std::string& session, std::string_view name) {
        return R"({"op":")" + std::string(name) + R"(","id":"o","session_id":)" + json_text(session) + "}";
    };
    Provoked provoked;
    const std::string connect_refused = "MONGO_CONNECT: Kind: An invalid argument was provided: ";
    const std::string listing_corrupt =
        "MONGO_INTROSPECT: Kind: The server returned an invalid reply to a database operation: corrupt BSON in the "
        "listDatabases reply at entry 2 of databases, labels: {}";
    const std::string batch_corrupt =
        "MONGO_EXEC: Kind: The server returned an invalid reply to a database operation: corrupt BSON in the "
        "getMore reply at entry 1 of nextBatch, labels: {}";
    provoked.failures = {
        {"unreachable deployment", uri_connect("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=200"),
         "MONGO_CONNECT: Kind: Server selection timeout: No available servers. Topology: ",
         "MONGO_CONNECT: Kind: Server selection timeout: No available servers. Topology: "},
        {"option value refused by the parser", uri_connect("mongodb://127.0.0.1:1/?tls=maybe"),
         connect_refused + "Unsupported value for \"tls\": \"maybe\", labels: {}", connect_refused},
        {"unknown option", uri_connect("mongodb://127.0.0.1:1/?qzOption=1"),
         connect_refused + "Unsupported URI option \"qzoption\", labels: {}", connect_refused},
        {"command refused by the server", execute(fault_session, R"({"collection":"expired"})"),
         "MONGO_EXEC: Kind: Command failed: Error code 50 (MaxTimeMSExpired): operation exceeded time limit, "
         "labels: {\"TransientTransactionError\"}",
         "MONGO_EXEC: Kind: Command failed: Error code 50 ("},
        {"corrupt database listing", op(corrupt_session, "listTree"), listing_corrupt, listing_corrupt},
        {"corrupt first entry of a batch", execute(corrupt_session, R"({"collection":"next"})"), batch_corrupt,
         batch_corrupt},
    };
    for (const ProvokedFailure& failure : provoked.failures) provoked.answers.push_back(q.request(failure.request));
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
    return provoked;
}

// The text from the last ", labels: " on: this side's frame around the labels.
std::string labels_part(const std::string& answer) {
    const std::string message = answer_of(answer).message;
    const std::size_t at = message.rfind(", labels: ");
    return at == std::string::npos ? std::string() : message.substr(at);
}

TEST(HoldSecretsUntouched, HeldPasswordsChangeNoFailureAnswer) {
    const Provoked bare = provoke_failures({});
    const Provoked holding = provoke_failures({"e", "in", "timeout"});
    const Provoked holding_short = provoke_failures({"1", ":"});
    ASSERT_EQ(bare.answers.size(), bare.failures.size());
    ASSERT_EQ(holding.answers.size(), bare.failures.size());
    ASSERT_EQ(holding_short.answers.size(), bare.failures.size());
    for (std::size_t i = 0; i < bare.failures.size(); ++i) {
        const ProvokedFailure& failure = bare.failures[i];
        SCOPED_TRACE(failure.name);
        EXPECT_TRUE(answer_of(bare.answers[i]).message.starts_with(failure.starts)) << bare.answers[i];
        EXPECT_EQ(holding.answers[i], bare.answers[i]);
        const std::string short_message = answer_of(holding_short.answers[i]).message;
        EXPECT_TRUE(short_message.starts_with(failure.frame)) << short_message;
        EXPECT_FALSE(labels_part(bare.answers[i]).empty()) << bare.answers[i];
        EXPECT_EQ(labels_part(holding_short.answers[i]), labels_part(bare.answers[i]));
    }
}

// A server can quote anything it was sent, in any piece of its refusal: the code name, a label,
// the message (whole, or long enough for the client library to cut its copy inside the
// password), errInfo (rendered as JSON, which escapes quotes, backslashes and tabs). Whatever
// the password's alphabet, no form of it shows, on standard output or in the debug log.
std::string hex_of(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

// `text` as it stands inside a JSON string.
std::string json_escaped(std::string_view text) {
    const std::string quoted = json_text(text);
    return quoted.substr(1, quoted.size() - 2);
}

// Every form of `password` that must not show in the answers (JSON lines, whose messages may
// hold a piece that was quoted once already) or in the log: raw and escaped once or twice, and
// every first piece of three bytes or more, which a cut leaves.
Strings shown_forms(std::string_view password) {
    Strings forms;
    for (std::size_t length = 3; length <= password.size(); ++length) {
        const std::string piece(password.substr(0, length));
        for (std::string form : {piece, json_escaped(piece), json_escaped(json_escaped(piece))})
            if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    }
    return forms;
}

// An "execute" of the command `sql` on `session`.
std::string execute_line(const std::string& session, std::string_view sql) {
    return R"({"op":"execute","id":"x","request":{"sessionId":)" + json_text(session) + R"(,"sql":)" + json_text(sql) +
           R"(,"explain":false,"analyze":false}})";
}

TEST(HoldSecretsQuotedByAServer, NoFormOfThePasswordShowsWhereverTheServerQuotesIt) {
    const Strings passwords = {"Zq7xWv", "пароль", "密码", "!@#$%", "9Lives", "Kw\"9\\T\tb"};
    const Strings kinds = {"cmd", "write", "concern"};
    const Strings shapes = {"codename", "label", "errmsg", "colon", "cut", "errinfo"};
    for (const std::string& password : passwords) {
        SCOPED_TRACE("password " + password);
        ScriptServer server("fault_server.py", {"quote", hex_of(password)});
        const std::string options = "serverSelectionTimeoutMS=3000&socketTimeoutMS=3000";
        Quorvel q(client_env({"QUORVEL_LOG=debug"}));
        Strings answers;
        // Logins the server refuses with a message that quotes the password, whole and cut.
        for (const std::string user : {"quote", "cut"}) {
            answers.push_back(q.request(uri_connect("mongodb://" + user + ":" + upper_hex_percent_encode(password) +
                                                   "@127.0.0.1:" + std::to_string(server.port()) + "/?" + options)));
            EXPECT_NE(reply_of(answers.back()).message().find("*****"), std::string::npos) << answers.back();
        }
        ASSERT_FALSE(session_id_of(q.request(plain_session_connect(password))).empty());
        const std::string session = session_id_of(q.request(uri_connect(server.uri(options), R"("database":"cdb")")));
        ASSERT_FALSE(session.empty());
        for (const std::string& kind : kinds) {
            for (const std::string& shape : shapes) {
                const std::string collection = R"({"collection":)" + json_text(kind + "-" + shape);
                const std::string insert = R"(,"op":"insert","document":{"a":1})";
                answers.push_back(q.request(execute_line(session, collection + (kind == "cmd" ? "" : insert) + "}")));
                const Reply reply = reply_of(answers.back());
                EXPECT_FALSE(reply.ok()) << answers.back();
                // The quote is shown, masked, wherever the answer shows that piece: a command
                // error shows no errInfo.
                if (kind != "cmd" || shape != "errinfo") {
                    EXPECT_NE(reply.message().find("*****"), std::string::npos) << kind << "-" << shape << ": "
                                                                                << answers.back();
                }
                if (kind != "cmd" && shape == "errinfo") {
                    EXPECT_NE(reply.message().find(R"("said" : "\"*****\"", "lines" : "\t*****\n")"),
                              std::string::npos)
                        << answers.back();
                    EXPECT_NE(reply.message().find(R"("*****" : { "nested" : [ "*****" ] }, "count" : 5 })"),
                              std::string::npos)
                        << answers.back();
                }
            }
        }
        q.close_stdin();
        EXPECT_EQ(q.wait(), 0);
        const std::string err = q.err();
        EXPECT_NE(err.find("[debug] cluster: Authentication failed: "), std::string::npos)
            << "the debug log was not on:\n" << err;
        for (const std::string& form : shown_forms(password)) {
            for (const std::string& answer : answers)
                EXPECT_EQ(answer.find(form), std::string::npos) << form << " in " << answer;
            EXPECT_EQ(err.find(form), std::string::npos) << form << " on standard error:\n" << err;
        }
    }
}

// libssh writes a bastion's disconnect as "%d:%s", the reason code then the bastion's own
// words, into a buffer of 1024 bytes: the password may follow a digit and a colon, or be cut.
TEST(HoldSecretsQuotedByABastion, NoFormOfThePasswordShowsInTheDisconnectMessage) {
    const Strings passwords = {"Zq7xWv", "пароль", "密码", "!@#$%", "9Lives", "Kw\"9\\T\tb"};
    for (const std::string& password : passwords) {
        for (const std::string mode : {"whole", "cut"}) {
            SCOPED_TRACE("password " + password + ", " + mode);
            ScriptServer bastion("ssh_disconnect_server.py", {hex_of(password), mode});
            Quorvel q(client_env({"QUORVEL_LOG=debug"}));
            std::string line = connect_line("c", password_field(password));
            const std::string off = R"("ssh":{"enabled":false,"host":"","port":0,"username":"","authMethod":""})";
            line.replace(line.find(off), off.size(),
                         R"("ssh":{"enabled":true,"host":"127.0.0.1","port":)" + std::to_string(bastion.port()) +
                             R"(,"username":"tunnel","authMethod":"password"})");
            const std::string answer = q.request(line);
            const std::string message = answer_of(answer).message;
            EXPECT_TRUE(message.starts_with("SSH_BASTION: Could not reach SSH bastion 127.0.0.1:")) << answer;
            const std::string said = "Received SSH_MSG_DISCONNECT: 2:";
            EXPECT_EQ(message.substr(message.find(said) + said.size()).find("*****"), mode == "cut" ? 989u : 0u)
                << answer;
            q.close_stdin();
            EXPECT_EQ(q.wait(), 0);
            const std::string err = q.err();
            for (const std::string& form : shown_forms(password)) {
                EXPECT_EQ(answer.find(form), std::string::npos) << form << " in " << answer;
                EXPECT_EQ(err.find(form), std::string::npos) << form << " on standard error:\n" << err;
            }
        }
    }
}

// The TLS key's password, under either of its names, and a temporary AWS credential are held
// like the login password, for as long as the connect and then its session: the parser quotes
// them in its refusals, and a server can quote them later.
TEST(HoldSecretsBesideTheLogin, TheTlsKeyPasswordAndTheAwsSessionTokenDoNotShow) {
    const std::string token = "Tk9sEsn";
    ScriptServer server("fault_server.py", {"quote", hex_of(token)});
    Quorvel q(client_env({"QUORVEL_LOG=debug"}));
    const std::string refused = "MONGO_CONNECT: Kind: An invalid argument was provided: ";
    const std::string conflict = "Deprecated option 'sslclientcertificatekeypassword=*****' conflicts with canonical "
                                 "name 'tlscertificatekeyfilepassword=*****', labels: {}";
    const struct {
        std::string uri;
        std::string message;
    } refusals[] = {
        {"mongodb://127.0.0.1:1/?tls=true&sslclientcertificatekeypassword=Yp3uTr&tlscertificatekeyfilepassword=Zq7xWv",
         refused + conflict},
        {"mongodb://127.0.0.1:1/?TLSCertificateKeyFilePassword=Xm4%22R%5Cq&SSLClientCertificateKeyPassword=Wn5Ja",
         refused + conflict},
        {"mongodb://127.0.0.1:1/?authMechanismProperties=AWS_SESSION_TOKEN:" + token + "&tls=" + token,
         refused + "Unsupported value for \"tls\": \"*****\", labels: {}"},
        // The parser's message is cut at 503 bytes, three bytes into the key's password.
        {"mongodb://127.0.0.1:1/?tlsCertificateKeyFilePassword=Vb8nMq&tls=" + std::string(469, 'x') + "%20Vb8nMq",
         refused + "Unsupported value for \"tls\": \"" + std::string(469, 'x') + " *****, labels: {}"},
    };
    Strings answers;
    for (const auto& refusal : refusals) {
        answers.push_back(q.request(uri_connect(refusal.uri)));
        EXPECT_EQ(answer_of(answers.back()).message, refusal.message) << refusal.uri;
    }
    // A session that holds the token, then a server that quotes it.
    const std::string holding = "mongodb://app:pw@127.0.0.1:" + port_text() +
                                "/?authMechanism=PLAIN&authMechanismProperties=AWS_SESSION_TOKEN:" + token;
    ASSERT_FALSE(session_id_of(q.request(uri_connect(holding))).empty());
    const std::string session = session_id_of(q.request(uri_connect(server.uri("socketTimeoutMS=3000"))));
    ASSERT_FALSE(session.empty());
    answers.push_back(q.request(execute_line(session, R"({"collection":"cmd-errmsg"})")));
    EXPECT_EQ(answer_of(answers.back()).message,
              "MONGO_EXEC: Kind: Command failed: Error code 2 (BadValue): bad password '*****' given, labels: {}");
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
    const std::string err = q.err();
    for (const std::string& secret : {std::string("Yp3uTr"), std::string("Zq7xWv"), std::string("Xm4\"R\\q"),
                                      std::string("Wn5Ja"), std::string("Vb8nMq"), token}) {
        for (const std::string& form : shown_forms(secret)) {
            for (const std::string& answer : answers)
                EXPECT_EQ(answer.find(form), std::string::npos) << form << " in " << answer;
            EXPECT_EQ(err.find(form), std::string::npos) << form << " on standard error:\n" << err;
        }
    }
}

}  // namespace
}  // namespace quorvel::test
