// The TLS files a connection string names: a key protected by a passphrase that was not given,
// and files that are no regular files. OpenSSL would ask for the passphrase on the terminal or
// on standard input, where the request lines are, and would wait for good on a FIFO; each such
// connect is refused at once, and the requests behind it are served.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "mongo_fixture.hpp"

namespace quorvel::test {
namespace {

constexpr std::string_view kInvalidArgument = "MONGO_CONNECT: Kind: An invalid argument was provided: ";

std::string ping(std::string_view id) { return R"({"op":"ping","id":")" + std::string(id) + R"("})"; }
std::string pong(std::string_view id) {
    return R"({"id":")" + std::string(id) + R"(","ok":true,"result":{"pong":true},"code":null,"message":null})";
}

// A directory of throw-away keys and certificates, made with the openssl tool.
class TlsFiles {
public:
    TlsFiles() {
        char pattern[] = "/tmp/quorvel-tls-XXXXXX";
        dir_ = mkdtemp(pattern);
        // A certificate with its key encrypted as PKCS #8 ("BEGIN ENCRYPTED PRIVATE KEY"), and
        // the same key in the traditional form ("Proc-Type: 4,ENCRYPTED").
        run("openssl req -x509 -newkey rsa:2048 -days 2 -subj /CN=quorvel-test -passout pass:Kq7pass"
            " -keyout " + path("pkcs8.key") + " -out " + path("cert.pem"));
        run("openssl rsa -in " + path("pkcs8.key") + " -passin pass:Kq7pass -traditional -aes128"
            " -passout pass:Kq7pass -out " + path("traditional.key"));
        run("cat " + path("cert.pem") + " " + path("pkcs8.key") + " > " + path("pkcs8.pem"));
        run("cat " + path("cert.pem") + " " + path("traditional.key") + " > " + path("traditional.pem"));
        if (mkfifo(path("fifo").c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
    }
    ~TlsFiles() { std::filesystem::remove_all(dir_); }
    std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

private:
    static void run(const std::string& command) {
        if (std::system((command + " 2>/dev/null").c_str()) != 0) ADD_FAILURE() << "failed: " << command;
    }
    std::string dir_;
};

std::string passphrase_refusal(const std::string& file) {
    return std::string(kInvalidArgument) + "the TLS certificate key file '" + file +
           "' is protected by a passphrase: give it as tlsCertificateKeyFilePassword, labels: {}";
}

std::string not_regular(std::string_view what, const std::string& file) {
    return std::string(kInvalidArgument) + "the " + std::string(what) + " '" + file +
           "' is not a regular file, labels: {}";
}

TEST(MongoTlsFiles, KeysNeedingAPassphraseAndFilesThatAreNoFilesAreRefusedAndTheRequestsBehindAreServed) {
    TlsFiles files;
    if (::testing::Test::HasFailure()) return;
    // A deployment that takes the connection: the TLS stream, and with it the key, is made
    // only once a connection stands.
    std::uint16_t port = 0;
    const int listener = listen_loopback(port, 64);
    ASSERT_GE(listener, 0);
    const std::string base = "mongodb://127.0.0.1:" + std::to_string(port) + "/?serverSelectionTimeoutMS=400&tls=true&";
    struct Case {
        std::string options;
        std::string message;  // empty: any answer but a refusal of the key
    };
    const std::vector<Case> cases = {
        {"tlsCertificateKeyFile=" + files.path("pkcs8.pem"), passphrase_refusal(files.path("pkcs8.pem"))},
        {"tlsCertificateKeyFile=" + files.path("traditional.pem"), passphrase_refusal(files.path("traditional.pem"))},
        {"sslClientCertificateKeyFile=" + files.path("pkcs8.pem"), passphrase_refusal(files.path("pkcs8.pem"))},
        {"tlsCertificateKeyFile=" + files.path("fifo"), not_regular("TLS certificate key file", files.path("fifo"))},
        {"tlsCertificateKeyFile=/dev/zero", not_regular("TLS certificate key file", "/dev/zero")},
        {"tlsCAFile=" + files.path("fifo"), not_regular("TLS CA file", files.path("fifo"))},
        // With its passphrase the key is the library's to read: whatever it answers, it asks nothing.
        {"tlsCertificateKeyFile=" + files.path("pkcs8.pem") + "&tlsCertificateKeyFilePassword=Kq7pass", ""},
    };
    for (const char* log : {"off", "info"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.options + " at QUORVEL_LOG=" + log);
            Quorvel q(client_env({std::string("QUORVEL_LOG=") + log}));
            q.write(connect_line("c", R"("connectionUri":)" + json_text(base + c.options)) + "\n" + ping("1") + "\n" +
                    ping("2") + "\n" + ping("3") + "\n");
            auto connected = q.read_line(std::chrono::seconds(20));
            ASSERT_TRUE(connected) << q.err();
            const json::Document answer = parse_json(*connected);
            EXPECT_EQ(answer.find("code")->as_string(), "MONGO_CONNECT") << *connected;
            if (!c.message.empty()) EXPECT_EQ(answer.find("message")->as_string(), c.message);
            else EXPECT_EQ(connected->find("passphrase"), std::string::npos) << *connected;
            for (const char* id : {"1", "2", "3"}) {
                auto answered = q.read_line(std::chrono::seconds(20));
                ASSERT_TRUE(answered) << "ping " << id << " was never answered; " << q.err();
                EXPECT_EQ(*answered, pong(id));
            }
            q.close_stdin();
            EXPECT_EQ(q.wait(), 0);
            EXPECT_EQ(q.err().find("pass phrase"), std::string::npos) << q.err();
        }
    }
    ::close(listener);
}

}  // namespace
}  // namespace quorvel::test
