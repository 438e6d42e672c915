#include "tunnel/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace quorvel::tunnel {

namespace {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return port;
}

// An IP address literal of one family (sockaddr_in or sockaddr_in6) with the port set.
template <class Sockaddr, int Family, auto AddrMember, auto PortMember>
std::optional<SocketAddress> ip_literal(const std::string& host, std::uint16_t port) {
    Sockaddr in{};
    if (inet_pton(Family, host.c_str(), &(in.*AddrMember)) != 1) return std::nullopt;
    reinterpret_cast<sockaddr*>(&in)->sa_family = Family;
    in.*PortMember = htons(port);
    SocketAddress address;
    std::memcpy(&address.storage, &in, sizeof in);
    address.length = sizeof in;
    return address;
}

std::optional<SocketAddress> ipv4_literal(const std::string& host, std::uint16_t port) {
    return ip_literal<sockaddr_in, AF_INET, &sockaddr_in::sin_addr, &sockaddr_in::sin_port>(host, port);
}

std::optional<SocketAddress> ipv6_literal(const std::string& host, std::uint16_t port) {
    return ip_literal<sockaddr_in6, AF_INET6, &sockaddr_in6::sin6_addr, &sockaddr_in6::sin6_port>(host, port);
}

// "1.2.3.4:22" or "[::1]:22": the forms that need no name lookup.
std::optional<SocketAddress> socket_address_literal(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        return ipv6_literal(std::string(text.substr(1, close - 1)), *port);
    }
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return ipv4_literal(std::string(text.substr(0, colon)), *port);
}

struct Resolution {
    std::vector<SocketAddress> addresses;
    std::string error;
};

Resolution resolve(std::string_view text) {
    Resolution result;
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        result.error = "invalid socket address";
        return result;
    }
    auto port = parse_port(text.substr(colon + 1));
    if (!port) {
        result.error = "invalid port value";
        return result;
    }
    std::string host(text.substr(0, colon));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        result.error = rc == EAI_SYSTEM ? os_error_text(errno)
                                        : std::string("failed to lookup address information: ") + gai_strerror(rc);
        return result;
    }
    for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        if (entry->ai_family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(*port);
        } else {
            reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(*port);
        }
        result.addresses.push_back(address);
    }
    freeaddrinfo(list);
    if (result.addresses.empty()) result.error = "could not resolve to any address";
    return result;
}

ConnectOutcome connect_one(const SocketAddress& address) {
    int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ConnectOutcome{-1, os_error_text(errno)};
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int error_number = errno;
        ::close(fd);
        return ConnectOutcome{-1, os_error_text(error_number)};
    }
    return ConnectOutcome{fd, {}};
}

}  // namespace

std::string os_error_text(int error_number) {
    char buffer[256];
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

ConnectOutcome connect_address(std::string_view address_text) {
    if (auto literal = socket_address_literal(address_text)) return connect_one(*literal);
    Resolution resolution = resolve(address_text);
    if (resolution.addresses.empty()) return ConnectOutcome{-1, resolution.error};
    ConnectOutcome last;
    for (const SocketAddress& address : resolution.addresses) {
        last = connect_one(address);
        if (last.ok()) return last;
    }
    return last;
}

}  // namespace quorvel::tunnel
