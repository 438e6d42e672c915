/*
 * Maps session identifiers to entries that pair a shared session handle with its masked secrets,
 * and makes random UUID text for new identifiers.
 */
#include "host/session_registry.hpp"

#include <uuid/uuid.h>

namespace quorvel {

std::shared_ptr<Session> SessionRegistry::find(const std::string& id) const {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second.session;
}

void SessionRegistry::insert(std::string id, std::shared_ptr<Session> session, SecretHold secrets) {
    sessions_.insert_or_assign(std::move(id), Entry{std::move(secrets), std::move(session)});
}

void SessionRegistry::remove(const std::string& id) { sessions_.erase(id); }

std::string new_session_id() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // Room for the 36 characters uuid_unparse_lower writes and its terminating null.
    char text[37];
    uuid_unparse_lower(uuid, text);
    return std::string(text, 36);
}

}  // namespace quorvel
