/*
 * Turns a path starting with "~/" into one under the user's home directory, taken from $HOME or,
 * when that is unset or empty, from the password database.
 */
#include "tunnel/home_path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvel::tunnel {

namespace {

std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    // With neither source, the home is empty, so "~/x" becomes "/x".
    return {};
}

}  // namespace

std::string expand_home(const std::string& path) {
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') return home_directory() + path.substr(1);
    return path;
}

}  // namespace quorvel::tunnel
