#pragma once
// The connection string of a "connect": the given connectionUri, or one built from the fields.

#include <string>

#include "core/records.hpp"
#include "core/result.hpp"
#include "mongo/handles.hpp"

namespace quorvel::mongo {

// A non-empty connectionUri unchanged; otherwise "mongodb://user:password@host:port/database"
// (credentials percent-encoded) or "mongodb://host:port/database" when there is no user name,
// with the defaults 127.0.0.1, 27017 and admin for absent fields.
std::string connection_string(const ConnectionDraft& draft);

// Remembers every password the settings carry, the one inside a connectionUri included (as
// written and percent-decoded), before anything can log or echo it.
void remember_passwords(const ConnectionDraft& draft);

// The parsed connection string, or an invalid-argument failure with the "connect" code: for a
// NUL, for a user name or password that is not percent-encoded, for what the driver's parser
// refuses or drops, and for settings the driver cannot be given (guards.hpp). A refusal never
// quotes the password.
Result<UriHandle> parse_connection_string(const std::string& text);

}  // namespace quorvel::mongo
