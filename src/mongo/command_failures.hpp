#pragma once
// The server's own reply to a refused command. The driver's write results keep the code and
// message of a refused write command but drop its codeName and errorLabels; the reply itself
// reaches the pool's command-monitoring hook, which keeps it for the thread that sent it.

#include <mongoc/mongoc.h>

namespace quorvel::mongo {

// Installs the hook on `pool`; must run before the first client is taken from it.
void watch_command_failures(mongoc_client_pool_t* pool);

// While alive, keeps the reply of the last command that failed on the calling thread.
class FailedCommandReply {
public:
    FailedCommandReply();
    ~FailedCommandReply();
    FailedCommandReply(const FailedCommandReply&) = delete;
    FailedCommandReply& operator=(const FailedCommandReply&) = delete;

    // The last failed command's reply, or nullptr when none failed.
    const bson_t* get() const { return reply_; }
    void keep(const bson_t* reply);

private:
    bson_t* reply_ = nullptr;
    FailedCommandReply* previous_;
};

}  // namespace quorvel::mongo
