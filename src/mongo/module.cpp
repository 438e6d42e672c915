// The engine's module: what the request host reaches once the first "connect" loads it.

#include "core/engine.hpp"
#include "mongo/client_log.hpp"
#include "mongo/session.hpp"

namespace {

constexpr quorvel::mongo::Engine kEngine{
    quorvel::mongo::open_session,    quorvel::mongo::list_tree,        quorvel::mongo::list_table_names,
    quorvel::mongo::describe_table,  quorvel::mongo::erd,              quorvel::mongo::generate_ddl,
    quorvel::mongo::execute_command, quorvel::mongo::read_table_page,  quorvel::mongo::apply_cell_edits,
    quorvel::mongo::query_result_json,
};

}  // namespace

extern "C" [[gnu::visibility("default")]] const quorvel::mongo::Engine* quorvel_mongo_engine() {
    // Before any client exists: the driver would otherwise log to standard output.
    quorvel::mongo::install_client_log_handler();
    return &kEngine;
}
