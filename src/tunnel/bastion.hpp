#pragma once
// The SSH side of a tunnel: an authenticated session to the bastion over a socket we connected
// ourselves, its host key checked first.

#include <cstdint>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "tunnel/ssh_handles.hpp"

namespace quorvel::tunnel {

struct BastionLogin {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string address_text;  // "{host}:{port}", as error texts name the bastion
    std::variant<SshKey, std::string> credential;  // the key, or the password
};

// Connects, verifies the host key and authenticates. The session is left in blocking mode.
Result<SshSession> open_bastion_session(const BastionLogin& login);

}  // namespace quorvel::tunnel
