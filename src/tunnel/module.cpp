// The tunnel's module: what the request host reaches once the first connection through SSH
// loads it.

#include "core/tunnel.hpp"

namespace {

constexpr quorvel::tunnel::Tunnel kTunnel{
    .open_tunnel = quorvel::tunnel::open_tunnel,
};

}  // namespace

extern "C" [[gnu::visibility("default")]] const quorvel::tunnel::Tunnel* quorvel_tunnel() { return &kTunnel; }
