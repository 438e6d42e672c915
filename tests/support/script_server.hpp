#pragma once
// A test server of our own written in Python (tests/support/*.py, run with /usr/bin/python3,
// which has Debian's packages): it prints "listening PORT" once it accepts connections on
// 127.0.0.1 and runs until its standard input closes.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::test {

class ScriptServer {
public:
    // Starts tests/support/`script` with `args` and waits until it listens.
    ScriptServer(const std::string& script, const std::vector<std::string>& args);
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Writes `line` and a line feed to the server's standard input.
    void say(const std::string& line);
    // "mongodb://127.0.0.1:PORT/?`options`".
    std::string uri(const std::string& options) const {
        return "mongodb://127.0.0.1:" + std::to_string(port_) + "/?" + options;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace quorvel::test
