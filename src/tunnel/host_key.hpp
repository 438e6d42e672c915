#pragma once
// The bastion's host key, checked against OpenSSH known_hosts files and never written to them:
// a tunnel only goes to a host the user has already trusted.

#include <optional>
#include <string>

#include <libssh/libssh.h>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quorvel::tunnel {

// A known_hosts path as the environment gives it (shown in error texts) and as it is opened: a
// leading "~/" taken relative to the user's home directory, once, on the request thread, which
// alone reads the environment.
struct KnownHostsPath {
    std::string given;
    std::string resolved;
};
KnownHostsPath known_hosts_path(std::string given);

// The one known_hosts file that QUORVEL_SSH_KNOWN_HOSTS names. It is read here, not by libssh,
// which rewrites the paths it is given ("%" sequences, a leading "~") and refuses long ones;
// libssh reads it only to order the host key types the handshake asks for, through
// "/proc/self/fd/N", which names the file opened here whatever bytes its path holds.
class KnownHostsFile {
public:
    // Opens the file. One that does not exist names no host; one that cannot be opened is
    // refused when the key is checked.
    explicit KnownHostsFile(const KnownHostsPath& path);

    // For SSH_OPTIONS_KNOWNHOSTS: the opened file, or an empty one when there is none.
    const std::string& libssh_path() const { return libssh_path_; }

private:
    friend Result<void> verify_host_key(ssh_session, const std::string&, const KnownHostsFile*);

    std::string path_;
    UniqueFd fd_;
    std::string libssh_path_;
    std::optional<std::string> open_failure_;
};

// For a session whose handshake is done: passes when the bastion's key is listed for it; an
// unknown, changed or uncheckable key is an "SSH_HOSTKEY" error that shows its SHA256
// fingerprint where there is one. `address_text` names the bastion in the error texts. With
// `file`, that file alone is consulted; without it, libssh's own files (~/.ssh/known_hosts,
// then /etc/ssh/ssh_known_hosts).
Result<void> verify_host_key(ssh_session session, const std::string& address_text, const KnownHostsFile* file);

}  // namespace quorvel::tunnel
