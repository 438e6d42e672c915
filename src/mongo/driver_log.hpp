#pragma once
// The driver's diagnostics. Its log lines go to the process logger; while a connection string
// is parsed, the parser's own complaints are also collected, because the parser reports some
// refusals only as log lines (an unknown option) or hides their reason behind a generic error.

#include <string>
#include <vector>

namespace quorvel::mongo {

// Collects, on the calling thread and while it lives, the driver's warning and error lines.
// Every line of that thread also goes to the process logger, unless the lines are dropped.
class DriverComplaints {
public:
    enum Logging { kLogLines, kDropLines };
    explicit DriverComplaints(Logging logging = kLogLines);
    ~DriverComplaints();
    DriverComplaints(const DriverComplaints&) = delete;
    DriverComplaints& operator=(const DriverComplaints&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }
    void add(std::string line) { lines_.push_back(std::move(line)); }
    bool logs_lines() const { return logging_ == kLogLines; }

private:
    std::vector<std::string> lines_;
    Logging logging_;
    DriverComplaints* previous_;
};

}  // namespace quorvel::mongo
