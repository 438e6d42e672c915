#pragma once
// The TCP sockets the tunnel makes: the connection to the bastion, from the address text that
// names it ("host:port"), and the option every socket it carries SSH or relayed bytes on gets.

#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quorvel::tunnel {

// Connects to `address_text`: an IP literal with a port ("1.2.3.4:22", "[::1]:22") is used
// directly; any other text is split at its last colon and the host is looked up through the
// system resolver, the addresses being tried in the resolver's order. The bastion is the one
// address the tunnel connects to itself, so a failure is its "SSH_BASTION" error; when every
// attempt fails, the last failure is the one reported. Each attempt waits at most 30 seconds
// ("Connection timed out").
Result<UniqueFd> connect_address(std::string_view address_text);

// Small writes leave at once: SSH packets and a client's requests are latency-bound, and
// Nagle's delay would hold each one back for the previous one's acknowledgement.
void set_no_delay(int fd);

}  // namespace quorvel::tunnel
