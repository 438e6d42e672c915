// "connect" with SSH settings enabled, as the desktop client drives it: the settings checks,
// a bastion that cannot be reached or does not speak SSH, host-key verification, key and
// password logins, a whole session through the tunnel to the real test server, when the
// forwarder's port closes again, a process out of descriptors, and installs that lack a module
// or hold one that cannot be loaded.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness.hpp"
#include "sshd.hpp"

namespace quorvel::test {
namespace {

using namespace std::string_literals;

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

// A key login with `key_path` to `server`, the suite's shared bastion unless a test runs its own.
SshSettings key_login(const std::string& key_path, const SshServer& server = sshd()) {
    SshSettings ssh;
    ssh.port = server.port();
    ssh.username = server.key_user();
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

// The text of a regular file; empty for anything else.
std::string contents_of(const std::string& path) {
    if (!std::filesystem::is_regular_file(path)) return {};
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    // A FIFO with no writer would hold the open for good, and a device would be read without end.
    const std::string fifo_key = sshd().dir() + "/key_fifo";
    ::unlink(fifo_key.c_str());
    ASSERT_EQ(::mkfifo(fifo_key.c_str(), 0600), 0);
    const std::string key = sshd().authorized_key();
    const std::string& key_user = sshd().key_user();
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
        {"key is a FIFO", settings("127.0.0.1", "u", "private_key", fifo_key, {}), "", "mongodb", "SSH_AUTH",
         "Could not load SSH private key " + fifo_key + ": not a regular file"},
        {"key is a device", settings("127.0.0.1", "u", "private_key", "/dev/zero", {}), "", "mongodb", "SSH_AUTH",
         "Could not load SSH private key /dev/zero: not a regular file"},
        {"encrypted key", settings("127.0.0.1", "u", "private_key", sshd().encrypted_key(), {}), "", "mongodb",
         "SSH_AUTH",
         "Could not load SSH private key " + sshd().encrypted_key() + ": the key is protected by a passphrase"},
        {"public key instead of private", settings("127.0.0.1", "u", "private_key", sshd().authorized_key() + ".pub", {}),
         "", "mongodb", "SSH_AUTH",
         "Could not load SSH private key " + sshd().authorized_key() + ".pub: not a supported private key"},
        // Texts that reach libssh, the resolver or the system as C strings would end at a NUL
        // and name another host, user, key or target.
        {"NUL in the host", settings("127.0.0.1\0.example.invalid"s, key_user, "private_key", key, {}), "",
         "mongodb", "SSH_CONFIG", "SSH host contains a NUL character"},
        {"NUL in the username", settings("127.0.0.1", key_user + "\0zzz"s, "private_key", key, {}), "", "mongodb",
         "SSH_CONFIG", "SSH username contains a NUL character"},
        {"NUL in the key path", settings("127.0.0.1", key_user, "private_key", key + "\0-other"s, {}), "", "mongodb",
         "SSH_CONFIG", "SSH private key path contains a NUL character"},
        {"NUL in the password", settings("127.0.0.1", key_user, "password", {}, {}), R"("password":"pw\u0000x")",
         "mongodb", "SSH_CONFIG", "SSH password contains a NUL character"},
        {"NUL in the tunnel's target", settings("127.0.0.1", key_user, "private_key", key, {}),
         R"("host":"127.0.0.1\u0000.example.invalid")", "mongodb", "SSH_CONFIG",
         "Database host for the SSH tunnel contains a NUL character"},
        {"emptiness is checked first", settings("", key_user + "\0zzz"s, "private_key", key, {}), "", "mongodb",
         "SSH_CONFIG", config},
        {"then the method", settings("127.0.0.1\0x"s, key_user, "Password", {}, {}), "", "mongodb", "SSH_AUTH",
         "Unsupported SSH auth method: Password"},
        {"a NUL in a text the method does not use", settings("127.0.0.1", "u", "password", "/k\0x"s, {}),
         R"("password":"")", "mongodb", "SSH_AUTH", no_password},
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
        {"a file that cannot be read", sshd().dir(),
         "Host key of SSH bastion " + bastion + " cannot be checked: could not read " + sshd().dir() +
             ": Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string before = contents_of(c.known_hosts);
        Quorvel q(env_with_known_hosts(c.known_hosts));
        EXPECT_EQ(q.request(tunnel_connect("c", key_login(sshd().authorized_key()), mongo_target())),
                  error_line("c", "SSH_HOSTKEY", c.text));
        EXPECT_EQ(before, contents_of(c.known_hosts)) << "known_hosts was changed";
        EXPECT_TRUE(listening_ports(q.pid()).empty());
    }
    EXPECT_NE(::access((sshd().dir() + "/missing_known_hosts").c_str(), F_OK), 0);
}

// The file named is the file read, whatever its path holds: "%" sequences that libssh would
// expand (each case puts an impostor's key under the name the expansion gives), a path near
// the system's length limit, and one beyond it, which names the file it could not read.
TEST(TunnelHostKey, TheKnownHostsPathIsTakenByteForByte) {
    const std::string right = contents_of(sshd().known_hosts());
    const std::string impostor = contents_of(sshd().changed_known_hosts());
    ASSERT_FALSE(right.empty() || impostor.empty());
    const std::string root = sshd().dir() + "/paths";
    std::string deep = root;
    while (deep.size() < 3900) deep += "/" + std::string(200, 'd');
    std::filesystem::create_directories(deep);
    const std::string port = std::to_string(sshd().port());
    struct Case {
        const char* what;
        std::string path;
        std::string decoy;  // where an expansion of `path` would lead
    };
    const Case cases[] = {
        {"the port", root + "/my%pdir_kh", root + "/my" + port + "dir_kh"},
        {"a doubled percent sign", root + "/100%%", root + "/100%"},
        {"the ssh directory and more", root + "/kh%d%p%%", ""},
        {"sequences libssh refuses", root + "/kh%20%x", ""},
        {"a long path", deep + "/kh%%", deep + "/kh%"},
        {"a hashed entry among lines that name no key", root + "/hashed%p", root + "/hashed" + port},
    };
    const std::string started = error_line("c", "ENGINE_UNSUPPORTED", "This engine was not built into this sidecar");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(c.path, std::ios::binary) << right;
        if (c.path.find("hashed") != std::string::npos) {
            ASSERT_EQ(run_command("ssh-keygen", {"-q", "-H", "-f", c.path}), 0);
            std::ofstream(c.path, std::ios::binary | std::ios::app)
                << "# a comment\n@revoked * " << impostor.substr(impostor.find(' ') + 1) << "\nnot a key line\n\n";
        }
        if (!c.decoy.empty()) std::ofstream(c.decoy, std::ios::binary) << impostor;
        Quorvel q(env_with_known_hosts(c.path));
        EXPECT_EQ(q.request(tunnel_connect("c", key_login(sshd().authorized_key()), "", "postgresql")), started);
    }

    // A leading "~/" is the home directory, as for the private key.
    std::ofstream(root + "/tilde%p", std::ios::binary) << right;
    std::ofstream(root + "/tilde" + port, std::ios::binary) << impostor;
    {
        Quorvel q({"QUORVEL_TOKEN=test-token", "PATH=/usr/bin:/bin", "HOME=" + root,
                   "QUORVEL_SSH_KNOWN_HOSTS=~/tilde%p"});
        EXPECT_EQ(q.request(tunnel_connect("c", key_login(sshd().authorized_key()), "", "postgresql")), started);
    }

    const std::string too_long = deep + "/" + std::string(250, 'k');
    Quorvel q(env_with_known_hosts(too_long));
    EXPECT_EQ(q.request(tunnel_connect("c", key_login(sshd().authorized_key()), "", "postgresql")),
              error_line("c", "SSH_HOSTKEY",
                         "Host key of SSH bastion 127.0.0.1:" + port + " cannot be checked: could not read " + too_long +
                             ": File name too long (os error 36)"));
}

// The key part ("type blob") of the single entry in the known_hosts file `path`.
std::string key_of_entry(const std::string& path) {
    std::string line = contents_of(path);
    line = line.substr(line.find(' ') + 1);
    return line.substr(0, line.find('\n'));
}

// A key marked "@revoked" for the bastion is refused whatever the other lines say, the host
// field matched as OpenSSH matches it (patterns, negations, hashed names); a revocation for
// another host or of another key, and "@cert-authority" lines, revoke nothing, and a negation
// keeps an entry from listing the bastion too.
TEST(TunnelHostKey, ARevokedKeyIsRefusedWhateverTheOtherLinesSay) {
    const std::string port = std::to_string(sshd().port());
    const std::string bastion = "127.0.0.1:" + port;
    const std::string listed = "[127.0.0.1]:" + port;
    const std::string key = key_of_entry(sshd().known_hosts());
    const std::string impostor = key_of_entry(sshd().changed_known_hosts());
    const std::string entry = listed + " " + key + "\n";
    const std::string dir = sshd().dir() + "/revoked";
    std::filesystem::create_directories(dir);
    // A hashed name for the bastion, as `ssh-keygen -H` writes it.
    const std::string hashed_file = dir + "/hashed";
    std::ofstream(hashed_file, std::ios::binary) << entry;
    ASSERT_EQ(run_command("ssh-keygen", {"-q", "-H", "-f", hashed_file}), 0);
    const std::string hashed = contents_of(hashed_file).substr(0, contents_of(hashed_file).find(' '));
    ASSERT_EQ(hashed.substr(0, 3), "|1|");

    const std::string started = error_line("c", "ENGINE_UNSUPPORTED", "This engine was not built into this sidecar");
    auto revoked_in = [&](const std::string& file) {
        return error_line("c", "SSH_HOSTKEY",
                          "Host key of SSH bastion " + bastion + " is marked as revoked in " + file + " (" +
                              sshd().host_fingerprint() + "); refusing to connect");
    };
    const std::string unknown = error_line("c", "SSH_HOSTKEY",
                                           "Host key of SSH bastion " + bastion + " is not known (" +
                                               sshd().host_fingerprint() + "); add it to known_hosts");
    const std::string file = dir + "/known_hosts";
    const std::string revoked = revoked_in(file);
    struct Case {
        const char* what;
        std::string lines;
        std::string answer;
    };
    const Case cases[] = {
        {"revoked after the entry", entry + "@revoked " + listed + " " + key + "\n", revoked},
        {"revoked before the entry", "@revoked " + listed + " " + key + "\n" + entry, revoked},
        {"revoked for every host", "@revoked * " + key + "\n" + entry, revoked},
        {"revoked by a pattern with a tab", entry + "@revoked\t[127.0.0.?]:*  " + key + "\n", revoked},
        {"revoked under a hashed name", entry + "@revoked " + hashed + " " + key + "\n", revoked},
        {"revoked in a list whose negation names another host", entry + "@revoked !nothere,* " + key + "\n", revoked},
        {"a negation excludes the bastion", entry + "@revoked *,!" + listed + " " + key + "\n", started},
        {"revoked for another host", entry + "@revoked [127.0.0.2]:" + port + " " + key + "\n", started},
        {"another key revoked", entry + "@revoked * " + impostor + "\n", started},
        {"a cert-authority line lists no host key", "@cert-authority * " + key + "\n" + entry, started},
        {"a cert-authority line alone", "@cert-authority * " + key + "\n", unknown},
        {"a marker that is not one", entry + "@revokedx * " + key + "\n", started},
        {"an entry by pattern", "[127.0.0.1]:* " + key + "\n", started},
        {"an entry whose negation excludes the bastion", "*,!" + listed + " " + key + "\n", unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.lines;
        Quorvel q(env_with_known_hosts(file));
        EXPECT_EQ(q.request(tunnel_connect("c", key_login(sshd().authorized_key()), "", "postgresql")), c.answer);
    }
}

// Only a regular file is read as known_hosts: a FIFO (which would hold the open), devices
// that never end, the request stream itself and a file far larger than any known_hosts are
// each refused at once, naming the file, and the requests behind are answered.
TEST(TunnelHostKey, AKnownHostsFileThatIsNoRegularFileIsRefusedAtOnce) {
    const std::string dir = sshd().dir() + "/special";
    std::filesystem::create_directories(dir);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir + "/huge";
    {
        std::ofstream out(huge, std::ios::binary);
        out << contents_of(sshd().known_hosts());
    }
    std::filesystem::resize_file(huge, (std::uintmax_t{64} << 20) + 1);  // sparse
    const std::string bastion = "127.0.0.1:" + std::to_string(sshd().port());
    auto refused = [&](const std::string& path, const std::string& reason) {
        return error_line("c", "SSH_HOSTKEY",
                          "Host key of SSH bastion " + bastion + " cannot be checked: could not read " + path + ": " +
                              reason);
    };
    const std::string not_regular = "not a regular file";
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {fifo, not_regular},
        {"/dev/zero", not_regular},
        {"/dev/urandom", not_regular},
        {"/dev/stdin", not_regular},
        {dir, "Is a directory (os error 21)"},
        {huge, "the file is larger than 64 MiB, more than any known_hosts file holds"},
    };
    const std::string pings = R"({"op":"ping","id":"p1"})" "\n" R"({"op":"ping","id":"p2"})" "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Quorvel q(env_with_known_hosts(c.path));
        std::vector<std::string> answers =
            q.exchange(tunnel_connect("c", key_login(sshd().authorized_key()), mongo_target()) + "\n" + pings, 3,
                       std::chrono::seconds(20));
        ASSERT_EQ(answers.size(), 3u) << "no answer within 20 s";
        EXPECT_EQ(answers[0], refused(c.path, c.reason));
        EXPECT_EQ(answers[1], ok_line("p1", R"({"pong":true})"));
        EXPECT_EQ(answers[2], ok_line("p2", R"({"pong":true})"));
    }
}

// Without QUORVEL_SSH_KNOWN_HOSTS the files are libssh's own, ~/.ssh/known_hosts with the
// home directory of the password database, and the same rules hold there: a revocation
// refuses the key (libssh itself passes over "@revoked" lines) and a FIFO is refused at once.
// The test gives quorvel a home directory of its own by mounting one over the real one, in a
// mount namespace of quorvel's alone.
TEST(TunnelHostKey, LibsshsOwnFilesFollowTheSameRules) {
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    const std::string real_home = me->pw_dir;
    if (run_command("unshare", {"--mount", "--", "mount", "--bind", sshd().dir(), real_home}) != 0) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    const std::string home = sshd().dir() + "/home";
    std::filesystem::create_directories(home + "/.ssh");
    const std::string wrapper = sshd().dir() + "/in_own_home";
    std::ofstream(wrapper) << "#!/bin/sh\nexec unshare --mount -- sh -c 'mount --bind \"$0\" \"$1\" && exec \"$2\"' "
                           << home << " " << real_home << " " << QUORVEL_BINARY << "\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);

    const std::string file = home + "/.ssh/known_hosts";
    const std::string shown = real_home + "/.ssh/known_hosts";
    const std::string bastion = "127.0.0.1:" + std::to_string(sshd().port());
    const std::string entry = contents_of(sshd().known_hosts());
    const std::string started = error_line("c", "ENGINE_UNSUPPORTED", "This engine was not built into this sidecar");
    const std::string pings = R"({"op":"ping","id":"p1"})" "\n";
    struct Case {
        const char* what;
        std::optional<std::string> lines;  // a FIFO without
        std::string answer;
    };
    const Case cases[] = {
        {"the entry", entry, started},
        {"the entry and its revocation", entry + "@revoked * " + key_of_entry(sshd().known_hosts()) + "\n",
         error_line("c", "SSH_HOSTKEY",
                    "Host key of SSH bastion " + bastion + " is marked as revoked in " + shown + " (" +
                        sshd().host_fingerprint() + "); refusing to connect")},
        {"a FIFO", std::nullopt,
         error_line("c", "SSH_HOSTKEY",
                    "Host key of SSH bastion " + bastion + " cannot be checked: could not read " + shown +
                        ": not a regular file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file);
        if (c.lines) {
            std::ofstream(file, std::ios::binary) << *c.lines;
        } else {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        }
        Quorvel q(client_env(), Launch{wrapper});
        std::vector<std::string> answers = q.exchange(
            tunnel_connect("c", key_login(sshd().authorized_key()), "", "postgresql") + "\n" + pings, 2,
            std::chrono::seconds(20));
        ASSERT_EQ(answers.size(), 2u) << "no answer within 20 s: " << q.err();
        EXPECT_EQ(answers[0], c.answer);
        EXPECT_EQ(answers[1], ok_line("p1", R"({"pong":true})"));
    }
}

// The file is read again at every reopen of the SSH connection: a revocation added meanwhile
// refuses the bastion, and so does a path that now leads to a FIFO or to the request stream,
// at once, so that "disconnect" and further requests are answered; once the file lists the key
// again, the same session serves.
TEST(TunnelHostKey, EveryReopenChecksTheFileAgain) {
    SshServer bastion;
    const std::string dir = bastion.dir() + "/reopen";
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/known_hosts";
    const std::string good = contents_of(bastion.known_hosts());
    std::ofstream(file, std::ios::binary) << good;
    Quorvel q(env_with_known_hosts(file));
    SshSettings ssh = key_login(bastion.authorized_key(), bastion);
    const std::string tunnelled = session_id_of(q.request(tunnel_connect("a", ssh, mongo_target())));
    ASSERT_FALSE(tunnelled.empty()) << q.err();
    const std::set<std::uint16_t> ports = listening_ports(q.pid());
    ASSERT_EQ(ports.size(), 1u);
    // A second session through the first one's port, with short time limits, so that its
    // requests fail in seconds while the tunnel cannot be reopened. Its selection limit
    // outlasts the 5 s a single-threaded client waits before it checks a server it found
    // down again, so that every request reaches the tunnel.
    const std::string limited = session_id_of(q.request(
        R"({"op":"connect","id":"b","draft":{"name":"t","engine":"mongodb","groupName":"","envColor":"neutral",)"
        R"("ssl":{"mode":""},"ssh":{"enabled":false,"host":"","port":0,"username":"","authMethod":""},)"
        R"("extraOptions":null,"connectionUri":"mongodb://127.0.0.1:)" +
        std::to_string(*ports.begin()) + R"(/?serverSelectionTimeoutMS=6000&socketTimeoutMS=2000"}})"));
    ASSERT_FALSE(limited.empty()) << q.err();
    auto serves = [&] {
        std::string found = q.request(R"({"op":"execute","id":"f","request":{"sessionId":")" + limited +
                                      R"(","sql":)" + json_string(R"({"db":"tunnel_reopen","collection":"c","filter":{}})") +
                                      R"(,"explain":false,"analyze":false}})");
        return found.find(R"("ok":true)") != std::string::npos;
    };
    // The client library may take more than one second to find the server again on a busy
    // machine; a few tries tell a tunnel that serves from one that cannot.
    auto serves_again = [&] {
        for (int i = 0; i < 5; ++i) {
            if (serves()) return true;
        }
        return false;
    };
    ASSERT_TRUE(serves_again());

