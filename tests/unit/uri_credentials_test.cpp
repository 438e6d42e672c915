// The user information of a connection string by each rule for its closing "@": raw "@", "/",
// "?" and ":" in passwords, options that hold an "@", strings without credentials.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/uri_credentials.hpp"

namespace quorvel {
namespace {

constexpr auto kPath = UserInfoEnd::kBeforePath;
constexpr auto kHosts = UserInfoEnd::kBeforeHosts;

struct Found {
    std::string_view user;
    std::optional<std::string_view> password;
};

struct UserInfoCase {
    std::string_view uri;
    UserInfoEnd end;
    std::optional<Found> found;
};

const char* name_of(UserInfoEnd end) {
    switch (end) {
    case UserInfoEnd::kBeforePath: return "before the path";
    case UserInfoEnd::kBeforeHosts: return "before hosts and a path";
    }
    return "?";
}

TEST(UserInfo, EachRuleEndsItAtItsOwnAtSign) {
    const UserInfoCase cases[] = {
        {"mongodb://app:s3cret@db.example:27017/admin", kPath, Found{"app", "s3cret"}},
        // Found before the path, so no password is cut further on.
        {"mongodb://app:s3cret@db.example:27017/admin", kHosts, std::nullopt},
        {"mongodb+srv://app:p%40ss@cluster0.example/?retryWrites=true", kPath, Found{"app", "p%40ss"}},
        {"ssh://root:pw@bastion:22", kPath, Found{"root", "pw"}},
        {"mongodb://u:p@[::1]:27017,h2:2/db", kPath, Found{"u", "p"}},
        // A raw "@" or ":" in the password: the last "@" and the first ":" divide it.
        {"mongodb://u:a@b@host/", kPath, Found{"u", "a@b"}},
        {"mongodb://u:a@b@127.0.0.1:27017/", kPath, Found{"u", "a@b"}},
        {"mongodb://u:a:b@host/", kPath, Found{"u", "a:b"}},
        {"mongodb://u@x:pw@host/", kPath, Found{"u@x", "pw"}},
        // A raw "/" in the password: the part before the path has no "@"; hosts and a path
        // follow the one that ends the password.
        {"mongodb://u:pa/ss@host/db", kPath, std::nullopt},
        {"mongodb://u:pa/ss@host/db", kHosts, Found{"u", "pa/ss"}},
        {"mongodb://u:pa/ss@h1:1,[::1]:2/db", kHosts, Found{"u", "pa/ss"}},
        {"mongodb://user:27018/?Qzk=1@127.0.0.1:27017/", kHosts, Found{"user", "27018/?Qzk=1"}},
        {"mongodb://u:a/b@host:5/?appName=me@laptop", kHosts, Found{"u", "a/b"}},
        // Without a path after the hosts nothing tells a cut password from an option's value.
        {"mongodb://u:pa/ss@host", kHosts, std::nullopt},
        // A raw "?" in the password: the driver still reads it before the path.
        {"mongodb://u:p?q@host/", kPath, Found{"u", "p?q"}},
        {"mongodb://u:p?q@host/", kHosts, std::nullopt},
        // An "@" among the options ends no user information.
        {"mongodb://u:pw@host/?appName=me@laptop", kPath, Found{"u", "pw"}},
        {"mongodb://u:pw@host/?appName=me@laptop", kHosts, std::nullopt},
        {"mongodb://host:27017/?appName=me@laptop", kPath, std::nullopt},
        {"mongodb://host:27017/?appName=me@laptop", kHosts, std::nullopt},
        {"mongodb://127.0.0.1:27017/?appname=me@x&tls=maybe", kPath, std::nullopt},
        {"mongodb://127.0.0.1:27017/?appname=me@x&tls=maybe", kHosts, std::nullopt},
        {"mongodb://127.0.0.1:27017/?tls=maybe&appname=me@x", kHosts, std::nullopt},
        {"mongodb://127.0.0.1:27017/?authSource=me@x", kPath, std::nullopt},
        {"mongodb://127.0.0.1:27017/?authSource=me@x", kHosts, std::nullopt},
        {"mongodb://127.0.0.1:27017/?qzOption=me@x", kPath, std::nullopt},
        {"mongodb://127.0.0.1:27017/?qzOption=me@x", kHosts, std::nullopt},
        {"mongodb://127.0.0.1:27017/db?appname=me@x&authSource=a@b", kHosts, std::nullopt},
        // A user without a password, then an "@" in an option.
        {"mongodb://app@127.0.0.1:27017/?appname=me@x", kPath, Found{"app", std::nullopt}},
        {"mongodb://app@127.0.0.1:27017/?appname=me@x", kHosts, std::nullopt},
        // A user without a password, an empty password, an empty user.
        {"mongodb://CN%3Dclient@host/?authMechanism=MONGODB-X509", kPath, Found{"CN%3Dclient", std::nullopt}},
        {"mongodb://app:@host/", kPath, Found{"app", ""}},
        {"mongodb://@host/", kPath, Found{"", std::nullopt}},
        // No user information.
        {"mongodb://127.0.0.1:27017/admin", kPath, std::nullopt},
        {"mongodb://127.0.0.1:27017/admin", kHosts, std::nullopt},
        {"mongodb://", kHosts, std::nullopt},
        {"mongodb://@/", kHosts, std::nullopt},
        {"user:pw@host", kPath, std::nullopt},
        {"", kHosts, std::nullopt},
    };
    for (const UserInfoCase& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + ", " + name_of(c.end));
        const std::string_view rest = after_scheme(c.uri);
        const std::optional<UserInfo> info = user_info(rest, c.end);
        ASSERT_EQ(info.has_value(), c.found.has_value());
        if (!info) continue;
        EXPECT_EQ(info->user, c.found->user);
        EXPECT_EQ(info->password, c.found->password);
        // The parts are views of the string itself, up to the "@" that ends them, so a caller
        // can mask them in place.
        EXPECT_EQ(info->whole.data(), rest.data());
        ASSERT_LT(info->whole.size(), rest.size());
        EXPECT_EQ(rest[info->whole.size()], '@');
        EXPECT_EQ(info->user.data(), rest.data());
        if (info->password) {
            EXPECT_EQ(info->whole, std::string(info->user) + ":" + std::string(*info->password));
            EXPECT_EQ(info->password->data() + info->password->size(), rest.data() + info->whole.size());
        } else {
            EXPECT_EQ(info->whole, info->user);
        }
    }
}

struct SchemeCase {
    std::string_view text;
    std::size_t from;
    std::size_t end;  // where the text after "://" starts
};

TEST(SchemeEnd, IsAfterTheFirstSeparatorFromTheGivenOffset) {
    constexpr std::size_t npos = std::string_view::npos;
    const SchemeCase cases[] = {
        {"mongodb://h", 0, 10},
        {"a mongodb://u:p1@h1 and ssh://root:p2@b", 0, 12},
        {"a mongodb://u:p1@h1 and ssh://root:p2@b", 19, 30},
        {"://", 0, 3},
        {"a://b://c", 0, 4},
        {"a://b://c", 4, 8},
        {"no scheme here", 0, npos},
        {"mongodb:/h", 0, npos},
        {"", 0, npos},
    };
    for (const SchemeCase& c : cases) EXPECT_EQ(scheme_end(c.text, c.from), c.end) << c.text << " from " << c.from;

    EXPECT_EQ(after_scheme("mongodb+srv://cluster0.example/"), "cluster0.example/");
    EXPECT_EQ(after_scheme("a://b://c"), "b://c");
    EXPECT_EQ(after_scheme("mongodb://"), "");
    EXPECT_EQ(after_scheme("127.0.0.1:27017"), "");
}

}  // namespace
}  // namespace quorvel
