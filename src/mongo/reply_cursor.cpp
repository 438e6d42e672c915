#include "mongo/reply_cursor.hpp"

#include <algorithm>
#include <cstring>

#include "mongo/command_failures.hpp"
#include "mongo/errors.hpp"
#include "process/secrets.hpp"

namespace quorvel::mongo {

namespace {

// The smallest document: its length and its end byte.
constexpr std::uint32_t kEmptyDocumentLength = 5;

bson_error_t invalid_reply(const std::string& message) { return own_error(MONGOC_ERROR_PROTOCOL, message); }

// The driver's own refusal of a filter or command it would not send.
bson_error_t invalid_cursor(const char* what, const bson_error_t& reason) {
    return own_error(MONGOC_ERROR_CURSOR, "Invalid " + std::string(what) + ": " + masked_client_text(reason));
}

// An aggregation whose last stage is $out or $merge writes its output.
bool ends_with_write_stage(const bson_t* pipeline) {
    bson_iter_t it;
    if (!bson_iter_init(&it, pipeline)) return false;
    bson_iter_t last;
    bool any = false;
    while (bson_iter_next(&it)) {
        last = it;
        any = true;
    }
    if (!any || !BSON_ITER_HOLDS_DOCUMENT(&last)) return false;
    bson_iter_t stage;
    if (!bson_iter_recurse(&last, &stage)) return false;
    while (bson_iter_next(&stage)) {
        const char* key = bson_iter_key(&stage);
        if (std::strcmp(key, "$out") == 0 || std::strcmp(key, "$merge") == 0) return true;
    }
    return false;
}

std::string corrupt_entry_message(std::string_view command, std::string_view array, std::uint32_t position) {
    return "corrupt BSON in the " + std::string(command) + " reply at entry " + std::to_string(position) + " of " +
           std::string(array);
}

// The server's answer to a getMore for a cursor it does not hold (CursorNotFound).
bool cursor_not_found(const bson_error_t& error) {
    constexpr std::uint32_t kCursorNotFound = 43;
    return (error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_QUERY) &&
           error.code == kCursorNotFound;
}

std::int64_t int64_option(const bson_t* options, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, options, key) ? bson_iter_as_int64(&it) : 0;
}

}  // namespace

DatabaseHandle listing_database(mongoc_client_t* client, const std::string& database) {
    DatabaseHandle handle(mongoc_client_get_database(client, database.c_str()));
    mongoc_read_concern_t* no_read_concern = mongoc_read_concern_new();
    mongoc_database_set_read_concern(handle.get(), no_read_concern);
    mongoc_read_concern_destroy(no_read_concern);
    return handle;
}

bool BatchWalk::start(const bson_iter_t& field) {
    started_ = false;
    failed_ = false;
    position_ = 0;
    if (!BSON_ITER_HOLDS_ARRAY(&field)) return false;
    const std::uint8_t* data = nullptr;
    bson_iter_array(&field, &array_length_, &data);
    started_ = data != nullptr && bson_iter_init_from_data(&it_, data, array_length_);
    return started_;
}

BatchEntry BatchWalk::next(bson_t& doc, std::uint32_t& length) {
    if (failed_) return BatchEntry::Failed;
    if (!started_) return BatchEntry::End;
    ++position_;
    if (!bson_iter_next(&it_)) {
        // The walk stopped either on the array's own end byte or on bytes it could not delimit.
        if (it_.err_off == 0 && it_.off + 1 == array_length_) {
            --position_;
            started_ = false;
            return BatchEntry::End;
        }
        failed_ = true;
        return BatchEntry::Failed;
    }
    // A stated length too small for any document says nothing of where the entry ends, so
    // the entries after it cannot be found either.
    std::uint32_t stated = 0;
    const std::uint8_t* data = nullptr;
    if (BSON_ITER_HOLDS_DOCUMENT(&it_)) bson_iter_document(&it_, &stated, &data);
    if (data == nullptr || stated < kEmptyDocumentLength) {
        failed_ = true;
        return BatchEntry::Failed;
    }
    length = stated;
    return bson_init_static(&doc, data, stated) ? BatchEntry::Document : BatchEntry::Unreadable;
}

bool fields_readable(const bson_t* doc) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return false;
    while (bson_iter_next(&it)) {
    }
    return it.err_off == 0;
}

DriverError invalid_reply_error(const std::string& code, const std::string& message) {
    return client_error(code, invalid_reply(message));
}

