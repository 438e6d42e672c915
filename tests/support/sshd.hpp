#pragma once
// A real OpenSSH server for tunnel tests: /usr/sbin/sshd on 127.0.0.1, on a free port, with its
// own host key, configuration and client keys in a temporary directory. Nothing outside that
// directory is touched, except for the dedicated password-login account (root only, created
// once) and the privilege-separation directory that sshd needs when started as root.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

struct PasswordAccount {
    std::string user;
    std::string password;
};

class SshServer {
public:
    // Starts sshd and waits until it accepts connections. Throws std::runtime_error when sshd
    // cannot be started here.
    // `extra_config` is appended to the configuration (sshd_config lines).
    explicit SshServer(std::string extra_config = "");
    // Stops sshd together with the processes that serve its connections, so every SSH session
    // to it ends.
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& dir() const { return dir_; }

    // Kills the processes that serve the connections made so far, so that those SSH sessions
    // end as when the bastion's process for them dies; sshd itself goes on listening.
    void kill_connections();
    // Stops (SIGSTOP) the processes that serve the connections made so far, so that those SSH
    // sessions go silent as with a bastion that froze; thaw_connections() lets them go on.
    void freeze_connections();
    void thaw_connections();
    // Takes the authorized key away, so that key logins are refused from now on, or gives it back.
    void refuse_key_logins();
    void allow_key_logins();
    // Stops sshd together with its connections; start() starts it again on the same port with
    // the same keys (throws std::runtime_error when it cannot within a few seconds).
    void stop();
    void start();
    // stop(), then start() with `extra_config` in place of the configuration's extra lines.
    void restart_with(std::string extra_config);

    // The user this process runs as, whose logins the authorized key allows.
    const std::string& key_user() const { return key_user_; }
    std::string authorized_key() const { return dir_ + "/client_key"; }
    std::string unauthorized_key() const { return dir_ + "/stranger_key"; }
    std::string encrypted_key() const { return dir_ + "/locked_key"; }

    // known_hosts files naming this server with its own key, with another key, and without it.
    std::string known_hosts() const { return dir_ + "/known_hosts"; }
    std::string changed_known_hosts() const { return dir_ + "/known_hosts_changed"; }
    std::string unrelated_known_hosts() const { return dir_ + "/known_hosts_unrelated"; }
    // The host key's fingerprint as ssh-keygen prints it ("SHA256:...").
    const std::string& host_fingerprint() const { return fingerprint_; }

    // The account for password logins, or nullopt with the reason in `why_no_password_account`.
    const std::optional<PasswordAccount>& password_account() const { return account_; }
    const std::string& why_no_password_account() const { return no_account_reason_; }

    // sshd's log so far.
    std::string log() const;

private:
    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string key_user_;
    std::string fingerprint_;
    std::optional<PasswordAccount> account_;
    std::string no_account_reason_;
    std::string extra_config_;
    std::vector<pid_t> frozen_;

    void generate_keys();
    void write_known_hosts();
    void prepare_password_account();
    bool start_on(std::uint16_t port);
};

// Runs argv (argv[0] looked up in PATH) with standard output captured; returns the exit status
// (-1 when it could not run or was killed).
int run_command(const std::string& argv0, const std::vector<std::string>& args, std::string* output = nullptr);

// A port that was free a moment ago.
std::uint16_t free_port();

}  // namespace quorvel::test
