#pragma once
// Cursors read from the server's replies by the engine itself.
//
// The driver's cursor takes the documents of a batch on trust: a document whose bytes are
// corrupt aborts the whole process inside it, and one that runs past the end of its batch ends
// the batch as if it were complete, so rows go missing from an answer that reports success.
// Here the commands are still the driver's, sent the way its cursors send them (server
// selection, a session shared by the cursor's commands, read preference and read concern,
// retried reads), but every entry of a batch is checked before anything reads it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <mongoc/mongoc.h>

#include "core/result.hpp"
#include "mongo/convert.hpp"
#include "mongo/handles.hpp"

namespace quorvel::mongo {

using ReadPrefsHandle = std::unique_ptr<mongoc_read_prefs_t, Destroyer<&mongoc_read_prefs_destroy>>;

// A handle on `database` for reading its listings, which are the primary's and read without
// the read concern that the connection string may set.
DatabaseHandle listing_database(mongoc_client_t* client, const std::string& database);

// One entry of a batch, as the walk over the batch's bytes finds it.
enum class BatchEntry {
    Document,    // a document, viewed where it lies in the reply
    Unreadable,  // an entry whose bytes are delimited but are not a well-formed document
    End,         // nothing more
    Failed,      // the reply cannot be read further, or its command failed
};

// Walks the entries of one array of a reply: a cursor's batch, a listing's entries. Every
// entry must be a document whose stated length fits into what is left of the array; once one
// is not, nothing after it can be delimited, and the walk fails for good.
class BatchWalk {
public:
    // False when `field` does not hold an array whose bytes can be walked.
    bool start(const bson_iter_t& field);
    // The next entry. A Document is viewed by `doc` (valid while the reply lives); Document
    // and Unreadable entries give their length in bytes.
    BatchEntry next(bson_t& doc, std::uint32_t& length);
    // The 1-based position of the entry returned last.
    std::uint32_t position() const { return position_; }

private:
    bson_iter_t it_{};
    std::uint32_t array_length_ = 0;
    std::uint32_t position_ = 0;
    bool started_ = false;
    bool failed_ = false;
};

// True when every top-level field of `doc` can be delimited (nested documents are delimited,
// not entered).
bool fields_readable(const bson_t* doc);

// An invalid reply to a database operation, as the driver reports one, with `code`.
DriverError invalid_reply_error(const std::string& code, const std::string& message);

// The error of an entry at `position` of `array` in the reply to `command` that cannot be
// read: the server returned an invalid reply.
DriverError corrupt_entry_error(const std::string& code, std::string_view command, std::string_view array,
                                std::uint32_t position);

// The most empty batches in a row that a cursor is read through while it stays open. A real
// server fills a batch or ends the cursor, but for a tailing cursor; one that only ever sends
// empty batches would otherwise hold the request, and every request behind it, for good.
inline constexpr std::uint32_t kMostEmptyBatchesInARow = 16;

// Why a cursor stopped being read while it was still open (see ReplyCursor::stalled).
std::string stalled_cursor_message();

// A cursor on the server: the opening command's first batch, then the batches of getMore,
// and a killCursors when it is dropped before its end. `client` must outlive it, and the
// cursor stays where it was made (its views point into the reply it holds).
class ReplyCursor {
public:
    explicit ReplyCursor(mongoc_client_t* client) : client_(client) {}
    ~ReplyCursor();
    ReplyCursor(const ReplyCursor&) = delete;
    ReplyCursor& operator=(const ReplyCursor&) = delete;

    // A find on `collection` of `database`: the filter, then `options` (skip, limit,
    // batchSize, singleBatch) as members of the command, with the collection's read
    // preference and read concern.
    void open_find(const std::string& database, const std::string& collection, const bson_t* filter,
                   const bson_t* options);
    // An aggregation of the stages in the array `pipeline`; one that ends in $out or $merge
    // writes, and goes where writes go, with the collection's write concern.
    void open_aggregate(const std::string& database, const std::string& collection, const bson_t* pipeline);
    // The names of the collections of `database`, read from the primary.
    void open_collection_listing(const std::string& database);

    // The next entry. document() views a Document until the next call; an Unreadable entry
    // is viewed as the empty document, the form a document that cannot be read is shown in.
    BatchEntry next();
    const bson_t* document() const { return &doc_; }
    // The length in bytes of the entry returned last.
    std::uint32_t length() const { return length_; }

    // What made next() return Failed, with `code`.
    DriverError failure(const std::string& code) const;
    // True when next() returned Failed because the server sent kMostEmptyBatchesInARow empty
    // batches in a row while it kept the cursor open: the entries read so far are sound, but
    // the rest of the cursor is unknown.
    bool stalled() const { return stalled_; }
    // The error for the entry returned last, for callers that cannot use an Unreadable one.
    DriverError unreadable(const std::string& code) const;

    // True while the server holds the cursor and it can be closed there.
    bool open_on_server() const;
    // Lets go of the last reply, which nothing reads once the caller is done with the cursor;
    // what closing it on the server needs stays.
    void drop_reply();

private:
    // Closes the cursor on the server if it is open there, waiting for the server's answer,
    // whose outcome changes nothing.
    void close();
    // The collection a find or an aggregation reads, with its read preference kept for the
    // cursor's later commands.
    CollectionHandle aim_at(const std::string& database, const std::string& collection);
    using SessionHandle = std::unique_ptr<mongoc_client_session_t, Destroyer<&mongoc_client_session_destroy>>;

    template <class Run>
    void open(const char* command_name, bool for_writes, Run&& run);
    BsonDocument command_options(bool with_server) const;
    bool take_batch();
    bool take_cursor_id(const bson_iter_t& field);
    bool names_usable_namespace() const;
    bool get_more();
    void fail_invalid_reply(const std::string& message);
    std::int32_t next_batch_size() const;
    void use_limits(const bson_t* options);

    mongoc_client_t* client_;
    ReadPrefsHandle prefs_;
    SessionHandle session_;
    std::uint32_t server_id_ = 0;
    std::string database_;
    std::string collection_;  // empty until a reply names the cursor's collection
    std::string command_name_;
    std::string batch_name_;  // "firstBatch" or "nextBatch", as the reply names it
    std::int64_t cursor_id_ = 0;
    std::int64_t limit_ = 0;
    std::int64_t batch_size_ = 0;
    std::int64_t delivered_ = 0;
    std::uint32_t empty_batches_ = 0;  // in a row, the one just taken included
    BsonDocument reply_;
    BatchWalk walk_;
    bson_t doc_ = BSON_INITIALIZER;
    std::uint32_t length_ = 0;
    bool failed_ = false;
    bool stalled_ = false;
    bool reply_is_the_error_ = false;  // the reply of a refused command (codeName, labels)
    bson_error_t error_{};
};

// Opens a cursor with `open` on the session's client and reads it with `read`. A cursor left
// open on the server is kept on the session, to be closed there once the answer is written.
template <class Open, class Read>
auto read_kept_cursor(const Session& session, Open&& open, Read&& read) {
    SessionClient client(session);
    auto cursor = std::make_unique<ReplyCursor>(client.get());
    open(*cursor);
    auto result = read(*cursor);
    session.cursors_to_close.keep(std::move(cursor));
    return result;
}

}  // namespace quorvel::mongo
