#include "host/response.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "json/escape.hpp"
#include "json/writer.hpp"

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

void append_optional(std::string& out, const std::optional<std::string>& text) {
    if (text) json::append_string(out, *text);
    else out.append("null");
}

void append_response(std::string& out, const DriverResponse& r) {
    out.append("{\"id\":");
    json::append_string(out, r.id);
    out.append(r.ok ? ",\"ok\":true,\"result\":" : ",\"ok\":false,\"result\":");
    out.append(r.result_json);
    out.append(",\"code\":");
    append_optional(out, r.code);
    out.append(",\"message\":");
    append_optional(out, r.message);
    out.push_back('}');
}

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

std::string serialize_response(const DriverResponse& response) {
    std::string out;
    out.reserve(64 + response.result_json.size());
    append_response(out, response);
    return out;
}

void SharedStdout::write_response(const DriverResponse& response) {
    // The result goes out where it lies, and so does an id that needs no escape; only the small
    // pieces around them are assembled. One writev keeps a response whole: nothing else can
    // slip between the line and its end.
    const std::string_view ok = response.ok ? ",\"ok\":true,\"result\":" : ",\"ok\":false,\"result\":";
    const bool plain_id = !json::detail::has_special(response.id.data(), response.id.data() + response.id.size());
    std::string head = plain_id ? "{\"id\":\"" : "{\"id\":";
    std::string after_id;
    if (plain_id) {
        after_id = "\"";
        after_id.append(ok);
    } else {
        head.reserve(head.size() + response.id.size() * 2 + ok.size() + 2);
        json::append_string(head, response.id);
        head.append(ok);
    }
    std::string tail = ",\"code\":";
    append_optional(tail, response.code);
    tail.append(",\"message\":");
    append_optional(tail, response.message);
    tail.append("}\n");
    auto part = [](std::string_view text) { return iovec{const_cast<char*>(text.data()), text.size()}; };
    iovec parts[5] = {part(head), part(plain_id ? std::string_view(response.id) : std::string_view()), part(after_id),
                      part(response.result_json), part(tail)};
    constexpr int kParts = 5;
    int first = 0;
    while (first < kParts) {
        ssize_t n = ::writev(fd_, parts + first, kParts - first);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A parent may hand us a non-blocking pipe: a full pipe is no failure, and giving
            // up halfway would glue the next response onto a cut line.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd_)) continue;
            return;
        }
        auto left = static_cast<std::size_t>(n);
        while (first < kParts && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (first < kParts) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

}  // namespace quorvel
