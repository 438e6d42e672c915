#pragma once
// How a failure of the MongoDB driver reaches the desktop client: one text of the form
// "Kind: {kind description}, labels: {set of labels}", built in one place for every operation.

#include <cstdint>
#include <string>
#include <string_view>

#include <bson/bson.h>

#include "core/result.hpp"

namespace quorvel::mongo {

// The text of a driver failure. `reply` is the reply document the call gave, when it gave one
// (codeName, errorLabels, writeErrors are read from it); nullptr or an empty document otherwise.
// `command_reply` is the server's own reply to the refused command, which fills in the codeName
// and labels that a write result leaves out. The pieces that the driver or the server wrote are
// masked (redact): messages, code names, labels and errInfo, since a server can quote whatever
// it was sent; a server's message is taken whole from its reply, not from the driver's cut
// copy. The frame ("Kind: ", the kind description, ", labels: ") is never masked, nor is the
// text of an own_error.
std::string client_error_text(const bson_error_t& error, const bson_t* reply = nullptr,
                              const bson_t* command_reply = nullptr);

// A DriverError with `code` and the text above.
DriverError client_error(std::string code, const bson_error_t& error, const bson_t* reply = nullptr,
                         const bson_t* command_reply = nullptr);

// The driver's message of `error`, masked: cut at the size of the driver's buffer, it may end
// in the first bytes of a password, and those are masked too.
std::string masked_client_text(const bson_error_t& error);

// A failure found on this side, in the driver's error form so that it reads like the driver's
// own: `text` is written here and is shown as it stands (a piece of the driver's inside it must
// pass through redact first). A text longer than the form holds is cut.
bson_error_t own_error(std::uint32_t domain, std::string_view text);

// The text of a refusal made on this side before anything is sent: an invalid argument.
// `message` is used as it stands; a text of the driver's must pass through redact first.
std::string invalid_argument_text(std::string_view message);

}  // namespace quorvel::mongo
