#pragma once
// Input the driver must never be handed. It aborts the whole process on some arguments
// (a find on a collection named ""), crashes a background thread on some settings (X.509
// authentication without TLS), sends a command to another namespace than the one named
// (a database name holding a "."), or waits without end (a negative time limit). Each is
// refused here, as an invalid argument, before the call that would meet it.

#include <string>
#include <string_view>

#include <mongoc/mongoc.h>

#include "core/result.hpp"

namespace quorvel::mongo {

// A refusal with `code` when the database name cannot go to the driver.
Result<void> check_database_name(const std::string& code, std::string_view database);

// A refusal with `code` when the database or the collection name cannot go to the driver.
Result<void> check_names(const std::string& code, std::string_view database, std::string_view collection);

// A refusal with `code` when the collection name cannot go to the driver.
Result<void> check_collection_name(const std::string& code, std::string_view collection);

// A "MONGO_CONNECT" refusal when the parsed connection string cannot be given to a client.
Result<void> check_connection_settings(const mongoc_uri_t* uri);

}  // namespace quorvel::mongo
