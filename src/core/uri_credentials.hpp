#pragma once
// The user information of a connection string ("scheme://user:password@hosts/db?options"),
// found by its structure and left encoded. A password written without percent-encoding may
// hold an "@", a "/" or a "?", so which "@" ends the user information depends on what the
// caller must be sure of: each caller names its rule.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvel {

// The "@" that ends the user information.
enum class UserInfoEnd {
    // The last "@" before the first "/": the user information as the driver's parser reads it.
    kBeforePath,
    // The last "@" before the first "?": an "@" in an option (an application name, say) is
    // not part of it, an "@" or "/" in the password is.
    kBeforeOptions,
    // The last "@" of all: as far as a password with a raw "/" or "?" can reach.
    kLastAt,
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

}  // namespace quorvel
