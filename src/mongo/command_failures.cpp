#include "mongo/command_failures.hpp"

namespace quorvel::mongo {

namespace {

thread_local FailedCommandReply* active_reply = nullptr;
thread_local AnsweringServer* active_server = nullptr;

// Command monitoring runs on the thread that executes the command, so what it reports lands
// with the operation that is waiting for it. It runs inside the driver's C code, which no
// exception may cross: a reply that memory cannot hold is not kept.
void on_command_failed(const mongoc_apm_command_failed_t* event) noexcept {
    if (!active_reply) return;
    try {
        if (const bson_t* reply = mongoc_apm_command_failed_get_reply(event)) active_reply->keep(reply);
    } catch (...) {
    }
}

void on_command_succeeded(const mongoc_apm_command_succeeded_t* event) noexcept {
    if (active_server) active_server->keep(mongoc_apm_command_succeeded_get_server_id(event));
}

}  // namespace

void watch_command_failures(mongoc_client_t* client) {
    mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_failed_cb(callbacks, on_command_failed);
    mongoc_apm_set_command_succeeded_cb(callbacks, on_command_succeeded);
    mongoc_client_set_apm_callbacks(client, callbacks, nullptr);
    mongoc_apm_callbacks_destroy(callbacks);
}

FailedCommandReply::FailedCommandReply() : previous_(active_reply) { active_reply = this; }

FailedCommandReply::~FailedCommandReply() { active_reply = previous_; }

AnsweringServer::AnsweringServer() : previous_(active_server) { active_server = this; }

AnsweringServer::~AnsweringServer() { active_server = previous_; }

}  // namespace quorvel::mongo
