#include "tunnel/tunnel.hpp"

namespace quorvel::tunnel {

class Forwarder {};

Result<OpenedTunnel> open_tunnel(const ConnectionDraft&) {
    return driver_error("SSH_CONFIG", "SSH tunnels are not available in this build");
}

}  // namespace quorvel::tunnel
