#pragma once
// Paths of the user's files as the client and the environment name them.

#include <string>

namespace quorvel::tunnel {

// `path` with a leading "~/" taken relative to the user's home directory ($HOME, else the
// password database's entry); any other path as it is.
std::string expand_home(const std::string& path);

}  // namespace quorvel::tunnel
