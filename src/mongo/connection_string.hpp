#pragma once
// The connection string of a "connect": the given connectionUri, or one built from the fields.

#include <string>

#include "core/records.hpp"

namespace quorvel::mongo {

// A non-empty connectionUri unchanged; otherwise "mongodb://user:password@host:port/database"
// (credentials percent-encoded) or "mongodb://host:port/database" when there is no user name,
// with the defaults 127.0.0.1, 27017 and admin for absent fields.
std::string connection_string(const ConnectionDraft& draft);

// Remembers every password the settings carry, the one inside a connectionUri included (as
// written and percent-decoded), before anything can log or echo it.
void remember_passwords(const ConnectionDraft& draft);

}  // namespace quorvel::mongo
