// open_tunnel (core/tunnel.hpp): the settings checked again, the login prepared, the bastion's
// session opened, the listener bound and the forwarder started, in this order; the first
// failure ends it and leaves nothing behind.

#include "core/tunnel.hpp"

#include <cstdlib>
#include <utility>

#include "core/codes.hpp"
#include "core/connect_checks.hpp"
#include "process/secrets.hpp"
#include "tunnel/bastion.hpp"
#include "tunnel/forwarder.hpp"
#include "tunnel/host_key.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/private_key.hpp"

namespace quorvel::tunnel {

namespace {

ChannelTarget target_of(const ConnectionDraft& draft) {
    return ChannelTarget{draft.host.value_or("127.0.0.1"), draft.port.value_or(default_port(draft.engine))};
}

// A whole number of at most `most` from the environment variable `name`, or `fallback` when it
// is unset or holds anything else.
int setting_from_environment(const char* name, int fallback, int most) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return fallback;
        value = value * 10 + (*c - '0');
        if (value > most) return fallback;
    }
    return static_cast<int>(value);
}

Keepalive keepalive_from_environment() {
    Keepalive keepalive;
    keepalive.interval_seconds =
        setting_from_environment("QUORVEL_SSH_ALIVE_INTERVAL", keepalive.interval_seconds, 86400);
    keepalive.count_max = setting_from_environment("QUORVEL_SSH_ALIVE_COUNT_MAX", keepalive.count_max, 1000);
    return keepalive;
}

// The key or password to log in with, read before any network traffic.
Result<BastionLogin> prepare_login(const ConnectionDraft& draft) {
    const SshTunnelConfig& ssh = draft.ssh;
    BastionLogin login;
    login.host = ssh.host;
    login.port = ssh.port;
    login.username = ssh.username;
    login.address_text = ssh.host + ":" + std::to_string(ssh.port);
    if (const char* file = std::getenv("QUORVEL_SSH_KNOWN_HOSTS"); file != nullptr && *file != '\0') {
        login.known_hosts = KnownHostsSources{known_hosts_path(file), std::nullopt};
    } else {
        login.known_hosts = default_known_hosts();
    }
    login.keepalive = keepalive_from_environment();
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

}  // namespace

Result<OpenedTunnel> open_tunnel(const ConnectionDraft& draft) {
    if (Result<void> settings = check_ssh_settings(draft); !settings) return settings.error();
    ChannelTarget target = target_of(draft);
    Result<BastionLogin> login = prepare_login(draft);
    if (!login) return login.error();

    Result<SshSession> session = open_bastion_session(*login);
    if (!session) return session.error();

    Result<LoopbackListener> listener = bind_loopback_listener();
    if (!listener) return listener.error();

    const std::uint16_t port = listener->port;
    auto forwarder =
        Forwarder::start(std::move(*login), std::move(*session), std::move(*listener), std::move(target));
    if (!forwarder) return forwarder.error();
    return OpenedTunnel{"127.0.0.1", port, std::move(forwarder.value())};
}

}  // namespace quorvel::tunnel
