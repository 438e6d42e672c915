#pragma once

namespace quorvel {

// Sets up the logger, checks the access token, then serves the request stream `requests` (the
// process's standard input, moved to a descriptor of its own) line by line until it ends.
// Returns the process's exit status.
int run_request_loop(int requests);

}  // namespace quorvel
