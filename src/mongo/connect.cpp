// Opening a session: the connection string, the client pool, and the proof that the deployment
// answers.

#include "mongo/connect.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mongoc/mongoc.h>

#include "core/codes.hpp"
#include "mongo/client_log.hpp"
#include "mongo/command_failures.hpp"
#include "mongo/connection_string.hpp"
#include "mongo/errors.hpp"
#include "mongo/guards.hpp"
#include "mongo/handles.hpp"
#include "mongo/introspect.hpp"
#include "mongo/session.hpp"
#include "process/secrets.hpp"

namespace quorvel::mongo {

namespace {

const std::string kConnectCode{codes::kMongoConnect};
// The parser's warnings that mean it dropped a setting the user asked for: an unknown option,
// or a value it cannot take (a staleness bound of 0, say). The connection would otherwise
// open without it.
constexpr std::array<std::string_view, 2> kDroppedSetting = {"Unsupported URI option", "Unsupported value for"};

bool drops_a_setting(std::string_view complaint) {
    for (std::string_view start : kDroppedSetting)
        if (complaint.starts_with(start)) return true;
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view after_scheme(std::string_view uri) {
    std::size_t scheme_end = uri.find("://");
    return scheme_end == std::string_view::npos ? std::string_view{} : uri.substr(scheme_end + 3);
}

// The user information of a connection string: everything before the last "@" of the part
// that precedes the first "/".
std::optional<std::string_view> userinfo_of(std::string_view uri) {
    std::string_view rest = after_scheme(uri);
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return authority.substr(0, at);
}

// Every text that may be the password of a connection string, as written: the one its user
// information holds and, for a string whose password holds a raw "/" or "?", the one before
// the last "@" of all.
std::vector<std::string_view> passwords_in_uri(std::string_view uri) {
    std::vector<std::string_view> found;
    auto password_of = [&](std::string_view userinfo) {
        std::size_t colon = userinfo.find(':');
        if (colon != std::string_view::npos) found.push_back(userinfo.substr(colon + 1));
    };
    if (auto userinfo = userinfo_of(uri)) password_of(*userinfo);
    std::string_view rest = after_scheme(uri);
    std::size_t last_at = rest.rfind('@');
    if (last_at != std::string_view::npos) password_of(rest.substr(0, last_at));
    return found;
}

// User name and password must be percent-encoded. The driver's parser would otherwise take
// the first "@" as the end of the user information and send the rest of the password to the
// name resolver as a host name.
std::optional<std::string> unencoded_credentials(std::string_view uri) {
    constexpr std::string_view kReserved = ":/?#[]@";
    auto userinfo = userinfo_of(uri);
    if (!userinfo) return std::nullopt;
    std::size_t colon = userinfo->find(':');
    std::string_view user = userinfo->substr(0, colon);
    if (user.find_first_of(kReserved) != std::string_view::npos) return "username must be URL encoded";
    if (colon == std::string_view::npos) return std::nullopt;
    if (userinfo->substr(colon + 1).find_first_of(kReserved) != std::string_view::npos)
        return "password must be URL encoded";
    return std::nullopt;
}

// A string whose password holds a raw "/" or "?" can be misread as options; when the parser
// then refuses it, its text would quote a piece of the password. Such a refusal is answered
// by what is really wrong instead.
bool password_cut_at_reserved(std::string_view uri) {
    std::string_view rest = after_scheme(uri);
    std::size_t last_at = rest.rfind('@');
    if (last_at == std::string_view::npos) return false;
    std::string_view userinfo = rest.substr(0, last_at);
    std::size_t colon = userinfo.find(':');
    return colon != std::string_view::npos &&
           userinfo.substr(colon + 1).find_first_of(":/?#[]@") != std::string_view::npos;
}

// Parses the connection string. The parser explains some refusals only in its log lines, and
// takes an unknown option for a warning; both become invalid-argument failures here, and so
// do the settings the driver cannot be given (guards.hpp).
Result<UriHandle> parse_connection_string(const std::string& text) {
    if (text.find('\0') != std::string::npos)
        return DriverError{kConnectCode, invalid_argument_text("connection string contains a NUL character")};
    if (auto refusal = unencoded_credentials(text)) return DriverError{kConnectCode, invalid_argument_text(*refusal)};
    // The parser names option keys lower-cased and quotes their values, so a password misread
    // as options would show in its lines in pieces that no masking recognises: those lines
    // are not logged.
    const bool password_misread = password_cut_at_reserved(text);
    ClientComplaints complaints(password_misread ? ClientComplaints::kDropLines : ClientComplaints::kLogLines);
    bson_error_t error;
    UriHandle uri(mongoc_uri_new_with_error(text.c_str(), &error));
    const DriverError misread{kConnectCode, invalid_argument_text("password must be URL encoded")};
    if (!uri) {
        if (password_misread) return misread;
        std::string message = error.message;
        for (const std::string& line : complaints.lines())
            if (line != error.message) message += ": " + line;
        return DriverError{kConnectCode, invalid_argument_text(redact(message))};
    }
    for (const std::string& line : complaints.lines())
        if (drops_a_setting(line))
            return password_misread ? misread : DriverError{kConnectCode, invalid_argument_text(redact(line))};
    if (auto checked = check_connection_settings(uri.get()); !checked) return checked.error();
    return uri;
}

}  // namespace

std::string connection_string(const ConnectionDraft& draft) {
    if (draft.connection_uri && !draft.connection_uri->empty()) return *draft.connection_uri;
    const std::string host = draft.host.value_or("127.0.0.1");
    const std::string port = std::to_string(draft.port.value_or(27017));
    const std::string database = draft.database.value_or("admin");
    const std::string user = draft.username.value_or("");
    if (user.empty()) return "mongodb://" + host + ":" + port + "/" + database;
    const std::string password = draft.password.value_or("");
    return "mongodb://" + percent_encode(user) + ":" + percent_encode(password) + "@" + host + ":" + port + "/" +
           database;
}

void remember_passwords(const ConnectionDraft& draft) {
    if (draft.password) remember_secret(*draft.password);
    if (!draft.connection_uri) return;
    for (std::string_view written : passwords_in_uri(*draft.connection_uri)) {
        remember_secret(written);
        remember_secret(percent_decode(written));
    }
}

Result<Connected> connect_deployment(const ConnectionDraft& draft) {
    install_client_log_handler();
    remember_passwords(draft);

    auto uri = parse_connection_string(connection_string(draft));
    if (!uri) return uri.error();
    if (const char* password = mongoc_uri_get_password(uri->get())) remember_secret(password);

    // A pool, not a single client: server selection then waits for the deployment up to its
    // time limit instead of failing at the first refused connection.
    bson_error_t error;
    mongoc_client_pool_t* raw_pool = mongoc_client_pool_new_with_error(uri->get(), &error);
    if (!raw_pool) return client_error(kConnectCode, error);
    auto pool = std::make_unique<ClientPool>(raw_pool);
    mongoc_client_pool_set_error_api(raw_pool, MONGOC_ERROR_API_VERSION_2);
    watch_command_failures(raw_pool);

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
