#pragma once
// The tree, collection names, descriptions, the diagram and the creation statements, and the
// listings that the connection check shares with them.

#include <string>
#include <vector>

#include <mongoc/mongoc.h>

#include "core/records.hpp"
#include "core/result.hpp"
#include "mongo/session.hpp"

namespace quorvel::mongo {

// The deployment's database names, in the server's order; failures carry `code`.
Result<std::vector<std::string>> database_names(mongoc_client_t* client, const std::string& code);

// The collection (and view) names of `database`, in the server's order; failures carry `code`.
Result<std::vector<std::string>> collection_names(mongoc_client_t* client, const std::string& database,
                                                  const std::string& code);

// Each of these answers with its result's compact JSON text.
Result<std::string> list_tree(const Session& session);
Result<std::string> list_table_names(const Session& session, const OptText& schema);
Result<std::string> describe_table(const Session& session, const OptText& schema, const std::string& table);
Result<std::string> erd(const Session& session, const OptText& schema);
std::string generate_ddl(const Session& session, const OptText& schema, const std::string& table);

}  // namespace quorvel::mongo
