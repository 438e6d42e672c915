#include "host/dispatch.hpp"

#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>

#include "core/codes.hpp"
#include "core/connect_checks.hpp"
#include "core/engine.hpp"
#include "core/tunnel.hpp"
#include "json/object_writer.hpp"
#include "process/logging.hpp"
#include "process/modules.hpp"
#include "process/secrets.hpp"

namespace quorvel {

namespace {

std::string single_key_object(std::string_view key, std::string_view text) {
    std::string out;
    json::ObjectWriter(out).begin_object().key(key).string(text).end_object();
    return out;
}

DriverResponse respond(std::string id, Result<std::string> outcome) {
    if (!outcome) return error_response(std::move(id), outcome.error());
    return ok_response(std::move(id), std::move(outcome.value()));
}

// The engine, loaded by the first "connect"; every open session was made by it.
const mongo::Engine* loaded_engine = nullptr;

Result<const mongo::Engine*> load_engine() {
    if (loaded_engine) return loaded_engine;
    // The driver's shared-memory counters are a file per process under /dev/shm that a killed
    // process leaves behind; nothing here reads them.
    ::setenv("MONGOC_DISABLE_SHM", "1", 0);
    Result<void*> entry = module_symbol("mongo", mongo::kEngineEntry);
    if (!entry) {
        log_message("quorvel::mongo", spdlog::level::err, "cannot load the engine: " + entry.error().text);
        return driver_error(codes::kEngineUnsupported, std::string(texts::kEngineNotBuilt));
    }
    loaded_engine = reinterpret_cast<mongo::EngineEntry>(*entry)();
    return loaded_engine;
}

const mongo::Engine& engine() { return *loaded_engine; }

// The SSH settings are checked here, before the tunnel's module is looked for, so that an
// install without it still answers them.
Result<tunnel::OpenedTunnel> open_tunnel(const ConnectionDraft& draft) {
    if (Result<void> settings = check_ssh_settings(draft); !settings) return settings.error();
    Result<void*> entry = module_symbol("tunnel", tunnel::kTunnelEntry);
    if (!entry) {
        log_message("quorvel::tunnel", spdlog::level::err, "cannot load the tunnel: " + entry.error().text);
        return driver_error(codes::kEngineUnsupported, "SSH tunnels were not built into this sidecar");
    }
    const tunnel::Tunnel* loaded = reinterpret_cast<tunnel::TunnelEntry>(*entry)();
    return loaded->open_tunnel(draft);
}

// The tunnel first, so SSH errors are answered whatever the engine; then the engine, checked
// before its module is loaded. A forwarder started for a connect that fails later closes
// again when this returns.
DriverResponse connect(request::Connect& r, SessionRegistry& registry) {
    ConnectionDraft& draft = r.draft;
    // Every password this connect meets is held while it runs; the session it opens keeps them
    // until it closes, and a refused connect lets them go with its answer.
    SecretHold secrets;
    RememberInto remembering(secrets);
    if (draft.password) remember_secret(*draft.password);
    std::shared_ptr<tunnel::Forwarder> forwarder;
    if (draft.ssh.enabled) {
        auto opened = open_tunnel(draft);
        if (!opened) return error_response(std::move(r.id), opened.error());
        draft.host = opened->host;
        draft.port = opened->port;
        forwarder = std::move(opened->forwarder);
    }
    Result<void> kind = check_engine_kind(draft.engine);
    if (!kind) return error_response(std::move(r.id), kind.error());
    auto loaded = load_engine();
    if (!loaded) return error_response(std::move(r.id), loaded.error());
    auto session = loaded.value()->open_session(draft, std::move(forwarder));
    if (!session) return error_response(std::move(r.id), session.error());
    std::string session_id = new_session_id();
    registry.insert(session_id, std::move(session.value()), std::move(secrets));
    return ok_response(std::move(r.id), single_key_object("sessionId", session_id));
}

// The session of the answer being written, whose cursors left open are closed after it.
std::shared_ptr<Session> answered_session;

// Runs `work` on the session named `session_id`, or answers "SESSION_MISSING". The id stays
// with the request until the answer is made, so that a failed allocation can still be answered
// under it.
template <class Work>
DriverResponse with_session(std::string& id, const std::string& session_id, SessionRegistry& registry, Work work) {
    std::shared_ptr<Session> session = registry.find(session_id);
    if (!session)
        return error_response(std::move(id), std::string(codes::kSessionMissing), std::string(texts::kSessionMissing));
    // Should an earlier answer's cursors still be open, they are closed before anything else.
    engine().close_cursors(*session);
    Result<std::string> outcome = work(*session);
    DriverResponse response = respond(std::move(id), std::move(outcome));
    answered_session = std::move(session);
    return response;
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
        return with_session(r.id, r.session_id, registry,
                            [](const Session& s) { return engine().list_tree(s); });
    }