    const std::string key = key_of_entry(bastion.known_hosts());
    const std::string why = "could not be reopened: SSH_HOSTKEY: Host key of SSH bastion 127.0.0.1:" +
                            std::to_string(bastion.port());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << good << "@revoked * " << key << "\n";
    bastion.kill_connections();
    EXPECT_FALSE(serves());
    EXPECT_NE(q.err().find(why + " is marked as revoked in " + file), std::string::npos) << q.err();

    for (const std::string& special : {std::string("fifo"), std::string("/dev/stdin")}) {
        SCOPED_TRACE(special);
        std::filesystem::remove(file);
        if (special == "fifo") {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink(special, file);
        }
        bastion.kill_connections();  // none is left; the step stands on its own all the same
        EXPECT_FALSE(serves());
        EXPECT_EQ(q.request(R"({"op":"ping","id":"p"})"), ok_line("p", R"({"pong":true})"));
    }
    EXPECT_NE(q.err().find(why + " cannot be checked: could not read " + file + ": not a regular file"),
              std::string::npos)
        << q.err();

    std::filesystem::remove(file);
    std::ofstream(file, std::ios::binary) << good;
    EXPECT_TRUE(serves_again()) << q.err();

    // A FIFO met when the sessions' last words on closing reopen the tunnel holds neither
    // "disconnect" nor "shutdown".
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    bastion.kill_connections();
    std::vector<std::string> answers = q.exchange(
        R"({"op":"disconnect","id":"d","session_id":")" + tunnelled + R"("})" "\n" R"({"op":"shutdown","id":"s"})" "\n",
        1, std::chrono::seconds(30));
    EXPECT_EQ(answers, std::vector<std::string>{ok_line("d", "null")});
    std::promise<int> exited;
    std::thread waiter([&] { exited.set_value(q.wait()); });
    auto status = exited.get_future();
    const bool ended = status.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) ::kill(q.pid(), SIGKILL);
    waiter.join();
    EXPECT_TRUE(ended) << "shutdown was held";
    if (ended) {
        EXPECT_EQ(status.get(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Logins.

TEST(TunnelLogin, AKeyTheBastionDoesNotKnowIsRefused) {
    Quorvel q(env_with_known_hosts(sshd().known_hosts()));
    EXPECT_EQ(q.request(tunnel_connect("c", key_login(sshd().unauthorized_key()), mongo_target())),
              error_line("c", "SSH_AUTH", "SSH authentication failed for user " + sshd().key_user()));
    EXPECT_TRUE(listening_ports(q.pid()).empty());
}

// The private key is read only from a regular file: a FIFO (which would hold the open), a
// device and the request stream itself are refused at once, and the requests behind are
// answered.
TEST(TunnelLogin, AKeyFileThatIsNoRegularFileIsRefusedAtOnce) {
    const std::string fifo = sshd().dir() + "/key_fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string pings = R"({"op":"ping","id":"p1"})" "\n" R"({"op":"ping","id":"p2"})" "\n";
    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"), std::string("/dev/stdin")}) {
        SCOPED_TRACE(path);
        Quorvel q(env_with_known_hosts(sshd().known_hosts()));
        std::vector<std::string> answers =
            q.exchange(tunnel_connect("c", key_login(path), mongo_target()) + "\n" + pings, 3, std::chrono::seconds(20));
        ASSERT_EQ(answers.size(), 3u) << "no answer within 20 s";
        EXPECT_EQ(answers[0], error_line("c", "SSH_AUTH", "Could not load SSH private key " + path + ": not a regular file"));
        EXPECT_EQ(answers[1], ok_line("p1", R"({"pong":true})"));
        EXPECT_EQ(answers[2], ok_line("p2", R"({"pong":true})"));
    }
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
    const std::string session = session_id_of(accepted);
    EXPECT_FALSE(session.empty()) << accepted;
    // The tunnel logs in again with the same password once its SSH connection has ended, and
    // the lines that say so show no password either.
    sshd().kill_connections();
    std::string found = q.request(R"({"op":"execute","id":"f","request":{"sessionId":")" + session +
                                  R"(","sql":)" + json_string(R"({"db":"tunnel_pw","collection":"c","filter":{}})") +
                                  R"(,"explain":false,"analyze":false}})");
    EXPECT_NE(found.find(R"("ok":true)"), std::string::npos) << found;
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
    std::string err = q.err();
    EXPECT_NE(err.find("the SSH connection to bastion"), std::string::npos) << err;
    EXPECT_EQ(err.find(account->password), std::string::npos) << err;
    EXPECT_EQ(err.find(wrong), std::string::npos) << err;
}

