/*
 * Implements the relay's turn-based pump between one client socket and one libssh channel. start
 * builds the relay on the heap so the callbacks' userdata pointer stays valid, then sends the
 * channel open. The forwarder's loop asks poll_request what to poll, passes the result to service,
 * and uses has_ready_work for bytes libssh already holds. The callbacks only record held_ and
 * target_ended_; reading, writing and closing all happen in service and its helpers.
 */
#include "tunnel/relay.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "tunnel/address.hpp"

namespace quorvel::tunnel {

namespace {

// The client's own port, sent to the bastion as the channel's originator port; 0 when the peer
// address cannot be read or is neither IPv4 nor IPv6.
std::uint16_t peer_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

bool would_block(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

}  // namespace

Relay::Relay(UniqueFd client, const ChannelTarget& target, const ssh_counter_struct& session_counter)
    : target_(target), session_counter_(session_counter), client_(std::move(client)) {}

std::unique_ptr<Relay> Relay::start(ssh_session session, UniqueFd client, const ChannelTarget& target,
                                    const ssh_counter_struct& session_counter) {
    set_no_delay(client.get());
    std::unique_ptr<Relay> relay(new Relay(std::move(client), target, session_counter));
    relay->source_port_ = peer_port(relay->client_.get());
    relay->channel_ = SshChannel(ssh_channel_new(session));
    if (!relay->channel_) return nullptr;
    ssh_callbacks_init(&relay->callbacks_);
    relay->callbacks_.userdata = relay.get();
    relay->callbacks_.channel_data_function = on_channel_data;
    relay->callbacks_.channel_eof_function = on_channel_end;
    relay->callbacks_.channel_close_function = on_channel_end;
    relay->channel_.listen(&relay->callbacks_);
    relay->try_open();
    return relay;
}

// The callbacks run inside whichever libssh call reads the session socket, so they only record.
int Relay::on_channel_data(ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void* userdata) {
    if (is_stderr) return static_cast<int>(len);  // a forwarded port carries no second stream
    // Returning 0 consumes nothing, so libssh keeps the bytes buffered for
    // ssh_channel_read_nonblocking in deliver_to_client; held_ only remembers how many there are.
    static_cast<Relay*>(userdata)->held_ = len;
    return 0;
}

void Relay::on_channel_end(ssh_session, ssh_channel, void* userdata) {
    static_cast<Relay*>(userdata)->target_ended_ = true;
}

std::optional<pollfd> Relay::poll_request() const {
    if (state_ != State::Open) return std::nullopt;
    short events = 0;
    // Once the target has ended, the client's further bytes have nowhere to go.
    if (!up_pending() && !target_ended_) events |= POLLIN;
    if (down_pending()) events |= POLLOUT;
    return pollfd{client_.get(), events, 0};  // errors and hang-ups are reported anyway
}

bool Relay::has_ready_work() const {
    if (state_ != State::Open) return false;
    // Bytes libssh already holds never make the client socket ready, so without this the loop
    // could wait in poll while they sit unread.
    if (held_ > 0 && !down_pending()) return true;
    return target_ended_ && held_ == 0 && !down_pending();
}

void Relay::try_open() {
    int rc = ssh_channel_open_forward(channel_.get(), target_.host.c_str(), target_.port, "127.0.0.1", source_port_);
    // SSH_AGAIN means the answer has not arrived yet: the state stays Opening and the next service
    // call asks again.
    if (rc == SSH_OK) {
        state_ = State::Open;
    } else if (rc != SSH_AGAIN) {
        close();  // refused: the client is closed without a byte either way
    }
}

void Relay::service(short revents) {
    if (state_ == State::Closed) return;
    if (state_ == State::Opening) {
        try_open();
        if (state_ != State::Open) return;
    }
    // A reset (or a client gone both ways) leaves nothing to deliver in either direction.
    if (revents & (POLLERR | POLLHUP)) return close();
    deliver_to_client();
    if (state_ == State::Closed) return;
    // A refused piece is retried only when the session's input count has moved since the refusal,
    // because a window adjustment may have come. For example, blocked at 1000 bytes read and now
    // at 1200 means retry, while still at 1000 means wait.
    bool window_may_have_grown = up_pending() && up_blocked_at_ != session_input();
    if (window_may_have_grown || (!up_pending() && (revents & POLLIN))) {
        forward_from_client();
        if (state_ == State::Closed) return;
    }
    // Checked last, after this turn's delivery; a piece the client's socket could not take yet
    // keeps the relay open and polled for POLLOUT.
    if (target_ended_ && held_ == 0 && !down_pending()) close();
}

void Relay::deliver_to_client() {
    std::size_t budget = kTurnBudget;
    while (budget > 0) {
        if (!down_pending()) {
            if (held_ == 0) return;
            int n = ssh_channel_read_nonblocking(channel_.get(), down_.data(), kPieceSize, 0);
            if (n == SSH_ERROR) return close();
            if (n <= 0) {
                // 0 or SSH_AGAIN means libssh has nothing more for the channel just now, so the
                // callback's count is dropped until it reports again.
                held_ = 0;
                return;
            }
            held_ -= std::min<std::uint32_t>(held_, static_cast<std::uint32_t>(n));
            down_len_ = static_cast<std::size_t>(n);
            down_off_ = 0;
        }
        // MSG_NOSIGNAL turns a send to a closed client into EPIPE, handled as a close, rather than
        // a SIGPIPE.
        ssize_t w = ::send(client_.get(), down_.data() + down_off_, down_len_ - down_off_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (would_block(errno)) return;
            return close();
        }
        down_off_ += static_cast<std::size_t>(w);
        // With kTurnBudget at 32 pieces of 32 KiB, about 1 MiB goes to this client per turn before
        // other relays are served.
        budget -= std::min(budget, static_cast<std::size_t>(w));
        if (!down_pending()) down_off_ = down_len_ = 0;
    }
}

void Relay::forward_from_client() {
    std::size_t budget = kTurnBudget;
    for (;;) {
        if (up_pending()) {
            int w = ssh_channel_write(channel_.get(), up_.data() + up_off_, static_cast<uint32_t>(up_len_ - up_off_));
            if (w < 0) {
                // The target is gone; what it sent before going still reaches the client.
                if (target_ended_) {
                    up_off_ = up_len_ = 0;
                    return;
                }
                return close();
            }
            up_off_ += static_cast<std::size_t>(w);
            // The channel took only part of the piece because its window was full. The session's
            // input count is remembered so that service retries after more input has been read.
            if (up_pending()) {
                up_blocked_at_ = session_input();
                return;
            }
            up_blocked_at_ = kNotBlocked;
            up_off_ = up_len_ = 0;
            // Stops once the budget is spent: from 1 MiB, 31 full 32 KiB pieces leave 32768, and
            // the 32nd returns here, so at most 32 pieces go per turn.
            if (budget <= static_cast<std::size_t>(w)) return;
            budget -= static_cast<std::size_t>(w);
        }
        if (target_ended_) return;
        ssize_t n = ::recv(client_.get(), up_.data(), kPieceSize, 0);
        if (n == 0) return close();  // the client ended: both sides close
        if (n < 0) {
            if (errno == EINTR) continue;
            if (would_block(errno)) return;
            return close();
        }
        up_len_ = static_cast<std::size_t>(n);
        up_off_ = 0;
    }
}

void Relay::close() {
    channel_.reset();  // sends the close if the channel is open
    client_.reset();
    state_ = State::Closed;
}

void Relay::leave_to_session() {
    channel_.leave_to_session();
    client_.reset();
}

}  // namespace quorvel::tunnel
