#pragma once
// The open sessions by identifier. Only the request loop uses it, one request at a time.

#include <memory>
#include <string>
#include <unordered_map>

#include "process/secrets.hpp"

namespace quorvel {

// An open connection; only the engine knows what it holds.
struct Session;

class SessionRegistry {
public:
    // A shared handle of the session registered under `id` (byte-exact), or nullptr.
    std::shared_ptr<Session> find(const std::string& id) const;
    // The session keeps `secrets` masked for as long as it stays registered.
    void insert(std::string id, std::shared_ptr<Session> session, SecretHold secrets);
    // Removing an identifier that is not there is no error.
    void remove(const std::string& id);

private:
    struct Entry {
        // Declared first, so it is released last: the session's teardown can still log.
        SecretHold secrets;
        std::shared_ptr<Session> session;
    };
    std::unordered_map<std::string, Entry> sessions_;
};

// A new random version-4 UUID, 36 characters, lower-case hexadecimal.
std::string new_session_id();

}  // namespace quorvel
