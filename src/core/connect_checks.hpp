#pragma once
// The checks of a "connect" that need neither the network nor a module: the SSH settings,
// which the tunnel tests before it opens anything, and the engine, which is tested once the
// tunnel (if any) runs. The host runs them before it loads the module that would need them,
// so their answers are the same on an install that lacks a module.

#include "core/records.hpp"
#include "core/result.hpp"

namespace quorvel {

// For enabled SSH settings: host and username given, the login method known and its
// credential given, and no text that the SSH library or the system would read as a C string
// holding a NUL (which would silently end it there).
Result<void> check_ssh_settings(const ConnectionDraft& draft);

// Only MongoDB is served here.
Result<void> check_engine_kind(EngineKind engine);

}  // namespace quorvel
