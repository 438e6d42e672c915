// Opening a session: the client over the parsed connection string, and the proof that the
// deployment answers.

#include "mongo/connect.hpp"

#include <memory>
#include <string>
#include <utility>

#include <mongoc/mongoc.h>

#include "core/codes.hpp"
#include "mongo/checked_stream.hpp"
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

    // A client that waits for the deployment up to its selection time limit, as a pool would,
    // instead of failing at the first refused connection, unless the string says otherwise.
    if (!mongoc_uri_has_option(uri->get(), MONGOC_URI_SERVERSELECTIONTRYONCE))
        mongoc_uri_set_option_as_bool(uri->get(), MONGOC_URI_SERVERSELECTIONTRYONCE, false);
    bson_error_t error;
    Client client(mongoc_client_new_from_uri_with_error(uri->get(), &error));
    if (!client) return client_error(kConnectCode, error);
    mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
    watch_command_failures(client.get());
    check_replies_of(client.get());

    auto names = database_names(client.get(), kConnectCode);
    if (!names) return names.error();
    return Connected{draft.id.value_or(""), draft.database.value_or("admin"), std::move(client)};
}

Result<std::shared_ptr<Session>> open_session(const ConnectionDraft& draft,
                                              std::shared_ptr<tunnel::Forwarder> forwarder) {
    auto connected = connect_deployment(draft);
    if (!connected) return connected.error();

    auto session = std::make_shared<Session>();
    session->forwarder = std::move(forwarder);
    session->connection_id = std::move(connected->connection_id);
    session->database = std::move(connected->database);
    session->client = std::move(connected->client);
    return session;
}

}  // namespace quorvel::mongo
