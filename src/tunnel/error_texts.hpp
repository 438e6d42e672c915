#pragma once
// The texts of the tunnel's failures that reach the client inside its error messages.

#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "core/result.hpp"

namespace quorvel::tunnel {

// "{description} (os error {number})" for an operating-system error number.
std::string os_error_text(int error_number);

// libssh's last error on `session`, masked: libssh's texts are its own, and whatever they
// quote (a bastion's disconnect message, say), no password leaves through them, whole or cut.
std::string session_error_text(ssh_session session);

// "SSH_BASTION": "Could not reach SSH bastion {address_text}: {reason}".
DriverError bastion_unreachable(std::string_view address_text, std::string_view reason);

}  // namespace quorvel::tunnel
