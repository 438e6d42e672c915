#pragma once
// The driver's diagnostics. Its log lines go to the process logger; while a connection string
// is parsed, the parser's own complaints are also collected, because the parser reports some
// refusals only as log lines (an unknown option) or hides their reason behind a generic error.

#include <string>
#include <vector>

namespace quorvel::mongo {

// Collects, on the calling thread and while it lives, the driver's warning and error lines.
class DriverComplaints {
public:
    DriverComplaints();
    ~DriverComplaints();
    DriverComplaints(const DriverComplaints&) = delete;
    DriverComplaints& operator=(const DriverComplaints&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }
    void add(std::string line) { lines_.push_back(std::move(line)); }

private:
    std::vector<std::string> lines_;
    DriverComplaints* previous_;
};

}  // namespace quorvel::mongo
