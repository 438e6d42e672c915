#pragma once
// Passwords the process has been given. Every text that leaves the process (responses,
// error texts, log lines) passes through redact(), so no password shows, raw or encoded.

#include <string>
#include <string_view>

namespace quorvel {

// Remembers `secret` and its percent-encoded form for masking. Empty texts are ignored.
void remember_secret(std::string_view secret);

// `text` with every remembered secret replaced by "*****".
std::string redact(std::string_view text);

// RFC 3986 percent-encoding: every byte but letters, digits and "-._~" as %XX (upper case).
std::string percent_encode(std::string_view text);

}  // namespace quorvel
