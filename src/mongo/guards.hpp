#pragma once
// Input the driver must never be handed. It aborts the whole process on some arguments
// (a find on a collection named ""), crashes a background thread on some settings (X.509
// authentication without TLS), sends a command to another namespace than the one named
// (a database name holding a "."), or waits without end (a negative time limit). Each is
// refused here, as an invalid argument, before the call that would meet it.

#include <optional>
#include <string>
#include <string_view>

#include <mongoc/mongoc.h>

#include "core/result.hpp"

namespace quorvel::mongo {

// Why `database` cannot name a database for the driver; nullopt when it can.
std::optional<std::string> database_name_problem(std::string_view database);

// Why `collection` cannot name a collection for the driver; nullopt when it can.
std::optional<std::string> collection_name_problem(std::string_view collection);

// A refusal with `code` when the database name cannot go to the driver.
std::optional<DriverError> refuse_database_name(const std::string& code, std::string_view database);

// A refusal with `code` when the database or the collection name cannot go to the driver.
std::optional<DriverError> refuse_names(const std::string& code, std::string_view database,
                                        std::string_view collection);

// Why the parsed connection string cannot be given to a client pool; nullopt when it can.
std::optional<std::string> connection_settings_problem(const mongoc_uri_t* uri);

}  // namespace quorvel::mongo
