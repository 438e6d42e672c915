#pragma once
// The user information of a connection string ("scheme://user:password@hosts/db?options"),
// found by its structure and left encoded. The driver's parser reads it before the first "/";
// a password written without percent-encoding may hold a "/" or a "?", and then its tail reads
// as the path or the options, so a second rule finds where such a password ends. Each caller
// names its rule.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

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

// One "name=value" item, or one "NAME:value" mechanism property; views into the text it was
// found in, `at` being where the value starts there.
struct NamedValue {
    std::string_view name;
    std::string_view value;
    std::size_t at = 0;
};

// The options of `rest` (a connection string after its "://"): the items after the first "?"
// that follows the user information (any_user_info), split at "&" or ";", each with an "=" and
// a value that is not empty. Left encoded.
std::vector<NamedValue> uri_options(std::string_view rest);

// The items of an "authMechanismProperties" value ("NAME:value,NAME:value"), split at the first
// ":" of each, with a value that is not empty.
std::vector<NamedValue> mechanism_properties(std::string_view value);

// Whether `name` is `lower` in any case (ASCII).
bool equals_ignoring_case(std::string_view name, std::string_view lower);

// Whether an option of that name holds a password: its name ends in "password", in any case
// ("tlsCertificateKeyFilePassword", "sslclientcertificatekeypassword").
bool names_a_password(std::string_view option_name);

}  // namespace quorvel
