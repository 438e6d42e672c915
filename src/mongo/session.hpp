#pragma once
// An open connection: the client pool that monitors the deployment in the background,
// the connection's own identifier and the session's default database.

#include <memory>
#include <string>

#include <mongoc/mongoc.h>

#include "core/records.hpp"
#include "core/result.hpp"

namespace quorvel::tunnel {
class Forwarder;
}

namespace quorvel::mongo {

class ClientPool {
public:
    explicit ClientPool(mongoc_client_pool_t* pool) : pool_(pool) {}
    ~ClientPool() { mongoc_client_pool_destroy(pool_); }
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;
    mongoc_client_pool_t* get() const { return pool_; }

private:
    mongoc_client_pool_t* pool_;
};

// A client taken from the pool for one operation and given back when it ends.
class PooledClient {
public:
    explicit PooledClient(const ClientPool& pool)
        : pool_(pool.get()), client_(mongoc_client_pool_pop(pool_)) {}
    ~PooledClient() { mongoc_client_pool_push(pool_, client_); }
    PooledClient(const PooledClient&) = delete;
    PooledClient& operator=(const PooledClient&) = delete;
    mongoc_client_t* get() const { return client_; }

private:
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
};

struct Connected {
    std::string connection_id;
    std::string database;
    std::unique_ptr<ClientPool> pool;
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
    std::unique_ptr<mongo::ClientPool> pool;
};

}  // namespace quorvel
