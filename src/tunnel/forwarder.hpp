#pragma once
// A running forwarder: a loopback listener whose every accepted connection is relayed through a
// direct-tcpip channel of one authenticated SSH session.
//
// libssh sessions are not thread-safe, so one event-loop thread per forwarder owns the session,
// its channels, the listener and the accepted sockets. Destroying the forwarder stops that
// thread and closes all of them.
//
// The listener stays bound for the forwarder's whole life, so that the port its session's
// client connects to can never be taken by someone else. When the SSH connection ends, its
// relays close with it, and the next connection accepted opens a new SSH session with the same
// login (its host key checked again); while that cannot be done, each accepted connection is
// closed at once, and the log says why.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "tunnel/bastion.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/ssh_handles.hpp"

namespace quorvel::tunnel {

class Forwarder {
public:
    // Takes the session authenticated with `login`, the login (to open the session again) and
    // the listener, starts the event loop and returns once the loop runs (before its first
    // accept). When the loop cannot be started, the session and the listener are closed and
    // the failure is an "SSH_BIND" error.
    static Result<std::shared_ptr<Forwarder>> start(BastionLogin login, SshSession session,
                                                    LoopbackListener listener, ChannelTarget target);
    // Stops the loop; one that is opening a new SSH session finishes that first (each of its
    // waits for the bastion is bounded, bastion.hpp).
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    std::uint16_t port() const { return port_; }
    // The cipher negotiated for the direction towards the bastion by the first session.
    const std::string& cipher() const { return cipher_; }

    struct Loop;

private:
    Forwarder(std::uint16_t port, std::string cipher, UniqueFd wake, std::unique_ptr<Loop> loop);

    std::uint16_t port_;
    std::string cipher_;
    // Wakes the loop out of its poll; valid for the whole life of a Forwarder, so that the
    // destructor can always stop the thread it joins. Declared before the loop, which reads
    // it, so that it is closed after the loop is gone.
    UniqueFd wake_;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace quorvel::tunnel
