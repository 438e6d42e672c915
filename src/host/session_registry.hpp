#pragma once
// The open sessions by identifier. Only the request loop uses it, one request at a time.

#include <memory>
#include <string>
#include <unordered_map>

namespace quorvel {

// An open connection; only the engine knows what it holds.
struct Session;

class SessionRegistry {
public:
    // A shared handle of the session registered under `id` (byte-exact), or nullptr.
    std::shared_ptr<Session> find(const std::string& id) const;
    void insert(std::string id, std::shared_ptr<Session> session);
    // Removing an identifier that is not there is no error.
    void remove(const std::string& id);

private:
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

// A new random version-4 UUID, 36 characters, lower-case hexadecimal.
std::string new_session_id();

}  // namespace quorvel
