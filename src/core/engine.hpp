#pragma once
// The MongoDB engine as the request host sees it: a table of one function per operation,
// handed out by the engine's module. Every result comes back as its compact JSON text, ready
// for the response line; the host never looks inside one.

#include <memory>
#include <string>

#include "core/records.hpp"
#include "core/result.hpp"

namespace quorvel {
// An open connection. Only the engine knows what it holds; the host keeps it in the registry.
struct Session;
}

namespace quorvel::tunnel {
class Forwarder;
}

namespace quorvel::mongo {

struct Engine {
    // Creates the client and proves the deployment answers. The request host has already opened
    // the draft's tunnel, if it asks for one, and written the forwarder's address into the
    // draft; the session keeps `forwarder` (possibly none) running, and a failure closes it.
    Result<std::shared_ptr<Session>> (*open_session)(const ConnectionDraft& draft,
                                                     std::shared_ptr<tunnel::Forwarder> forwarder);
    Result<std::string> (*list_tree)(const Session& session);
    Result<std::string> (*list_table_names)(const Session& session, const OptText& schema);
    Result<std::string> (*describe_table)(const Session& session, const OptText& schema, const std::string& table);
    Result<std::string> (*erd)(const Session& session, const OptText& schema);
    Result<std::string> (*generate_ddl)(const Session& session, const OptText& schema, const std::string& table);
    Result<std::string> (*execute)(const Session& session, QueryRequest request);
    Result<std::string> (*table_page)(const Session& session, TablePageRequest request);
    Result<std::string> (*apply_edits)(const Session& session, ApplyEditsRequest request);
    // Closes on the server the cursors that the session's answers left open (a find cut
    // short by its row limit). The host calls it once it has written an answer, so that a
    // server slow to close a cursor never holds up rows already read, and again before the
    // session's next operation; a session that ends closes what is left.
    void (*close_cursors)(const Session& session);
};

// The module's one entry point: returns the table, which lives as long as the process.
inline constexpr const char* kEngineEntry = "quorvel_mongo_engine";
using EngineEntry = const Engine* (*)();

}  // namespace quorvel::mongo
