// The engine's module: what the request host reaches once the first "connect" loads it. Each
// operation is handed out with its result already in the compact JSON text of the response.

#include <string>

#include "core/engine.hpp"
#include "mongo/client_log.hpp"
#include "mongo/commands.hpp"
#include "mongo/connect.hpp"
#include "mongo/edits.hpp"
#include "mongo/introspect.hpp"
#include "mongo/session.hpp"

namespace quorvel::mongo {
namespace {

Result<std::string> query_json(Result<QueryResult> outcome) {
    if (!outcome) return outcome.error();
    return query_result_json(std::move(outcome.value()));
}

Result<std::string> execute(const Session& session, QueryRequest request) {
    return query_json(execute_command(session, std::move(request)));
}

Result<std::string> table_page(const Session& session, TablePageRequest request) {
    return query_json(read_table_page(session, std::move(request)));
}

Result<std::string> apply_edits(const Session& session, ApplyEditsRequest request) {
    auto affected = apply_cell_edits(session, std::move(request));
    if (!affected) return affected.error();
    return "{\"affected\":" + std::to_string(affected.value()) + "}";
}

Result<std::string> ddl(const Session& session, const OptText& schema, const std::string& table) {
    return generate_ddl(session, schema, table);
}

void close_cursors(const Session& session) { session.cursors_to_close.close_all(); }

constexpr Engine kEngine{
    .open_session = open_session,
    .list_tree = list_tree,
    .list_table_names = list_table_names,
    .describe_table = describe_table,
    .erd = erd,
    .generate_ddl = ddl,
    .execute = execute,
    .table_page = table_page,
    .apply_edits = apply_edits,
    .close_cursors = close_cursors,
};

}  // namespace
}  // namespace quorvel::mongo

extern "C" [[gnu::visibility("default")]] const quorvel::mongo::Engine* quorvel_mongo_engine() {
    // Before any client exists: the client library would otherwise log to standard output.
    quorvel::mongo::install_client_log_handler();
    return &quorvel::mongo::kEngine;
}
