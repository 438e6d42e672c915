#pragma once
// The bastion's host key, checked against OpenSSH known_hosts files and never written to them:
// a tunnel only goes to a host the user has already trusted, and never to one whose key a file
// marks "@revoked".

#include <optional>
#include <string>

#include <libssh/libssh.h>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quorvel::tunnel {

// A known_hosts path as it is shown in error texts and as it is opened.
struct KnownHostsPath {
    std::string given;
    std::string resolved;
};
// A path from the environment: a leading "~/" taken relative to the user's home directory,
// once, on the request thread, which alone reads the environment.
KnownHostsPath known_hosts_path(std::string given);

// The files a host key is checked against: the one QUORVEL_SSH_KNOWN_HOSTS names, or the two
// that libssh consults by default (the user's, then the system's).
struct KnownHostsSources {
    KnownHostsPath user;
    std::optional<KnownHostsPath> system;
};
// libssh 0.10's defaults: ~/.ssh/known_hosts, the home directory taken from the password
// database before $HOME as libssh takes it, then /etc/ssh/ssh_known_hosts.
KnownHostsSources default_known_hosts();

// One known_hosts file, opened without waiting (a FIFO would hold the open until a writer
// came) and looked at before a byte is read: only a regular file of at most 64 MiB is read.
// libssh never opens the path itself, which it would rewrite ("%" sequences, a leading "~"),
// refuse when long, or block on: it reads the file opened here, through "/proc/self/fd/N",
// only to order the host key types the handshake asks for.
class KnownHostsFile {
public:
    // One that does not exist names no host; one that cannot be read is refused when the key
    // is checked.
    explicit KnownHostsFile(const KnownHostsPath& path);

    // For SSH_OPTIONS_KNOWNHOSTS: the opened file, or an empty one when there is none to read.
    const std::string& libssh_path() const { return libssh_path_; }
    // As the error texts name it.
    const std::string& path() const { return path_; }

private:
    friend class HostKeyCheck;

    std::string path_;
    UniqueFd fd_;
    std::string libssh_path_;
    std::optional<std::string> failure_;
};

// The files of one check, opened before the handshake.
struct KnownHostsFiles {
    explicit KnownHostsFiles(const KnownHostsSources& sources);
    KnownHostsFile user;
    std::optional<KnownHostsFile> system;
};

// For a session whose handshake is done: passes when the bastion's key is listed for it and
// no file marks it revoked; an unknown, changed, revoked or uncheckable key is an
// "SSH_HOSTKEY" error that shows its SHA256 fingerprint where there is one. `address_text`
// names the bastion in the error texts.
Result<void> verify_host_key(ssh_session session, const std::string& address_text, const KnownHostsFiles& files);

}  // namespace quorvel::tunnel
