#include "host/request_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "host/dispatch.hpp"
#include "host/logging.hpp"
#include "host/request_reader.hpp"
#include "host/response.hpp"
#include "host/session_registry.hpp"
#include "json/utf8.hpp"

namespace quorvel {

namespace {

// Reads go straight into the buffer of the line being gathered, at least this much at a time.
constexpr std::size_t kReadChunk = std::size_t{256} << 10;
// A fresh line buffer starts at the length of the line before, so that lines of a like size
// are read without growing their buffer; beyond this it grows as it must.
constexpr std::size_t kLargestStart = std::size_t{4} << 20;

// Standard input, split at line feeds. Lines have no length limit. Each line is handed over
// in a buffer of its own, which the request reader then keeps or releases; the bytes read
// past its line feed start the next buffer.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) { buffer_.resize(kReadChunk); }

    enum class Status { Line, End, Failed };

    // The next line, its line feed included when it had one.
    Status next(std::string& line) {
        for (;;) {
            if (const void* lf = std::memchr(buffer_.data() + scanned_, '\n', filled_ - scanned_)) {
                hand_over(line, static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data()) + 1);
                return Status::Line;
            }
            scanned_ = filled_;
            if (ended_) {
                if (filled_ == 0) return Status::End;
                hand_over(line, filled_);
                return Status::Line;
            }
            if (buffer_.size() - filled_ < kReadChunk) buffer_.resize(std::max(buffer_.size() * 2, filled_ + kReadChunk));
            ssize_t n = ::read(fd_, buffer_.data() + filled_, buffer_.size() - filled_);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Status::Failed;
            }
            if (n == 0) ended_ = true;
            filled_ += static_cast<std::size_t>(n);
        }
    }

private:
    // `line` takes the buffer up to `end`; what follows moves to a new buffer.
    void hand_over(std::string& line, std::size_t end) {
        const std::size_t rest = filled_ - end;
        std::string next;
        next.resize(std::max({kReadChunk, std::min(end, kLargestStart), rest + kReadChunk}));
        std::memcpy(next.data(), buffer_.data() + end, rest);
        line = std::move(buffer_);
        line.resize(end);
        buffer_ = std::move(next);
        filled_ = rest;
        scanned_ = 0;
    }

    int fd_;
    std::string buffer_;  // bytes read: [0, filled_) of it
    std::size_t filled_ = 0;
    std::size_t scanned_ = 0;  // [0, scanned_) holds no line feed
    bool ended_ = false;
};

bool token_is_set() {
    const char* token = std::getenv("QUORVEL_TOKEN");
    return token && *token && json::is_valid_utf8(token);
}

// Removes a final line feed and, only then, one carriage return before it.
void strip_line_end(std::string& line) {
    if (line.empty() || line.back() != '\n') return;
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

DriverResponse bad_request(const json::ReadError& error) {
    return error_response("?", "BAD_REQUEST", error.display());
}

}  // namespace

int run_request_loop() {
    init_logging();
    if (!token_is_set()) {
        std::fputs("QUORVEL_TOKEN is required\n", stderr);
        std::fflush(stderr);
        return 2;
    }

    LineReader reader(STDIN_FILENO);
    SharedStdout out(STDOUT_FILENO);
    SessionRegistry registry;

    std::string line;
    while (reader.next(line) == LineReader::Status::Line) {
        if (!json::is_valid_utf8(line)) break;
        strip_line_end(line);
        if (json::is_unicode_white_space_only(line)) continue;
        // The reader keeps of the line only what the request needs; the rest is gone before
        // the request is handled.
        auto parsed = parse_driver_request_taking(std::move(line));
        if (auto* error = std::get_if<json::ReadError>(&parsed)) {
            out.write_response(bad_request(*error));
            continue;
        }
        out.write_response(handle_request(std::move(std::get<DriverRequest>(parsed)), registry));
    }
    return 0;
}

}  // namespace quorvel
