#include "host/response.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "json/escape.hpp"

namespace quorvel {

DriverResponse ok_response(std::string id, std::string result_json) {
    return DriverResponse{std::move(id), true, std::move(result_json), std::nullopt, std::nullopt};
}

DriverResponse error_response(std::string id, std::string code, std::string message) {
    // Texts that can quote a password (the driver's, libssh's) were masked where they were
    // made; the process's own texts are answered as they stand.
    return DriverResponse{std::move(id), false, "null", std::move(code), std::move(message)};
}

DriverResponse error_response(std::string id, const DriverError& error) {
    return error_response(std::move(id), error.code, format_error_message(error));
}

namespace {

// Blocks until `fd` takes bytes again; false when it never will (the reader is gone).
bool wait_writable(int fd) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLNVAL));
    }
}

}  // namespace

SharedStdout::SharedStdout(int fd) : fd_(fd), buffer_(std::make_unique<char[]>(kBuffer)) {}

SharedStdout::~SharedStdout() = default;

// Gathers one response for writev: the short pieces copied into the writer's buffer, the result
// and a plain id pointed at where they lie, and a text to escape sent through the buffer in
// pieces. Writing an answer then takes no memory that grows with it, whatever its id or message
// holds; the buffer is the writer's for the process's life. A response goes out in one writev
// when it fits, as every usual one does.
class SharedStdout::Line {
public:
    explicit Line(SharedStdout& out) : out_(out) {}

    // `text` must stay where it is until the line is written.
    void raw(std::string_view text) {
        if (text.size() <= kCopiedBytes) {
            if (kBuffer - used_ < text.size()) flush();
            std::memcpy(out_.buffer_.get() + used_, text.data(), text.size());
            add_buffered(text.size());
        } else {
            add_part(text.data(), text.size());
        }
    }

    // `text` as a JSON string, quotes included.
    void escaped(std::string_view text) {
        raw("\"");
        if (!json::detail::has_special(text.data(), text.data() + text.size())) {
            raw(text);
        } else {
            const char* src = text.data();
            const char* end = src + text.size();
            while (src < end) {
                constexpr std::size_t kGrowth = json::detail::kMaxGrowth<1>;
                if (kBuffer - used_ < kGrowth + json::detail::kEscapeSlack) flush();
                const std::size_t room = (kBuffer - used_ - json::detail::kEscapeSlack) / kGrowth;
                const char* stop = static_cast<std::size_t>(end - src) > room ? src + room : end;
                char* from = out_.buffer_.get() + used_;
                char* to = json::detail::escape_into<1>(from, src, stop, end, end);
                add_buffered(static_cast<std::size_t>(to - from));
            }
        }
        raw("\"");
    }

    void optional(const std::optional<std::string>& text) {
        if (text) escaped(*text);
        else raw("null");
    }

    // Writes what is gathered; false once the output failed, after which nothing more is written.
    bool flush() {
        if (!failed_ && !out_.write_parts(parts_, count_)) failed_ = true;
        count_ = 0;
        used_ = 0;
        return !failed_;
    }

private:
    static constexpr std::size_t kCopiedBytes = 256;
    static constexpr int kMaxParts = 16;

    void add_buffered(std::size_t n) {
        char* at = out_.buffer_.get() + used_;
        used_ += n;
        if (count_ > 0 && static_cast<char*>(parts_[count_ - 1].iov_base) + parts_[count_ - 1].iov_len == at) {
            parts_[count_ - 1].iov_len += n;
            return;
        }
        add_part(at, n);
    }
    void add_part(const char* data, std::size_t n) {
        if (count_ == kMaxParts) flush();
        parts_[count_++] = iovec{const_cast<char*>(data), n};
    }

    SharedStdout& out_;
    iovec parts_[kMaxParts];
    int count_ = 0;
    std::size_t used_ = 0;
    bool failed_ = false;
};

bool SharedStdout::write_parts(iovec* parts, int count) {
    int first = 0;
    while (first < count) {
        ssize_t n = ::writev(fd_, parts + first, count - first);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A parent may hand us a non-blocking pipe: a full pipe is no failure, and giving
            // up halfway would glue the next response onto a cut line.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd_)) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (first < count && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (first < count) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

void SharedStdout::write_response(const DriverResponse& response) noexcept {
    Line line(*this);
    line.raw("{\"id\":");
    line.escaped(response.id);
    line.raw(response.ok ? ",\"ok\":true,\"result\":" : ",\"ok\":false,\"result\":");
    line.raw(response.result_json);
    line.raw(",\"code\":");
    line.optional(response.code);
    line.raw(",\"message\":");
    line.optional(response.message);
    line.raw("}\n");
    line.flush();
}

void SharedStdout::write_line(std::string_view text) noexcept {
    Line line(*this);
    line.raw(text);
    line.raw("\n");
    line.flush();
}

}  // namespace quorvel
