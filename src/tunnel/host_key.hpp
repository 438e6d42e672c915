#pragma once
// The bastion's host key, checked against OpenSSH known_hosts files and never written to them:
// a tunnel only goes to a host the user has already trusted.

#include <string>

#include <libssh/libssh.h>

#include "core/result.hpp"

namespace quorvel::tunnel {

// For a session whose handshake is done: passes when the bastion's key is listed for it; an
// unknown, changed or uncheckable key is an "SSH_HOSTKEY" error that shows its SHA256
// fingerprint where there is one. `address_text` names the bastion in the error texts.
Result<void> verify_host_key(ssh_session session, const std::string& address_text);

}  // namespace quorvel::tunnel
