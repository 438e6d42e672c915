/*
 * Test helpers that start the quorvel executable as a child process over three pipes, run it
 * either to completion with a fixed input or as a live conversation, and manage the
 * MongoDB-protocol test servers it connects to. run_quorvel multiplexes writing standard input and
 * reading both outputs with poll, so a child that blocks on a full pipe can never stall the test.
 * Quorvel keeps the pipes open: write and request push bytes, read_line splits buffered standard
 * output into lines, and exchange pipelines many requests from a helper thread. Every Quorvel
 * method that waits also drains standard error, so a noisy child never blocks on its log. The
 * server helpers find or start a shared server once per process, or run a private one that tests
 * can kill and restart on its old port.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvel::test {

namespace {

// Both ends are close-on-exec, so the child keeps only the ends that posix_spawn duplicates onto
// descriptors 0 to 2, which dup2 leaves inheritable. There is no destructor, so callers close
// every descriptor themselves.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read = fds[0];
        write = fds[1];
    }
};

// The pointers point into `items`, which must outlive the result and not be resized. The trailing
// null pointer ends the argv and envp arrays.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts `argv` with the given pipes as its standard descriptors.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp, so args[0] must be a path, because PATH is not searched. The
    // child sees exactly `env` as its environment.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    return pid;
}

// Gives the exit code for a normal exit and -1 otherwise. *signal_out is set only when a signal
// ended the process and is left unchanged in every other case.
int exit_status_of(int status, int* signal_out) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (signal_out && WIFSIGNALED(status)) *signal_out = WTERMSIG(status);
    return -1;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A child that ends before reading its input (a missing token, a crash) must show up as a
// failed write or missing responses, never end the test binary.
const bool broken_pipes_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

}  // namespace

// Yields the token and PATH, then HOME when the test process has one, then `extra` in the given
// order.
std::vector<std::string> client_env(const std::vector<std::string>& extra) {
    std::vector<std::string> env = {"QUORVEL_TOKEN=test-token", "PATH=/usr/bin:/bin"};
    if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

Finished run_quorvel(std::string_view input, const std::vector<std::string>& env) {
    // A child that ends before reading all its input (a missing token) must not end the test
    // binary when the rest is written.
    static std::once_flag ignore_broken_pipes;
    std::call_once(ignore_broken_pipes, [] { std::signal(SIGPIPE, SIG_IGN); });
    // The parent closes the child's ends right after spawning, so that reads see end of file once
    // the child exits. Standard input is non-blocking, so a write that finds the pipe full returns
    // at once and the loop keeps reading output instead of waiting on a child that is itself
    // blocked writing.
    Pipe in, out, err;
    pid_t pid = spawn({QUORVEL_BINARY}, env, in.read, out.write, err.write);
    close(in.read);
    close(out.write);
    close(err.write);
    set_nonblocking(in.write);

    Finished result;
    std::size_t written = 0;
    bool in_open = true, out_open = true, err_open = true;
    char buf[65536];
    // With nothing to send, the child sees end of input at once.
    if (input.empty()) {
        close(in.write);
        in_open = false;
    }
    // The loop runs until both outputs reach end of file. Standard input is polled only while
    // unsent bytes remain.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        // The descriptors are packed into fds, so each open pipe records its own slot, and -1
        // means it was not polled this round.
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) { out_i = n; fds[n++] = {out.read, POLLIN, 0}; }
        if (err_open) { err_i = n; fds[n++] = {err.read, POLLIN, 0}; }
        if (in_open) { in_i = n; fds[n++] = {in.write, POLLOUT, 0}; }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0 && errno != EINTR) break;
        auto drain = [&](int i, int fd, std::string& into, bool& open) {
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or fails and marks the
            // pipe closed.
            if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) into.append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) { open = false; close(fd); }
        };
        drain(out_i, out.read, result.out, out_open);
        drain(err_i, err.read, result.err, err_open);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(in.write, input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            // A hard error such as EPIPE, when the child has closed its input, counts as all
            // written. That stops polling standard input and closes it.
            if (put < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            if (written == input.size()) { close(in.write); in_open = false; }
        }
    }
    // This covers a loop that ended through a poll failure with input still unsent.
    if (in_open) close(in.write);
    int status = 0;
    // The child is reaped only after both outputs closed, so its status is final.
    waitpid(pid, &status, 0);
    result.exit_status = exit_status_of(status, &result.signal);
    return result;
}

// "a\nb" gives ["a","b"], "a\n" gives ["a"], "a\n\nb" gives ["a","","b"], and an empty text gives
// no lines.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

Quorvel::Quorvel(const std::vector<std::string>& env, const Launch& launch) {
    Pipe in, out, err;
    // O_NONBLOCK belongs to the pipe's open file description, so setting it on the child's end
    // before spawning is what the child inherits.
    if (launch.nonblocking_stdout) set_nonblocking(out.write);
    if (launch.nonblocking_stdin) set_nonblocking(in.read);
    pid_ = spawn({launch.binary}, env, in.read, out.write, err.write);
    close(in.read);
    close(out.write);
    close(err.write);
    in_ = in.write;
    out_ = out.read;
    err_ = err.read;
    // Standard error is non-blocking so that drain_err returns as soon as the pipe is empty.
    set_nonblocking(err_);
}

// Closing standard input first lets a child that reads until end of file end by itself. It gets
// 100 checks 20 ms apart, about 2 s, with standard error drained in between, before SIGKILL and a
// blocking reap.
Quorvel::~Quorvel() {
    if (in_ >= 0) close(in_);
    if (!exited_ && pid_ > 0) {
        // Give it the chance to end at end of input, then make sure.
        for (int i = 0; i < 100; ++i) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) { exited_ = true; break; }
            drain_err();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!exited_) { kill(pid_, SIGKILL); waitpid(pid_, nullptr, 0); }
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

// The loop repeats until every byte is taken, since a pipe write may be partial. SIGPIPE is
// ignored, so a closed reader shows up as an exception here.
void Quorvel::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("write to quorvel failed");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The error message holds at most the first 200 characters of the request, plus all standard error
// gathered so far.
std::string Quorvel::request(std::string_view line) {
    std::string bytes(line);
    bytes.push_back('\n');
    write(bytes);
    auto response = read_line();
    if (!response) throw std::runtime_error("no response to: " + std::string(line.substr(0, 200)) + "\nstderr: " + err());
    return *response;
}

// For example, with out_buffer_ "ab\ncd" and both offsets 0, the line feed at 2 yields "ab" and
// both offsets become 3. The next call searches from 3, finds none, sets out_scanned_ to 5 and
// reads more.
std::optional<std::string> Quorvel::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        // Only bytes not searched before are searched, and consumed lines are dropped in bulk,
        // so a long pipelined run or a line of 100 MB is read in linear time.
        std::size_t lf = out_buffer_.find('\n', out_scanned_);
        if (lf != std::string::npos) {
            std::string line = out_buffer_.substr(out_start_, lf - out_start_);
            out_start_ = out_scanned_ = lf + 1;
            // The buffer is compacted once every byte is consumed, or once more than 1 MiB of
            // consumed lines sit at its front.
            if (out_start_ == out_buffer_.size() || out_start_ > (std::size_t{1} << 20)) {
                out_buffer_.erase(0, out_start_);
                out_start_ = out_scanned_ = 0;
            }
            return line;
        }
        out_scanned_ = out_buffer_.size();
        // After close_stdout, or at end of file, an unterminated tail stays in the buffer and is
        // never returned.
        if (out_ < 0) return std::nullopt;
        // The remaining time is recomputed on every pass, so `timeout` bounds the whole call, not
        // each poll.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{out_, POLLIN, 0};
        int rc = poll(&fd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return std::nullopt;
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        out_buffer_.append(buf, static_cast<std::size_t>(n));
        // Each chunk of output is followed by a drain of standard error.
        drain_err();
    }
}

std::vector<std::string> Quorvel::exchange(std::string_view lines, std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The feeder makes standard input non-blocking so that it can check the deadline between
    // writes, polling up to 100 ms when the pipe is full. It restores the previous flags at the
    // end.
    std::thread feeder([this, lines, deadline]() mutable {
        const int flags = fcntl(in_, F_GETFL);
        fcntl(in_, F_SETFL, flags | O_NONBLOCK);
        while (!lines.empty() && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = ::write(in_, lines.data(), lines.size());
            if (n > 0) {
                lines.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EAGAIN) {
                pollfd fd{in_, POLLOUT, 0};
                poll(&fd, 1, 100);
            } else if (n < 0 && errno != EINTR) {
                break;
            }
        }
        fcntl(in_, F_SETFL, flags);
    });
    std::vector<std::string> responses;
    responses.reserve(count);
    while (responses.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto line = read_line(left);
        if (!line) break;
        responses.push_back(std::move(*line));
    }
    // The join happens before returning, so the thread never outlives `this` or the caller's
    // `lines` buffer.
    feeder.join();
    return responses;
}

// Setting -1 makes later calls, wait and the destructor skip the close.
void Quorvel::close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void Quorvel::close_stdout() {
    if (out_ >= 0) close(out_);
    out_ = -1;
}

void Quorvel::close_stderr() {
    drain_err();
    if (err_ >= 0) close(err_);
    err_ = -1;
}

// A first call polls every 5 ms and caches the status. Later calls return the cache, for example 3
// after exit(3), or -1 after SIGKILL.
int Quorvel::wait() {
    close_stdin();
    if (!exited_) {
        int status = 0;
        // Keep standard error drained while waiting so the child never blocks on it.
        for (;;) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            drain_err();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        exited_ = true;
        status_ = exit_status_of(status, nullptr);
    }
    drain_err();
    return status_;
}

// The loop ends when read returns 0 at end of file, or -1 with EAGAIN once the non-blocking pipe
// is empty.
void Quorvel::drain_err() {
    if (err_ < 0) return;
    char buf[65536];
    for (;;) {
        ssize_t n = read(err_, buf, sizeof buf);
        if (n <= 0) return;
        err_buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string Quorvel::err() {
    drain_err();
    return err_buffer_;
}

// The port goes to the kernel in network byte order. The connect is blocking.
int connect_loopback(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool port_open(std::uint16_t port) {
    int fd = connect_loopback(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// sin_port stays 0 from the zeroed address, so bind picks a free port, and getsockname reads it
// back.
int listen_loopback(std::uint16_t& port, int backlog, int flags) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, backlog);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    return fd;
}

namespace {

// The result is 0 when the file is missing or unreadable, or when the number falls outside 1 to
// 65535, so 0 means no port.
std::uint16_t read_port_file(const std::string& path) {
    std::ifstream in(path);
    int port = 0;
    if (in >> port && port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
    return 0;
}

// Starts a server of this process's own when no shared one runs (a test binary run by hand).
std::uint16_t start_own_server() {
    // The state directory is unique per process id.
    std::string dir = std::string(QUORVEL_TEST_STATE_DIR) + "/own-" + std::to_string(getpid());
    std::string cmd = std::string(QUORVEL_SOURCE_DIR) + "/scripts/testserver start " + dir;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not start the test server");
    // It is static because atexit takes a plain function pointer, and a lambda without captures
    // can still reach a static.
    static std::string stop_cmd = std::string(QUORVEL_SOURCE_DIR) + "/scripts/testserver stop " + dir;
    std::atexit([] { [[maybe_unused]] int rc = std::system(stop_cmd.c_str()); });
    return read_port_file(dir + "/testserver.port");
}

}  // namespace

// Resolved once per process: first QUORVEL_TEST_MONGO_PORT, used without checking it, where a
// non-number gives 0 and falls through. Next comes the shared port file, when that port accepts a
// connection. Last, a server of its own.
std::uint16_t mongo_test_port() {
    static std::once_flag once;
    static std::uint16_t port = 0;
    std::call_once(once, [] {
        if (const char* env = std::getenv("QUORVEL_TEST_MONGO_PORT")) port = static_cast<std::uint16_t>(std::atoi(env));
        if (!port) {
            std::uint16_t shared = read_port_file(std::string(QUORVEL_TEST_STATE_DIR) + "/testserver.port");
            if (shared && port_open(shared)) port = shared;
        }
        if (!port) port = start_own_server();
    });
    return port;
}

namespace {

// "mongodb://127.0.0.1:PORT/", with "?options" when there are any.
std::string loopback_uri(std::uint16_t port, std::string_view options) {
    std::string uri = "mongodb://127.0.0.1:" + std::to_string(port) + "/";
    if (!options.empty()) {
        uri += '?';
        uri += options;
    }
    return uri;
}

}  // namespace

std::string mongo_test_uri(std::string_view options) { return loopback_uri(mongo_test_port(), options); }

// `id` and `draft_fields` are pasted in verbatim, so `id` must hold no quote or backslash. The
// fields follow "extraOptions":null, for example ..."extraOptions":null,"database":"shop"}.
std::string connect_line(std::string_view id, std::string_view draft_fields) {
    std::string draft = R"({"name":"test","engine":"mongodb","groupName":"","envColor":"neutral",)"
                        R"("ssl":{"mode":""},"ssh":{"enabled":false,"host":"","port":0,"username":"","authMethod":""},)"
                        R"("extraOptions":null)";
    if (!draft_fields.empty()) {
        draft += ',';
        draft += draft_fields;
    }
    draft += "}";
    return R"({"op":"connect","id":")" + std::string(id) + R"(","draft":)" + draft + "}";
}

// {"sessionId":"s7"} gives "s7". The text runs to the next quote, with no unescaping. When the key
// is absent the result is empty.
std::string session_id_of(std::string_view response) {
    static constexpr std::string_view key = R"("sessionId":")";
    std::size_t at = response.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    return std::string(response.substr(at, response.find('"', at) - at));
}

// "orders" in process 4242 gives "orders_4242_1" on the first call and "orders_4242_2" on the
// next.
std::string unique_db(std::string_view stem) {
    static int counter = 0;
    return std::string(stem) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// The file is read word by word. Any key other than "VmRSS:" has the rest of its line skipped, and
// the number after the key is returned as the kernel gives it.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

// Every entry except "." and ".." is counted. The result is -1 when the directory cannot be
// opened, for example when the process is gone.
int open_fd_count(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

namespace {

// Single quotes stop the shell from splitting or expanding the path, so the path itself must
// contain no single quote.
std::string quoted_path(const std::string& path) { return "'" + path + "'"; }

std::string testserver_command(std::string_view verb, const std::string& dir) {
    return quoted_path(std::string(QUORVEL_SOURCE_DIR) + "/scripts/testserver") + " " + std::string(verb) + " " +
           quoted_path(dir);
}

// Yields an empty string when the file cannot be opened.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls `done` every 20 ms for up to ten seconds.
template <class Done>
bool wait_until(Done done) {
    // 500 checks 20 ms apart come to 10 s, and one more check follows the last sleep.
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace

PrivateTestServer::PrivateTestServer() {
    static int started = 0;
    // The process id plus a per-process count keeps the directories apart across processes and
    // across instances in one process.
    dir_ = std::string(QUORVEL_TEST_STATE_DIR) + "/private-" + std::to_string(getpid()) + "-" + std::to_string(++started);
    if (std::system(testserver_command("start", dir_).c_str()) != 0)
        throw std::runtime_error("could not start a private test server in " + dir_);
    port_ = read_port_file(dir_ + "/testserver.port");
    if (!port_) throw std::runtime_error("the private test server wrote no port in " + dir_);
}

// The status of the stop command is ignored, so destruction never throws.
PrivateTestServer::~PrivateTestServer() {
    [[maybe_unused]] int rc = std::system(testserver_command("stop", dir_).c_str());
}

std::string PrivateTestServer::uri(std::string_view options) const { return loopback_uri(port_, options); }

// The pid file is read again on each call, so after restart it names the new server.
void PrivateTestServer::kill() {
    std::ifstream pid_file(dir_ + "/testserver.pid");
    pid_t pid = 0;
    if (!(pid_file >> pid) || pid <= 0) throw std::runtime_error("no private test server to kill in " + dir_);
    ::kill(pid, SIGKILL);
    if (!wait_until([&] { return !port_open(port_); }))
        throw std::runtime_error("the killed test server still accepts connections");
}

void PrivateTestServer::restart() {
    // scripts/testserver always picks a new port; this starts the same server on the old one.
    const std::string log = dir_ + "/testserver.log";
    // The trailing & leaves node running in the background, so system returns at once. echo $!
    // writes the new pid where kill and the stop script look for it.
    const std::string command = "node " + quoted_path(std::string(QUORVEL_SOURCE_DIR) + "/testserver/start.mjs") + " " +
                                std::to_string(port_) + " >" + quoted_path(log) + " 2>&1 & echo $! >" +
                                quoted_path(dir_ + "/testserver.pid");
    std::remove(log.c_str());  // so that only the new server's words count
    if (std::system(command.c_str()) != 0) throw std::runtime_error("could not restart the test server");
    // Readiness requires both that the fresh log begins with "listening" and that the port accepts
    // a connection, within the 10 s that wait_until allows.
    if (!wait_until([&] { return file_text(log).starts_with("listening") && port_open(port_); }))
        throw std::runtime_error("the restarted test server did not listen: " + file_text(log));
}

}  // namespace quorvel::test
