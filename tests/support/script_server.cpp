/*
 * Starts a Python test script as a child process with one pipe on its standard input and another
 * on its standard output. It reads the script's "listening PORT" line from the output pipe to
 * learn the port, then closes that pipe and keeps only the input end. say() writes lines through
 * the input end. The destructor closes it, which ends the script, and then reaps the child.
 */
#include "script_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace quorvel::test {

namespace {

std::uint16_t read_port(int fd) {
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (!line.starts_with("listening ")) throw std::runtime_error("script server did not start: " + line);
    // Ten is the length of "listening ", so "listening 40123" yields 40123.
    return static_cast<std::uint16_t>(std::stoi(line.substr(10)));
}

}  // namespace

ScriptServer::ScriptServer(const std::string& script, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(QUORVEL_SOURCE_DIR) + "/tests/support/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    for (std::string& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's pipe ends are closed in the parent, so the script sees end of file on its input
    // once stdin_ is closed.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
        close(out[0]);
        close(stdin_);
        throw std::runtime_error("cannot start " + script);
    }
    try {
        port_ = read_port(out[0]);
    } catch (...) {
        close(out[0]);
        close(stdin_);
        // stdin_ is closed first so the script can end and waitpid returns.
        waitpid(pid_, nullptr, 0);
        throw;
    }
    close(out[0]);
}

void ScriptServer::say(const std::string& line) {
    const std::string bytes = line + "\n";
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(stdin_, bytes.data() + written, bytes.size() - written);
        if (n <= 0) throw std::runtime_error("cannot write to the script server");
        written += static_cast<std::size_t>(n);
    }
}

ScriptServer::~ScriptServer() {
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
}

}  // namespace quorvel::test
