#include "tunnel/forwarder.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>
#include <vector>

#include "core/codes.hpp"
#include "tunnel/address.hpp"

namespace quorvel::tunnel {

namespace {

// Each direction of a relay moves bytes in pieces of at most this size, forwarding each piece as
// soon as it is read. 32 KiB is the SSH maximum packet size: every piece from the client
// becomes one SSH packet, and every piece to the client one write. With 8 KiB pieces the
// per-packet and per-call costs (encryption set-up, random padding, a flush per packet) cut
// the client-to-bastion rate to about half.
constexpr std::size_t kPieceSize = 32768;
// Bytes one direction of one relay may move per turn of the loop before the others get theirs.
constexpr std::size_t kTurnBudget = 32 * kPieceSize;
// Reads of the session socket per turn: libssh reads at most 4 KiB at a time, and a turn that
// stops early costs a poll of every socket.
constexpr int kPumpRounds = 256;
constexpr std::uint64_t kNotBlocked = ~std::uint64_t{0};

struct Relay {
    int client_fd = -1;
    ssh_channel channel = nullptr;
    std::uint16_t source_port = 0;
    bool opening = true;
    bool dead = false;
    ssh_channel_callbacks_struct callbacks{};

    // Client to bastion: the piece read from the client and how much of it the channel took.
    std::array<char, kPieceSize> up{};
    std::size_t up_len = 0;
    std::size_t up_off = 0;
    // Session input count when the channel's window last refused bytes; retried after more input.
    std::uint64_t up_blocked_at = kNotBlocked;

    // Bastion to client: the piece taken from the channel and how much of it the client took.
    std::array<char, kPieceSize> down{};
    std::size_t down_len = 0;
    std::size_t down_off = 0;
    // Bytes libssh holds for this channel, as its data callback last reported.
    std::uint32_t held = 0;
    bool remote_eof = false;

    bool up_pending() const { return up_off < up_len; }
    bool down_pending() const { return down_off < down_len; }
};

// The callbacks run inside whichever libssh call reads the session socket, so they only record.
int on_channel_data(ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void* userdata) {
    if (is_stderr) return static_cast<int>(len);  // a forwarded port carries no second stream
    static_cast<Relay*>(userdata)->held = len;
    return 0;
}

void on_channel_end(ssh_session, ssh_channel, void* userdata) { static_cast<Relay*>(userdata)->remote_eof = true; }

void set_no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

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

struct Forwarder::Loop {
    SshSession session;
    int listener_fd;
    ChannelTarget target;
    int wake_fd;
    std::atomic<bool> stopping{false};
    // Set once the loop runs: true when it serves, false when it could not watch the session.
    std::promise<bool> ready;

    ssh_event event = nullptr;
    int session_fd = -1;
    ssh_counter_struct socket_counter{};
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<pollfd> fds;
    std::vector<int> relay_slot;  // index into fds per relay, or -1

    Loop(SshSession s, int listener, ChannelTarget t, int wake)
        : session(std::move(s)), listener_fd(listener), target(std::move(t)), wake_fd(wake) {}

    std::uint64_t session_input() const { return socket_counter.in_bytes; }