// How many lines of `log` hold `text`.
std::size_t count_of(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// After the bastion refuses the tunnel's login (the key is taken away, or the account is
// denied, after the first login), a client that keeps connecting does not make it log in again
// each time: the next logins come after a pause that grows, connections meanwhile are closed
// at once, the log says why once, and once the login is allowed again the session serves.
TEST(TunnelLogin, ARefusedLoginIsTriedAgainOnlyAfterAPauseThatGrows) {
    SshServer bastion;
    struct Case {
        const char* what;
        SshSettings ssh;
        std::string fields;
        std::function<void()> refuse;
        std::function<void()> allow;
        std::string failed;  // what sshd logs for each refused login
        std::string secret;  // never logged
    };
    SshSettings key = key_login(bastion.authorized_key(), bastion);
    std::vector<Case> cases = {
        {"a key login", key, mongo_target(),
         [&] {
             bastion.refuse_key_logins();
             bastion.kill_connections();
         },
         [&] { bastion.allow_key_logins(); }, "Failed publickey for " + bastion.key_user(), ""},
    };
    if (const auto& account = bastion.password_account()) {
        SshSettings password;
        password.port = bastion.port();
        password.username = account->user;
        password.auth_method = "password";
        cases.push_back({"a password login", password, mongo_target() + R"(,"password":)" + json_string(account->password),
                         [&] { bastion.restart_with("DenyUsers " + account->user + "\n"); },
                         [&] { bastion.restart_with(""); }, "Failed password for invalid user " + account->user,
                         account->password});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Quorvel q(env_with_known_hosts(bastion.known_hosts()));
        const std::string session = session_id_of(q.request(tunnel_connect("c", c.ssh, c.fields)));
        ASSERT_FALSE(session.empty()) << q.err();
        const std::set<std::uint16_t> ports = listening_ports(q.pid());
        ASSERT_EQ(ports.size(), 1u);
        const std::uint16_t port = *ports.begin();
        c.refuse();
        ASSERT_EQ(count_of(bastion.log(), c.failed), 0u);

        // A client retrying every 50 ms for 14 s: the logins are tried at 0, 4 and 12 s.
        const auto start = std::chrono::steady_clock::now();
        int connections = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(14)) {
            int fd = connect_loopback(port);
            ASSERT_GE(fd, 0) << "the port was closed";
            char byte;
            pollfd p{fd, POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 5000), 1) << "a connection was left waiting";
            EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
            ::close(fd);
            ++connections;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const std::size_t attempts = count_of(bastion.log(), c.failed);
        EXPECT_GE(attempts, 2u) << bastion.log();
        EXPECT_LE(attempts, 4u) << "over " << connections << " connections:\n" << bastion.log();
        const std::string why = "could not be reopened: SSH_AUTH: SSH authentication failed for user " +
                                c.ssh.username +
                                "; the bastion refused the login, so it is tried again only after a pause that "
                                "grows to 300 s, and connections through the tunnel are closed at once meanwhile";
        EXPECT_EQ(count_of(q.err(), why), 1u) << q.err();
        if (!c.secret.empty()) {
            EXPECT_EQ(q.err().find(c.secret), std::string::npos) << q.err();
        }

        // The next login is due 28 s after the first refusal.
        c.allow();
        std::string found;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(45)) {
            found = q.request(R"({"op":"execute","id":"f","request":{"sessionId":")" + session + R"(","sql":)" +
                              json_string(R"({"db":"tunnel_backoff","collection":"c","filter":{}})") +
                              R"(,"explain":false,"analyze":false}})");
            if (found.find(R"("ok":true)") != std::string::npos) break;
        }
        EXPECT_NE(found.find(R"("ok":true)"), std::string::npos) << found << "\n" << q.err();
    }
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

