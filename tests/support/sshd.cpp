/*
 * Runs a private sshd for tunnel tests. The constructor makes a temporary directory, generates
 * host and client keys with ssh-keygen, prepares a password-login account when running as root,
 * and tries up to five freshly chosen ports until sshd reports that it listens. Once it listens,
 * the known_hosts files are written with that port. sshd runs in the foreground as a forked child
 * that is told to end with this process. The processes serving its connections are found as its
 * descendants through /proc, which is what the kill, freeze and stop methods act on. A pid_ of -1
 * marks a stopped server.
 */
#include "sshd.hpp"
#include "harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvel::test {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kPasswordUser = "qvtunnel";
constexpr const char* kPassword = "Tunnel-Test-9f3e";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
    // The temporary ofstream is flushed and closed at the end of this statement, before chmod
    // runs.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

std::string current_user() {
    if (const passwd* entry = getpwuid(geteuid())) return entry->pw_name;
    throw std::runtime_error("no passwd entry for the current user");
}

// Looks argv0 up in PATH and gives the child /dev/null as standard input. Standard output and
// error both go to out_fd, or to /dev/null when out_fd is negative. Returns -1 when the spawn
// fails.
pid_t spawn_with_output(const std::string& argv0, const std::vector<std::string>& args, int out_fd) {
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : null_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : null_fd, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv0.c_str(), &actions, nullptr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(null_fd);
    return rc == 0 ? pid : -1;
}

// Serialises the password account's set-up between test processes running at once.
class AccountLock {
public:
    // LOCK_EX blocks until no other process holds the lock. The lock is released when the
    // descriptor closes in the destructor. If open fails, no locking takes place.
    AccountLock() : fd_(::open("/tmp/quorvel-sshd-account.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~AccountLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

// Starts sshd so that it is told to end when this process ends, however this process ends.
pid_t start_sshd(std::vector<std::string> argv) {
    std::vector<char*> c_argv;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    pid_t parent = ::getpid();
    // fork is used instead of posix_spawn so that the child can set its parent-death signal before
    // exec.
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal would never arrive. The child
    // therefore exits instead of running sshd with nobody to end it.
    if (::getppid() != parent) ::_exit(127);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execv(c_argv[0], c_argv.data());
    ::_exit(127);
}

// Every process below `root`, found through the parent numbers in /proc.
std::vector<pid_t> descendants_of(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, ppid)
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(dir)) {
            // Non-numeric entries such as "self" give 0 from atoi and are skipped.
            pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
            // The command name in parentheses may itself contain spaces or ')', so the state and
            // parent pid are read after the last ')'. close + 2 skips the ") " that follows it.
            std::size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            parent_of.emplace_back(pid, ppid);
        }
        ::closedir(dir);
    }
    // Breadth-first walk. found grows while it is being iterated, and each pass appends the
    // children of found[i], so grandchildren are reached too.
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (auto [pid, ppid] : parent_of) {
            if (ppid == found[i]) found.push_back(pid);
        }
    }
    // The root is dropped, so sshd itself is never part of the result.
    found.erase(found.begin());
    return found;
}

}  // namespace

int run_command(const std::string& argv0, const std::vector<std::string>& args, std::string* output) {
    // The file is unlinked right away and read back through its descriptor, so it leaves nothing
    // behind in /tmp.
    char path[] = "/tmp/quorvel-cmd-XXXXXX";
    int out_fd = ::mkstemp(path);
    if (out_fd < 0) return -1;
    ::unlink(path);
    pid_t pid = spawn_with_output(argv0, args, out_fd);
    int status = 0;
    bool ran = pid > 0 && ::waitpid(pid, &status, 0) == pid;
    if (output != nullptr) {
        output->clear();
        ::lseek(out_fd, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out_fd, buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_fd);
    // A failed spawn, a failed waitpid or death by a signal all give -1.
    if (!ran || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(listen_loopback(port, 1));
    return port;
}

SshServer::SshServer(std::string extra_config) : extra_config_(std::move(extra_config)) {
    char templ[] = "/tmp/quorvel-sshd-XXXXXX";
    if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    key_user_ = current_user();
    if (geteuid() == 0) ::mkdir("/run/sshd", 0755);  // sshd's privilege-separation directory
    generate_keys();
    prepare_password_account();
    // Each of the five attempts uses a newly chosen port, since the previous one may have been
    // taken in the meantime.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start_on(free_port())) {
            write_known_hosts();
            return;
        }
    }
    throw std::runtime_error("sshd did not start: " + log());
}

