#pragma once
// Opening a TCP connection to an address text ("host:port"), with the error texts that reach
// the client inside "SSH_BASTION" messages.

#include <string>
#include <string_view>

namespace quorvel::tunnel {

// "{description} (os error {number})" for an operating-system error number.
std::string os_error_text(int error_number);

// A connected, blocking TCP socket, or the text of the failure that prevented it.
struct ConnectOutcome {
    int fd = -1;
    std::string error;
    bool ok() const { return fd >= 0; }
};

// Connects to `address_text`: an IP literal with a port ("1.2.3.4:22", "[::1]:22") is used
// directly; any other text is split at its last colon and the host is looked up through the
// system resolver, the addresses being tried in the resolver's order. When every attempt
// fails, the last failure is reported.
ConnectOutcome connect_address(std::string_view address_text);

}  // namespace quorvel::tunnel
