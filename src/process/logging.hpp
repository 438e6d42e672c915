#pragma once
// The process logger: standard error only, configured from the environment.
//   QUORVEL_LOG        filter directives, default "warn": "level" or "target=level", comma separated
//                      (levels: off, error, warn, info, debug, trace; a target matches its prefix)
//   QUORVEL_LOG_STYLE  colours: "auto" (default), "always", "never"
// quorvel's own code writes no log lines; only the libraries it uses log through here.

#include <string_view>

#include <spdlog/common.h>

namespace quorvel {

void init_logging();

// Whether a line of `level` from `target` passes the filter.
bool log_enabled(std::string_view target, spdlog::level::level_enum level);

// Writes one line for `target` when it passes the filter; the text is redacted first.
void log_message(std::string_view target, spdlog::level::level_enum level, std::string_view text);

}  // namespace quorvel
