/*
 * Turns a "host:port" text into a connected, blocking TCP socket to the bastion. connect_address
 * first reads the text as an IPv4 or bracketed IPv6 literal, which needs no lookup. Otherwise
 * resolve splits the text at its last colon, asks getaddrinfo for the host and writes the port
 * into each IPv4 or IPv6 result. Each address is connected non-blocking with a poll-bounded wait
 * and then switched back to blocking, and the addresses are tried in order until one succeeds or
 * the last fails. Every failure is reported through bastion_unreachable with the address text.
 */
#include "tunnel/address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/error_texts.hpp"

namespace quorvel::tunnel {

namespace {

// A bastion host that drops our packets would otherwise hold the connect for the system's
// retries (about two minutes on Linux); the SSH set-up that follows waits as long at most.
constexpr int kConnectTimeoutMs = 30'000;

// Large enough for either family; length is the number of bytes the address actually uses and is
// passed to connect as it is.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// from_chars must consume the whole text and fit 16 bits: "22" gives 22, while "22x", "70000",
// "+22" and an empty text give nothing; "0" is accepted.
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
    // inet_pton returns 1 only for a valid literal of this family, so a host name or the other
    // family's form yields nothing here.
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
        // For "[::1]:22", close is 4, the port text is "22" and the host between the brackets is
        // "::1".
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

// The addresses `text` resolves to, in the resolver's order: at least one.
Result<std::vector<SocketAddress>> resolve(std::string_view text) {
    auto unresolved = [&](std::string_view reason) { return bastion_unreachable(text, reason); };
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return unresolved("invalid socket address");
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return unresolved("invalid port value");
    std::string host(text.substr(0, colon));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // With no service given, the results carry port 0; the parsed port is written into each one
    // below. EAI_SYSTEM means errno holds the cause.
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        return unresolved(rc == EAI_SYSTEM ? os_error_text(errno)
                                           : std::string("failed to lookup address information: ") + gai_strerror(rc));
    }
    std::vector<SocketAddress> addresses;
    for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        // Only these two families have a port field to set; when none remain, the lookup counts as
        // failed.
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        if (entry->ai_family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(*port);
        } else {
            reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(*port);
        }
        addresses.push_back(address);
    }
    // The copies hold no pointers into the list, so it can be freed before they are used.
    freeaddrinfo(list);
    if (addresses.empty()) return unresolved("could not resolve to any address");
    return addresses;
}

// Waits for a connection in progress on `fd` for at most kConnectTimeoutMs: 0 when it is
// made, else the error number.
int finish_connect(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
        // poll is restarted after EINTR with the full timeout, so each interruption begins the
        // wait again.
        rc = ::poll(&p, 1, kConnectTimeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    // Writability only says the attempt ended; SO_ERROR tells success (0) from the reason it
    // failed.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

Result<UniqueFd> connect_one(const SocketAddress& address, std::string_view text) {
    // Non-blocking so the connect can be bounded by poll; close-on-exec keeps the socket out of
    // child processes.
    UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return bastion_unreachable(text, os_error_text(errno));
    int error = 0;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        // A non-blocking connect normally answers EINPROGRESS, and an interrupted one goes on in
        // the background, so both cases wait for the outcome.
        error = errno == EINPROGRESS || errno == EINTR ? finish_connect(fd.get()) : errno;
    }
    if (error != 0) return bastion_unreachable(text, os_error_text(error));
    // libssh is handed a blocking socket, as one it connected itself would be.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

Result<UniqueFd> connect_address(std::string_view address_text) {
    if (auto literal = socket_address_literal(address_text)) return connect_one(*literal, address_text);
    Result<std::vector<SocketAddress>> addresses = resolve(address_text);
    if (!addresses) return addresses.error();
    // resolve returns at least one address, so the loop ends; only the last attempt's error is
    // returned, and earlier failures are dropped.
    for (std::size_t i = 0;; ++i) {
        Result<UniqueFd> connection = connect_one((*addresses)[i], address_text);
        if (connection || i + 1 == addresses->size()) return connection;
    }
}

void set_no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace quorvel::tunnel
