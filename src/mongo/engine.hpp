#pragma once
// The MongoDB engine as the request host sees it: one function per operation.
// Results come back as their compact JSON text, ready for the response line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/driver_error.hpp"
#include "host/records.hpp"
#include "mongo/session.hpp"

namespace quorvel::mongo {

// Routes the driver's log messages into the process logger (never to standard output).
// Must run before any client exists.
void install_driver_log_handler();

struct Connected {
    std::string connection_id;
    std::string database;
    std::unique_ptr<ClientPool> pool;
};

// Builds the connection string, creates the pool and proves the deployment answers.
Result<Connected> connect_deployment(const ConnectionDraft& draft);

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

Result<std::string> list_tree(const Session& session);
Result<std::string> list_table_names(const Session& session, const OptText& schema);
Result<std::string> describe_table(const Session& session, const OptText& schema, const std::string& table);
Result<std::string> erd(const Session& session, const OptText& schema);
std::string generate_ddl(const Session& session, const OptText& schema, const std::string& table);
Result<QueryResult> execute_command(const Session& session, QueryRequest request);
Result<QueryResult> read_table_page(const Session& session, TablePageRequest request);
Result<std::uint64_t> apply_cell_edits(const Session& session, ApplyEditsRequest request);

}  // namespace quorvel::mongo