std::string stalled_cursor_message() {
    return "the server sent " + std::to_string(kMostEmptyBatchesInARow) +
           " empty batches in a row on a cursor it kept open";
}

DriverError corrupt_entry_error(const std::string& code, std::string_view command, std::string_view array,
                                std::uint32_t position) {
    return client_error(code, invalid_reply(corrupt_entry_message(command, array, position)));
}

ReplyCursor::~ReplyCursor() { close(); }

// Runs the opening command as the driver's cursor does: a server is selected first (so that
// an unreachable deployment costs one wait, not one for the session and one for the
// command), then a session that every command of the cursor shares (the server refuses a
// getMore from another session), then the command, retried once on a transient error.
template <class Run>
void ReplyCursor::open(const char* command_name, bool for_writes, Run&& run) {
    command_name_ = command_name;
    mongoc_server_description_t* selected =
        mongoc_client_select_server(client_, for_writes, for_writes ? nullptr : prefs_.get(), &error_);
    if (!selected) {
        failed_ = true;
        return;
    }
    const std::uint32_t selected_id = mongoc_server_description_id(selected);
    mongoc_server_description_destroy(selected);

    // Like the driver's own, not causally consistent; none when the deployment has no sessions.
    mongoc_session_opt_t* session_options = mongoc_session_opts_new();
    mongoc_session_opts_set_causal_consistency(session_options, false);
    session_.reset(mongoc_client_start_session(client_, session_options, nullptr));
    mongoc_session_opts_destroy(session_options);

    BsonDocument opts = command_options(false);
    AnsweringServer answered;
    reply_ = BsonDocument();
    if (!run(opts.get(), reply_.get(), &error_)) {
        failed_ = true;
        reply_is_the_error_ = true;
        return;
    }
    server_id_ = answered.id() != 0 ? answered.id() : selected_id;
    take_batch();
}

CollectionHandle ReplyCursor::aim_at(const std::string& database, const std::string& collection) {
    CollectionHandle handle = open_collection(client_, database, collection);
    prefs_.reset(mongoc_read_prefs_copy(mongoc_collection_get_read_prefs(handle.get())));
    database_ = database;
    collection_ = collection;
    return handle;
}

void ReplyCursor::open_find(const std::string& database, const std::string& collection, const bson_t* filter,
                            const bson_t* options) {
    CollectionHandle handle = aim_at(database, collection);
    bson_error_t invalid;
    if (!bson_validate_with_error(filter, BSON_VALIDATE_EMPTY_KEYS, &invalid)) {
        error_ = invalid_cursor("filter", invalid);
        failed_ = true;
        return;
    }
    BsonDocument command;
    bson_append_utf8(command.get(), "find", 4, collection.data(), static_cast<int>(collection.size()));
    BSON_APPEND_DOCUMENT(command.get(), "filter", filter);
    bson_concat(command.get(), options);
    use_limits(options);
    open("find", false, [&](const bson_t* opts, bson_t* reply, bson_error_t* error) {
        return mongoc_collection_read_command_with_opts(handle.get(), command.get(), nullptr, opts, reply, error);
    });
}

void ReplyCursor::open_aggregate(const std::string& database, const std::string& collection,
                                 const bson_t* pipeline) {
    CollectionHandle handle = aim_at(database, collection);
    BsonDocument command;
    bson_append_utf8(command.get(), "aggregate", 9, collection.data(), static_cast<int>(collection.size()));
    BSON_APPEND_ARRAY(command.get(), "pipeline", pipeline);
    bson_t cursor_options;
    BSON_APPEND_DOCUMENT_BEGIN(command.get(), "cursor", &cursor_options);
    bson_append_document_end(command.get(), &cursor_options);
    bson_error_t invalid;
    if (!bson_validate_with_error(command.get(), BSON_VALIDATE_EMPTY_KEYS, &invalid)) {
        error_ = invalid_cursor("command", invalid);
        failed_ = true;
        return;
    }
    const bool writes = ends_with_write_stage(pipeline);
    open("aggregate", writes, [&](const bson_t* opts, bson_t* reply, bson_error_t* error) {
        if (writes)
            return mongoc_collection_read_write_command_with_opts(handle.get(), command.get(), nullptr, opts, reply,
                                                                  error);
        return mongoc_collection_read_command_with_opts(handle.get(), command.get(), nullptr, opts, reply, error);
    });
}

