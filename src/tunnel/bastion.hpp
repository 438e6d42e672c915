#pragma once
// The SSH side of a tunnel: an authenticated session to the bastion over a socket we connected
// ourselves, its host key checked first.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "tunnel/host_key.hpp"
#include "tunnel/ssh_handles.hpp"

namespace quorvel::tunnel {

// How a silent bastion is noticed, as OpenSSH's ServerAliveInterval and ServerAliveCountMax:
// after `interval_seconds` without a byte from the bastion a keepalive that wants an answer is
// sent, and when `count_max` of them in a row went unanswered the connection is dropped. An
// interval of 0 sends none.
struct Keepalive {
    int interval_seconds = 15;
    int count_max = 3;
};

struct BastionLogin {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string address_text;  // "{host}:{port}", as error texts name the bastion
    std::variant<SshKey, std::string> credential;  // the key, or the password
    // The known_hosts files to check the host key against (QUORVEL_SSH_KNOWN_HOSTS, or
    // libssh's own files), found once by the request thread; opened again at every login.
    KnownHostsSources known_hosts;
    Keepalive keepalive;
};

// Connects, verifies the host key and authenticates. The session is left in blocking mode.
// Each wait for the bastion (the TCP connection, each answer during set-up) lasts at most
// 30 seconds.
Result<SshSession> open_bastion_session(const BastionLogin& login);

}  // namespace quorvel::tunnel