// The SSH connection under an open session ends (its sshd processes are killed, then sshd
// stops and comes back on its port): the forwarder keeps its port throughout, a request fails
// only while the bastion is away, and the same sessions serve again once it is back. A second
// session reaches the deployment through the first one's port with short time limits, so that
// its requests fail in seconds while the tunnel cannot be reopened. Its selection time limit
// outlasts the 5 s for which a client does not check again a server it found down.
TEST(TunnelSession, ADroppedSshConnectionKeepsThePortAndTheSessionServesAgain) {
    SshServer bastion;
    Quorvel q(env_with_known_hosts(bastion.known_hosts()));
    SshSettings ssh = key_login(bastion.authorized_key(), bastion);
    const std::string tunnelled = session_id_of(q.request(tunnel_connect("a", ssh, mongo_target())));
    ASSERT_FALSE(tunnelled.empty()) << q.err();
    const std::set<std::uint16_t> ports = listening_ports(q.pid());
    ASSERT_EQ(ports.size(), 1u);
    const std::uint16_t port = *ports.begin();
    const std::string limited = session_id_of(q.request(
        R"({"op":"connect","id":"b","draft":{"name":"t","engine":"mongodb","groupName":"","envColor":"neutral",)"
        R"("ssl":{"mode":""},"ssh":{"enabled":false,"host":"","port":0,"username":"","authMethod":""},)"
        R"("extraOptions":null,"connectionUri":"mongodb://127.0.0.1:)" +
        std::to_string(port) + R"(/?serverSelectionTimeoutMS=6000&socketTimeoutMS=2000"}})"));
    ASSERT_FALSE(limited.empty()) << q.err();

    const std::string db = unique_db("tunnel_drop");
    auto find = [&](const std::string& session) {
        return q.request(R"({"op":"execute","id":"f","request":{"sessionId":")" + session + R"(","sql":)" +
                         json_string(R"({"db":")" + db + R"(","collection":"c","filter":{}})") +
                         R"(,"explain":false,"analyze":false}})");
    };
    auto serves = [&](const std::string& session) { return find(session).find(R"("ok":true)") != std::string::npos; };
    ASSERT_TRUE(serves(tunnelled));
    ASSERT_TRUE(serves(limited));

    bastion.kill_connections();
    EXPECT_EQ(listening_ports(q.pid()), ports);
    EXPECT_TRUE(serves(tunnelled)) << q.err();
    EXPECT_TRUE(serves(limited)) << q.err();

    bastion.stop();
    std::string failed = find(limited);
    EXPECT_NE(failed.find(R"("ok":false)"), std::string::npos) << failed;
    EXPECT_EQ(listening_ports(q.pid()), ports);
    const std::string why = "could not be reopened: SSH_BASTION: Could not reach SSH bastion 127.0.0.1:" +
                            std::to_string(bastion.port()) + ": Connection refused (os error 111)";
    EXPECT_NE(q.err().find(why), std::string::npos) << q.err();

    bastion.start();
    EXPECT_TRUE(serves(tunnelled)) << q.err();
    EXPECT_TRUE(serves(limited)) << q.err();
    EXPECT_EQ(listening_ports(q.pid()), ports);
}

