// The tunnel's module: loaded by the engine for the first connection through SSH.

#include "core/tunnel.hpp"

extern "C" [[gnu::visibility("default")]] quorvel::Result<quorvel::tunnel::OpenedTunnel> quorvel_tunnel_open(
    const quorvel::ConnectionDraft& draft) {
    return quorvel::tunnel::open_tunnel(draft);
}
