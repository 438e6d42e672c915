#pragma once
// The tree, collection names, descriptions, the diagram and the creation statements, and the
// listings that the connection check shares with them.

#include <cstddef>
#include <string>
#include <vector>

#include <mongoc/mongoc.h>

#include "core/records.hpp"
#include "core/result.hpp"
#include "mongo/session.hpp"

namespace quorvel::mongo {

// The deployment's database names, in the server's order; failures carry `code`.
Result<std::vector<std::string>> database_names(mongoc_client_t* client, const std::string& code);

// What the listings of one request may hold in all: a million names, or 64 MiB of them.
class NameBudget {
public:
    static constexpr std::size_t kMostNames = 1'000'000;
    static constexpr std::size_t kMostBytes = std::size_t{64} << 20;

    // Counts `name`; false once the names counted pass either bound.
    bool take(const std::string& name);
    // The error for a listing past the budget, naming the bound it passed.
    DriverError exceeded(const std::string& code) const;

private:
    std::size_t names_ = 0;
    std::size_t bytes_ = 0;
};

// The collection (and view) names of `database`, in the server's order, counted against
// `budget`; failures carry `code`.
Result<std::vector<std::string>> collection_names(mongoc_client_t* client, const std::string& database,
                                                  const std::string& code, NameBudget& budget);

// Each of these answers with its result's compact JSON text.
Result<std::string> list_tree(const Session& session);
Result<std::string> list_table_names(const Session& session, const OptText& schema);
Result<std::string> describe_table(const Session& session, const OptText& schema, const std::string& table);
Result<std::string> erd(const Session& session, const OptText& schema);
std::string generate_ddl(const Session& session, const OptText& schema, const std::string& table);

}  // namespace quorvel::mongo
