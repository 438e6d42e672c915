#include "tunnel/error_texts.hpp"

#include <cstring>

#include "core/codes.hpp"
#include "process/secrets.hpp"

namespace quorvel::tunnel {

std::string os_error_text(int error_number) {
    char buffer[256];
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

std::string session_error_text(ssh_session session) { return redact(ssh_get_error(session)); }

DriverError bastion_unreachable(std::string_view address_text, std::string_view reason) {
    return driver_error(codes::kSshBastion,
                        "Could not reach SSH bastion " + std::string(address_text) + ": " + std::string(reason));
}

}  // namespace quorvel::tunnel
