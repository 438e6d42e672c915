#pragma once
// An open connection: the client pool that monitors the deployment in the background,
// the connection's own identifier and the session's default database.

#include <memory>
#include <string>
#include <vector>

#include <mongoc/mongoc.h>

#include "core/records.hpp"
#include "core/result.hpp"
#include "mongo/destroyer.hpp"

namespace quorvel::tunnel {
class Forwarder;
}

namespace quorvel::mongo {

// The pool of an open connection. Destroying it still talks to the deployment (it ends the
// server sessions its clients used), so a session ends it before its tunnel.
using ClientPool = std::unique_ptr<mongoc_client_pool_t, Destroyer<&mongoc_client_pool_destroy>>;

// A client taken from the pool (`*session.pool`) for one operation and given back when it ends.
class PooledClient {
public:
    explicit PooledClient(mongoc_client_pool_t& pool) : pool_(&pool), client_(mongoc_client_pool_pop(pool_)) {}
    ~PooledClient() { mongoc_client_pool_push(pool_, client_); }
    PooledClient(const PooledClient&) = delete;
    PooledClient& operator=(const PooledClient&) = delete;
    mongoc_client_t* get() const { return client_; }

private:
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
};

class ReplyCursor;

// Cursors that answers left open on the server, each kept with the client it runs on until a
// killCursors closes it. An answer that is ready goes out first: a server slow to close a
// cursor (or one that never answers) must not hold up rows already read. What is left is
// closed when the session ends.
class CursorsToClose {
public:
    CursorsToClose();
    ~CursorsToClose();
    CursorsToClose(const CursorsToClose&) = delete;
    CursorsToClose& operator=(const CursorsToClose&) = delete;

    // Keeps `cursor` if it is still open on the server; else it ends here, and so does the
    // hold on `client`.
    void keep(std::unique_ptr<PooledClient> client, std::unique_ptr<ReplyCursor> cursor);
    // Closes every cursor kept, in the order kept.
    void close_all();

private:
    struct Kept;
    std::vector<Kept> kept_;
};

struct Connected {
    std::string connection_id;
    std::string database;
    ClientPool pool;
};

}  // namespace quorvel::mongo

namespace quorvel {

struct Session {
    // The forwarder that this session's "connect" started, if any; it closes with the session.
    // Declared before the pool so that it is destroyed after it: the pool's last words to the
    // deployment (ending its server sessions) still travel through the tunnel.
    std::shared_ptr<tunnel::Forwarder> forwarder;
    std::string connection_id;
    std::string database;
    mongo::ClientPool pool;
    // Declared after the pool, so that it is closed first, while its clients still run.
    // Closing cursors changes nothing a request of the session sees, hence mutable.
    mutable mongo::CursorsToClose cursors_to_close;
};

}  // namespace quorvel