// With short keepalive settings from the environment: an idle bastion that answers keeps its
// connection, one that froze is noticed, its connection dropped (the relayed connection with
// it) within the keepalive deadline, and the next connection opens a new one.
TEST(TunnelSession, ABastionThatFallsSilentIsDroppedAfterItsKeepalivesGoUnanswered) {
    SshServer bastion;
    Quorvel q(client_env({"QUORVEL_SSH_KNOWN_HOSTS=" + bastion.known_hosts(), "QUORVEL_SSH_ALIVE_INTERVAL=1",
                          "QUORVEL_SSH_ALIVE_COUNT_MAX=3"}));
    SshSettings ssh = key_login(bastion.authorized_key(), bastion);
    const std::string session = session_id_of(q.request(tunnel_connect("c", ssh, mongo_target())));
    ASSERT_FALSE(session.empty()) << q.err();
    const std::set<std::uint16_t> ports = listening_ports(q.pid());
    ASSERT_EQ(ports.size(), 1u);
    auto tree = [&] { return q.request(R"({"op":"listTree","id":"t","session_id":")" + session + R"("})"); };

    // Idle for several intervals: every keepalive is answered.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_NE(tree().find(R"("ok":true)"), std::string::npos);
    const std::string dropped = "was dropped: no answer for 4 s, 3 keepalives unanswered";
    EXPECT_EQ(q.err().find(dropped), std::string::npos) << q.err();
    EXPECT_EQ(q.err().find("ended"), std::string::npos) << q.err();

    int relayed = connect_loopback(*ports.begin());
    ASSERT_GE(relayed, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its channel is open
    bastion.freeze_connections();
    const auto frozen_at = std::chrono::steady_clock::now();
    pollfd p{relayed, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 15000), 1) << "the relayed connection outlived the silent bastion";
    const auto noticed = std::chrono::steady_clock::now() - frozen_at;
    EXPECT_LT(noticed, std::chrono::seconds(10));
    ::close(relayed);
    for (int i = 0; i < 100 && q.err().find(dropped) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(q.err().find(dropped), std::string::npos) << q.err();

    // The frozen processes stay frozen; the bastion itself accepts a new connection.
    EXPECT_NE(tree().find(R"("ok":true)"), std::string::npos) << q.err();
    bastion.thaw_connections();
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

// ---------------------------------------------------------------------------------------------
// Out of descriptors.

// The descriptor numbers that process `pid` holds open.
std::set<int> open_fds(pid_t pid) {
    std::set<int> fds;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(fd_dir.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
        }
        ::closedir(dir);
    }
    return fds;
}

// The descriptor number that the process's next open would get.
int lowest_free_fd(const std::set<int>& open) {
    int fd = 0;
    while (open.count(fd)) ++fd;
    return fd;
}

// Sets the soft descriptor limit of process `pid`; returns the limit it had.
rlim_t set_descriptor_limit(pid_t pid, rlim_t soft) {
    rlimit limit{};
    ::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit);
    rlim_t before = limit.rlim_cur;
    limit.rlim_cur = soft;
    ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr);
    return before;
}

