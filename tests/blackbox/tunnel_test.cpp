// "connect" with SSH settings enabled, as the desktop client drives it: the settings checks,
// a bastion that cannot be reached or does not speak SSH, host-key verification, key and
// password logins, a whole session through the tunnel to the real test server, and when the
// forwarder's port closes again.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "sshd.hpp"

namespace quorvel::test {
namespace {

SshServer& sshd() {
    static SshServer server;
    return server;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

struct SshSettings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string username;
    std::string auth_method = "private_key";
    std::optional<std::string> private_key_path;
    std::optional<std::string> password_secret_ref;
};

SshSettings key_login(const std::string& key_path) {
    SshSettings ssh;
    ssh.port = sshd().port();
    ssh.username = sshd().key_user();
    ssh.private_key_path = key_path;
    return ssh;
}

std::string optional_json(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

// A "connect" line with enabled SSH settings; `fields` are further draft members (compact JSON).
std::string tunnel_connect(std::string_view id, const SshSettings& ssh, std::string_view fields,
                           std::string_view engine = "mongodb") {
    std::string draft = R"({"name":"t","engine":")" + std::string(engine) +
                        R"(","groupName":"","envColor":"neutral","ssl":{"mode":""},"ssh":{"enabled":true,"host":)" +
                        json_string(ssh.host) + R"(,"port":)" + std::to_string(ssh.port) +
                        R"(,"username":)" + json_string(ssh.username) + R"(,"authMethod":)" +
                        json_string(ssh.auth_method) + R"(,"privateKeyPath":)" + optional_json(ssh.private_key_path) +
                        R"(,"passwordSecretRef":)" + optional_json(ssh.password_secret_ref) +
                        R"(},"extraOptions":null)";
    if (!fields.empty()) draft += "," + std::string(fields);
    draft += "}";
    return R"({"op":"connect","id":")" + std::string(id) + R"(","draft":)" + draft + "}";
}

std::string mongo_target() { return R"("host":"127.0.0.1","port":)" + std::to_string(mongo_test_port()); }

std::string error_line(std::string_view id, std::string_view code, std::string_view text) {
    return R"({"id":")" + std::string(id) + R"(","ok":false,"result":null,"code":")" + std::string(code) +
           R"(","message":)" + json_string(std::string(code) + ": " + std::string(text)) + "}";
}

std::string ok_line(std::string_view id, std::string_view result) {
    return R"({"id":")" + std::string(id) + R"(","ok":true,"result":)" + std::string(result) +
           R"(,"code":null,"message":null})";
}

std::vector<std::string> env_with_known_hosts(const std::string& file) {
    return client_env({"QUORVEL_SSH_KNOWN_HOSTS=" + file});
}

// A listener that stands in for a bastion and counts who connects to it.
class SentinelListener {
public:
    SentinelListener() {
        fd_ = listen_loopback(port_, 16, SOCK_NONBLOCK);
    }
    ~SentinelListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // Takes one waiting connection, or -1 when none came.
    int accept_one() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_;
    std::uint16_t port_;
};

