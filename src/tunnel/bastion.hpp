#pragma once
// The SSH side of a tunnel: loading the client's key, opening an authenticated session to the
// bastion over a socket we connected ourselves, and checking the bastion's host key against
// OpenSSH known_hosts files.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <libssh/libssh.h>

#include "core/result.hpp"

namespace quorvel::tunnel {

// Ends a session and closes its socket. libssh leaves a socket it was handed open when it
// disconnects, but closes it itself when the peer drops the connection; the socket is
// therefore recognised by its inode before it is closed, so a reused descriptor number is
// never closed by mistake.
struct SessionCloser {
    int fd = -1;
    unsigned long inode = 0;
    void operator()(ssh_session session) const;
};
using SshSession = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionCloser>;

struct KeyFreer {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFreer>;

// Reads an unencrypted private key (OpenSSH or PEM form). `path` is shown in error texts as
// given; a leading "~/" is taken relative to the user's home directory.
Result<SshKey> load_private_key(const std::string& path);

struct BastionLogin {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string address_text;  // "{host}:{port}", as error texts name the bastion
    std::variant<SshKey, std::string> credential;  // the key, or the password
};

// Connects, verifies the host key and authenticates. The session is left in blocking mode.
Result<SshSession> open_bastion_session(const BastionLogin& login);

// "SHA256:" and the unpadded base64 digest, as OpenSSH prints fingerprints.
std::string sha256_fingerprint(ssh_key key);

}  // namespace quorvel::tunnel
