#pragma once
// A running forwarder: a loopback listener whose every accepted connection is relayed through a
// direct-tcpip channel of one authenticated SSH session.
//
// libssh sessions are not thread-safe, so one event-loop thread per forwarder owns the session,
// its channels, the listener and the accepted sockets. Destroying the forwarder stops that
// thread and closes all of them.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "tunnel/bastion.hpp"

namespace quorvel::tunnel {

// Where each channel leads, as the bastion resolves it.
struct ChannelTarget {
    std::string host;
    std::uint16_t port = 0;
};

class Forwarder {
public:
    // Takes the authenticated session and the listening socket, starts the event loop and
    // returns once the loop runs (before its first accept). When the loop cannot be started,
    // the session and the listener are closed and the failure is an "SSH_BIND" error.
    static Result<std::shared_ptr<Forwarder>> start(SshSession session, int listener_fd, std::uint16_t port,
                                                    ChannelTarget target);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    std::uint16_t port() const { return port_; }
    // The cipher negotiated for the direction towards the bastion.
    const std::string& cipher() const { return cipher_; }

    struct Loop;

private:
    Forwarder(std::uint16_t port, std::string cipher, int wake_fd, std::unique_ptr<Loop> loop);

    std::uint16_t port_;
    std::string cipher_;
    // Wakes the loop out of its poll; valid for the whole life of a Forwarder, so that the
    // destructor can always stop the thread it joins.
    int wake_fd_;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace quorvel::tunnel
