#pragma once
// The stream every connection of a session reads its server through: it reads each reply
// whole and lets it reach the driver only once check_reply (wire_reply.hpp) found it sound.
// A reply that breaks the protocol fails the read, so the driver sees a failed connection,
// drops it and reports the operation's error; the reason is kept for that error's text.

#include <optional>
#include <string>

#include <mongoc/mongoc.h>

namespace quorvel::mongo {

// Opens the connection that the checking stream wraps: (uri, host, client, error), the
// driver's own initiator (TCP, then TLS) unless a test puts another in its place.
using BaseStreamOpener = mongoc_stream_t* (*)(const mongoc_uri_t*, const mongoc_host_list_t*, void*, bson_error_t*);

// Makes every connection `client` opens, its monitoring's included, go through the checking
// stream.
void check_replies_of(mongoc_client_t* client);

// Puts `opener` in the place of the driver's initiator, for every client: a test without
// network only.
void replace_base_stream_opener(BaseStreamOpener opener);

// The checking stream over `base` (which it owns), with the terms of `uri`.
mongoc_stream_t* checked_stream_new(mongoc_stream_t* base, const mongoc_uri_t* uri);

// Why the last reply that failed a read broke the protocol, taken: it names the cause of the
// network error the driver reports for it. A later sound reply or a new connection forgets it.
std::optional<std::string> take_protocol_breach();

}  // namespace quorvel::mongo
