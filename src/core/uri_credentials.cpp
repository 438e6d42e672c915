#include "core/uri_credentials.hpp"

#include <algorithm>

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

std::vector<NamedValue> uri_options(std::string_view rest) {
    std::vector<NamedValue> options;
    const auto info = any_user_info(rest);
    const std::size_t options_from = info ? info->whole.size() + 1 : 0;
    const std::size_t question = std::min(rest.find('?', options_from), rest.size());
    for (std::size_t option = question + 1; option < rest.size();) {
        const std::size_t next = std::min(rest.find_first_of("&;", option), rest.size());
        const std::string_view item = rest.substr(option, next - option);
        const std::size_t equals = item.find('=');
        if (equals != std::string_view::npos && equals + 1 < item.size())
            options.push_back({item.substr(0, equals), item.substr(equals + 1), option + equals + 1});
        option = next + 1;
    }
    return options;
}

std::vector<NamedValue> mechanism_properties(std::string_view value) {
    std::vector<NamedValue> properties;
    for (std::size_t item = 0; item < value.size();) {
        const std::size_t next = std::min(value.find(',', item), value.size());
        const std::size_t colon = value.find(':', item);
        if (colon < next && colon + 1 < next)
            properties.push_back(
                {value.substr(item, colon - item), value.substr(colon + 1, next - colon - 1), colon + 1});
        item = next + 1;
    }
    return properties;
}

bool equals_ignoring_case(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != lower[i]) return false;
    }
    return true;
}

bool names_a_password(std::string_view option_name) {
    constexpr std::string_view kPassword = "password";
    return option_name.size() >= kPassword.size() &&
           equals_ignoring_case(option_name.substr(option_name.size() - kPassword.size()), kPassword);
}

}  // namespace quorvel
