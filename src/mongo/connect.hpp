#pragma once
// Opening a session: the connection string, the client, and the proof that the deployment answers.

#include <memory>

#include "core/records.hpp"
#include "core/result.hpp"
#include "mongo/session.hpp"

namespace quorvel::mongo {

// Builds the connection string, creates the client and proves the deployment answers.
Result<Connected> connect_deployment(const ConnectionDraft& draft);

// connect_deployment, then the session that keeps the client and `forwarder` (possibly none).
Result<std::shared_ptr<Session>> open_session(const ConnectionDraft& draft,
                                              std::shared_ptr<tunnel::Forwarder> forwarder);

}  // namespace quorvel::mongo
