#include "core/connect_checks.hpp"

#include <string>
#include <string_view>

#include "core/codes.hpp"

namespace quorvel {

namespace {

DriverError nul_in(std::string_view field) {
    return driver_error(codes::kSshConfig, std::string(field) + " contains a NUL character");
}

// Every text of the settings that the tunnel hands on as a C string: the bastion's host and
// the user name to libssh and the resolver, the database host to the bastion as the
// channel's target, the key file's path to the system, the password to libssh.
Result<void> check_nul_free(const ConnectionDraft& draft) {
    const SshTunnelConfig& ssh = draft.ssh;
    if (holds_nul(ssh.host)) return nul_in("SSH host");
    if (holds_nul(ssh.username)) return nul_in("SSH username");
    if (draft.host && holds_nul(*draft.host)) return nul_in("Database host for the SSH tunnel");
    if (ssh.auth_method == "private_key" && holds_nul(*ssh.private_key_path)) return nul_in("SSH private key path");
    if (ssh.auth_method == "password" && draft.password && holds_nul(*draft.password)) return nul_in("SSH password");
    return {};
}

}  // namespace

Result<void> check_ssh_settings(const ConnectionDraft& draft) {
    const SshTunnelConfig& ssh = draft.ssh;
    if (ssh.host.empty() || ssh.username.empty()) {
        return driver_error(codes::kSshConfig, "SSH host and username are required");
    }
    if (ssh.auth_method == "password") {
        if (!present(draft.password) && !present(ssh.password_secret_ref)) {
            return driver_error(codes::kSshAuth, "SSH password is required for password authentication");
        }
    } else if (ssh.auth_method == "private_key") {
        if (!present(ssh.private_key_path)) return driver_error(codes::kSshAuth, "SSH private key path is required");
    } else {
        return driver_error(codes::kSshAuth, "Unsupported SSH auth method: " + ssh.auth_method);
    }
    return check_nul_free(draft);
}

Result<void> check_engine_kind(EngineKind engine) {
    if (engine == EngineKind::Mongodb) return {};
    if (engine == EngineKind::Sqlite) {
        return driver_error(codes::kEngineUnsupported, "SQLite is handled in the core app, not a sidecar");
    }
    return driver_error(codes::kEngineUnsupported, std::string(texts::kEngineNotBuilt));
}

}  // namespace quorvel
