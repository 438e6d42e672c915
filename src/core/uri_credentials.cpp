#include "core/uri_credentials.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kSchemeSeparator = "://";

// What a host list may hold: names, IPv4 and bracketed IPv6 addresses, ports, commas between
// hosts, and the percent-escapes of a socket path.
bool in_host_list(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':' || c == ',' || c == '[' || c == ']' || c == '%';
}

// Whether `rest` holds at `at` an "@" followed by a host list and a "/".
bool hosts_and_path_follow(std::string_view rest, std::size_t at) {
    std::size_t i = at + 1;
    while (i < rest.size() && in_host_list(rest[i])) ++i;
    return i > at + 1 && i < rest.size() && rest[i] == '/';
}

std::optional<std::size_t> closing_at(std::string_view rest, UserInfoEnd end) {
    const std::string_view before_path = rest.substr(0, rest.find('/'));
    const std::size_t driver_at = before_path.rfind('@');
    if (end == UserInfoEnd::kBeforePath) {
        if (driver_at == std::string_view::npos) return std::nullopt;
        return driver_at;
    }
    if (driver_at != std::string_view::npos) return std::nullopt;
    for (std::size_t at = rest.rfind('@'); at != std::string_view::npos && at > before_path.size();
         at = rest.rfind('@', at - 1))
        if (hosts_and_path_follow(rest, at)) return at;
    return std::nullopt;
}

}  // namespace

std::size_t scheme_end(std::string_view text, std::size_t from) {
    const std::size_t separator = text.find(kSchemeSeparator, from);
    return separator == std::string_view::npos ? separator : separator + kSchemeSeparator.size();
}

std::string_view after_scheme(std::string_view uri) {
    const std::size_t start = scheme_end(uri);
    return start == std::string_view::npos ? std::string_view{} : uri.substr(start);
}

std::optional<UserInfo> user_info(std::string_view rest, UserInfoEnd end) {
    const std::optional<std::size_t> at = closing_at(rest, end);
    if (!at) return std::nullopt;
    UserInfo info;
    info.whole = rest.substr(0, *at);
    const std::size_t colon = info.whole.find(':');
    info.user = info.whole.substr(0, colon);
    if (colon != std::string_view::npos) info.password = info.whole.substr(colon + 1);
    return info;
}

std::optional<UserInfo> any_user_info(std::string_view rest) {
    if (auto info = user_info(rest, UserInfoEnd::kBeforePath)) return info;
    return user_info(rest, UserInfoEnd::kBeforeHosts);
}

}  // namespace quorvel
