#pragma once
// Owners of libssh's objects: each frees what it holds exactly once, on every path.

#include <sys/types.h>

#include <memory>
#include <type_traits>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "core/unique_fd.hpp"

namespace quorvel::tunnel {

struct KeyFreer {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFreer>;

// A session and the socket we connected for it (handed to libssh as SSH_OPTIONS_FD). libssh
// leaves a socket it was handed open when it disconnects, but closes it itself when the peer
// drops the connection; the socket is therefore recognised by its inode before it is closed,
// so that a descriptor number reused in the meantime is never closed by mistake.
class SshSession {
public:
    SshSession() = default;
    SshSession(ssh_session session, UniqueFd socket);
    ~SshSession() { reset(); }
    SshSession(SshSession&& other) noexcept;
    SshSession& operator=(SshSession&& other) noexcept;
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    ssh_session get() const { return session_; }
    explicit operator bool() const { return session_ != nullptr; }

    // Disconnects, frees the session with every channel it still has, and closes its socket
    // unless libssh already has.
    void reset();

private:
    ssh_session session_ = nullptr;
    UniqueFd socket_;
    ino_t socket_inode_ = 0;
};

// A channel of a session, with the callbacks it reports to. Freeing sends the channel's close
// when it is open; libssh may keep the channel in its session until the bastion's own close
// arrives, so the callbacks are removed first and can never reach their owner after it.
class SshChannel {
public:
    SshChannel() = default;
    explicit SshChannel(ssh_channel channel) : channel_(channel) {}
    ~SshChannel() { reset(); }
    SshChannel(SshChannel&& other) noexcept;
    SshChannel& operator=(SshChannel&& other) noexcept;
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    ssh_channel get() const { return channel_; }
    explicit operator bool() const { return channel_ != nullptr; }

    // Reports the channel's events to `callbacks` (which must outlive this owner's hold).
    void listen(ssh_channel_callbacks callbacks);

    // Closes the channel when it is open and frees it.
    void reset();

    // Leaves the channel to its session, which frees every channel it still has when it is
    // freed: for a session about to end, which then sends no close per channel.
    void leave_to_session();

private:
    void stop_listening();

    ssh_channel channel_ = nullptr;
    ssh_channel_callbacks callbacks_ = nullptr;
};

}  // namespace quorvel::tunnel