// With the descriptor limit lowered so that each connect runs out one step later than the one
// before, every step fails with its own reason (the key file, the known_hosts file, the
// forwarder's start) and leaves no descriptor behind, until the tunnel starts.
TEST(TunnelResources, RunningOutOfDescriptorsFailsEachStepWithItsReasonAndLeaksNothing) {
    Quorvel q(env_with_known_hosts(sshd().known_hosts()));
    const SshSettings ssh = key_login(sshd().authorized_key());
    // The engine is refused once the tunnel runs, so no MongoDB client needs descriptors too.
    auto refused_engine = [](std::string_view id) {
        return error_line(id, "ENGINE_UNSUPPORTED", "This engine was not built into this sidecar");
    };
    // The first tunnel loads the tunnel's module and its libraries.
    ASSERT_EQ(q.request(tunnel_connect("w", ssh, "", "postgresql")), refused_engine("w"));
    const std::set<int> base = open_fds(q.pid());
    const int first_free = lowest_free_fd(base);

    const std::string exhausted = "Too many open files (os error 24)";
    std::vector<std::string> failures;
    bool started = false;
    for (int spare = 0; spare < 16; ++spare) {
        rlim_t before = set_descriptor_limit(q.pid(), static_cast<rlim_t>(first_free + spare));
        std::string answer = q.request(tunnel_connect("c", ssh, "", "postgresql"));
        set_descriptor_limit(q.pid(), before);
        EXPECT_EQ(open_fds(q.pid()), base) << "descriptors left open after " << answer;
        started = answer == refused_engine("c");
        if (started) break;
        EXPECT_NE(answer.find(R"("code":"SSH_)"), std::string::npos) << answer;
        EXPECT_NE(answer.find(exhausted), std::string::npos) << answer;
        EXPECT_EQ(answer.find("is not known"), std::string::npos) << "a key in an unread file called unknown: " << answer;
        failures.push_back(answer);
    }
    EXPECT_TRUE(started) << "the tunnel never started";
    const std::string bastion = "127.0.0.1:" + std::to_string(sshd().port());
    for (const std::string& expected :
         {"SSH_HOSTKEY: Host key of SSH bastion " + bastion + " cannot be checked: could not read " +
              sshd().known_hosts() + ": " + exhausted,
          "SSH_BIND: Could not start local tunnel: " + exhausted}) {
        bool seen = std::any_of(failures.begin(), failures.end(),
                                [&](const std::string& answer) { return answer.find(expected) != std::string::npos; });
        EXPECT_TRUE(seen) << "no step failed with: " << expected;
    }
    std::string session = session_id_of(q.request(tunnel_connect("m", ssh, mongo_target())));
    EXPECT_FALSE(session.empty()) << "a tunnel with descriptors to spare works again";
}

// A connection that arrives while the process is out of descriptors waits on the forwarder's
// port, which stays bound; once descriptors are free again it is taken, and the session serves.
TEST(TunnelResources, AnAcceptThatFailsLeavesThePortBoundAndAcceptingResumes) {
    Quorvel q(env_with_known_hosts(sshd().known_hosts()));
    const std::string session = session_id_of(q.request(tunnel_connect("c", key_login(sshd().authorized_key()), mongo_target())));
    ASSERT_FALSE(session.empty()) << q.err();
    const std::set<std::uint16_t> ports = listening_ports(q.pid());
    ASSERT_EQ(ports.size(), 1u);

    rlim_t before = set_descriptor_limit(q.pid(), static_cast<rlim_t>(lowest_free_fd(open_fds(q.pid()))));
    int waiting = connect_loopback(*ports.begin());
    ASSERT_GE(waiting, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several failed accepts
    EXPECT_EQ(listening_ports(q.pid()), ports);
    set_descriptor_limit(q.pid(), before);

    std::string tree = q.request(R"({"op":"listTree","id":"t","session_id":")" + session + R"("})");
    EXPECT_NE(tree.find(R"("ok":true)"), std::string::npos) << tree;
    EXPECT_EQ(listening_ports(q.pid()), ports);
    EXPECT_NE(q.err().find("cannot accept a connection for a moment: Too many open files (os error 24)"),
              std::string::npos)
        << q.err();
    ::close(waiting);
}

// A bastion whose processes for the tunnel's connection froze answers no channel open: the
// connections waiting for one are bounded, so that a client's retries cannot take every
// descriptor of the process, and once the bastion goes on the session serves again.
TEST(TunnelResources, ConnectionsWaitingForAFrozenBastionAreBounded) {
    SshServer bastion;
    Quorvel q(env_with_known_hosts(bastion.known_hosts()));
    SshSettings ssh = key_login(bastion.authorized_key(), bastion);
    const std::string session = session_id_of(q.request(tunnel_connect("c", ssh, mongo_target())));
    ASSERT_FALSE(session.empty()) << q.err();
    const std::set<std::uint16_t> ports = listening_ports(q.pid());
    ASSERT_EQ(ports.size(), 1u);
    const int before = open_fd_count(q.pid());

    bastion.freeze_connections();
    for (int i = 0; i < 400; ++i) {
        int fd = connect_loopback(*ports.begin());
        ASSERT_GE(fd, 0) << "the port was closed";
        ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the forwarder takes the last ones
    const int during = open_fd_count(q.pid());
    EXPECT_LE(during, before + 64 + 4) << "from " << before;
    EXPECT_NE(q.err().find("closes new connections: 64 are waiting for the bastion to open their channels"),
              std::string::npos)
        << q.err();
    bastion.thaw_connections();

    std::string tree = q.request(R"({"op":"listTree","id":"t","session_id":")" + session + R"("})");
    EXPECT_NE(tree.find(R"("ok":true)"), std::string::npos) << tree;
    // The connections that waited are closed once the bastion answered.
    for (int i = 0; i < 100 && open_fd_count(q.pid()) > before + 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(open_fd_count(q.pid()), before + 4);
}

// ---------------------------------------------------------------------------------------------
// An install that lacks a module answers what needs no module as a whole install does.

// A copy of the executable in a directory of its own, with only the named modules beside it.
class PartialInstall {
public:
    explicit PartialInstall(const std::vector<std::string>& modules) {
        char templ[] = "/tmp/quorvel-install-XXXXXX";
        if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = templ;
        std::filesystem::create_directory(dir_ + "/bin");
        const std::filesystem::path built(QUORVEL_BINARY);
        std::filesystem::copy_file(built, binary());
        for (const std::string& name : modules) {
            const std::string file = "libquorvel-" + name + ".so";
            std::filesystem::copy_file(built.parent_path() / file, dir_ + "/bin/" + file);
        }
    }
    ~PartialInstall() { std::filesystem::remove_all(dir_); }
    PartialInstall(const PartialInstall&) = delete;
    PartialInstall& operator=(const PartialInstall&) = delete;
    std::string binary() const { return dir_ + "/bin/quorvel"; }

private:
    std::string dir_;
};

std::string direct_connect(std::string_view id, std::string_view engine) {
    return R"({"op":"connect","id":")" + std::string(id) + R"(","draft":{"name":"t","engine":")" + std::string(engine) +
           R"(","groupName":"","envColor":"neutral","ssl":{"mode":""},)"
           R"("ssh":{"enabled":false,"host":"","port":0,"username":"","authMethod":""},"extraOptions":null,)" +
           mongo_target() + "}}";
}

TEST(TunnelModules, SettingsAndEngineChecksComeFirstAndSshErrorsBeforeTheEngine) {
    const SshSettings key = key_login(sshd().authorized_key());
    SshSettings no_host = key;
    no_host.host = "";
    SshSettings nul_user = key;
    nul_user.username += "\0x"s;
    SshSettings refused_port = key;
    refused_port.port = free_port();
    const std::string sqlite = "SQLite is handled in the core app, not a sidecar";
    const std::string not_built = "This engine was not built into this sidecar";
    struct Case {
        const char* what;
        std::string line;
        std::string code;
        std::string text;
    };
    struct Install {
        std::vector<std::string> modules;
        std::vector<Case> cases;
    };
    const Install installs[] = {
        {{},
         {
             {"sqlite", direct_connect("c", "sqlite"), "ENGINE_UNSUPPORTED", sqlite},
             {"another engine", direct_connect("c", "mssql"), "ENGINE_UNSUPPORTED", not_built},
             {"mongodb without its module", direct_connect("c", "mongodb"), "ENGINE_UNSUPPORTED", not_built},
             {"SSH without a host", tunnel_connect("c", no_host, "", "sqlite"), "SSH_CONFIG",
              "SSH host and username are required"},
             {"SSH with a NUL", tunnel_connect("c", nul_user, mongo_target()), "SSH_CONFIG",
              "SSH username contains a NUL character"},
             {"complete SSH without the tunnel's module", tunnel_connect("c", key, mongo_target()),
              "ENGINE_UNSUPPORTED", "SSH tunnels were not built into this sidecar"},
         }},
        {{"tunnel"},
         {
             {"an unreachable bastion before the engine", tunnel_connect("c", refused_port, mongo_target()),
              "SSH_BASTION",
              "Could not reach SSH bastion 127.0.0.1:" + std::to_string(refused_port.port) +
                  ": Connection refused (os error 111)"},
             {"sqlite after the tunnel", tunnel_connect("c", key, mongo_target(), "sqlite"), "ENGINE_UNSUPPORTED",
              sqlite},
             {"mongodb without its module after the tunnel", tunnel_connect("c", key, mongo_target()),
              "ENGINE_UNSUPPORTED", not_built},
         }},
    };
    for (const Install& install : installs) {
        PartialInstall partial(install.modules);
        Quorvel q(env_with_known_hosts(sshd().known_hosts()), Launch{partial.binary()});
        for (const Case& c : install.cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(q.request(c.line), error_line("c", c.code, c.text));
            EXPECT_TRUE(listening_ports(q.pid()).empty()) << "a refused connect left its forwarder running";
        }
        EXPECT_EQ(q.request(R"({"op":"ping","id":"p"})"), ok_line("p", R"({"pong":true})"));
    }
}

// An install laid out by hand: the executable in bin/, and each file of `files` (a path
// under the install, and the bytes to put there).
class HandMadeInstall {
public:
    explicit HandMadeInstall(const std::vector<std::pair<std::string, std::string>>& files) {
        char templ[] = "/tmp/quorvel-install-XXXXXX";
        if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = templ;
        std::filesystem::create_directory(dir_ + "/bin");
        std::filesystem::copy_file(QUORVEL_BINARY, binary());
        for (const auto& [path, bytes] : files) {
            std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + path).parent_path());
            std::ofstream(dir_ + "/" + path, std::ios::binary) << bytes;
        }
    }
    ~HandMadeInstall() { std::filesystem::remove_all(dir_); }
    HandMadeInstall(const HandMadeInstall&) = delete;
    HandMadeInstall& operator=(const HandMadeInstall&) = delete;
    const std::string& dir() const { return dir_; }
    std::string binary() const { return dir_ + "/bin/quorvel"; }

private:
    std::string dir_;
};