    bool session_alive() {
        return ssh_is_connected(session.get()) != 0 &&
               (ssh_get_status(session.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
    }

    void run() {
        pthread_setname_np(pthread_self(), "quorvel-tunnel");
        ssh_set_blocking(session.get(), 0);
        ssh_set_counters(session.get(), &socket_counter, nullptr);
        session_fd = ssh_get_fd(session.get());
        event = ssh_event_new();
        bool usable = event != nullptr && ssh_event_add_session(event, session.get()) == SSH_OK;
        ready.set_value(usable);
        if (usable) serve();
        shut_down();
    }

    void serve() {
        bool more_work = false;
        while (!stopping.load()) {
            build_poll_set();
            int rc = ::poll(fds.data(), fds.size(), more_work ? 0 : -1);
            if (rc < 0 && errno != EINTR) return;
            if (rc < 0) continue;
            if (fds[0].revents != 0) drain_wake();
            if (stopping.load()) return;
            if (fds[1].revents != 0 && !pump_session()) return;
            if (listener_fd >= 0 && fds[2].revents != 0) accept_all();
            std::uint64_t input_before = session_input();
            for (std::size_t i = 0; i < relays.size(); ++i) {
                // Relays accepted during this turn have no slot yet.
                int slot = i < relay_slot.size() ? relay_slot[i] : -1;
                short revents = slot >= 0 ? fds[static_cast<std::size_t>(slot)].revents : 0;
                service(*relays[i], revents);
            }
            if (!session_alive()) return;
            // Bytes that libssh read while we served the relays may have made data, window or
            // channel confirmations available without the socket becoming readable again.
            more_work = session_input() != input_before || has_ready_work();
            sweep();
        }
    }

    void build_poll_set() {
        fds.clear();
        relay_slot.assign(relays.size(), -1);
        fds.push_back({wake_fd, POLLIN, 0});
        short session_events = POLLIN;
        if (ssh_get_status(session.get()) & SSH_WRITE_PENDING) session_events |= POLLOUT;
        fds.push_back({session_fd, session_events, 0});
        fds.push_back({listener_fd, POLLIN, 0});  // a negative fd is skipped by poll
        for (std::size_t i = 0; i < relays.size(); ++i) {
            const Relay& r = *relays[i];
            if (r.dead || r.opening) continue;  // an opening relay's client is not read yet
            short events = 0;
            // Once the target has ended, the client's further bytes have nowhere to go.
            if (!r.up_pending() && !r.remote_eof) events |= POLLIN;
            if (r.down_pending()) events |= POLLOUT;
            relay_slot[i] = static_cast<int>(fds.size());
            fds.push_back({r.client_fd, events, 0});  // errors and hang-ups are reported anyway
        }
    }

    void drain_wake() {
        std::uint64_t value = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_fd, &value, sizeof value);
    }

    // Lets libssh read and write the session socket until it has nothing more to do this turn.
    bool pump_session() {
        for (int round = 0; round < kPumpRounds; ++round) {
            int rc = ssh_event_dopoll(event, 0);
            if (rc == SSH_ERROR || !session_alive()) return false;
            if (rc == SSH_AGAIN) break;
        }
        return true;
    }

    void accept_all() {
        for (;;) {
            int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (would_block(errno)) return;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Any other accept failure ends accepting for good: the port is closed.
                ::close(listener_fd);
                listener_fd = -1;
                return;
            }
            start_relay(fd);
        }
    }

    void start_relay(int client_fd) {
        set_no_delay(client_fd);
        auto relay = std::make_unique<Relay>();
        relay->client_fd = client_fd;
        relay->source_port = peer_port(client_fd);
        relay->channel = ssh_channel_new(session.get());
        if (relay->channel == nullptr) {
            ::close(client_fd);
            return;
        }
        ssh_callbacks_init(&relay->callbacks);
        relay->callbacks.userdata = relay.get();
        relay->callbacks.channel_data_function = on_channel_data;
        relay->callbacks.channel_eof_function = on_channel_end;
        relay->callbacks.channel_close_function = on_channel_end;
        ssh_set_channel_callbacks(relay->channel, &relay->callbacks);
        relays.push_back(std::move(relay));
        try_open(*relays.back());
    }

    void try_open(Relay& r) {
        int rc = ssh_channel_open_forward(r.channel, target.host.c_str(), target.port, "127.0.0.1", r.source_port);
        if (rc == SSH_OK) {
            r.opening = false;
        } else if (rc != SSH_AGAIN) {
            close_relay(r);  // refused: the client is closed without a byte either way
        }
    }

    void service(Relay& r, short revents) {
        if (r.dead) return;
        if (r.opening) {
            try_open(r);
            if (r.dead || r.opening) return;
        }
        // A reset (or a client gone both ways) leaves nothing to deliver in either direction.
        if (revents & (POLLERR | POLLHUP)) return close_relay(r);
        deliver_to_client(r);
        if (r.dead) return;
        bool window_may_have_grown = r.up_pending() && r.up_blocked_at != session_input();
        if (window_may_have_grown || (!r.up_pending() && (revents & POLLIN))) {
            forward_from_client(r);
            if (r.dead) return;
        }
        if (r.remote_eof && r.held == 0 && !r.down_pending()) close_relay(r);
    }

    void deliver_to_client(Relay& r) {
        std::size_t budget = kTurnBudget;
        while (budget > 0) {
            if (!r.down_pending()) {
                if (r.held == 0) return;
                int n = ssh_channel_read_nonblocking(r.channel, r.down.data(), kPieceSize, 0);
                if (n == SSH_ERROR) return close_relay(r);
                if (n <= 0) {
                    r.held = 0;
                    return;
                }
                r.held -= std::min<std::uint32_t>(r.held, static_cast<std::uint32_t>(n));
                r.down_len = static_cast<std::size_t>(n);
                r.down_off = 0;
            }
            ssize_t w = ::send(r.client_fd, r.down.data() + r.down_off, r.down_len - r.down_off,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (would_block(errno)) return;
                return close_relay(r);
            }
            r.down_off += static_cast<std::size_t>(w);
            budget -= std::min(budget, static_cast<std::size_t>(w));
            if (!r.down_pending()) r.down_off = r.down_len = 0;
        }
    }

