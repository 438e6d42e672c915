// The forwarder's relay, driven through open_tunnel against a real sshd: bytes arrive whole and
// in order in both directions, connections are independent, a refused channel closes the
// client without a byte, either side's end closes both, the forwarder's end closes its port
// and its connections, and the end of its SSH connection closes the connections but not the port.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/records.hpp"
#include "core/tunnel.hpp"
#include "harness.hpp"
#include "sshd.hpp"
#include "tunnel/forwarder.hpp"

namespace quorvel::test {
namespace {

SshServer& sshd() {
    static SshServer server;
    return server;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `size` bytes came, the peer ended, or `timeout` passed.
std::string receive(int fd, std::size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (out.size() < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// True when the peer ends the connection (orderly or by reset) within `timeout`.
bool peer_ends(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A target on loopback that runs `serve` on each accepted connection, on a thread of its own.
class TargetServer {
public:
    explicit TargetServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
        fd_ = listen_loopback(port_, 64);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TargetServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        {
            // Whatever a test left behind, no worker waits for ever.
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    int fd_;
    std::uint16_t port_;
    std::function<void(int)> serve_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::vector<int> open_;

    void accept_loop() {
        while (!stop_) {
            int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            {
                std::lock_guard lock(mutex_);
                open_.push_back(fd);
            }
            workers_.emplace_back([this, fd] {
                serve_(fd);
                std::lock_guard lock(mutex_);
                open_.erase(std::find(open_.begin(), open_.end(), fd));
                ::close(fd);
            });
        }
    }
};

void echo(int fd) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        if (!send_all(fd, std::string(buffer, static_cast<std::size_t>(n)))) return;
    }
}

ConnectionDraft draft_to(std::uint16_t target_port) {
    ConnectionDraft draft;
    draft.host = "127.0.0.1";
    draft.port = target_port;
    draft.ssh.enabled = true;
    draft.ssh.host = "127.0.0.1";
    draft.ssh.port = sshd().port();
    draft.ssh.username = sshd().key_user();
    draft.ssh.auth_method = "private_key";
    draft.ssh.private_key_path = sshd().authorized_key();
    return draft;
}

tunnel::OpenedTunnel open_to(std::uint16_t target_port) {
    ::setenv("QUORVEL_SSH_KNOWN_HOSTS", sshd().known_hosts().c_str(), 1);
    auto opened = tunnel::open_tunnel(draft_to(target_port));
    if (!opened) ADD_FAILURE() << format_error_message(opened.error());
    return opened ? std::move(opened.value()) : tunnel::OpenedTunnel{};
}

int open_descriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

TEST(TunnelRelay, ReturnsTheLoopbackAddressAndAPortOfItsOwn) {
    TargetServer target(echo);
    tunnel::OpenedTunnel a = open_to(target.port());
    tunnel::OpenedTunnel b = open_to(target.port());
    ASSERT_TRUE(a.forwarder && b.forwarder);
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_NE(a.port, 0);
    EXPECT_NE(a.port, b.port);
    EXPECT_FALSE(a.forwarder->cipher().empty());
}

TEST(TunnelRelay, A20000ByteMessageReturnsWholeAndInOrder) {
    TargetServer target(echo);
    tunnel::OpenedTunnel t = open_to(target.port());
    ASSERT_TRUE(t.forwarder);
    int fd = connect_loopback(t.port);
    ASSERT_GE(fd, 0);
    const std::string message = pattern(20000, 1);
    ASSERT_TRUE(send_all(fd, message));
    EXPECT_TRUE(receive(fd, message.size()) == message);
    ::close(fd);
}

TEST(TunnelRelay, TenSimultaneousConnectionsAreRelayedIndependently) {
    TargetServer target(echo);
    tunnel::OpenedTunnel t = open_to(target.port());
    ASSERT_TRUE(t.forwarder);
    constexpr int kClients = 10;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) fds.push_back(connect_loopback(t.port));
    std::vector<std::future<bool>> results;
    for (int i = 0; i < kClients; ++i) {
        results.push_back(std::async(std::launch::async, [fd = fds[i], i] {
            const std::string message = pattern(200000 + 977 * i, static_cast<unsigned>(i + 10));
            // Write and read at once, so neither direction can wait for the other to finish.
            std::thread writer([&] { send_all(fd, message); });
            std::string echoed = receive(fd, message.size());
            writer.join();
            return echoed == message;
        }));
    }
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(results[i].get()) << "connection " << i;
    EXPECT_EQ(target.accepted(), kClients);
    for (int fd : fds) ::close(fd);
}

TEST(TunnelRelay, ALargeTransferSurvivesAClientThatReadsLate) {
    const std::string payload = pattern(8 << 20, 3);
    TargetServer target([&](int fd) { send_all(fd, payload); });
    tunnel::OpenedTunnel t = open_to(target.port());
    ASSERT_TRUE(t.forwarder);
    int fd = connect_loopback(t.port);
    ASSERT_GE(fd, 0);
    // Meanwhile the channel's window fills and the bastion has to wait for us.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string got = receive(fd, payload.size(), std::chrono::seconds(60));
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    ::close(fd);
}

TEST(TunnelRelay, ATargetThatRefusesClosesTheClientWithoutAByte) {
    std::uint16_t nothing_there = free_port();
    tunnel::OpenedTunnel t = open_to(nothing_there);
    ASSERT_TRUE(t.forwarder);
    for (int i = 0; i < 3; ++i) {
        int fd = connect_loopback(t.port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(receive(fd, 1, std::chrono::seconds(10)), "");
        EXPECT_TRUE(peer_ends(fd, std::chrono::milliseconds(100)));
        ::close(fd);
    }
    // The forwarder itself goes on accepting.
    int fd = connect_loopback(t.port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST(TunnelRelay, WhatTheTargetSentBeforeEndingReachesTheClientThenBothClose) {
    const std::string farewell = pattern(50000, 4);
    TargetServer target([&](int fd) { send_all(fd, farewell); });  // then the server closes
    tunnel::OpenedTunnel t = open_to(target.port());
    ASSERT_TRUE(t.forwarder);
    int fd = connect_loopback(t.port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(receive(fd, farewell.size()) == farewell);
    EXPECT_TRUE(peer_ends(fd));
    ::close(fd);
}

TEST(TunnelRelay, TheClientEndingClosesTheTargetConnection) {
    std::promise<bool> target_saw_end;
    TargetServer target([&](int fd) {
        char byte;
        bool got_hello = ::recv(fd, &byte, 1, 0) == 1;
        target_saw_end.set_value(got_hello && peer_ends(fd, std::chrono::seconds(10)));
    });
    tunnel::OpenedTunnel t = open_to(target.port());
    ASSERT_TRUE(t.forwarder);
    int fd = connect_loopback(t.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "h"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(fd);
    auto result = target_saw_end.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(TunnelRelay, DroppingTheForwarderClosesItsPortAndItsConnections) {
    TargetServer target(echo);
    open_to(target.port());  // whatever libssh and its crypto library open once is open now
    int before = open_descriptors();
    {
        tunnel::OpenedTunnel t = open_to(target.port());
        ASSERT_TRUE(t.forwarder);
        int fd = connect_loopback(t.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "ping"));
        EXPECT_EQ(receive(fd, 4), "ping");
        std::uint16_t port = t.port;
        t.forwarder.reset();
        EXPECT_TRUE(peer_ends(fd));
        EXPECT_FALSE(port_open(port));
        ::close(fd);
    }
    // The target's side of the relayed connection closes a moment later, on its own thread.
    for (int i = 0; i < 200 && open_descriptors() != before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(open_descriptors(), before) << "a socket was left open or closed twice";
}

// Whether a socket of this process could take `port` on the loopback address.
bool port_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The SSH connection ending, as when the bastion's process for it dies or the bastion stops,
// takes the relays it carries with it but never the port: the next connection opens a new SSH
// session, each connection is closed at once while none can be opened, and the tunnel serves
// again once the bastion is back on its port.
TEST(TunnelRelay, TheSshConnectionEndingKeepsThePortAndTheNextConnectionOpensItAgain) {
    SshServer bastion;
    TargetServer target(echo);
    ::setenv("QUORVEL_SSH_KNOWN_HOSTS", bastion.known_hosts().c_str(), 1);
    ConnectionDraft draft = draft_to(target.port());
    draft.ssh.port = bastion.port();
    draft.ssh.private_key_path = bastion.authorized_key();
    auto opened = tunnel::open_tunnel(draft);
    ASSERT_TRUE(opened) << format_error_message(opened.error());
    const std::uint16_t port = opened->port;
    auto echoed = [&](const std::string& text) {
        int fd = connect_loopback(port);
        if (fd < 0) return std::string("(the port refused)");
        send_all(fd, text);
        std::string got = receive(fd, text.size());
        ::close(fd);
        return got;
    };

    int relayed = connect_loopback(port);
    ASSERT_GE(relayed, 0);
    ASSERT_TRUE(send_all(relayed, "x"));
    ASSERT_EQ(receive(relayed, 1), "x");
    bastion.kill_connections();
    EXPECT_TRUE(peer_ends(relayed, std::chrono::seconds(15))) << "a relay outlived its SSH connection";
    ::close(relayed);
    EXPECT_FALSE(port_free(port));
    EXPECT_EQ(echoed("after the connection ended"), "after the connection ended");

    bastion.stop();
    for (int i = 0; i < 3; ++i) {
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0) << "the port was closed";
        EXPECT_EQ(receive(fd, 1, std::chrono::seconds(15)), "");
        EXPECT_TRUE(peer_ends(fd, std::chrono::milliseconds(100)));
        ::close(fd);
    }
    EXPECT_FALSE(port_free(port));

    bastion.start();
    EXPECT_EQ(echoed("once the bastion is back"), "once the bastion is back");
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

TEST(TunnelRelay, AnIdleTunnelAnswersTheBastionsKeepalivesAndStaysUp) {
    // The bastion gives up on a client that leaves two keepalives in a row unanswered.
    SshServer strict("ClientAliveInterval 1\nClientAliveCountMax 2\n");
    TargetServer target(echo);
    ::setenv("QUORVEL_SSH_KNOWN_HOSTS", strict.known_hosts().c_str(), 1);
    ConnectionDraft draft = draft_to(target.port());
    draft.ssh.port = strict.port();
    draft.ssh.private_key_path = strict.authorized_key();
    auto opened = tunnel::open_tunnel(draft);
    ASSERT_TRUE(opened) << format_error_message(opened.error());
    std::this_thread::sleep_for(std::chrono::seconds(4));
    int fd = connect_loopback(opened->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "still there?"));
    EXPECT_EQ(receive(fd, 12, std::chrono::seconds(5)), "still there?") << strict.log();
    ::close(fd);
}

}  // namespace
}  // namespace quorvel::test
