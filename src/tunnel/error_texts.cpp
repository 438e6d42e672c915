#include "tunnel/error_texts.hpp"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "core/codes.hpp"
#include "process/secrets.hpp"

namespace quorvel::tunnel {

std::string os_error_text(int error_number) {
    char buffer[256];
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

std::string session_error_text(ssh_session session) {
    // libssh writes its messages into a buffer of this size, cutting what does not fit: a
    // bastion's disconnect message ("%d:%s") can end there inside a password.
    constexpr std::size_t kMessageBuffer = 1024;
    const char* message = ssh_get_error(session);
    const std::string_view text = message ? message : "";
    return text.size() + 1 >= kMessageBuffer ? redact_cut(text) : redact(text);
}

DriverError bastion_unreachable(std::string_view address_text, std::string_view reason) {
    return driver_error(codes::kSshBastion,
                        "Could not reach SSH bastion " + std::string(address_text) + ": " + std::string(reason));
}

}  // namespace quorvel::tunnel
