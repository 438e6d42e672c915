#include "host/dispatch.hpp"

#include <cstdlib>
#include <string>
#include <type_traits>

#include "host/secrets.hpp"
#include "json/writer.hpp"
#include "mongo/engine.hpp"
#include "tunnel/tunnel.hpp"

namespace quorvel {

namespace {

constexpr const char* kSessionMissing = "Session is not open";

std::string single_key_object(std::string_view key, std::string_view text) {
    std::string out = "{";
    json::append_string(out, key);
    out.push_back(':');
    json::append_string(out, text);
    out.push_back('}');
    return out;
}

DriverResponse respond(std::string id, Result<std::string> outcome) {
    if (!outcome) return error_response(std::move(id), outcome.error());
    return ok_response(std::move(id), std::move(outcome.value()));
}

DriverResponse respond(std::string id, Result<mongo::QueryResult> outcome) {
    if (!outcome) return error_response(std::move(id), outcome.error());
    return ok_response(std::move(id), mongo::query_result_json(std::move(outcome.value())));
}

Result<Unit> check_engine(EngineKind engine) {
    if (engine == EngineKind::Mongodb) return Unit{};
    if (engine == EngineKind::Sqlite)
        return driver_error("ENGINE_UNSUPPORTED", "SQLite is handled in the core app, not a sidecar");
    return driver_error("ENGINE_UNSUPPORTED", "This engine was not built into this sidecar");
}

DriverResponse connect(request::Connect& r, SessionRegistry& registry) {
    ConnectionDraft& draft = r.draft;
    if (draft.password) remember_secret(*draft.password);

    // The tunnel comes first, so SSH errors are reported before the engine is looked at.
    // Its forwarder belongs to the session; a connect that fails later closes it again.
    std::shared_ptr<tunnel::Forwarder> forwarder;
    if (draft.ssh.enabled) {
        auto opened = tunnel::open_tunnel(draft);
        if (!opened) return error_response(std::move(r.id), opened.error());
        draft.host = opened->host;
        draft.port = opened->port;
        forwarder = std::move(opened->forwarder);
    }
    if (auto engine = check_engine(draft.engine); !engine) return error_response(std::move(r.id), engine.error());

    auto connected = mongo::connect_deployment(draft);
    if (!connected) return error_response(std::move(r.id), connected.error());

    auto session = std::make_shared<Session>();
    session->connection_id = std::move(connected->connection_id);
    session->database = std::move(connected->database);
    session->pool = std::move(connected->pool);
    session->forwarder = std::move(forwarder);

    std::string session_id = new_session_id();
    registry.insert(session_id, std::move(session));
    return ok_response(std::move(r.id), single_key_object("sessionId", session_id));
}

// Runs `work` on the session named `session_id`, or answers "SESSION_MISSING".
template <class Work>
DriverResponse with_session(std::string id, const std::string& session_id, SessionRegistry& registry, Work work) {
    std::shared_ptr<Session> session = registry.find(session_id);
    if (!session) return error_response(std::move(id), "SESSION_MISSING", kSessionMissing);
    return respond(std::move(id), work(*session));
}

struct Dispatcher {
    SessionRegistry& registry;

    DriverResponse operator()(request::Ping& r) { return ok_response(std::move(r.id), "{\"pong\":true}"); }

    DriverResponse operator()(request::Shutdown&) {
        // Sessions, clients and forwarders end with the process; nothing is released first.
        std::_Exit(0);
    }

    DriverResponse operator()(request::Connect& r) { return connect(r, registry); }

    DriverResponse operator()(request::Disconnect& r) {
        registry.remove(r.session_id);
        return ok_response(std::move(r.id), "null");
    }

    DriverResponse operator()(request::ListTree& r) {
        return with_session(std::move(r.id), r.session_id, registry,
                            [](const Session& s) { return mongo::list_tree(s); });
    }

    DriverResponse operator()(request::ListTableNames& r) {
        return with_session(std::move(r.id), r.session_id, registry,
                            [&](const Session& s) { return mongo::list_table_names(s, r.schema); });
    }

    DriverResponse operator()(request::DescribeTable& r) {
        return with_session(std::move(r.id), r.session_id, registry,
                            [&](const Session& s) { return mongo::describe_table(s, r.schema, r.table); });
    }

    DriverResponse operator()(request::Erd& r) {
        return with_session(std::move(r.id), r.session_id, registry,
                            [&](const Session& s) { return mongo::erd(s, r.schema); });
    }

    DriverResponse operator()(request::GenerateDdl& r) {
        return with_session(std::move(r.id), r.session_id, registry, [&](const Session& s) {
            return Result<std::string>(mongo::generate_ddl(s, r.schema, r.table));
        });
    }

    DriverResponse operator()(request::Execute& r) {
        std::string session_id = r.request.session_id;
        return with_session(std::move(r.id), session_id, registry,
                            [&](const Session& s) { return mongo::execute_command(s, std::move(r.request)); });
    }

    DriverResponse operator()(request::TablePage& r) {
        std::string session_id = r.request.session_id;
        return with_session(std::move(r.id), session_id, registry,
                            [&](const Session& s) { return mongo::read_table_page(s, std::move(r.request)); });
    }

    DriverResponse operator()(request::ApplyEdits& r) {
        std::string session_id = r.request.session_id;
        return with_session(std::move(r.id), session_id, registry, [&](const Session& s) -> Result<std::string> {
            auto affected = mongo::apply_cell_edits(s, std::move(r.request));
            if (!affected) return affected.error();
            return "{\"affected\":" + std::to_string(affected.value()) + "}";
        });
    }
};

}  // namespace

DriverResponse handle_request(DriverRequest request, SessionRegistry& registry) {
    return std::visit(Dispatcher{registry}, request);
}

}  // namespace quorvel
