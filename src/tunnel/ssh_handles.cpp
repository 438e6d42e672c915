/*
 * Implements the release rules of the session and channel owners. A session remembers its socket's
 * inode when constructed, and reset disconnects and frees the session, then closes the socket only
 * if that inode still sits at the descriptor number. A channel removes its callbacks before it is
 * freed, or before it is simply forgotten in leave_to_session. Moves take the source's handles and
 * null them, so only one owner ever frees them.
 */
#include "tunnel/ssh_handles.hpp"

#include <sys/stat.h>

#include <utility>

namespace quorvel::tunnel {

namespace {

// 0 when `fd` is no socket (or cannot be looked at).
ino_t socket_inode(int fd) {
    struct stat info {};
    // A negative descriptor, a failed fstat or a non-socket gives 0, which reset treats as not
    // ours.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return 0;
    return info.st_ino;
}

}  // namespace

SshSession::SshSession(ssh_session session, UniqueFd socket)
    : session_(session), socket_(std::move(socket)), socket_inode_(socket_inode(socket_.get())) {}

SshSession::SshSession(SshSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      socket_(std::move(other.socket_)),
      socket_inode_(std::exchange(other.socket_inode_, 0)) {}

SshSession& SshSession::operator=(SshSession&& other) noexcept {
    if (this != &other) {
        reset();
        session_ = std::exchange(other.session_, nullptr);
        socket_ = std::move(other.socket_);
        socket_inode_ = std::exchange(other.socket_inode_, 0);
    }
    return *this;
}

void SshSession::reset() {
    if (session_ != nullptr) {
        ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
    }
    if (!socket_) return;
    // For example, libssh closed descriptor 7 after the peer dropped, and a later open took 7 for
    // a file. fstat then shows no socket, 0 differs from the stored inode, and the number is
    // released, not closed.
    bool still_ours = socket_inode_ != 0 && socket_inode(socket_.get()) == socket_inode_;
    if (still_ours) {
        socket_.reset();
    } else {
        socket_.release();  // libssh closed it; the number may belong to someone else by now
    }
}

SshChannel::SshChannel(SshChannel&& other) noexcept
    : channel_(std::exchange(other.channel_, nullptr)), callbacks_(std::exchange(other.callbacks_, nullptr)) {}

SshChannel& SshChannel::operator=(SshChannel&& other) noexcept {
    if (this != &other) {
        reset();
        channel_ = std::exchange(other.channel_, nullptr);
        callbacks_ = std::exchange(other.callbacks_, nullptr);
    }
    return *this;
}

void SshChannel::listen(ssh_channel_callbacks callbacks) {
    callbacks_ = callbacks;
    ssh_set_channel_callbacks(channel_, callbacks_);
}

void SshChannel::stop_listening() {
    if (callbacks_ != nullptr) ssh_remove_channel_callbacks(channel_, callbacks_);
    callbacks_ = nullptr;
}

void SshChannel::reset() {
    if (channel_ == nullptr) return;
    stop_listening();
    ssh_channel_free(channel_);  // sends the close if the channel is open
    channel_ = nullptr;
}

void SshChannel::leave_to_session() {
    if (channel_ == nullptr) return;
    stop_listening();
    channel_ = nullptr;
}

}  // namespace quorvel::tunnel
