#include "tunnel/bastion.hpp"

#include <optional>
#include <utility>

#include "core/codes.hpp"
#include "tunnel/address.hpp"
#include "tunnel/error_texts.hpp"
#include "tunnel/host_key.hpp"

namespace quorvel::tunnel {

namespace {

// Set-up (handshake and authentication) waits at most this long for the bastion's answers, so
// a host that accepts TCP but never speaks SSH cannot hold the request loop forever.
constexpr long kSetupTimeoutSeconds = 30;
// AES-GCM first: with AES instructions it costs both ends less per byte than ChaCha20-Poly1305,
// and a tunnel's throughput is bounded by the bastion's and our own crypto work.
constexpr const char* kCipherPreference =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";

bool configure(ssh_session session, const BastionLogin& login, int fd, const KnownHostsFiles& known_hosts) {
    int verbosity = SSH_LOG_NOLOG;
    int no = 0;
    long timeout = kSetupTimeoutSeconds;
    unsigned int port = login.port;
    socket_t socket_fd = fd;
    bool ok = ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == SSH_OK &&
              ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
              ssh_options_set(session, SSH_OPTIONS_HOST, login.host.c_str()) == SSH_OK &&
              ssh_options_set(session, SSH_OPTIONS_PORT, &port) == SSH_OK &&
              ssh_options_set(session, SSH_OPTIONS_USER, login.username.c_str()) == SSH_OK &&
              ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK &&
              ssh_options_set(session, SSH_OPTIONS_FD, &socket_fd) == SSH_OK;
    if (ok) {
        ok = ssh_options_set(session, SSH_OPTIONS_CIPHERS_C_S, kCipherPreference) == SSH_OK &&
             ssh_options_set(session, SSH_OPTIONS_CIPHERS_S_C, kCipherPreference) == SSH_OK;
        // The files also order the host key types that the handshake asks for; libssh reads
        // them as opened here, never by their own paths.
        const KnownHostsFile& system = known_hosts.system ? *known_hosts.system : known_hosts.user;
        ok = ok && ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts.user.libssh_path().c_str()) == SSH_OK &&
             ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, system.libssh_path().c_str()) == SSH_OK;
    }
    return ok;
}

int keyboard_interactive(ssh_session session, const std::string& password) {
    int rc = ssh_userauth_kbdint(session, nullptr, nullptr);
    for (int round = 0; rc == SSH_AUTH_INFO && round < 8; ++round) {
        int prompts = ssh_userauth_kbdint_getnprompts(session);
        for (int i = 0; i < prompts; ++i) {
            char echo = 0;
            ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
            // Hidden prompts ask for the password; visible ones have nothing we could answer.
            ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), echo ? "" : password.c_str());
        }
        rc = ssh_userauth_kbdint(session, nullptr, nullptr);
    }
    return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

// libssh's SSH_AUTH_* outcome of the login.
int authenticate(ssh_session session, const BastionLogin& login) {
    int rc = ssh_userauth_none(session, nullptr);
    if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR) return rc;
    if (const SshKey* key = std::get_if<SshKey>(&login.credential)) {
        return ssh_userauth_publickey(session, nullptr, key->get());
    }
    const std::string& password = std::get<std::string>(login.credential);
    int methods = ssh_userauth_list(session, nullptr);
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
        rc = ssh_userauth_password(session, nullptr, password.c_str());
        if (rc != SSH_AUTH_DENIED || !(methods & SSH_AUTH_METHOD_INTERACTIVE)) return rc;
    }
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) return keyboard_interactive(session, password);
    return SSH_AUTH_DENIED;
}

}  // namespace

Result<SshSession> open_bastion_session(const BastionLogin& login) {
    Result<UniqueFd> socket = connect_address(login.address_text);
    if (!socket) return socket.error();
    const int fd = socket->get();
    set_no_delay(fd);
    ssh_session created = ssh_new();
    if (created == nullptr) return bastion_unreachable(login.address_text, "could not create an SSH session");
    SshSession session(created, std::move(*socket));

    const KnownHostsFiles known(login.known_hosts);

    auto unreachable = [&] { return bastion_unreachable(login.address_text, session_error_text(session.get())); };
    if (!configure(session.get(), login, fd, known)) return unreachable();
    if (ssh_connect(session.get()) != SSH_OK) return unreachable();
    if (Result<void> host_key = verify_host_key(session.get(), login.address_text, known); !host_key) {
        return host_key.error();
    }
    int rc = authenticate(session.get(), login);
    if (rc == SSH_AUTH_ERROR) return unreachable();
    if (rc != SSH_AUTH_SUCCESS) {
        return driver_error(codes::kSshAuth, "SSH authentication failed for user " + login.username);
    }
    return session;
}

}  // namespace quorvel::tunnel
