#pragma once
// What of a server's reply reaches the driver. The driver asserts on some replies instead of
// refusing them (a zero error code, a write-concern error that is not a document, a message
// frame that does not add up), which ends the whole process and every other session in it.
// Every reply is therefore read whole and checked here first: its frame, its body's top level,
// and the fields the driver reads without checking. A reply that passes is handed on as a plain
// OP_MSG of one body section, the one form the driver reads without surprises.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <bson/bson.h>

namespace quorvel::mongo {

// The largest message a server sends unless its hello says less (the server's own limit).
inline constexpr std::uint32_t kDefaultMaxMessageSize = 48'000'000;
// A message header: length, request id, the id it answers, opcode.
inline constexpr std::uint32_t kMessageHeaderSize = 16;

// What one connection has settled with its server.
struct WireTerms {
    std::uint32_t max_message_size = kDefaultMaxMessageSize;
    // The compressors the connection string offers, by name, in its order.
    std::vector<std::string> offered;
    // The compressor ids both sides named in the handshake: a compressed reply is read only
    // with one of them.
    std::vector<std::uint8_t> agreed;
    // The opcode of the request being answered (inside its compression): a legacy OP_QUERY
    // (the first hello of a connection) is answered by an OP_REPLY, anything else by OP_MSG.
    std::int32_t request_opcode = 0;
};

inline constexpr std::int32_t kOpQuery = 2004;

// Checks the whole message `message` (header included) and rewrites it into the form the
// driver reads. Learns the terms a hello reply states. Returns why the reply breaks the
// protocol, or nothing when it is sound.
std::optional<std::string> check_reply(std::vector<std::uint8_t>& message, WireTerms& terms);

// Why a reply body's fields would trip the driver, or nothing. `body` is walkable at the top.
std::optional<std::string> body_field_problem(const bson_t* body);

}  // namespace quorvel::mongo