void ReplyCursor::open_collection_listing(const std::string& database) {
    DatabaseHandle handle = listing_database(client_, database);
    prefs_.reset(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
    database_ = database;
    BsonDocument command;
    BSON_APPEND_INT32(command.get(), "listCollections", 1);
    BSON_APPEND_BOOL(command.get(), "nameOnly", true);
    open("listCollections", false, [&](const bson_t* opts, bson_t* reply, bson_error_t* error) {
        return mongoc_database_read_command_with_opts(handle.get(), command.get(), prefs_.get(), opts, reply, error);
    });
}

BsonDocument ReplyCursor::command_options(bool with_server) const {
    BsonDocument opts;
    bson_error_t ignored;
    if (session_) mongoc_client_session_append(session_.get(), opts.get(), &ignored);
    if (with_server) BSON_APPEND_INT64(opts.get(), "serverId", server_id_);
    return opts;
}

void ReplyCursor::fail_invalid_reply(const std::string& message) {
    error_ = invalid_reply(message);
    failed_ = true;
    reply_is_the_error_ = false;
}

// Reads the cursor's id, namespace and batch from the reply just received. A reply that does
// not say which cursor it continues ends it.
bool ReplyCursor::take_batch() {
    cursor_id_ = 0;
    bool in_batch = false;
    int batches = 0;
    bool has_id = false;
    bool id_is_integer = true;
    bson_iter_t it;
    bson_iter_t field;
    if (bson_iter_init_find(&it, reply_.get(), "cursor") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
        bson_iter_recurse(&it, &field)) {
        while (bson_iter_next(&field)) {
            const char* key = bson_iter_key(&field);
            if (std::strcmp(key, "id") == 0) {
                has_id = true;
                id_is_integer = take_cursor_id(field);
            } else if (std::strcmp(key, "ns") == 0 && BSON_ITER_HOLDS_UTF8(&field)) {
                std::uint32_t length = 0;
                const char* ns = bson_iter_utf8(&field, &length);
                std::string_view name(ns, length);
                // A namespace is the database, a dot and the collection; database names hold no dot.
                std::size_t dot = name.find('.');
                database_ = std::string(name.substr(0, dot));
                collection_ = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
            } else if (std::strcmp(key, "firstBatch") == 0 || std::strcmp(key, "nextBatch") == 0) {
                // Only the first is walked, and the rows of another would go unseen.
                if (++batches == 1) {
                    in_batch = walk_.start(field);
                    batch_name_ = key;
                }
            }
        }
        if (field.err_off != 0) in_batch = false;
    }
    // The cursor itself is known, and is still closed on the server.
    if (batches > 1) {
        fail_invalid_reply("the " + command_name_ + " reply's cursor holds more than one batch");
        return false;
    }
    if (!in_batch) {
        cursor_id_ = 0;
        fail_invalid_reply("Invalid reply to " + command_name_ + " command.");
        return false;
    }
    // An id of another type says nothing of whether the cursor goes on; read as a number it
    // would drop the rest of the cursor unseen, or ask the server for a cursor it never named.
    if (!has_id || !id_is_integer) {
        cursor_id_ = 0;
        fail_invalid_reply("the " + command_name_ + " reply's cursor " +
                           (has_id ? "id is not an int64 or int32" : "has no id"));
        return false;
    }
    return true;
}

// False, leaving the id unread, for a type other than the two integers a server sends.
bool ReplyCursor::take_cursor_id(const bson_iter_t& field) {
    if (BSON_ITER_HOLDS_INT64(&field)) cursor_id_ = bson_iter_int64(&field);
    else if (BSON_ITER_HOLDS_INT32(&field)) cursor_id_ = bson_iter_int32(&field);
    else return false;
    return true;
}

// The driver sends the names as C texts, which end at a NUL: a getMore or killCursors would
// go to another namespace than the one the reply names.
bool ReplyCursor::names_usable_namespace() const {
    return database_.find('\0') == std::string::npos && collection_.find('\0') == std::string::npos;
}

BatchEntry ReplyCursor::next() {
    if (failed_) return BatchEntry::Failed;
    // An empty batch of a cursor that stays open means nothing for now: the next batch is asked
    // for, up to a bound on empty batches in a row.
    for (;;) {
        switch (BatchEntry entry = walk_.next(doc_, length_)) {
        case BatchEntry::Unreadable:
            bson_init(&doc_);
            [[fallthrough]];
        case BatchEntry::Document:
            empty_batches_ = 0;
            ++delivered_;
            return entry;
        case BatchEntry::Failed:
            fail_invalid_reply(corrupt_entry_message(command_name_, batch_name_, walk_.position()));
            return BatchEntry::Failed;
        case BatchEntry::End:
            break;
        }
        if (cursor_id_ == 0) return BatchEntry::End;
        if (walk_.position() == 0 && ++empty_batches_ >= kMostEmptyBatchesInARow) {
            // The cursor stays open, to be closed on the server when it is dropped.
            fail_invalid_reply(stalled_cursor_message());
            stalled_ = true;
            return BatchEntry::Failed;
        }
        if (!get_more()) return BatchEntry::Failed;
    }
}

bool ReplyCursor::get_more() {
    if (collection_.empty() || !names_usable_namespace()) {
        fail_invalid_reply("the " + command_name_ + " reply names " +
                           (collection_.empty() ? "no collection" : "a namespace holding a NUL") +
                           " for its cursor");
        cursor_id_ = 0;
        return false;
    }
    BsonDocument command;
    BSON_APPEND_INT64(command.get(), "getMore", cursor_id_);
    bson_append_utf8(command.get(), "collection", 10, collection_.data(), static_cast<int>(collection_.size()));
    if (batch_size_ != 0) BSON_APPEND_INT64(command.get(), "batchSize", next_batch_size());
    BsonDocument opts = command_options(true);
    command_name_ = "getMore";
    reply_ = BsonDocument();
    if (!mongoc_client_command_with_opts(client_, database_.c_str(), command.get(), prefs_.get(), opts.get(),
                                         reply_.get(), &error_)) {
        failed_ = true;
        reply_is_the_error_ = true;
        // Its connection is gone: a killCursors would first wait to connect again. A cursor
        // the server no longer knows has nothing left to close.
        if (error_.domain == MONGOC_ERROR_STREAM || cursor_not_found(error_)) cursor_id_ = 0;
        return false;
    }
    return take_batch();
}

bool ReplyCursor::open_on_server() const {
    return cursor_id_ != 0 && server_id_ != 0 && !collection_.empty() && names_usable_namespace();
}

// A cursor dropped before its end is closed on the server, as the driver closes its own. The
// outcome changes nothing for the caller, so it is not read.
void ReplyCursor::close() {
    if (!open_on_server()) return;
    BsonDocument command;
    bson_append_utf8(command.get(), "killCursors", 11, collection_.data(), static_cast<int>(collection_.size()));
    bson_t cursors;
    BSON_APPEND_ARRAY_BEGIN(command.get(), "cursors", &cursors);
    BSON_APPEND_INT64(&cursors, "0", cursor_id_);
    bson_append_array_end(command.get(), &cursors);
    BsonDocument opts = command_options(true);
    BsonDocument reply;
    bson_error_t ignored;
    mongoc_client_command_with_opts(client_, database_.c_str(), command.get(), prefs_.get(), opts.get(),
                                    reply.get(), &ignored);
    cursor_id_ = 0;
}

void ReplyCursor::drop_reply() {
    walk_ = BatchWalk();
    bson_init(&doc_);
    length_ = 0;
    reply_ = BsonDocument();
    reply_is_the_error_ = false;
}

// The limit and batch size a find was opened with, for the batch sizes of its getMores.
void ReplyCursor::use_limits(const bson_t* options) {
    limit_ = int64_option(options, "limit");
    batch_size_ = int64_option(options, "batchSize");
}

// As the driver sizes a getMore: the batch size, but no more than the limit leaves.
std::int32_t ReplyCursor::next_batch_size() const {
    std::int64_t size = batch_size_;
    if (limit_ > 0) size = std::min(size, std::max<std::int64_t>(limit_ - delivered_, 1));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(size, 1, INT32_MAX));
}

DriverError ReplyCursor::failure(const std::string& code) const {
    return client_error(code, error_, reply_is_the_error_ ? reply_.get() : nullptr);
}

DriverError ReplyCursor::unreadable(const std::string& code) const {
    return corrupt_entry_error(code, command_name_, batch_name_, walk_.position());
}

CursorsToClose::CursorsToClose() = default;

CursorsToClose::~CursorsToClose() { close_all(); }

void CursorsToClose::keep(std::unique_ptr<ReplyCursor> cursor) {
    if (!cursor->open_on_server()) {
        cursor.reset();
        return;
    }
    cursor->drop_reply();
    kept_.push_back(std::move(cursor));
}

void CursorsToClose::close_all() {
    // Taken out first: the list is empty again even if closing ends early.
    std::vector<std::unique_ptr<ReplyCursor>> closing;
    closing.swap(kept_);
    for (auto& cursor : closing) cursor.reset();
}

}  // namespace quorvel::mongo
