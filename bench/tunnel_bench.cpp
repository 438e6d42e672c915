// Throughput and round-trip time through our SSH forwarder, through `ssh -L` to the same sshd,
// and straight over loopback, in one run.
//
//   tunnel_bench [megabytes=256] [exchanges=1000] [only]
//
// `only` ("quorvel-up", "ssh-down", ...) runs one path and direction alone, for profiling.
// Each path reaches the same in-process target server. Throughput is measured in both
// directions (target to client, as a query result travels, and client to target); the
// round-trip time is that of small request/response exchanges on one open connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/records.hpp"
#include "core/tunnel.hpp"
#include "tunnel/forwarder.hpp"

// The sshd fixture of the tests, so both start sshd the same way.
#include "harness.hpp"
#include "sshd.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Size of every send and receive buffer, 256 KiB; a 256 MB transfer moves as 1024 full chunks from
// the sending side.
constexpr std::size_t kChunk = 256 * 1024;

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed peer
// into an error return, and so an exception, instead of a SIGPIPE that would end the whole
// benchmark.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Fills exactly `size` bytes or throws; an orderly close by the peer (recv returns 0) counts as
// failure like an error, since every caller knows how many bytes must come.
void read_all(int fd, char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) throw std::runtime_error("recv failed");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Turns off Nagle's algorithm, so each 64-byte echo message leaves at once instead of waiting on
// the acknowledgement of earlier data, which would inflate the round-trip times.
int connect_to(std::uint16_t port) {
    int fd = quorvel::test::connect_loopback(port);
    if (fd < 0) throw std::runtime_error("connect failed");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Serves one request per connection: a command byte and a 64-bit size, then
// 'D' sends `size` bytes, 'U' reads `size` bytes and answers one byte, 'E' echoes until the end.
class TargetServer {
public:
    // The accept thread is detached, so the server runs until the process exits and has no way to
    // be stopped.
    TargetServer() {
        listener_ = quorvel::test::listen_loopback(port_, 64);
        std::thread([this] { accept_loop(); }).detach();
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_;
    std::uint16_t port_;

    // Accept errors are skipped and retried; each connection gets its own detached thread, so
    // several connections can be served at once.
    void accept_loop() {
        for (;;) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([fd] { serve(fd); }).detach();
        }
    }

    // The size is copied in host byte order, which matches send_header since both run in this
    // process. Any command byte other than 'D' or 'U' falls to the echo branch. Exceptions from a
    // vanished peer are swallowed so the socket is still shut down and closed below.
    static void serve(int fd) {
        try {
            char header[9];
            read_all(fd, header, sizeof header);
            std::uint64_t size = 0;
            std::memcpy(&size, header + 1, sizeof size);
            std::vector<char> buffer(kChunk, 'x');
            if (header[0] == 'D') {
                while (size > 0) {
                    // Example: 300 MiB in 256 KiB chunks is 1200 full sends.
                    std::size_t n = std::min<std::uint64_t>(size, buffer.size());
                    write_all(fd, buffer.data(), n);
                    size -= n;
                }
            } else if (header[0] == 'U') {
                // Reads no more than the bytes still owed. An early close or error leaves the loop
                // with bytes missing; the 'k' is sent anyway, and if the peer is gone write_all
                // throws into the catch.
                while (size > 0) {
                    ssize_t n = ::recv(fd, buffer.data(), std::min<std::uint64_t>(size, buffer.size()), 0);
                    if (n <= 0) break;
                    size -= static_cast<std::uint64_t>(n);
                }
                // The one-byte answer lets the uploader stop its clock only once every byte has
                // reached this server, not merely left its own socket buffer.
                write_all(fd, "k", 1);
            } else {
                // Echoes whatever arrives, in whatever pieces recv returns, until the peer closes.
                for (;;) {
                    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                    if (n <= 0) break;
                    write_all(fd, buffer.data(), static_cast<std::size_t>(n));
                }
            }
        } catch (const std::exception&) {
        }
        // Let the peer read everything before the connection goes.
        char sink[4096];
        ::shutdown(fd, SHUT_WR);
        // Reads and drops until the peer closes, so close does not find unread data in the receive
        // buffer, which makes TCP reset the connection and can discard bytes the peer has not read
        // yet.
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    }
};

// Lays out the header serve expects: the command at byte 0, the 64-bit size in bytes 1 to 8.
void send_header(int fd, char command, std::uint64_t size) {
    char header[9];
    header[0] = command;
    std::memcpy(header + 1, &size, sizeof size);
    write_all(fd, header, sizeof header);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The clock starts before the header is sent, so the request's trip is included. The rate is in
// 1e6-byte units while size counts 2^20-byte megabytes: 256 gives 268435456 bytes, which over
// exactly one second reports 268 MB/s.
double download_mbps(std::uint16_t port, std::uint64_t size) {
    int fd = connect_to(port);
    std::vector<char> buffer(kChunk);
    auto start = Clock::now();
    send_header(fd, 'D', size);
    std::uint64_t got = 0;
    while (got < size) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // A short stream means a path lost data; throwing ends the benchmark instead of reporting
        // a rate for a partial transfer.
        if (n <= 0) throw std::runtime_error("download ended early");
        got += static_cast<std::uint64_t>(n);
    }
    double elapsed = seconds_since(start);
    ::close(fd);
    return static_cast<double>(size) / elapsed / 1e6;
}

// Timing ends at the server's acknowledgement, so data still inside a tunnel when the last send
// returns is counted.
double upload_mbps(std::uint16_t port, std::uint64_t size) {
    int fd = connect_to(port);
    std::vector<char> buffer(kChunk, 'u');
    auto start = Clock::now();
    send_header(fd, 'U', size);
    for (std::uint64_t left = size; left > 0;) {
        std::size_t n = std::min<std::uint64_t>(left, buffer.size());
        write_all(fd, buffer.data(), n);
        left -= n;
    }
    char ack;
    read_all(fd, &ack, 1);
    double elapsed = seconds_since(start);
    ::close(fd);
    return static_cast<double>(size) / elapsed / 1e6;
}

struct Rtt {
    double mean_us, p50_us, p99_us;
};

// Uses one 'E' connection for all exchanges; the first 20 are warm-up and kept out of the samples.
// The same buffer is sent and then overwritten by its echo.
Rtt round_trips(std::uint16_t port, int exchanges) {
    int fd = connect_to(port);
    send_header(fd, 'E', 0);
    char message[64];
    std::memset(message, 'r', sizeof message);
    std::vector<double> samples;
    for (int i = 0; i < exchanges + 20; ++i) {
        auto start = Clock::now();
        write_all(fd, message, sizeof message);
        read_all(fd, message, sizeof message);
        if (i >= 20) samples.push_back(seconds_since(start) * 1e6);  // the first ones warm up
    }
    ::close(fd);
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    // Example with exchanges = 1000: the sorted 1000 samples give p50 at index 500 and p99 at
    // index 990.
    return {sum / samples.size(), samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

struct SshClient {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string log_path;
};

// -F /dev/null keeps user configuration out, BatchMode forbids prompts, host keys are checked
// against the fixture's known_hosts, and ExitOnForwardFailure makes ssh quit rather than run
// without the forward. -v with -E writes the verbose log to the file ssh_client_cipher reads.
SshClient start_ssh_forward(const quorvel::test::SshServer& sshd, std::uint16_t target_port) {
    SshClient client;
    client.port = quorvel::test::free_port();
    client.log_path = sshd.dir() + "/ssh_client.log";
    std::vector<std::string> argv = {
        "ssh", "-v", "-N", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
        "-o", "UserKnownHostsFile=" + sshd.known_hosts(), "-o", "ExitOnForwardFailure=yes",
        "-i", sshd.authorized_key(), "-p", std::to_string(sshd.port()),
        "-L", std::to_string(client.port) + ":127.0.0.1:" + std::to_string(target_port),
        "-E", client.log_path, sshd.key_user() + "@127.0.0.1"};
    // c_argv holds pointers into the strings of argv, which stay alive until posix_spawnp has
    // returned.
    std::vector<char*> c_argv;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    if (posix_spawnp(&client.pid, "ssh", nullptr, nullptr, c_argv.data(), environ) != 0) {
        throw std::runtime_error("could not start ssh");
    }
    // Polls up to 500 times 10 ms, 5 s in all, for the forwarded port; it returns even if the port
    // never opened, and the first connect_to on it then throws.
    for (int i = 0; i < 500 && !quorvel::test::port_open(client.port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return client;
}

// Returns the first word after the marker on the first matching log line, or "?" when no line has
// it.
std::string ssh_client_cipher(const SshClient& client) {
    std::ifstream in(client.log_path);
    std::string line;
    const std::string marker = "kex: client->server cipher: ";
    while (std::getline(in, line)) {
        auto at = line.find(marker);
        if (at != std::string::npos) {
            std::istringstream rest(line.substr(at + marker.size()));
            std::string cipher;
            rest >> cipher;
            return cipher;
        }
    }
    return "?";
}

// Takes its argument by value so the caller's vector stays in run order; with 5 repeats this is
// element 2, and for an even count it takes the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Missing arguments fall back to 256 MB, 1000 exchanges and running every path.
    std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    int exchanges = argc > 2 ? std::atoi(argv[2]) : 1000;
    std::string only = argc > 3 ? argv[3] : "";
    // Megabytes to bytes: 256 << 20 = 268435456.
    std::uint64_t size = megabytes << 20;
    constexpr int kRepeats = 5;

    quorvel::test::SshServer sshd;
    TargetServer target;

    // The fixture's known_hosts path is placed in the environment before open_tunnel connects to
    // sshd.
    setenv("QUORVEL_SSH_KNOWN_HOSTS", sshd.known_hosts().c_str(), 1);
    // The draft targets the in-process server and goes through the fixture's sshd with the same
    // user and key that ssh -L uses, so the two tunnels differ only in their client.
    quorvel::ConnectionDraft draft;
    draft.host = "127.0.0.1";
    draft.port = target.port();
    draft.ssh.enabled = true;
    draft.ssh.host = "127.0.0.1";
    draft.ssh.port = sshd.port();
    draft.ssh.username = sshd.key_user();
    draft.ssh.auth_method = "private_key";
    draft.ssh.private_key_path = sshd.authorized_key();
    auto opened = quorvel::tunnel::open_tunnel(draft);
    if (!opened) {
        std::fprintf(stderr, "open_tunnel failed: %s\n", quorvel::format_error_message(opened.error()).c_str());
        return 1;
    }
    SshClient ssh = start_ssh_forward(sshd, target.port());

    if (!only.empty()) {
        // Prefix match: a name starting with "quorvel" picks the forwarder's local port, one
        // starting with "ssh" the ssh -L port, any other the target directly. "up" anywhere in the
        // name selects upload, otherwise download; "ssh-up" uploads through ssh -L five times.
        std::uint16_t port = only.rfind("quorvel", 0) == 0 ? opened->port
                             : only.rfind("ssh", 0) == 0   ? ssh.port
                                                           : target.port();
        bool up = only.find("up") != std::string::npos;
        for (int i = 0; i < kRepeats; ++i) {
            std::printf("%s %.0f MB/s\n", only.c_str(), up ? upload_mbps(port, size) : download_mbps(port, size));
        }
        ::kill(ssh.pid, SIGTERM);
        ::waitpid(ssh.pid, nullptr, 0);
        return 0;
    }
    std::printf("tunnel_bench: %llu MB each way, median of %d runs taken in turns, %d round trips of 64 bytes\n",
                static_cast<unsigned long long>(megabytes), kRepeats, exchanges);
    // The forwarder's cipher comes from the opened tunnel, ssh's from its verbose log, so both
    // sides of the comparison report the cipher they negotiated.
    std::printf("ciphers: ours %s, ssh -L %s\n", opened->forwarder->cipher().c_str(), ssh_client_cipher(ssh).c_str());
    struct Path {
        const char* name;
        std::uint16_t port;
        std::vector<double> down, up;
    };
    std::vector<Path> paths = {{"loopback", target.port(), {}, {}}, {"ssh -L", ssh.port, {}, {}},
                               {"quorvel", opened->port, {}, {}}};
    // The paths take turns, so a passing load on this machine weighs on each of them alike.
    for (int i = 0; i < kRepeats; ++i) {
        // In each round every path downloads, then every path uploads, each on a fresh connection,
        // giving five values per path and direction for the medians.
        for (Path& path : paths) path.down.push_back(download_mbps(path.port, size));
        for (Path& path : paths) path.up.push_back(upload_mbps(path.port, size));
    }
    std::printf("%-10s %14s %14s %12s %12s %12s\n", "path", "down MB/s", "up MB/s", "rtt mean us", "rtt p50 us",
                "rtt p99 us");
    for (Path& path : paths) {
        // Round trips are measured once per path, after all throughput runs, and are not repeated.
        Rtt rtt = round_trips(path.port, exchanges);
        std::printf("%-10s %14.0f %14.0f %12.1f %12.1f %12.1f\n", path.name, median(path.down), median(path.up),
                    rtt.mean_us, rtt.p50_us, rtt.p99_us);
        // Flushing shows each row as soon as its path is measured, even when stdout is a pipe.
        std::fflush(stdout);
    }
    ::kill(ssh.pid, SIGTERM);
    ::waitpid(ssh.pid, nullptr, 0);
    return 0;
}
