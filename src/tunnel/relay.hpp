#pragma once
// One accepted client connection, relayed through one direct-tcpip channel of the forwarder's
// SSH session. Every call runs on the forwarder's thread, which owns the session.
//
// A relay's life, as `service` and libssh's callbacks move it on:
//
//   Opening   the channel's open is sent and not yet answered; the client is not polled
//   Relaying  the channel is open; bytes flow both ways
//   Draining  the channel is open and the target has ended: the client's further bytes have
//             nowhere to go and are not read; what libssh holds and the piece in hand still
//             reach the client
//   Closed    channel freed, client closed; the loop sweeps the relay away
//
// In the code, `state_` is Opening, Open or Closed, and `target_ended_` (set by the callback)
// tells Draining from Relaying, so that an end that came before the open's answer is kept.
//
//   event                                      Opening          Relaying         Draining
//   -----------------------------------------  ---------------  ---------------  ---------------
//   the open is confirmed                      Relaying, or     -                -
//                                              Draining if the
//                                              end came first
//   the open is refused or fails               Closed           -                -
//   the target sends EOF or close (callback)   remembered       Draining         Draining
//   the client socket reports error or hang-up (not polled)     Closed           Closed
//   the client ends its stream (recv 0)        -                Closed           (not read)
//   recv from / send to the client fails       -                Closed           Closed
//   reading the channel fails                  -                Closed           Closed
//   writing the channel fails                  -                Closed           piece dropped
//   nothing held, nothing in hand              -                -                Closed
//   the forwarder ends                         Closed           Closed           Closed
//
// A turn of `service` takes the events in this order: the open's answer, the client's error or
// hang-up, delivery to the client, forwarding from the client, the drained check.
//
// Within Relaying and Draining each direction keeps one piece in hand:
//   up (client to target): the piece read from the client until the channel has taken all of
//     it. A piece that the channel's window refused is retried once the session has read more
//     input (`up_blocked_at_`), as only the bastion's window adjustment can make room; the
//     client is read again only when no piece is in hand.
//   down (target to client): `held_`, the bytes libssh holds for the channel (from its data
//     callback), is read into a piece, which is sent to the client; while the client's socket
//     is full the relay polls it for POLLOUT.

#include <poll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "core/unique_fd.hpp"
#include "tunnel/ssh_handles.hpp"

namespace quorvel::tunnel {

// Where each channel leads, as the bastion resolves it.
struct ChannelTarget {
    std::string host;
    std::uint16_t port = 0;
};

class Relay {
public:
    // Relays `client` to `target` through a new channel of `session`, whose open is sent at
    // once. `session_counter` counts the session socket's input. Both outlive the relay. When
    // libssh cannot make a channel, the client is closed and there is no relay.
    static std::unique_ptr<Relay> start(ssh_session session, UniqueFd client, const ChannelTarget& target,
                                        const ssh_counter_struct& session_counter);
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // What the client socket is polled for this turn; nothing while opening or closed.
    std::optional<pollfd> poll_request() const;

    // One turn: finishes the open, then moves what each direction can. `revents` is what the
    // poll reported for the client socket (0 when it was not polled).
    void service(short revents);

    // Whether a turn has work even though no socket is ready: bytes libssh already holds for
    // the channel, or a drained relay to close.
    bool has_ready_work() const;

    bool closed() const { return state_ == State::Closed; }
    // Whether the bastion has not answered the channel's open yet.
    bool opening() const { return state_ == State::Opening; }

    // For the forwarder's end: closes the client and leaves the channel to the session, which
    // ends right after and frees it.
    void leave_to_session();

private:
    enum class State : std::uint8_t { Opening, Open, Closed };

    Relay(UniqueFd client, const ChannelTarget& target, const ssh_counter_struct& session_counter);

    static int on_channel_data(ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void* userdata);
    static void on_channel_end(ssh_session, ssh_channel, void* userdata);

    std::uint64_t session_input() const { return session_counter_.in_bytes; }
    bool up_pending() const { return up_off_ < up_len_; }
    bool down_pending() const { return down_off_ < down_len_; }

    void try_open();
    void deliver_to_client();
    void forward_from_client();
    void close();

    // Each direction moves bytes in pieces of at most this size, forwarding each piece as soon
    // as it is read. 32 KiB is the SSH maximum packet size: every piece from the client becomes
    // one SSH packet, and every piece to the client one write. With 8 KiB pieces the per-packet
    // and per-call costs (encryption set-up, random padding, a flush per packet) cut the
    // client-to-bastion rate to about half.
    static constexpr std::size_t kPieceSize = 32768;
    // Bytes one direction may move per turn of the loop before the other relays get theirs.
    static constexpr std::size_t kTurnBudget = 32 * kPieceSize;
    static constexpr std::uint64_t kNotBlocked = ~std::uint64_t{0};

    const ChannelTarget& target_;
    const ssh_counter_struct& session_counter_;
    UniqueFd client_;
    std::uint16_t source_port_ = 0;
    ssh_channel_callbacks_struct callbacks_{};
    // Declared after the client and the callbacks: a relay that ends frees its channel (which
    // removes the callbacks) before it closes the client.
    SshChannel channel_;
    State state_ = State::Opening;
    bool target_ended_ = false;

    // Client to bastion: the piece read from the client and how much of it the channel took.
    std::array<char, kPieceSize> up_{};
    std::size_t up_len_ = 0;
    std::size_t up_off_ = 0;
    // Session input count when the channel's window last refused bytes; retried after more input.
    std::uint64_t up_blocked_at_ = kNotBlocked;

    // Bastion to client: the piece taken from the channel and how much of it the client took.
    std::array<char, kPieceSize> down_{};
    std::size_t down_len_ = 0;
    std::size_t down_off_ = 0;
    // Bytes libssh holds for this channel, as its data callback last reported.
    std::uint32_t held_ = 0;
};

}  // namespace quorvel::tunnel
