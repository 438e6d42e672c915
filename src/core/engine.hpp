#pragma once
// The MongoDB engine as the request host sees it: one function per operation, reached through
// the table that the engine's module hands out. Results come back as their compact JSON
// text, ready for the response line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"

namespace quorvel {
struct Session;
}

namespace quorvel::tunnel {
class Forwarder;
}

namespace quorvel::mongo {

// Creates the pool and proves the deployment answers. The request host has already opened
// the draft's tunnel, if it asks for one, and written the forwarder's address into the
// draft; the session keeps `forwarder` (possibly none) running, and a failure closes it.
Result<std::shared_ptr<Session>> open_session(const ConnectionDraft& draft,
                                              std::shared_ptr<tunnel::Forwarder> forwarder);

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

// The functions above, as the module hands them out.
struct Engine {
    Result<std::shared_ptr<Session>> (*open_session)(const ConnectionDraft& draft,
                                                     std::shared_ptr<tunnel::Forwarder> forwarder);
    Result<std::string> (*list_tree)(const Session& session);
    Result<std::string> (*list_table_names)(const Session& session, const OptText& schema);
    Result<std::string> (*describe_table)(const Session& session, const OptText& schema, const std::string& table);
    Result<std::string> (*erd)(const Session& session, const OptText& schema);
    std::string (*generate_ddl)(const Session& session, const OptText& schema, const std::string& table);
    Result<QueryResult> (*execute_command)(const Session& session, QueryRequest request);
    Result<QueryResult> (*read_table_page)(const Session& session, TablePageRequest request);
    Result<std::uint64_t> (*apply_cell_edits)(const Session& session, ApplyEditsRequest request);
    std::string (*query_result_json)(QueryResult&& result);
};

// The module's one entry point.
inline constexpr const char* kEngineEntry = "quorvel_mongo_engine";
using EngineEntry = const Engine* (*)();

}  // namespace quorvel::mongo
