#pragma once
// The client's private key for a key login, read before any network traffic.

#include <string>

#include "core/result.hpp"
#include "tunnel/ssh_handles.hpp"

namespace quorvel::tunnel {

// Reads an unencrypted private key (OpenSSH or PEM form). `path` is shown in error texts as
// given; a leading "~/" is taken relative to the user's home directory.
Result<SshKey> load_private_key(const std::string& path);

}  // namespace quorvel::tunnel