SshServer::~SshServer() {
    stop();
    run_command("rm", {"-rf", dir_});
}

void SshServer::kill_connections() {
    if (pid_ <= 0) return;
    // The list is taken before killing, while the processes can still be found below sshd.
    std::vector<pid_t> serving = descendants_of(pid_);
    for (pid_t child : serving) ::kill(child, SIGKILL);
    // sshd reaps them; until it has, a process of theirs may still hold the connection.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // All children share one 10-second deadline. kill with signal 0 keeps succeeding while the pid
    // still exists, which includes a killed child that sshd has not yet reaped.
    for (pid_t child : serving) {
        while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void SshServer::freeze_connections() {
    if (pid_ <= 0) return;
    // frozen_ records exactly which processes were stopped, so thaw_connections continues those
    // and no others.
    frozen_ = descendants_of(pid_);
    for (pid_t child : frozen_) ::kill(child, SIGSTOP);
}

void SshServer::thaw_connections() {
    for (pid_t child : frozen_) ::kill(child, SIGCONT);
    frozen_.clear();
}

// sshd reads the AuthorizedKeysFile at each login attempt, so emptying it refuses new key logins
// without a restart.
void SshServer::refuse_key_logins() { write_file(dir_ + "/authorized_keys", ""); }

void SshServer::allow_key_logins() { write_file(dir_ + "/authorized_keys", read_file(dir_ + "/client_key.pub")); }

void SshServer::stop() {
    // Frozen processes are continued first, so none is left stopped after the server is gone.
    thaw_connections();
    if (pid_ <= 0) return;
    // Descendants are collected before SIGTERM, because once sshd exits its children are
    // reparented and can no longer be found below pid_.
    std::vector<pid_t> serving = descendants_of(pid_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Sessions whose serving processes outlive the listener are ended here.
    for (pid_t child : serving) ::kill(child, SIGKILL);
    pid_ = -1;
}

void SshServer::start() {
    // Does nothing while sshd is running.
    if (pid_ > 0) return;
    // The port was ours a moment ago; a connection of the old server may hold it a little longer.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reuses the same port_, retrying every 100 ms for up to 10 seconds.
    while (!start_on(port_)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("sshd did not start again on port " + std::to_string(port_) + ": " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void SshServer::restart_with(std::string extra_config) {
    stop();
    extra_config_ = std::move(extra_config);
    start();
}

std::string SshServer::log() const { return read_file(dir_ + "/sshd.log"); }

void SshServer::generate_keys() {
    // Every key gets an empty passphrase except locked_key, which is what encrypted_key() points
    // to.
    auto keygen = [&](const std::string& name, const std::string& passphrase) {
        if (run_command("ssh-keygen", {"-q", "-t", "ed25519", "-N", passphrase, "-C", name, "-f", dir_ + "/" + name}) != 0) {
            throw std::runtime_error("ssh-keygen failed for " + name);
        }
    };
    keygen("host_key", "");
    keygen("impostor_host_key", "");
    keygen("client_key", "");
    keygen("stranger_key", "");
    keygen("locked_key", "correct horse");
    // authorized_keys starts out holding the client key, so logins with authorized_key() work
    // until refuse_key_logins().
    write_file(dir_ + "/authorized_keys", read_file(dir_ + "/client_key.pub"));
    std::string listing;
    if (run_command("ssh-keygen", {"-l", "-E", "sha256", "-f", dir_ + "/host_key.pub"}, &listing) != 0) {
        throw std::runtime_error("ssh-keygen -l failed");
    }
    std::istringstream fields(listing);
    std::string bits;
    // ssh-keygen -l prints the bit count first and the fingerprint second, for example "256
    // SHA256:... host_key (ED25519)".
    fields >> bits >> fingerprint_;
}

void SshServer::write_known_hosts() {
    // A .pub file holds "type blob comment". The entry drops the comment and uses the bracketed
    // [host]:port form that ssh uses for ports other than 22.
    auto entry = [&](const std::string& key_file) {
        std::istringstream key(read_file(dir_ + "/" + key_file));
        std::string type, blob;
        key >> type >> blob;
        return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + blob + "\n";
    };
    write_file(known_hosts(), entry("host_key.pub"));
    // The impostor key is listed under the same host and port, so a client sees a changed host
    // key.
    write_file(changed_known_hosts(), entry("impostor_host_key.pub"));
    std::istringstream key(read_file(dir_ + "/host_key.pub"));
    std::string type, blob;
    key >> type >> blob;
    write_file(unrelated_known_hosts(), "[127.0.0.2]:" + std::to_string(port_) + " " + type + " " + blob + "\n");
}

void SshServer::prepare_password_account() {
    if (geteuid() != 0) {
        no_account_reason_ = "password logins need a dedicated account, which only root can create";
        return;
    }
    AccountLock lock;
    // A useradd failure is accepted as long as the account exists afterwards.
    if (getpwnam(kPasswordUser) == nullptr &&
        run_command("useradd", {"-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", kPasswordUser}) != 0 &&
        getpwnam(kPasswordUser) == nullptr) {
        no_account_reason_ = "useradd could not create the account " + std::string(kPasswordUser);
        return;
    }
    std::string line = std::string(kPasswordUser) + ":" + kPassword + "\n";
    std::string input_path = dir_ + "/chpasswd.in";
    write_file(input_path, line);
    // run_command gives the child /dev/null as standard input, so a shell redirect is what feeds
    // chpasswd the file.
    if (run_command("sh", {"-c", "chpasswd < " + input_path}) != 0) {
        no_account_reason_ = "chpasswd could not set the password of " + std::string(kPasswordUser);
        return;
    }
    ::unlink(input_path.c_str());
    account_ = PasswordAccount{kPasswordUser, kPassword};
}

bool SshServer::start_on(std::uint16_t port) {
    // port_ is set before trying, so start() can reuse it and write_known_hosts() names it.
    port_ = port;
    std::string config =
        "Port " + std::to_string(port) + "\n"
        "ListenAddress 127.0.0.1\n"
        "HostKey " + dir_ + "/host_key\n"
        "AuthorizedKeysFile " + dir_ + "/authorized_keys\n"
        "PidFile " + dir_ + "/sshd.pid\n"
        "StrictModes no\n"
        "UsePAM no\n"
        "PubkeyAuthentication yes\n"
        "PasswordAuthentication yes\n"
        "KbdInteractiveAuthentication no\n"
        "PermitRootLogin prohibit-password\n"
        "AllowTcpForwarding yes\n"
        "PermitOpen any\n"
        "MaxStartups 200:30:400\n"
        "MaxSessions 200\n"
        "MaxAuthTries 10\n"
        "UseDNS no\n"
        "PrintMotd no\n"
        "LogLevel VERBOSE\n" + extra_config_;
    write_file(dir_ + "/sshd_config", config);
    ::unlink((dir_ + "/sshd.log").c_str());
    // -D keeps sshd in the foreground, so pid_ is the listener itself. -E sends the log to
    // sshd.log, which the loop below reads.
    pid_ = start_sshd({kSshd, "-D", "-e", "-f", dir_ + "/sshd_config", "-E", dir_ + "/sshd.log"});
    if (pid_ <= 0) throw std::runtime_error("could not run " + std::string(kSshd));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // The child has already exited, so this attempt failed.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;  // most likely the port was taken in the meantime
        }
        // Both the log line and a successful connection to the port are required.
        if (log().find("Server listening") != std::string::npos && port_open(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
}

}  // namespace quorvel::test
