#pragma once
// The answer to one request line and the writer that puts it on standard output.

#include <memory>
#include <optional>
#include <string_view>
#include <sys/uio.h>
#include <string>

#include "core/result.hpp"

namespace quorvel {

struct DriverResponse {
    std::string id;
    bool ok = false;
    std::string result_json = "null";  // the result as compact JSON text
    std::optional<std::string> code;
    std::optional<std::string> message;
};

DriverResponse ok_response(std::string id, std::string result_json);
DriverResponse error_response(std::string id, std::string code, std::string message);
// The error rule: message "{code}: {text}".
DriverResponse error_response(std::string id, const DriverError& error);

// Standard output, written only through write_response and write_line: one compact JSON line
// each, the five keys of a response in order, absent values as null.
class SharedStdout {
public:
    explicit SharedStdout(int fd);
    ~SharedStdout();
    SharedStdout(const SharedStdout&) = delete;
    SharedStdout& operator=(const SharedStdout&) = delete;

    // Writes the response and one line feed. It allocates nothing, so that an answer can go out
    // whatever memory is left. Failures are ignored.
    void write_response(const DriverResponse& response) noexcept;
    // Writes `text`, a whole response line of our own, and one line feed.
    void write_line(std::string_view text) noexcept;

private:
    class Line;
    static constexpr std::size_t kBuffer = std::size_t{64} << 10;
    bool write_parts(iovec* parts, int count);

    int fd_;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace quorvel
