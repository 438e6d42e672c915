#pragma once
// The user information of a connection string ("scheme://user:password@hosts/db?options"),
// found by its structure and left encoded. The driver's parser reads it before the first "/";
// a password written without percent-encoding may hold a "/" or a "?", and then its tail reads
// as the path or the options, so a second rule finds where such a password ends. Each caller
// names its rule.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvel {

// The "@" that ends the user information.
enum class UserInfoEnd {
    // The last "@" before the first "/": the user information as the driver's parser reads it.
    kBeforePath,
    // When there is no "@" before the first "/": the last "@" that a host list and a "/"
    // follow, where a password with a raw "/" or "?" ends. An "@" in an option's value
    // ("appname=me@laptop") is followed by other options or by nothing, not by hosts and a path.
    kBeforeHosts,
};

// Views into the connection string.
struct UserInfo {
    std::string_view whole;                    // everything before the "@"
    std::string_view user;                     // before the first ":", all of `whole` without one
    std::optional<std::string_view> password;  // after the first ":", when there is one
};

// Where the text after the first "://" at or after `from` starts; npos when there is none.
std::size_t scheme_end(std::string_view text, std::size_t from = 0);

// The text after the first "://" of `uri`; empty when there is none.
std::string_view after_scheme(std::string_view uri);

// The user information that starts `rest` (a connection string after its "://"), ended by the
// "@" that `end` names; nullopt when there is no such "@".
std::optional<UserInfo> user_info(std::string_view rest, UserInfoEnd end);

// The user information of `rest` by the first rule that finds one: as the driver reads it, else
// a password cut at a raw "/" or "?".
std::optional<UserInfo> any_user_info(std::string_view rest);

}  // namespace quorvel