    DriverResponse operator()(request::ListTableNames& r) {
        return with_session(r.id, r.session_id, registry,
                            [&](const Session& s) { return engine().list_table_names(s, r.schema); });
    }

    DriverResponse operator()(request::DescribeTable& r) {
        return with_session(r.id, r.session_id, registry,
                            [&](const Session& s) { return engine().describe_table(s, r.schema, r.table); });
    }

    DriverResponse operator()(request::Erd& r) {
        return with_session(r.id, r.session_id, registry,
                            [&](const Session& s) { return engine().erd(s, r.schema); });
    }

    DriverResponse operator()(request::GenerateDdl& r) {
        return with_session(r.id, r.session_id, registry,
                            [&](const Session& s) { return engine().generate_ddl(s, r.schema, r.table); });
    }

    DriverResponse operator()(request::Execute& r) {
        std::string session_id = r.request.session_id;
        return with_session(r.id, session_id, registry,
                            [&](const Session& s) { return engine().execute(s, std::move(r.request)); });
    }

    DriverResponse operator()(request::TablePage& r) {
        std::string session_id = r.request.session_id;
        return with_session(r.id, session_id, registry,
                            [&](const Session& s) { return engine().table_page(s, std::move(r.request)); });
    }

    DriverResponse operator()(request::ApplyEdits& r) {
        std::string session_id = r.request.session_id;
        return with_session(r.id, session_id, registry,
                            [&](const Session& s) { return engine().apply_edits(s, std::move(r.request)); });
    }
};

// The code a request's failure is answered with when memory ran out while it was handled: the
// one its engine gives its own failures, and BAD_REQUEST for the host's own operations (the
// same code as a line too large to be held).
std::string_view out_of_memory_code(const DriverRequest& request) {
    return std::visit(
        [](const auto& r) -> std::string_view {
            using Op = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<Op, request::Connect>) return codes::kMongoConnect;
            else if constexpr (std::is_same_v<Op, request::ListTree> || std::is_same_v<Op, request::ListTableNames>)
                return codes::kMongoIntrospect;
            else if constexpr (std::is_same_v<Op, request::DescribeTable> || std::is_same_v<Op, request::Erd> ||
                               std::is_same_v<Op, request::GenerateDdl>)
                return codes::kMongoDescribe;
            else if constexpr (std::is_same_v<Op, request::Execute> || std::is_same_v<Op, request::TablePage>)
                return codes::kMongoExec;
            else if constexpr (std::is_same_v<Op, request::ApplyEdits>) return codes::kMongoEdit;
            else return codes::kBadRequest;
        },
        request);
}

constexpr std::string_view kOutOfMemory = "not enough memory was left to complete the request";

}  // namespace

DriverResponse handle_request(DriverRequest request, SessionRegistry& registry) {
    // Whatever the request took is given back as the failure unwinds; its answer is then small.
    try {
        return std::visit(Dispatcher{registry}, request);
    } catch (const std::bad_alloc&) {
        std::string id = std::visit([](auto& r) { return std::move(r.id); }, request);
        return error_response(std::move(id), DriverError{std::string(out_of_memory_code(request)), std::string(kOutOfMemory)});
    }
}

void close_answered_cursors() {
    if (std::shared_ptr<Session> session = std::move(answered_session)) engine().close_cursors(*session);
}

}  // namespace quorvel
