#pragma once
// Listings shared by the connection check, the tree and the diagram.

#include <string>
#include <vector>

#include <mongoc/mongoc.h>

#include "core/result.hpp"

namespace quorvel::mongo {

// The deployment's database names, in the server's order; failures carry `code`.
Result<std::vector<std::string>> database_names(mongoc_client_t* client, const std::string& code);

// The collection (and view) names of `database`, in the server's order; failures carry `code`.
Result<std::vector<std::string>> collection_names(mongoc_client_t* client, const std::string& database,
                                                  const std::string& code);

}  // namespace quorvel::mongo
