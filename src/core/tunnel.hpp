#pragma once
// The local tunnel as the request host sees it: checks a connection's SSH settings, opens an
// authenticated SSH session to the bastion and forwards a loopback listener through it to the
// database host. The host reaches it through the table that the tunnel's module hands out.

#include <cstdint>
#include <memory>
#include <string>

#include "core/records.hpp"
#include "core/result.hpp"

namespace quorvel::tunnel {

// A running forwarder. Destroying the last handle closes its listener, its channels and its
// SSH session.
class Forwarder;

struct OpenedTunnel {
    std::string host;  // the listener's loopback address, "127.0.0.1"
    std::uint16_t port = 0;
    std::shared_ptr<Forwarder> forwarder;
};

Result<OpenedTunnel> open_tunnel(const ConnectionDraft& draft);

// The functions above, as the module hands them out.
struct Tunnel {
    Result<OpenedTunnel> (*open_tunnel)(const ConnectionDraft& draft);
};

// The module's one entry point.
inline constexpr const char* kTunnelEntry = "quorvel_tunnel";
using TunnelEntry = const Tunnel* (*)();

}  // namespace quorvel::tunnel
