#include "host/request_loop.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/codes.hpp"
#include "host/dispatch.hpp"
#include "host/request_reader.hpp"
#include "host/response.hpp"
#include "host/session_registry.hpp"
#include "json/utf8.hpp"
#include "process/logging.hpp"

namespace quorvel {

namespace {

constexpr std::size_t kReadBufferSize = 8192;

// Standard input, split at line feeds. Lines have no length limit.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    enum class Status { Line, End, Failed };

    // The next line, its line feed included when it had one.
    Status next(std::string& line) {
        line.clear();
        for (;;) {
            const char* begin = buffer_ + start_;
            const char* end = buffer_ + filled_;
            if (const void* lf = std::memchr(begin, '\n', static_cast<std::size_t>(end - begin))) {
                const char* stop = static_cast<const char*>(lf) + 1;
                line.append(begin, stop);
                start_ = static_cast<std::size_t>(stop - buffer_);
                return Status::Line;
            }
            line.append(begin, end);
            start_ = filled_ = 0;
            ssize_t n = ::read(fd_, buffer_, kReadBufferSize);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Status::Failed;
            }
            if (n == 0) return line.empty() ? Status::End : Status::Line;
            filled_ = static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    char buffer_[kReadBufferSize];
    std::size_t start_ = 0, filled_ = 0;
};

bool token_is_set() {
    const char* token = std::getenv("QUORVEL_TOKEN");
    return token && *token && json::is_valid_utf8(token);
}

// Removes a final line feed and, only then, one carriage return before it.
std::string_view strip_line_end(std::string_view line) {
    if (line.empty() || line.back() != '\n') return line;
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

DriverResponse bad_request(const json::ReadError& error) {
    return error_response("?", std::string(codes::kBadRequest), error.display());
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

    std::string raw;
    while (reader.next(raw) == LineReader::Status::Line) {
        if (!json::is_valid_utf8(raw)) break;
        std::string_view line = strip_line_end(raw);
        if (json::is_unicode_white_space_only(line)) continue;
        auto parsed = parse_driver_request(line);
        if (auto* error = std::get_if<json::ReadError>(&parsed)) {
            out.write_response(bad_request(*error));
            continue;
        }
        out.write_response(handle_request(std::move(std::get<DriverRequest>(parsed)), registry));
        if (raw.capacity() > (1u << 20)) std::string().swap(raw);
    }
    return 0;
}

}  // namespace quorvel
