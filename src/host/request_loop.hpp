#pragma once

namespace quorvel {

// Sets up the logger, checks the access token, then serves standard input line by line until
// it ends. Returns the process's exit status.
int run_request_loop();

}  // namespace quorvel
