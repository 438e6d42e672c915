#pragma once
// The local tunnel: checks a connection's SSH settings, opens an authenticated SSH session to
// the bastion and forwards a loopback listener through it to the database host.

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

// open_tunnel, as the tunnel's module hands it out.
inline constexpr const char* kTunnelEntry = "quorvel_tunnel_open";
using TunnelEntry = Result<OpenedTunnel> (*)(const ConnectionDraft& draft);

}  // namespace quorvel::tunnel
