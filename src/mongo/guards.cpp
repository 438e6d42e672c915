#include "mongo/guards.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <strings.h>

#include "core/codes.hpp"
#include "core/records.hpp"
#include "mongo/errors.hpp"

namespace quorvel::mongo {

namespace {

// Names travel to the driver as C strings: one holding a NUL would silently name another
// database or collection.
constexpr std::string_view kNulInName = "database and collection names cannot contain a NUL character";

// Time limits that the driver takes as given, where a negative value means "wait without end"
// (a poll of -1: a TLS handshake with a server that never answers it then holds the client's
// teardown for good) or a limit already passed. Zero is no such case: the driver reads it as
// its default (10 s to connect, 5 min on a socket, 30 s to select a server). The heartbeat,
// the write concern's time limit and the staleness bound are checked by the parser itself.
constexpr std::array<const char*, 7> kTimeLimits = {
    MONGOC_URI_CONNECTTIMEOUTMS,  MONGOC_URI_SOCKETTIMEOUTMS,    MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
    MONGOC_URI_LOCALTHRESHOLDMS,  MONGOC_URI_MAXIDLETIMEMS,      MONGOC_URI_WAITQUEUETIMEOUTMS,
    MONGOC_URI_SOCKETCHECKINTERVALMS,
};

std::optional<std::string> negative_time_limit(const mongoc_uri_t* uri) {
    const bson_t* options = mongoc_uri_get_options(uri);
    if (!options) return std::nullopt;
    for (const char* option : kTimeLimits) {
        bson_iter_t it;
        if (!bson_iter_init_find_case(&it, options, option) || !BSON_ITER_HOLDS_INT32(&it)) continue;
        const std::int32_t value = bson_iter_int32(&it);
        if (value < 0)
            return "Invalid \"" + std::string(option) + "\" of " + std::to_string(value) + ": must not be negative";
    }
    return std::nullopt;
}

// The driver wraps every connection of an X.509 login in TLS, also when the connection string
// turns TLS off; the client then has no TLS settings, and crashes on the
// missing settings as it opens the first connection.
std::optional<std::string> x509_without_tls(const mongoc_uri_t* uri) {
    const char* mechanism = mongoc_uri_get_auth_mechanism(uri);
    if (!mechanism || strcasecmp(mechanism, "MONGODB-X509") != 0 || mongoc_uri_get_tls(uri)) return std::nullopt;
    return std::string("'MONGODB-X509' authentication mechanism requires TLS");
}

std::optional<std::string> database_name_problem(std::string_view database) {
    if (holds_nul(database)) return std::string(kNulInName);
    // The driver splits a namespace at its first ".": a find, an aggregation or a collection
    // listing in "a.b" would go to the database "a".
    if (database.find('.') != std::string_view::npos) return std::string("database names cannot contain '.'");
    return std::nullopt;
}

std::optional<std::string> collection_name_problem(std::string_view collection) {
    if (holds_nul(collection)) return std::string(kNulInName);
    // The driver's cursor asserts a non-empty collection name, on the first find and on every
    // later getMore or killCursors; the process would abort.
    if (collection.empty()) return std::string("collection names cannot be empty");
    return std::nullopt;
}

}  // namespace

Result<void> check_database_name(const std::string& code, std::string_view database) {
    if (auto problem = database_name_problem(database)) return DriverError{code, invalid_argument_text(*problem)};
    return {};
}

Result<void> check_collection_name(const std::string& code, std::string_view collection) {
    if (auto problem = collection_name_problem(collection)) return DriverError{code, invalid_argument_text(*problem)};
    return {};
}

Result<void> check_names(const std::string& code, std::string_view database, std::string_view collection) {
    // A NUL is named first, in either name.
    if (holds_nul(database) || holds_nul(collection)) return DriverError{code, invalid_argument_text(kNulInName)};
    if (auto checked = check_database_name(code, database); !checked) return checked;
    return check_collection_name(code, collection);
}

Result<void> check_connection_settings(const mongoc_uri_t* uri) {
    auto problem = x509_without_tls(uri);
    if (!problem) problem = negative_time_limit(uri);
    if (problem) return DriverError{std::string(codes::kMongoConnect), invalid_argument_text(*problem)};
    return {};
}

}  // namespace quorvel::mongo
