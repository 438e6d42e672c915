#pragma once
// The answer to one request line and the writer that puts it on standard output.

#include <optional>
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

// One compact JSON line: the five keys in order, absent values as null.
std::string serialize_response(const DriverResponse& response);

// Standard output, written only through write_response.
class SharedStdout {
public:
    explicit SharedStdout(int fd) : fd_(fd) {}
    // Writes the response and one line feed, then flushes; failures are ignored.
    void write_response(const DriverResponse& response);

private:
    int fd_;
};

}  // namespace quorvel
