#pragma once
// Passwords the process holds, masked in the pieces of text that can quote them: what the
// MongoDB driver, a server and libssh write, and log lines. The process's own texts (fixed
// refusals, the frame of an error, the request reader's messages) never hold a password and
// are never masked.
//
// A password is held while something uses it: a "connect" while it runs, then the session it
// opened for as long as that stays open. A refused connect forgets its passwords with its answer.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The passwords one owner holds. Each is masked as long as some hold keeps it.
class SecretHold {
public:
    SecretHold() = default;
    ~SecretHold();
    SecretHold(SecretHold&& other) noexcept;
    SecretHold& operator=(SecretHold&& other) noexcept;
    SecretHold(const SecretHold&) = delete;
    SecretHold& operator=(const SecretHold&) = delete;

    // Holds `secret`, its percent-encoded form and its form escaped in a JSON text. Empty texts
    // are ignored.
    void add(std::string_view secret);

private:
    void release();
    std::vector<std::string> held_;
};

// While it lives, remember_secret() on this thread adds to `hold`. A "connect" runs under one,
// so whatever password the engine or the tunnel finds belongs to that connect.
class RememberInto {
public:
    explicit RememberInto(SecretHold& hold);
    ~RememberInto();
    RememberInto(const RememberInto&) = delete;
    RememberInto& operator=(const RememberInto&) = delete;

private:
    SecretHold* previous_;
};

// Adds `secret` (in its forms, as SecretHold::add) to the hold of the enclosing RememberInto.
// Without one it is kept for the life of the process: a password is never left unmasked.
void remember_secret(std::string_view secret);

// `text` with the credentials of every connection string it quotes masked (see below), then
// every held secret replaced by "*****" where it stands as a whole token: at an end where the
// secret has a word byte (an ASCII letter or digit, or any byte of 0x80 or above), the text
// has none next to it. So a held "e" leaves "Server" alone, while "пароль", "2:9Lives" and
// "!@#$%" go wherever they stand. For the pieces that can quote a password: the driver's, a
// server's, libssh's, log lines. A leak is worse than a garbled piece: a one-digit password
// masks a digit of an address in them.
std::string redact(std::string_view text);

// As redact, for a text its writer cut at the size of its buffer: the first bytes of a held
// secret that end it, where they start a token, are masked too.
std::string redact_cut(std::string_view text);

// `text` with the secrets of every connection string it quotes replaced by "*****". A
// connection string starts after "://" and runs to the first blank, quote or angle bracket.
// Its user information is the driver's (before the first "/") or, failing that, a password cut
// at a raw "/" or "?" (uri_credentials.hpp); the password is what follows the first ":" in it.
// The value of an option whose name ends in "password" (any case) and each value of
// "authMechanismProperties" are masked too. User name, hosts and other options stay as they
// are; a text without such a secret is returned unchanged.
std::string mask_uri_credentials(std::string_view text);

// RFC 3986 percent-encoding: every byte but letters, digits and "-._~" as %XX (upper case).
std::string percent_encode(std::string_view text);

}  // namespace quorvel