// The bytes of a module as built.
std::string built_module(std::string_view name) {
    const std::filesystem::path dir = std::filesystem::path(QUORVEL_BINARY).parent_path();
    return contents_of((dir / ("libquorvel-" + std::string(name) + ".so")).string());
}

// A module is looked for beside the executable, then in ../lib/quorvel; one beside it that
// cannot be loaded is not passed over for the other. Whatever keeps the tunnel's module from
// loading, the client hears that tunnels are not built, and the log says why in the loader's
// words, so a broken install can be told from one that lacks the module.
TEST(TunnelModules, AModuleIsFoundInEitherPlaceAndOneThatCannotBeLoadedIsLoggedWithItsReason) {
    const std::string tunnel = built_module("tunnel");
    const std::string mongo = built_module("mongo");
    ASSERT_FALSE(tunnel.empty() || mongo.empty());
    const std::string beside = "bin/libquorvel-tunnel.so";
    const std::string installed = "lib/quorvel/libquorvel-tunnel.so";
    const std::string not_built = "SSH tunnels were not built into this sidecar";
    const std::string tunnel_started = "This engine was not built into this sidecar";  // postgresql, refused next
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string text;    // of the ENGINE_UNSUPPORTED answer
        std::string logged;  // after the install's directory; empty when nothing may be logged
    };
    const Case cases[] = {
        {"beside the executable", {{beside, tunnel}}, tunnel_started, ""},
        {"in the installed tree", {{installed, tunnel}}, tunnel_started, ""},
        {"nowhere", {}, not_built, "cannot load the tunnel: module tunnel not found beside {dir}/bin"},
        {"not a shared object", {{beside, "not a module\n"}}, not_built,
         "cannot load the tunnel: {dir}/" + beside + ": "},
        {"another module under its name", {{beside, mongo}}, not_built,
         "cannot load the tunnel: {dir}/" + beside + ": undefined symbol: quorvel_tunnel"},
        {"a broken one beside a good installed one", {{beside, "not a module\n"}, {installed, tunnel}}, not_built,
         "cannot load the tunnel: {dir}/" + beside + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandMadeInstall install(c.files);
        Quorvel q(env_with_known_hosts(sshd().known_hosts()), Launch{install.binary()});
        const std::string connect = tunnel_connect("c", key_login(sshd().authorized_key()), "", "postgresql");
        EXPECT_EQ(q.request(connect), error_line("c", "ENGINE_UNSUPPORTED", c.text));
        // A load that failed is tried again, and fails the same way.
        EXPECT_EQ(q.request(connect), error_line("c", "ENGINE_UNSUPPORTED", c.text));
        q.close_stdin();
        EXPECT_EQ(q.wait(), 0);
        const std::string log = q.err();
        if (c.logged.empty()) {
            EXPECT_EQ(log, "");
            continue;
        }
        std::string expected = c.logged;
        expected.replace(expected.find("{dir}"), 5, install.dir());
        const std::string line = "quorvel::tunnel: " + expected;
        std::size_t first = log.find(line);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_NE(log.find(line, first + line.size()), std::string::npos) << "the second try was not logged:\n" << log;
    }
}

}  // namespace
}  // namespace quorvel::test
