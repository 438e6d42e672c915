#include "tunnel/forwarder.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <libssh/server.h>  // ssh_send_keepalive, which serves a client session as well

#include "core/codes.hpp"
#include "process/logging.hpp"
#include "tunnel/error_texts.hpp"

namespace quorvel::tunnel {

namespace {

using Clock = std::chrono::steady_clock;

// Reads of the session socket per turn: libssh reads at most 4 KiB at a time, and a turn that
// stops early costs a poll of every socket.
constexpr int kPumpRounds = 256;
// After an accept fails for a reason that passes (out of descriptors or memory), the listener
// is left alone this long; the connections waiting on it stay queued.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// After poll itself fails (out of memory), the loop tries again this much later.
constexpr auto kPollPause = std::chrono::milliseconds(100);
// Connections whose channel the bastion has not confirmed yet hold a descriptor each; past
// this many, a bastion that stopped answering would have the client's retries pile up, so
// further connections are closed at once. A session's client opens a few at a time.
constexpr std::size_t kMaxWaitingConnections = 64;
// After the bastion refuses the login, the same login is tried again only after a pause that
// doubles from the first to the last: 0, 4, 12, 28, 60, 124, 252 s, then every 5 minutes.
// That is 7 refused logins in the first five minutes and 2 per ten minutes from then on, below
// what lockout rules count (fail2ban's default jail: 5 in 10 minutes) once the pause is at its
// longest, where every client connection used to cost one. A login refused because the
// password changed never works again by itself; connecting again with the new one opens a
// tunnel of its own, without a pause.
constexpr auto kFirstLoginPause = std::chrono::seconds(4);
constexpr auto kLongestLoginPause = std::chrono::seconds(300);
constexpr std::string_view kLogTarget = "quorvel::tunnel";

bool would_block(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

}  // namespace

// One turn of the loop: poll the wake-up, the session socket, the listener and every open
// relay's client; let libssh read and write the session; accept; give each relay its turn
// (relay.hpp); sweep the closed ones. A turn that may have left work behind (libssh read
// input while the relays were served) polls without waiting next time.
//
// The SSH connection can end at any turn; its relays end with it, and the loop goes on with
// no session until a connection is accepted, which opens one again (forwarder.hpp).
struct Forwarder::Loop {
    BastionLogin login;
    UniqueFd listener;
    ChannelTarget target;
    int wake_fd;  // the forwarder's
    std::atomic<bool> stopping{false};
    // Set once the loop runs: true when it serves, false when it could not watch the session.
    std::promise<bool> ready;

    SshSession session;  // empty while the SSH connection is down
    ssh_event event = nullptr;
    int session_fd = -1;  // libssh's, for as long as the session lives
    ssh_counter_struct socket_counter{};
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<pollfd> fds;
    std::vector<int> relay_slot;  // index into fds per relay, or -1
    std::optional<Clock::time_point> accept_paused_until;
    // After a refused login: no login is tried before `login_paused_until`; the next pause is
    // twice `login_pause`.
    std::optional<Clock::time_point> login_paused_until;
    Clock::duration login_pause{};
    // The bastion's liveness: when its last byte came, the input count then, and how many
    // keepalives went out since.
    Clock::time_point last_input_at;
    std::uint64_t input_seen = 0;
    int keepalives_unanswered = 0;
    // The last trouble logged, so that one that repeats (with every connection the client
    // tries while the bastion is away) is logged once.
    std::string last_logged;

    Loop(BastionLogin l, SshSession s, UniqueFd listening, ChannelTarget t, int wake)
        : login(std::move(l)), listener(std::move(listening)), target(std::move(t)), wake_fd(wake),
          session(std::move(s)) {}

    std::uint64_t session_input() const { return socket_counter.in_bytes; }

