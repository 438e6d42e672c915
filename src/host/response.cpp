#include "host/response.hpp"

#include <cerrno>
#include <unistd.h>

#include "host/secrets.hpp"
#include "json/writer.hpp"

namespace quorvel {

DriverResponse ok_response(std::string id, std::string result_json) {
    return DriverResponse{std::move(id), true, std::move(result_json), std::nullopt, std::nullopt};
}

DriverResponse error_response(std::string id, std::string code, std::string message) {
    // Error texts can quote what the driver or the reader was given; no password leaves here.
    return DriverResponse{std::move(id), false, "null", std::move(code), redact(message)};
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

// Writes all of `data`; gives up silently on the first failure (a reader that went away).
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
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
    // The line feed goes into the same buffer, so a response takes one write and nothing
    // else can slip between the line and its end.
    buffer_.clear();
    buffer_.reserve(64 + response.result_json.size());
    append_response(buffer_, response);
    buffer_.push_back('\n');
    write_all(fd_, buffer_.data(), buffer_.size());
    if (buffer_.capacity() > (1u << 20)) std::string().swap(buffer_);
}

}  // namespace quorvel
