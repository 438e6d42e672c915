/*
 * Creates the tunnel's local listening socket: an IPv4 TCP socket bound to the loopback address at
 * port 0, so the kernel picks a free port, which is then read back with getsockname and returned
 * with the descriptor. If any step fails, an "SSH_BIND" driver error is returned and the UniqueFd
 * closes the socket.
 */
#include "tunnel/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "core/codes.hpp"
#include "tunnel/error_texts.hpp"

namespace quorvel::tunnel {

namespace {

constexpr int kListenBacklog = 128;

DriverError bind_failure(int error_number) {
    return driver_error(codes::kSshBind, "Could not bind local tunnel: " + os_error_text(error_number));
}

}  // namespace

Result<LoopbackListener> bind_loopback_listener() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return bind_failure(errno);
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for an unused ephemeral port; the port is only known after bind,
    // hence the getsockname below.
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), kListenBacklog) != 0) {
        return bind_failure(errno);
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return driver_error(codes::kSshBind, os_error_text(errno));
    }
    return LoopbackListener{std::move(fd), ntohs(bound.sin_port)};
}

}  // namespace quorvel::tunnel
