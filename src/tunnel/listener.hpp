#pragma once
// The forwarder's listener on the IPv4 loopback interface, at a port the system chooses: only
// this machine can reach it, and two tunnels never share one.

#include <cstdint>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quorvel::tunnel {

struct LoopbackListener {
    UniqueFd fd;  // non-blocking, listening
    std::uint16_t port = 0;
};

// A bind or listen failure is "SSH_BIND" with the text "Could not bind local tunnel: {reason}";
// when the bound port cannot be learned, the reason alone is the text.
Result<LoopbackListener> bind_loopback_listener();

}  // namespace quorvel::tunnel
