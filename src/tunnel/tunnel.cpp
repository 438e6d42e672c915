#include "core/tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/codes.hpp"
#include "core/connect_checks.hpp"
#include "process/secrets.hpp"
#include "tunnel/address.hpp"
#include "tunnel/bastion.hpp"
#include "tunnel/forwarder.hpp"

namespace quorvel::tunnel {

namespace {

constexpr int kListenBacklog = 128;

bool present(const OptText& text) { return text.has_value() && !text->empty(); }

ChannelTarget target_of(const ConnectionDraft& draft) {
    return ChannelTarget{draft.host.value_or("127.0.0.1"), draft.port.value_or(default_port(draft.engine))};
}

// The key or password to log in with, read before any network traffic.
Result<BastionLogin> prepare_login(const ConnectionDraft& draft) {
    const SshTunnelConfig& ssh = draft.ssh;
    BastionLogin login;
    login.host = ssh.host;
    login.port = ssh.port;
    login.username = ssh.username;
    login.address_text = ssh.host + ":" + std::to_string(ssh.port);
    if (ssh.auth_method == "private_key") {
        Result<SshKey> key = load_private_key(*ssh.private_key_path);
        if (!key) return key.error();
        login.credential = std::move(key.value());
    } else {
        // A secret reference alone cannot be resolved by this process.
        if (!present(draft.password)) {
            return driver_error(codes::kSshAuth, "SSH password is required for password authentication");
        }
        remember_secret(*draft.password);
        login.credential = *draft.password;
    }
    return login;
}

struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
};

Result<Listener> bind_loopback_listener() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return driver_error(codes::kSshBind, "Could not bind local tunnel: " + os_error_text(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kListenBacklog) != 0) {
        int error_number = errno;
        ::close(fd);
        return driver_error(codes::kSshBind, "Could not bind local tunnel: " + os_error_text(error_number));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        int error_number = errno;
        ::close(fd);
        return driver_error(codes::kSshBind, os_error_text(error_number));
    }
    return Listener{fd, ntohs(bound.sin_port)};
}

}  // namespace

Result<OpenedTunnel> open_tunnel(const ConnectionDraft& draft) {
    if (Result<void> settings = check_ssh_settings(draft); !settings) return settings.error();
    ChannelTarget target = target_of(draft);
    Result<BastionLogin> login = prepare_login(draft);
    if (!login) return login.error();

    Result<SshSession> session = open_bastion_session(*login);
    if (!session) return session.error();

    Result<Listener> listener = bind_loopback_listener();
    if (!listener) return listener.error();

    auto forwarder = Forwarder::start(std::move(session.value()), listener->fd, listener->port, std::move(target));
    if (!forwarder) return forwarder.error();
    return OpenedTunnel{"127.0.0.1", listener->port, std::move(forwarder.value())};
}

}  // namespace quorvel::tunnel