// The loopback TCP ports that process `pid` listens on (from /proc).
std::set<std::uint16_t> listening_ports(pid_t pid) {
    std::set<std::string> inodes;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(fd_dir.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            char target[256];
            ssize_t n = ::readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            std::string link(target, static_cast<std::size_t>(n));
            if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
        }
        ::closedir(dir);
    }
    std::set<std::uint16_t> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && inodes.count(inode)) {
            ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

// ---------------------------------------------------------------------------------------------
// Settings checks: every refusal comes before any network traffic.

TEST(TunnelSettings, EachIncompleteSettingIsRefusedInOrderWithoutTouchingTheNetwork) {
    SentinelListener bastion;
    const std::string missing_key = sshd().dir() + "/no_such_key";
    struct Case {
        const char* what;
        SshSettings ssh;
        std::string fields;
        std::string engine;
        std::string code;
        std::string text;
    };
    auto settings = [&](std::string host, std::string user, std::string method, std::optional<std::string> key,
                        std::optional<std::string> secret) {
        SshSettings s;
        s.host = std::move(host);
        s.port = bastion.port();
        s.username = std::move(user);
        s.auth_method = std::move(method);
        s.private_key_path = std::move(key);
        s.password_secret_ref = std::move(secret);
        return s;
    };
    const std::string config = "SSH host and username are required";
    const std::string no_password = "SSH password is required for password authentication";
    const std::string no_key_path = "SSH private key path is required";
    const Case cases[] = {
        {"empty host", settings("", "u", "password", {}, "ref"), "", "mongodb", "SSH_CONFIG", config},
        {"empty user", settings("127.0.0.1", "", "private_key", "/k", {}), "", "mongodb", "SSH_CONFIG", config},
        {"host check before method", settings("", "u", "telnet", {}, {}), "", "mongodb", "SSH_CONFIG", config},
        {"ssh before engine", settings("", "u", "password", {}, {}), "", "sqlite", "SSH_CONFIG", config},
        {"no password at all", settings("127.0.0.1", " ", "password", {}, {}), "", "mongodb", "SSH_AUTH", no_password},
        {"empty password and reference", settings("127.0.0.1", "u", "password", {}, ""), R"("password":"")",
         "mongodb", "SSH_AUTH", no_password},
        {"reference alone cannot be resolved", settings("127.0.0.1", "u", "password", {}, "vault:ssh"), "",
         "mongodb", "SSH_AUTH", no_password},
        {"no key path", settings("127.0.0.1", "u", "private_key", {}, {}), "", "mongodb", "SSH_AUTH", no_key_path},
        {"empty key path", settings("127.0.0.1", "u", "private_key", "", {}), "", "mongodb", "SSH_AUTH",
         no_key_path},
        {"method case matters", settings("127.0.0.1", "u", "Password", {}, {}), R"("password":"pw")", "mongodb",
         "SSH_AUTH", "Unsupported SSH auth method: Password"},
        {"empty method", settings("127.0.0.1", "u", "", {}, {}), "", "mongodb", "SSH_AUTH",
         "Unsupported SSH auth method: "},
        {"missing key file", settings("127.0.0.1", "u", "private_key", missing_key, {}), "", "mongodb", "SSH_AUTH",
         "Could not load SSH private key " + missing_key + ": No such file or directory (os error 2)"},
        {"key is a directory", settings("127.0.0.1", "u", "private_key", sshd().dir(), {}), "", "mongodb",
         "SSH_AUTH", "Could not load SSH private key " + sshd().dir() + ": Is a directory (os error 21)"},
        {"encrypted key", settings("127.0.0.1", "u", "private_key", sshd().encrypted_key(), {}), "", "mongodb",
         "SSH_AUTH",
         "Could not load SSH private key " + sshd().encrypted_key() + ": the key is protected by a passphrase"},
        {"public key instead of private", settings("127.0.0.1", "u", "private_key", sshd().authorized_key() + ".pub", {}),
         "", "mongodb", "SSH_AUTH",
         "Could not load SSH private key " + sshd().authorized_key() + ".pub: not a supported private key"},
    };
    Quorvel q(env_with_known_hosts(sshd().known_hosts()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(q.request(tunnel_connect("c", c.ssh, c.fields, c.engine)), error_line("c", c.code, c.text));
    }
    int stray = bastion.accept_one();
    EXPECT_LT(stray, 0) << "a refused setting still reached the bastion";
    if (stray >= 0) ::close(stray);
    EXPECT_TRUE(listening_ports(q.pid()).empty());
}

// ---------------------------------------------------------------------------------------------
// Reaching the bastion.

TEST(TunnelBastion, NothingListeningGivesTheConnectionRefusedText) {
    SshSettings ssh = key_login(sshd().authorized_key());
    ssh.port = free_port();
    Quorvel q(env_with_known_hosts(sshd().known_hosts()));
    EXPECT_EQ(q.request(tunnel_connect("c", ssh, mongo_target())),
              error_line("c", "SSH_BASTION",
                         "Could not reach SSH bastion 127.0.0.1:" + std::to_string(ssh.port) +
                             ": Connection refused (os error 111)"));
}

TEST(TunnelBastion, APeerThatDoesNotSpeakSshFailsTheHandshake) {
    SentinelListener impostor;
    std::thread answer([&] {
        int fd = -1;
        for (int i = 0; i < 500 && fd < 0; ++i) {
            fd = impostor.accept_one();
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0) return;
        const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        [[maybe_unused]] ssize_t n = ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(fd);
    });
    SshSettings ssh = key_login(sshd().authorized_key());
    ssh.port = impostor.port();
    Quorvel q(env_with_known_hosts(sshd().known_hosts()));
    std::string response = q.request(tunnel_connect("c", ssh, mongo_target()));
    answer.join();
    std::string prefix = R"({"id":"c","ok":false,"result":null,"code":"SSH_BASTION","message":"SSH_BASTION: )"
                         "Could not reach SSH bastion 127.0.0.1:" +
                         std::to_string(ssh.port) + ": ";
    EXPECT_EQ(response.substr(0, prefix.size()), prefix) << response;
    EXPECT_GT(response.size(), prefix.size() + 3) << "libssh's reason is missing";
}

// ---------------------------------------------------------------------------------------------
// Host keys: verified against known_hosts, never written.

TEST(TunnelHostKey, UnknownAndChangedKeysAreRefusedWithTheFingerprint) {
    const std::string bastion = "127.0.0.1:" + std::to_string(sshd().port());
    const std::string unknown = "Host key of SSH bastion " + bastion + " is not known (" + sshd().host_fingerprint() +
                                "); add it to known_hosts";
    const std::string changed = "Host key of SSH bastion " + bastion + " has changed (" + sshd().host_fingerprint() +
                                "); refusing to connect";
    struct Case {
        const char* what;
        std::string known_hosts;
        std::string text;
    };
    const Case cases[] = {
        {"file without this host", sshd().unrelated_known_hosts(), unknown},
        {"no file at all", sshd().dir() + "/missing_known_hosts", unknown},
        {"another key for this host", sshd().changed_known_hosts(), changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ifstream before_in(c.known_hosts);
        std::string before((std::istreambuf_iterator<char>(before_in)), std::istreambuf_iterator<char>());
        Quorvel q(env_with_known_hosts(c.known_hosts));
        EXPECT_EQ(q.request(tunnel_connect("c", key_login(sshd().authorized_key()), mongo_target())),
                  error_line("c", "SSH_HOSTKEY", c.text));
        std::ifstream after_in(c.known_hosts);
        std::string after((std::istreambuf_iterator<char>(after_in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(before, after) << "known_hosts was changed";
        EXPECT_TRUE(listening_ports(q.pid()).empty());
    }
    EXPECT_NE(::access((sshd().dir() + "/missing_known_hosts").c_str(), F_OK), 0);
}

// ---------------------------------------------------------------------------------------------
// Logins.

TEST(TunnelLogin, AKeyTheBastionDoesNotKnowIsRefused) {
    Quorvel q(env_with_known_hosts(sshd().known_hosts()));
    EXPECT_EQ(q.request(tunnel_connect("c", key_login(sshd().unauthorized_key()), mongo_target())),
              error_line("c", "SSH_AUTH", "SSH authentication failed for user " + sshd().key_user()));
    EXPECT_TRUE(listening_ports(q.pid()).empty());
}

TEST(TunnelLogin, PasswordLoginsSucceedOrFailWithoutShowingThePassword) {
    const auto& account = sshd().password_account();
    if (!account) GTEST_SKIP() << sshd().why_no_password_account();
    SshSettings ssh;
    ssh.port = sshd().port();
    ssh.username = account->user;
    ssh.auth_method = "password";
    const std::string wrong = "not-" + account->password;

    Quorvel q(env_with_known_hosts(sshd().known_hosts()));
    std::string refused = q.request(tunnel_connect("w", ssh, mongo_target() + R"(,"password":)" + json_string(wrong)));
    EXPECT_EQ(refused, error_line("w", "SSH_AUTH", "SSH authentication failed for user " + account->user));

    // The connection's password serves both the bastion and the deployment; the test server
    // ignores credentials it was not asked to check, so "username" stays unset.
    std::string accepted =
        q.request(tunnel_connect("p", ssh, mongo_target() + R"(,"password":)" + json_string(account->password)));
    EXPECT_FALSE(session_id_of(accepted).empty()) << accepted;
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
    std::string err = q.err();
    EXPECT_EQ(err.find(account->password), std::string::npos) << err;
    EXPECT_EQ(err.find(wrong), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------------
// A whole session through the tunnel, and when its port closes.

TEST(TunnelSession, ConnectBrowseAndQueryThroughTheTunnel) {
    Quorvel q(env_with_known_hosts(sshd().known_hosts()));
    // The given host and port are those of the deployment as the bastion sees it.
    std::string connected = q.request(tunnel_connect("c", key_login(sshd().authorized_key()), mongo_target()));
    std::string session = session_id_of(connected);
    ASSERT_FALSE(session.empty()) << connected;
    std::set<std::uint16_t> ports = listening_ports(q.pid());
    ASSERT_EQ(ports.size(), 1u);

    const std::string db = unique_db("tunnel");
    auto execute = [&](std::string_view id, const std::string& command) {
        return q.request(R"({"op":"execute","id":")" + std::string(id) + R"(","request":{"sessionId":")" + session +
                         R"(","sql":)" + json_string(command) + R"(,"explain":false,"analyze":false}})");
    };
    std::string inserted = execute("i", R"({"db":")" + db + R"(","collection":"items","op":"insert","document":{"n":7,"name":"via ssh"}})");
    EXPECT_NE(inserted.find(R"("ok":true)"), std::string::npos) << inserted;
    std::string found = execute("f", R"({"db":")" + db + R"(","collection":"items","filter":{"n":7}})");
    EXPECT_NE(found.find(R"("ok":true)"), std::string::npos) << found;
    EXPECT_NE(found.find("via ssh"), std::string::npos) << found;
    EXPECT_NE(found.find(R"("rowCount":1)"), std::string::npos) << found;

    std::string tree = q.request(R"({"op":"listTree","id":"t","session_id":")" + session + R"("})");
    EXPECT_NE(tree.find(R"("ok":true)"), std::string::npos) << tree;
    EXPECT_NE(tree.find(json_string(db)), std::string::npos) << tree;
}

TEST(TunnelSession, DisconnectClosesTheForwardersPort) {
    Quorvel q(env_with_known_hosts(sshd().known_hosts()));
    std::string session = session_id_of(q.request(tunnel_connect("c", key_login(sshd().authorized_key()), mongo_target())));
    ASSERT_FALSE(session.empty());
    std::set<std::uint16_t> ports = listening_ports(q.pid());
    ASSERT_EQ(ports.size(), 1u);
    std::uint16_t port = *ports.begin();
    EXPECT_TRUE(port_open(port));

    EXPECT_EQ(q.request(R"({"op":"disconnect","id":"d","session_id":")" + session + R"("})"), ok_line("d", "null"));
    EXPECT_TRUE(listening_ports(q.pid()).empty());
    EXPECT_FALSE(port_open(port));
    EXPECT_EQ(q.request(R"({"op":"listTree","id":"t","session_id":")" + session + R"("})"),
              R"({"id":"t","ok":false,"result":null,"code":"SESSION_MISSING","message":"Session is not open"})");
}

TEST(TunnelSession, EachConnectHasAForwarderOfItsOwn) {
    Quorvel q(env_with_known_hosts(sshd().known_hosts()));
    SshSettings ssh = key_login(sshd().authorized_key());
    std::string first = session_id_of(q.request(tunnel_connect("a", ssh, mongo_target())));
    std::string second = session_id_of(q.request(tunnel_connect("b", ssh, mongo_target())));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(listening_ports(q.pid()).size(), 2u);
    q.request(R"({"op":"disconnect","id":"d","session_id":")" + first + R"("})");
    EXPECT_EQ(listening_ports(q.pid()).size(), 1u);
    std::string tree = q.request(R"({"op":"listTree","id":"t","session_id":")" + second + R"("})");
    EXPECT_NE(tree.find(R"("ok":true)"), std::string::npos) << tree;
}

TEST(TunnelSession, AnEngineRefusedAfterTheTunnelStartedClosesTheForwarder) {
    Quorvel q(env_with_known_hosts(sshd().known_hosts()));
    SshSettings ssh = key_login(sshd().authorized_key());
    EXPECT_EQ(q.request(tunnel_connect("c", ssh, "", "postgresql")),
              error_line("c", "ENGINE_UNSUPPORTED", "This engine was not built into this sidecar"));
    EXPECT_TRUE(listening_ports(q.pid()).empty());
    EXPECT_EQ(q.request(tunnel_connect("s", ssh, "", "sqlite")),
              error_line("s", "ENGINE_UNSUPPORTED", "SQLite is handled in the core app, not a sidecar"));
    EXPECT_TRUE(listening_ports(q.pid()).empty());
}

TEST(TunnelSession, EndOfInputWithAnOpenTunnelExitsCleanly) {
    Finished f = run_quorvel(tunnel_connect("c", key_login(sshd().authorized_key()), mongo_target()) + "\n",
                             env_with_known_hosts(sshd().known_hosts()));
    EXPECT_EQ(f.exit_status, 0);
    EXPECT_FALSE(session_id_of(f.out).empty()) << f.out;
}

// The client's last words on closing (ending its server sessions) still travel through the
// tunnel, so nothing is complained about, after "disconnect" as at the end of input.
TEST(TunnelSession, ClosingATunnelledSessionLeavesStandardErrorEmpty) {
    Quorvel q(env_with_known_hosts(sshd().known_hosts()));
    const std::string db = unique_db("tunnel_close");
    auto work = [&](const std::string& session) {
        std::string inserted = q.request(R"({"op":"execute","id":"i","request":{"sessionId":")" + session +
                                         R"(","sql":)" +
                                         json_string(R"({"db":")" + db + R"(","collection":"c","op":"insert","document":{"n":1}})") +
                                         R"(,"explain":false,"analyze":false}})");
        EXPECT_NE(inserted.find(R"("ok":true)"), std::string::npos) << inserted;
        std::string tree = q.request(R"({"op":"listTree","id":"t","session_id":")" + session + R"("})");
        EXPECT_NE(tree.find(R"("ok":true)"), std::string::npos) << tree;
    };
    const SshSettings ssh = key_login(sshd().authorized_key());
    std::string first = session_id_of(q.request(tunnel_connect("a", ssh, mongo_target())));
    ASSERT_FALSE(first.empty()) << q.err();
    work(first);
    EXPECT_EQ(q.request(R"({"op":"disconnect","id":"d","session_id":")" + first + R"("})"), ok_line("d", "null"));
    EXPECT_EQ(q.request(R"({"op":"ping","id":"p"})"), ok_line("p", R"({"pong":true})"));
    EXPECT_EQ(q.err(), "") << "after disconnect";

    std::string second = session_id_of(q.request(tunnel_connect("b", ssh, mongo_target())));
    ASSERT_FALSE(second.empty()) << q.err();
    work(second);
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
    EXPECT_EQ(q.err(), "") << "at the end of input";
}

}  // namespace
}  // namespace quorvel::test
