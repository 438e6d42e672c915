#pragma once
// Owning handles for the driver's objects, and the small steps every operation shares:
// choosing the database, opening a collection.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <mongoc/mongoc.h>

#include "core/records.hpp"
#include "core/result.hpp"
#include "mongo/destroyer.hpp"
#include "mongo/errors.hpp"
#include "mongo/session.hpp"

namespace quorvel::mongo {

using UriHandle = std::unique_ptr<mongoc_uri_t, Destroyer<&mongoc_uri_destroy>>;
using DatabaseHandle = std::unique_ptr<mongoc_database_t, Destroyer<&mongoc_database_destroy>>;
using CollectionHandle = std::unique_ptr<mongoc_collection_t, Destroyer<&mongoc_collection_destroy>>;

// The database a request works on: its `schema` when given (the empty text included),
// else the session's default database.
inline const std::string& database_for(const Session& session, const OptText& schema) {
    return schema ? *schema : session.database;
}

inline CollectionHandle open_collection(mongoc_client_t* client, const std::string& database,
                                        const std::string& collection) {
    return CollectionHandle(mongoc_client_get_collection(client, database.c_str(), collection.c_str()));
}

// The driver would send a write with an unacknowledged write concern without waiting for its
// outcome and report success for a write that may have failed; such writes are refused
// before anything is sent.
inline Result<void> check_acknowledged(mongoc_collection_t* collection, const std::string& code) {
    if (mongoc_write_concern_is_acknowledged(mongoc_collection_get_write_concern(collection))) return {};
    return DriverError{code, invalid_argument_text("Unacknowledged write concerns are not supported")};
}

}  // namespace quorvel::mongo