    bool session_alive() {
        return ssh_is_connected(session.get()) != 0 &&
               (ssh_get_status(session.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
    }

    void run() {
        pthread_setname_np(pthread_self(), "quorvel-tunnel");
        bool usable = watch_session();
        ready.set_value(usable);
        if (usable) serve();
        shut_down();
    }

    // Takes `session` into the loop: non-blocking, its socket's input counted, and watched by
    // an event. A session that cannot be watched is closed.
    bool watch_session() {
        ssh_set_blocking(session.get(), 0);
        socket_counter = {};
        ssh_set_counters(session.get(), &socket_counter, nullptr);
        session_fd = ssh_get_fd(session.get());
        last_input_at = Clock::now();
        input_seen = 0;
        keepalives_unanswered = 0;
        event = ssh_event_new();
        if (event != nullptr && ssh_event_add_session(event, session.get()) == SSH_OK) return true;
        if (event != nullptr) ssh_event_free(event);
        event = nullptr;
        session.reset();
        session_fd = -1;
        return false;
    }

    void serve() {
        bool more_work = false;
        while (!stopping.load()) {
            build_poll_set();
            int rc = ::poll(fds.data(), fds.size(), poll_timeout(more_work));
            more_work = false;
            if (rc < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(kPollPause);
                continue;
            }
            if (fds[0].revents != 0) drain_wake();
            if (stopping.load()) return;
            if (session && fds[1].revents != 0 && !pump_session()) {
                session_lost();
                continue;
            }
            if (fds[2].revents != 0) take_connections();
            if (!session) continue;
            std::uint64_t input_before = session_input();
            for (std::size_t i = 0; i < relays.size(); ++i) {
                // Relays accepted during this turn have no slot yet.
                int slot = i < relay_slot.size() ? relay_slot[i] : -1;
                short revents = slot >= 0 ? fds[static_cast<std::size_t>(slot)].revents : 0;
                relays[i]->service(revents);
            }
            if (!session_alive()) {
                session_lost();
                continue;
            }
            // Bytes that libssh read while we served the relays may have made data, window or
            // channel confirmations available without the socket becoming readable again.
            more_work = session_input() != input_before || has_ready_work();
            sweep();
            if (!keep_alive()) {
                bastion_silent();
                continue;
            }
            if (session_input() != input_before) more_work = true;
        }
    }

    bool accept_paused() {
        if (accept_paused_until && Clock::now() >= *accept_paused_until) accept_paused_until.reset();
        return accept_paused_until.has_value();
    }

    int poll_timeout(bool more_work) {
        if (more_work) return 0;
        std::optional<Clock::time_point> wake;
        if (accept_paused()) wake = accept_paused_until;
        if (auto due = keepalive_due(); due && (!wake || *due < *wake)) wake = due;
        if (!wake) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, 60'000));
    }

    // When the bastion, silent so far, is next sent a keepalive or found gone; none without a
    // session or with keepalives off.
    std::optional<Clock::time_point> keepalive_due() const {
        if (!session || login.keepalive.interval_seconds <= 0) return std::nullopt;
        return last_input_at + std::chrono::seconds(login.keepalive.interval_seconds) * (keepalives_unanswered + 1);
    }

    // Sends a keepalive when the bastion has been silent for an interval; false once
    // `count_max` of them in a row went unanswered. Any byte from the bastion answers.
    bool keep_alive() {
        if (session_input() != input_seen) {
            input_seen = session_input();
            last_input_at = Clock::now();
            keepalives_unanswered = 0;
        }
        auto due = keepalive_due();
        if (!due || Clock::now() < *due) return true;
        if (keepalives_unanswered >= login.keepalive.count_max) return false;
        // libssh keeps the answer to the last keepalive until the next call, which then only
        // takes it in (a refusal, as OpenSSH answers, reads as SSH_ERROR) and sends nothing;
        // SSH_AGAIN means one is out, just sent or still unanswered.
        if (ssh_send_keepalive(session.get()) != SSH_AGAIN && session_alive()) ssh_send_keepalive(session.get());
        ++keepalives_unanswered;
        return true;
    }

    // No answer to the keepalives: the connection is dropped like one that ended, and the
    // next connection through the tunnel opens a new one.
    void bastion_silent() {
        const int seconds = login.keepalive.interval_seconds * (login.keepalive.count_max + 1);
        log_trouble("the SSH connection to bastion " + login.address_text + " was dropped: no answer for " +
                    std::to_string(seconds) + " s, " + std::to_string(login.keepalive.count_max) +
                    " keepalives unanswered; the next connection through the tunnel opens a new one");
        end_session();
    }

    void build_poll_set() {
        fds.clear();
        relay_slot.assign(relays.size(), -1);
        fds.push_back({wake_fd, POLLIN, 0});
        short session_events = POLLIN;
        if (session && (ssh_get_status(session.get()) & SSH_WRITE_PENDING)) session_events |= POLLOUT;
        fds.push_back({session_fd, session_events, 0});  // a negative fd is skipped by poll
        fds.push_back({accept_paused() ? -1 : listener.get(), POLLIN, 0});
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

    void log_trouble(std::string text) {
        if (text == last_logged) return;
        log_message(kLogTarget, spdlog::level::warn, text);
        last_logged = std::move(text);
    }

    // The waiting connections, relayed through the session; without one, a new session is
    // opened first. The accepted connections wait meanwhile, and so does every other relay,
    // but there is none: they ended with the last session.
    void take_connections() {
        if (!session && (login_paused() || !reopen_session())) return refuse_waiting();
        std::size_t waiting = static_cast<std::size_t>(
            std::count_if(relays.begin(), relays.end(), [](const auto& relay) { return relay->opening(); }));
        while (UniqueFd client = accept_one()) {
            if (waiting >= kMaxWaitingConnections) {
                log_trouble("the SSH tunnel through " + login.address_text + " closes new connections: " +
                            std::to_string(kMaxWaitingConnections) +
                            " are waiting for the bastion to open their channels");
                continue;  // the client is closed unread
            }
            if (auto relay = Relay::start(session.get(), std::move(client), target, socket_counter)) {
                if (relay->opening()) ++waiting;
                relays.push_back(std::move(relay));
            }
        }
    }

    bool login_paused() {
        if (login_paused_until && Clock::now() >= *login_paused_until) login_paused_until.reset();
        return login_paused_until.has_value();
    }

    // A refused login is not tried again at once: lockout rules on the bastion count refusals.
    void pause_logins() {
        login_pause = login_pause == Clock::duration{} ? Clock::duration(kFirstLoginPause)
                                                       : std::min<Clock::duration>(login_pause * 2, kLongestLoginPause);
        login_paused_until = Clock::now() + login_pause;
    }

    bool reopen_session() {
        Result<SshSession> reopened = open_bastion_session(login);
        if (!reopened) {
            const DriverError& error = reopened.error();
            std::string text = "the SSH tunnel through " + login.address_text + " could not be reopened: " +
                               error.code + ": " + error.text;
            if (error.code == codes::kSshAuth) {
                pause_logins();
                text += "; the bastion refused the login, so it is tried again only after a pause that grows to " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLongestLoginPause).count()) +
                        " s, and connections through the tunnel are closed at once meanwhile";
            }
            log_trouble(std::move(text));
            return false;
        }
        login_pause = {};
        session = std::move(*reopened);
        if (!watch_session()) {
            log_trouble("the SSH tunnel through " + login.address_text + " could not be reopened: " +
                        "could not watch the SSH session");
            return false;
        }
        last_logged.clear();
        log_message(kLogTarget, spdlog::level::info, "the SSH tunnel through " + login.address_text + " was reopened");
        return true;
    }

    // While no session can be opened, each waiting connection is closed unread: its client
    // sees the connection end at once, as with a server that is down.
    void refuse_waiting() {
        while (UniqueFd client = accept_one()) {
        }
    }

    // The next waiting connection, or none when none waits or accepting pauses.
    UniqueFd accept_one() {
        for (;;) {
            UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (client) return client;
            if (would_block(errno)) return {};
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: the port stays bound, and accepting resumes a little
            // later, when some may have been freed.
            log_trouble("the SSH tunnel through " + login.address_text +
                        " cannot accept a connection for a moment: " + os_error_text(errno));
            accept_paused_until = Clock::now() + kAcceptPause;
            return {};
        }
    }

    // The SSH connection ended under the loop: its relays end with it; the listener stays.
    void session_lost() {
        std::string reason = session_error_text(session.get());
        log_trouble("the SSH connection to bastion " + login.address_text + " ended" +
                    (reason.empty() ? "" : " (" + reason + ")") +
                    "; the next connection through the tunnel opens a new one");
        end_session();
    }

    bool has_ready_work() const {
        return std::any_of(relays.begin(), relays.end(), [](const auto& relay) { return relay->has_ready_work(); });
    }

    void sweep() {
        relays.erase(std::remove_if(relays.begin(), relays.end(), [](const auto& r) { return r->closed(); }),
                     relays.end());
    }

    void end_session() {
        for (auto& relay : relays) relay->leave_to_session();
        if (event != nullptr) {
            ssh_event_remove_session(event, session.get());
            ssh_event_free(event);
            event = nullptr;
        }
        session.reset();  // disconnects and frees the channels with the session
        session_fd = -1;
        relays.clear();
    }

    void shut_down() {
        end_session();
        listener.reset();
    }
};

Forwarder::Forwarder(std::uint16_t port, std::string cipher, UniqueFd wake, std::unique_ptr<Loop> loop)
    : port_(port), cipher_(std::move(cipher)), wake_(std::move(wake)), loop_(std::move(loop)) {}

Result<std::shared_ptr<Forwarder>> Forwarder::start(BastionLogin login, SshSession session,
                                                    LoopbackListener listener, ChannelTarget target) {
    auto failure = [](const std::string& reason) {
        return driver_error(codes::kSshBind, "Could not start local tunnel: " + reason);
    };
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The session and the listener close as they go out of scope.
    if (!wake) return failure(os_error_text(errno));
    std::string cipher;
    if (const char* name = ssh_get_cipher_out(session.get())) cipher = name;
    const int wake_fd = wake.get();
    auto loop = std::make_unique<Loop>(std::move(login), std::move(session), std::move(listener.fd),
                                       std::move(target), wake_fd);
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
