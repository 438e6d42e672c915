#pragma once
// Drives the built quorvel binary over pipes, exactly as the desktop client does.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

// The environment a client gives quorvel: a token and nothing else, plus `extra` ("K=V").
std::vector<std::string> client_env(const std::vector<std::string>& extra = {});

struct Finished {
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
    int exit_status = -1;  // the exit status, or -1 when ended by a signal
    int signal = 0;
};

// Runs quorvel with `input` as its whole standard input and waits for it to end.
Finished run_quorvel(std::string_view input, const std::vector<std::string>& env = client_env());

// The lines of `text` split at line feeds (the last, unterminated piece included if not empty).
std::vector<std::string> lines_of(std::string_view text);

// How a quorvel is started: the built executable unless a test runs a copy of it, and, when
// asked, with O_NONBLOCK on its standard output or input, as some parents hand them over.
struct Launch {
    std::string binary = QUORVEL_BINARY;
    bool nonblocking_stdout = false;
    bool nonblocking_stdin = false;
};

// A running quorvel for request-by-request conversations.
class Quorvel {
public:
    explicit Quorvel(const std::vector<std::string>& env = client_env(), const Launch& launch = {});
    ~Quorvel();
    Quorvel(const Quorvel&) = delete;
    Quorvel& operator=(const Quorvel&) = delete;

    // Writes raw bytes to its standard input.
    void write(std::string_view bytes);
    // Writes `line` and a line feed, then reads one response line (without its line feed).
    std::string request(std::string_view line);
    // Reads one line from its standard output; nullopt at end of output or after `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(120));
    void close_stdin();
    // Closes our end of its standard output, as a client that stops reading does.
    void close_stdout();
    // Closes our end of its standard error, as a parent that stops reading the log does.
    void close_stderr();
    // Pipelines: writes `lines` (from a helper thread, so that neither pipe can fill up and
    // stall both sides) while reading `count` response lines. Fewer come back when the output
    // ends or `timeout` passes first.
    std::vector<std::string> exchange(std::string_view lines, std::size_t count,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(300));
    // Waits for the exit and returns the exit status (-1 when ended by a signal).
    int wait();
    // Standard error so far (drained without blocking).
    std::string err();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buffer_, err_buffer_;
    std::size_t out_start_ = 0;    // where the next unread line begins in out_buffer_
    std::size_t out_scanned_ = 0;  // how far out_buffer_ is known to hold no line feed
    bool exited_ = false;
    int status_ = -1;
    void drain_err();
};

// A connected TCP socket to 127.0.0.1:`port`, or -1 when nothing accepts there.
int connect_loopback(std::uint16_t port);
// True when a TCP connection to 127.0.0.1:`port` succeeds.
bool port_open(std::uint16_t port);
// A socket listening on 127.0.0.1 at a port the system picks, given back in `port`;
// `flags` are added to the socket's type (SOCK_NONBLOCK, say).
int listen_loopback(std::uint16_t& port, int backlog, int flags = 0);

// The shared real MongoDB-protocol test server (started once per test run).
std::uint16_t mongo_test_port();
// "mongodb://127.0.0.1:PORT/?serverSelectionTimeoutMS=5000"-style URI of the test server.
std::string mongo_test_uri(std::string_view options = "");

// A "connect" request line for the test server, with `fields` (compact JSON members, without
// braces) merged into a minimal draft, for instance R"("database":"shop")".
std::string connect_line(std::string_view id, std::string_view draft_fields);

// Pulls the text of the "sessionId" out of a successful connect response.
std::string session_id_of(std::string_view response);

// A database name unique to this test process, so parallel tests never share data.
std::string unique_db(std::string_view stem);

// Resident memory of a running process in KiB (VmRSS of /proc/PID/status); -1 when unknown.
long resident_kib(pid_t pid);
// How many file descriptors a running process holds open (entries of /proc/PID/fd); -1 when unknown.
int open_fd_count(pid_t pid);

// A test server of its own (scripts/testserver with a private state directory), for tests
// that take the deployment away or load it heavily. Stopped when destroyed.
class PrivateTestServer {
public:
    PrivateTestServer();
    ~PrivateTestServer();
    PrivateTestServer(const PrivateTestServer&) = delete;
    PrivateTestServer& operator=(const PrivateTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "mongodb://127.0.0.1:PORT/" with `options` as its query.
    std::string uri(std::string_view options = "") const;
    // Ends the server abruptly (SIGKILL) and returns once its port refuses connections.
    void kill();
    // Starts a fresh (empty) server on the same port and returns once it listens.
    void restart();

private:
    std::string dir_;
    std::uint16_t port_ = 0;
};

}  // namespace quorvel::test
