#pragma once
// One branch per operation: the host's own ("ping", "connect", "disconnect", "shutdown") and
// the session-bound ones, which look their session up and hand the work to the engine.

#include "core/records.hpp"
#include "host/response.hpp"
#include "host/session_registry.hpp"

namespace quorvel {

// Handles one request to completion. "shutdown" ends the process here and never returns.
DriverResponse handle_request(DriverRequest request, SessionRegistry& registry);

// Once the answer of a session-bound request is written: closes on the server the cursors it
// left open (a killCursors a server may be slow to answer waits for no answer).
void close_answered_cursors();

}  // namespace quorvel
