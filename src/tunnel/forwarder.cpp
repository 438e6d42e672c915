#include "tunnel/forwarder.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/codes.hpp"
#include "tunnel/error_texts.hpp"

namespace quorvel::tunnel {

namespace {

// Reads of the session socket per turn: libssh reads at most 4 KiB at a time, and a turn that
// stops early costs a poll of every socket.
constexpr int kPumpRounds = 256;

bool would_block(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

}  // namespace

// One turn of the loop: poll the wake-up, the session socket, the listener and every open
// relay's client; let libssh read and write the session; accept; give each relay its turn
// (relay.hpp); sweep the closed ones. A turn that may have left work behind (libssh read
// input while the relays were served) polls without waiting next time.
struct Forwarder::Loop {
    SshSession session;
    UniqueFd listener;
    ChannelTarget target;
    int wake_fd;  // the forwarder's
    std::atomic<bool> stopping{false};
    // Set once the loop runs: true when it serves, false when it could not watch the session.
    std::promise<bool> ready;

    ssh_event event = nullptr;
    int session_fd = -1;  // libssh's, for as long as the session lives
    ssh_counter_struct socket_counter{};
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<pollfd> fds;
    std::vector<int> relay_slot;  // index into fds per relay, or -1

    Loop(SshSession s, UniqueFd listening, ChannelTarget t, int wake)
        : session(std::move(s)), listener(std::move(listening)), target(std::move(t)), wake_fd(wake) {}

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
            if (listener && fds[2].revents != 0) accept_all();
            std::uint64_t input_before = session_input();
            for (std::size_t i = 0; i < relays.size(); ++i) {
                // Relays accepted during this turn have no slot yet.
                int slot = i < relay_slot.size() ? relay_slot[i] : -1;
                short revents = slot >= 0 ? fds[static_cast<std::size_t>(slot)].revents : 0;
                relays[i]->service(revents);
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
        fds.push_back({listener.get(), POLLIN, 0});  // a negative fd is skipped by poll
        for (std::size_t i = 0; i < relays.size(); ++i) {
            std::optional<pollfd> request = relays[i]->poll_request();
            if (!request) continue;
            relay_slot[i] = static_cast<int>(fds.size());
            fds.push_back(*request);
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
            UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!client) {
                if (would_block(errno)) return;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Any other accept failure ends accepting for good: the port is closed.
                listener.reset();
                return;
            }
            if (auto relay = Relay::start(session.get(), std::move(client), target, socket_counter)) {
                relays.push_back(std::move(relay));
            }
        }
    }

    bool has_ready_work() const {
        return std::any_of(relays.begin(), relays.end(), [](const auto& relay) { return relay->has_ready_work(); });
    }

    void sweep() {
        relays.erase(std::remove_if(relays.begin(), relays.end(), [](const auto& r) { return r->closed(); }),
                     relays.end());
    }

    void shut_down() {
        for (auto& relay : relays) relay->leave_to_session();
        listener.reset();
        if (event != nullptr) {
            ssh_event_remove_session(event, session.get());
            ssh_event_free(event);
            event = nullptr;
        }
        session.reset();  // disconnects and frees the channels with the session
        relays.clear();
    }
};

Forwarder::Forwarder(std::uint16_t port, std::string cipher, UniqueFd wake, std::unique_ptr<Loop> loop)
    : port_(port), cipher_(std::move(cipher)), wake_(std::move(wake)), loop_(std::move(loop)) {}

Result<std::shared_ptr<Forwarder>> Forwarder::start(SshSession session, LoopbackListener listener,
                                                    ChannelTarget target) {
    auto failure = [](const std::string& reason) {
        return driver_error(codes::kSshBind, "Could not start local tunnel: " + reason);
    };
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The session and the listener close as they go out of scope.
    if (!wake) return failure(os_error_text(errno));
    std::string cipher;
    if (const char* name = ssh_get_cipher_out(session.get())) cipher = name;
    const int wake_fd = wake.get();
    auto loop = std::make_unique<Loop>(std::move(session), std::move(listener.fd), std::move(target), wake_fd);
    std::future<bool> running = loop->ready.get_future();
    std::shared_ptr<Forwarder> forwarder(
        new Forwarder(listener.port, std::move(cipher), std::move(wake), std::move(loop)));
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
        while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
}

}  // namespace quorvel::tunnel
