#pragma once
// The MongoDB client library's diagnostics. Its log lines go to the process logger; while a connection string
// is parsed, the parser's own complaints are also collected, because the parser reports some
// refusals only as log lines (an unknown option) or hides their reason behind a generic error.

#include <string>
#include <vector>

namespace quorvel::mongo {

// Routes the client library's log messages into the process logger (never to standard
// output). Must run before any client exists.
void install_client_log_handler();

// Collects, on the calling thread and while it lives, the client library's warning and error lines.
// Every line of that thread also goes to the process logger, unless the lines are dropped.
class ClientComplaints {
public:
    enum Logging { kLogLines, kDropLines };
    explicit ClientComplaints(Logging logging = kLogLines);
    ~ClientComplaints();
    ClientComplaints(const ClientComplaints&) = delete;
    ClientComplaints& operator=(const ClientComplaints&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }
    void add(std::string line) { lines_.push_back(std::move(line)); }
    bool logs_lines() const { return logging_ == kLogLines; }

private:
    std::vector<std::string> lines_;
    Logging logging_;
    ClientComplaints* previous_;
};

}  // namespace quorvel::mongo
