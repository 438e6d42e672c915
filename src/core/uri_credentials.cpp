#include "core/uri_credentials.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kSchemeSeparator = "://";

// The part of `rest` in which the closing "@" is looked for.
std::string_view searched_part(std::string_view rest, UserInfoEnd end) {
    switch (end) {
    case UserInfoEnd::kBeforePath: return rest.substr(0, rest.find('/'));
    case UserInfoEnd::kBeforeOptions: return rest.substr(0, rest.find('?'));
    case UserInfoEnd::kLastAt: break;
    }
    return rest;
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
    const std::size_t at = searched_part(rest, end).rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    UserInfo info;
    info.whole = rest.substr(0, at);
    const std::size_t colon = info.whole.find(':');
    info.user = info.whole.substr(0, colon);
    if (colon != std::string_view::npos) info.password = info.whole.substr(colon + 1);
    return info;
}

}  // namespace quorvel
