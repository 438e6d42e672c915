#pragma once
// What the whole-process benchmarks share: a program driven over pipes, the way the desktop
// client drives quorvel, and the memory figures of a running process.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quorvel::bench {

// Ends the benchmark with `what`, after the program's own name.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

class Child {
public:
    // Starts `argv` with its standard output on a pipe to us and its standard input on a pipe
    // from us, or on `input_fd` (a file) when one is given; standard error is ours. `env` null:
    // our own environment.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>* env, int input_fd = -1) {
        int to_child[2] = {-1, -1}, from_child[2];
        if (pipe2(from_child, O_CLOEXEC) != 0) fail("pipe failed");
        if (input_fd < 0) {
            if (pipe2(to_child, O_CLOEXEC) != 0) fail("pipe failed");
            input_fd = to_child[0];
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        std::vector<char*> args = c_strings(argv);
        std::vector<char*> envp = env ? c_strings(*env) : std::vector<char*>{};
        int spawned = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), env ? envp.data() : environ);
        posix_spawn_file_actions_destroy(&actions);
        if (to_child[0] >= 0) ::close(to_child[0]);
        ::close(from_child[1]);
        if (spawned != 0) fail("cannot start " + argv[0] + ": " + std::strerror(spawned));
        in_ = to_child[1];
        out_ = from_child[0];
    }
    ~Child() { finish(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(in_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("write to child failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // One line without its line feed; nullopt at the end of its output.
    std::optional<std::string> read_line() {
        for (;;) {
            std::size_t lf = pending_.find('\n', scanned_);
            if (lf != std::string::npos) {
                std::string rest = pending_.substr(lf + 1);
                std::string line = std::move(pending_);
                line.resize(lf);
                pending_ = std::move(rest);
                scanned_ = 0;
                return line;
            }
            scanned_ = pending_.size();
            if (!read_some()) return std::nullopt;
        }
    }

    std::string request(std::string_view line) {
        write(line);
        write("\n");
        auto answer = read_line();
        if (!answer) fail("a child ended before answering: " + std::string(line.substr(0, 120)));
        return std::move(*answer);
    }

    // Everything it writes until it ends.
    std::string read_all() {
        while (read_some()) {
        }
        scanned_ = 0;
        return std::move(pending_);
    }

    // Closes its input and waits for it to end.
    void finish() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        in_ = out_ = -1;
        if (pid_ > 0) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }

private:
    static std::vector<char*> c_strings(const std::vector<std::string>& texts) {
        std::vector<char*> out;
        for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
        out.push_back(nullptr);
        return out;
    }

    bool read_some() {
        static char chunk[1 << 18];
        for (;;) {
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pending_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string pending_;
    std::size_t scanned_ = 0;
};

// A "VmRSS"-style line of /proc/PID/status, in bytes.
inline std::uint64_t status_bytes(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    }
    fail("no " + std::string(field) + " for process " + std::to_string(pid));
}

}  // namespace quorvel::bench