    void forward_from_client(Relay& r) {
        std::size_t budget = kTurnBudget;
        for (;;) {
            if (r.up_pending()) {
                int w = ssh_channel_write(r.channel, r.up.data() + r.up_off,
                                          static_cast<uint32_t>(r.up_len - r.up_off));
                if (w < 0) {
                    // The target is gone; what it sent before going still reaches the client.
                    if (r.remote_eof) {
                        r.up_off = r.up_len = 0;
                        return;
                    }
                    return close_relay(r);
                }
                r.up_off += static_cast<std::size_t>(w);
                if (r.up_pending()) {
                    r.up_blocked_at = session_input();
                    return;
                }
                r.up_blocked_at = kNotBlocked;
                r.up_off = r.up_len = 0;
                if (budget <= static_cast<std::size_t>(w)) return;
                budget -= static_cast<std::size_t>(w);
            }
            if (r.remote_eof) return;
            ssize_t n = ::recv(r.client_fd, r.up.data(), kPieceSize, 0);
            if (n == 0) return close_relay(r);  // the client ended: both sides close
            if (n < 0) {
                if (errno == EINTR) continue;
                if (would_block(errno)) return;
                return close_relay(r);
            }
            r.up_len = static_cast<std::size_t>(n);
            r.up_off = 0;
        }
    }

    bool has_ready_work() const {
        for (const auto& relay : relays) {
            const Relay& r = *relay;
            if (r.dead || r.opening) continue;
            if (r.held > 0 && !r.down_pending()) return true;
            if (r.remote_eof && r.held == 0 && !r.down_pending()) return true;
        }
        return false;
    }

    void close_relay(Relay& r) {
        if (r.channel != nullptr) {
            ssh_remove_channel_callbacks(r.channel, &r.callbacks);
            ssh_channel_free(r.channel);  // sends the close if the channel is open
            r.channel = nullptr;
        }
        if (r.client_fd >= 0) ::close(r.client_fd);
        r.client_fd = -1;
        r.dead = true;
    }

    void sweep() {
        relays.erase(std::remove_if(relays.begin(), relays.end(), [](const auto& r) { return r->dead; }),
                     relays.end());
    }

    void shut_down() {
        for (auto& relay : relays) {
            if (relay->channel != nullptr) ssh_remove_channel_callbacks(relay->channel, &relay->callbacks);
            if (relay->client_fd >= 0) ::close(relay->client_fd);
        }
        if (listener_fd >= 0) ::close(listener_fd);
        listener_fd = -1;
        if (event != nullptr) {
            ssh_event_remove_session(event, session.get());
            ssh_event_free(event);
            event = nullptr;
        }
        session.reset();  // disconnects and frees the channels with the session
        relays.clear();
    }
};

Forwarder::Forwarder(std::uint16_t port, std::string cipher, int wake_fd, std::unique_ptr<Loop> loop)
    : port_(port), cipher_(std::move(cipher)), wake_fd_(wake_fd), loop_(std::move(loop)) {}

Result<std::shared_ptr<Forwarder>> Forwarder::start(SshSession session, int listener_fd, std::uint16_t port,
                                                    ChannelTarget target) {
    auto failure = [](const std::string& reason) {
        return driver_error(codes::kSshBind, "Could not start local tunnel: " + reason);
    };
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        int error_number = errno;
        ::close(listener_fd);
        return failure(os_error_text(error_number));  // the session closes as it goes out of scope
    }
    std::string cipher;
    if (const char* name = ssh_get_cipher_out(session.get())) cipher = name;
    auto loop = std::make_unique<Loop>(std::move(session), listener_fd, std::move(target), wake_fd);
    std::future<bool> running = loop->ready.get_future();
    std::shared_ptr<Forwarder> forwarder(new Forwarder(port, std::move(cipher), wake_fd, std::move(loop)));
    try {
        forwarder->thread_ = std::thread([loop = forwarder->loop_.get()] { loop->run(); });
    } catch (const std::system_error& e) {
        forwarder->loop_->shut_down();
        return failure(os_error_text(e.code().value()));
    }
    // A loop that could not watch the session has closed it and the listener already.
    if (!running.get()) return failure("could not watch the SSH session");
    return forwarder;
}

Forwarder::~Forwarder() {
    if (thread_.joinable()) {
        loop_->stopping.store(true);
        std::uint64_t one = 1;
        while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    loop_.reset();
    ::close(wake_fd_);
}

}  // namespace quorvel::tunnel
