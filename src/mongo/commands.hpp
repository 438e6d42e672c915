#pragma once
// JSON commands (find, aggregate, insert) and table pages, and the query result both answer with.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"
#include "mongo/session.hpp"

namespace quorvel::mongo {

struct QueryResult {
    std::vector<std::string> columns;
    std::string rows_json;  // the JSON text of "rows": an array of rows, each an array of values
    std::uint64_t row_count = 0;
    bool truncated = false;
    std::uint64_t duration_ms = 0;
    std::vector<std::string> messages;
    std::optional<std::string> explain_text;
};

// The seven keys in protocol order.
std::string query_result_json(QueryResult&& result);

Result<QueryResult> execute_command(const Session& session, QueryRequest request);
Result<QueryResult> read_table_page(const Session& session, TablePageRequest request);

}  // namespace quorvel::mongo
