#pragma once
// An open connection: the client that reaches the deployment,
// the connection's own identifier and the session's default database.

#include <memory>
#include <string>
#include <vector>

#include <mongoc/mongoc.h>

#include "core/records.hpp"
#include "core/result.hpp"
#include "mongo/checked_stream.hpp"
#include "mongo/destroyer.hpp"

namespace quorvel::tunnel {
class Forwarder;
}

namespace quorvel::mongo {

// The client of an open connection. It is single-threaded: a session's requests run one after
// the other on the request loop's thread, and the client checks on the deployment (its
// monitoring) inside the operations that select a server. Destroying it still talks to the
// deployment (it ends the server sessions it used), so a session ends it before its tunnel.
using Client = std::unique_ptr<mongoc_client_t, Destroyer<&mongoc_client_destroy>>;

class ReplyCursor;

// Cursors that answers left open on the server, kept until a killCursors on the session's
// client closes them. An answer that is ready goes out first: a server slow to close a
// cursor (or one that never answers) must not hold up rows already read. What is left is
// closed when the session ends.
class CursorsToClose {
public:
    CursorsToClose();
    ~CursorsToClose();
    CursorsToClose(const CursorsToClose&) = delete;
    CursorsToClose& operator=(const CursorsToClose&) = delete;

    // Keeps `cursor` if it is still open on the server; else it ends here.
    void keep(std::unique_ptr<ReplyCursor> cursor);
    // Closes every cursor kept, in the order kept.
    void close_all();

private:
    std::vector<std::unique_ptr<ReplyCursor>> kept_;
};

struct Connected {
    std::string connection_id;
    std::string database;
    Client client;
};

}  // namespace quorvel::mongo

namespace quorvel {

struct Session {
    // The forwarder that this session's "connect" started, if any; it closes with the session.
    // Declared before the client so that it is destroyed after it: the client's last words to
    // the deployment (ending its server sessions) still travel through the tunnel.
    std::shared_ptr<tunnel::Forwarder> forwarder;
    std::string connection_id;
    std::string database;
    mongo::Client client;
    // Declared after the client, so that it is closed first, while the client still runs.
    // Closing cursors changes nothing a request of the session sees, hence mutable.
    mutable mongo::CursorsToClose cursors_to_close;
};

}  // namespace quorvel

namespace quorvel::mongo {

// The client of `session` for one operation. What broke the protocol before the operation
// (in a command whose failure nobody reported, such as closing a cursor) is not its cause.
class SessionClient {
public:
    explicit SessionClient(const Session& session) : client_(session.client.get()) { (void) take_protocol_breach(); }
    mongoc_client_t* get() const { return client_; }

private:
    mongoc_client_t* client_;
};

}  // namespace quorvel::mongo
