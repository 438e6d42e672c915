// Opening a session: the client pool over the parsed connection string, and the proof that the
// deployment answers.

#include "mongo/connect.hpp"

#include <memory>
#include <string>
#include <utility>

#include <mongoc/mongoc.h>

#include "core/codes.hpp"
#include "mongo/client_log.hpp"
#include "mongo/command_failures.hpp"
#include "mongo/connection_string.hpp"
#include "mongo/errors.hpp"
#include "mongo/introspect.hpp"
#include "mongo/session.hpp"
#include "process/secrets.hpp"

namespace quorvel::mongo {

namespace {

const std::string kConnectCode{codes::kMongoConnect};

}  // namespace

Result<Connected> connect_deployment(const ConnectionDraft& draft) {
    install_client_log_handler();
    remember_passwords(draft);

    auto uri = parse_connection_string(connection_string(draft));
    if (!uri) return uri.error();
    if (const char* password = mongoc_uri_get_password(uri->get())) remember_secret(password);

    // A pool, not a single client: server selection then waits for the deployment up to its
    // time limit instead of failing at the first refused connection.
    bson_error_t error;
    ClientPool pool(mongoc_client_pool_new_with_error(uri->get(), &error));
    if (!pool) return client_error(kConnectCode, error);
    mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
    watch_command_failures(pool.get());

    {
        PooledClient client(*pool);
        auto names = database_names(client.get(), kConnectCode);
        if (!names) return names.error();
    }
    return Connected{draft.id.value_or(""), draft.database.value_or("admin"), std::move(pool)};
}

Result<std::shared_ptr<Session>> open_session(const ConnectionDraft& draft,
                                              std::shared_ptr<tunnel::Forwarder> forwarder) {
    auto connected = connect_deployment(draft);
    if (!connected) return connected.error();

    auto session = std::make_shared<Session>();
    session->forwarder = std::move(forwarder);
    session->connection_id = std::move(connected->connection_id);
    session->database = std::move(connected->database);
    session->pool = std::move(connected->pool);
    return session;
}

}  // namespace quorvel::mongo
