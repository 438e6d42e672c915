#pragma once
// What command monitoring tells an operation about the commands it ran on its own thread.
//
// The server's own reply to a refused command: the driver's write results keep the code and
// message of a refused write command but drop its codeName and errorLabels; the reply itself
// reaches the client's command-monitoring hook, which keeps it for the thread that sent it.
//
// The server that answered a command: a cursor's later commands (getMore, killCursors) must
// go to the server that opened it, which is the one that answered the opening command's last
// attempt (a retried read may go to another server than the first attempt).

#include <cstdint>
#include <optional>

#include <mongoc/mongoc.h>

#include "mongo/convert.hpp"

namespace quorvel::mongo {

// Installs the hooks on `client`; must run before its first command.
void watch_command_failures(mongoc_client_t* client);

// While alive, keeps the reply of the last command that failed on the calling thread.
class FailedCommandReply {
public:
    FailedCommandReply();
    ~FailedCommandReply();
    FailedCommandReply(const FailedCommandReply&) = delete;
    FailedCommandReply& operator=(const FailedCommandReply&) = delete;

    // The last failed command's reply, or nullptr when none failed.
    const bson_t* get() const { return reply_ ? reply_->get() : nullptr; }
    void keep(const bson_t* reply) { reply_ = BsonDocument::copy_of(reply); }

private:
    std::optional<BsonDocument> reply_;
    FailedCommandReply* previous_;
};

// While alive, keeps the server that answered the last command that succeeded on the calling
// thread.
class AnsweringServer {
public:
    AnsweringServer();
    ~AnsweringServer();
    AnsweringServer(const AnsweringServer&) = delete;
    AnsweringServer& operator=(const AnsweringServer&) = delete;

    // The server's id, or 0 when no command succeeded.
    std::uint32_t id() const { return id_; }
    void keep(std::uint32_t id) { id_ = id; }

private:
    std::uint32_t id_ = 0;
    AnsweringServer* previous_;
};

}  // namespace quorvel::mongo
