// A server's reply bytes, whatever they are, reach the driver only through the checking
// stream, and neither the driver nor this side's reading of the result may crash on them.
//
// No network: the session's client opens its connections through the same initiator as a
// real session, but the base stream under the checking stream is a fake server. It answers
// every hello with a sound hello and every command with {ok: 1}, except the command the input
// aims at, which it answers with the input's bytes (their responseTo set to the request's id,
// so that the driver gets past it). The first input byte picks the operation and whether the
// hello offers compression (zlib); the rest is the reply.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <mongoc/mongoc.h>
#include <zlib.h>

#include "core/codes.hpp"
#include "mongo/checked_stream.hpp"
#include "mongo/command_failures.hpp"
#include "mongo/convert.hpp"
#include "mongo/errors.hpp"
#include "mongo/handles.hpp"
#include "mongo/introspect.hpp"
#include "mongo/reply_cursor.hpp"

namespace {

using namespace quorvel::mongo;

// Wire-protocol opcodes: OP_REPLY answers a legacy OP_QUERY, OP_MSG is answered in kind, and
// OP_COMPRESSED wraps either.
constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;
constexpr std::int32_t kOpCompressed = 2012;
// A nonzero id in a cursor reply tells the driver that more batches may follow.
constexpr std::int64_t kCursorId = 77;

// Count comes last and counts the others: the modulo in LLVMFuzzerTestOneInput yields 0 to 7, so
// Count is never picked and aimed_at matches nothing for it.
enum class Aim : std::uint8_t {
    Find,          // the find's reply
    GetMore,       // the getMore's reply, after a first batch that keeps the cursor open
    KillCursors,   // the killCursors' reply, after a find of one row from an open cursor
    Listing,       // the listDatabases reply
    Handshake,     // every hello reply, then a ping
    Insert,        // an insert's reply (write results: writeErrors, writeConcernError)
    Update,        // an update's reply
    Aggregate,     // an aggregation's reply
    Count,
};

// Per-input state read by hello_reply, aimed_at and answer. It is a global because the stream
// callbacks get only the stream, and it is filled in before each input's client is created.
struct Script {
    Aim aim = Aim::Find;
    bool compression = false;
    std::vector<std::uint8_t> reply;  // the input's bytes
};

Script script;

// Wire integers are little-endian: bytes 26 00 00 00 read as 38.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> bytes_of(const bson_t* doc) {
    const std::uint8_t* data = bson_get_data(doc);
    return {data, data + doc->len};
}

// Frames `body` as a reply: total length, the reply's own id, responseTo, opcode, then the
// opcode's prefix. OP_REPLY's 20 bytes are response flags, cursor id and starting point (16 zeros)
// and a count of 1 document; OP_MSG's 5 are zero flag bits and a kind-0 section byte. Example:
// {ok: 1.0} is 17 bytes, so its OP_MSG reply is 16 + 5 + 17 = 38 bytes.
std::vector<std::uint8_t> message(std::int32_t request_id, std::int32_t opcode, const bson_t* body) {
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> doc = bytes_of(body);
    const std::size_t prefix = opcode == kOpReply ? 20 : 5;
    put_le32(out, static_cast<std::uint32_t>(16 + prefix + doc.size()));
    put_le32(out, 9000);
    // The request's id goes into responseTo so the driver pairs this reply with its request.
    put_le32(out, static_cast<std::uint32_t>(request_id));
    put_le32(out, static_cast<std::uint32_t>(opcode));
    if (opcode == kOpReply) {
        out.insert(out.end(), 16, 0);
        put_le32(out, 1);
    } else {
        put_le32(out, 0);
        out.push_back(0);
    }
    out.insert(out.end(), doc.begin(), doc.end());
    return out;
}

// Describes a writable primary, so the driver can select it from the first hello. With the
// compression bit set it also offers zlib, matching the URI's compressors, which lets the driver
// send later requests as OP_COMPRESSED.
BsonDocument hello_reply() {
    BsonDocument doc;
    BSON_APPEND_BOOL(doc.get(), "ismaster", true);
    BSON_APPEND_BOOL(doc.get(), "isWritablePrimary", true);
    BSON_APPEND_BOOL(doc.get(), "helloOk", true);
    BSON_APPEND_INT32(doc.get(), "maxWireVersion", 13);
    BSON_APPEND_INT32(doc.get(), "minWireVersion", 0);
    BSON_APPEND_INT32(doc.get(), "maxBsonObjectSize", 16777216);
    BSON_APPEND_INT32(doc.get(), "maxMessageSizeBytes", 48000000);
    BSON_APPEND_INT32(doc.get(), "maxWriteBatchSize", 100000);
    BSON_APPEND_INT32(doc.get(), "logicalSessionTimeoutMinutes", 30);
    if (script.compression) {
        bson_t names;
        BSON_APPEND_ARRAY_BEGIN(doc.get(), "compression", &names);
        BSON_APPEND_UTF8(&names, "0", "zlib");
        bson_append_array_end(doc.get(), &names);
    }
    BSON_APPEND_DOUBLE(doc.get(), "ok", 1.0);
    return doc;
}

// A cursor's reply that keeps cursor 77 open with one row.
BsonDocument open_cursor_reply() {
    BsonDocument doc;
    bson_t cursor, batch, row;
    BSON_APPEND_DOCUMENT_BEGIN(doc.get(), "cursor", &cursor);
    // A nonzero id with one row makes the driver treat the cursor as open, so a drained find or
    // aggregate goes on to a getMore.
    BSON_APPEND_INT64(&cursor, "id", kCursorId);
    BSON_APPEND_UTF8(&cursor, "ns", "db.c");
    BSON_APPEND_ARRAY_BEGIN(&cursor, "firstBatch", &batch);
    BSON_APPEND_DOCUMENT_BEGIN(&batch, "0", &row);
    BSON_APPEND_INT32(&row, "n", 1);
    bson_append_document_end(&batch, &row);
    bson_append_array_end(&cursor, &batch);
    bson_append_document_end(doc.get(), &cursor);
    BSON_APPEND_DOUBLE(doc.get(), "ok", 1.0);
    return doc;
}

BsonDocument ok_reply() {
    BsonDocument doc;
    BSON_APPEND_DOUBLE(doc.get(), "ok", 1.0);
    return doc;
}

// The command a request carries: its opcode once uncompressed, and its first key.
struct Request {
    std::int32_t id = 0;
    std::int32_t opcode = 0;
    std::string command;
};

// The body of an OP_MSG or OP_QUERY payload (after the header), as the driver wrote it.
std::string first_key(std::int32_t opcode, const std::uint8_t* payload, std::size_t size) {
    // For OP_MSG the body starts after 4 flag bytes and the kind byte.
    std::size_t at = 0;
    if (opcode == kOpMsg) {
        at = 5;  // flags, kind 0
    } else if (opcode == kOpQuery) {
        // For OP_QUERY, 4 flag bytes come first, then the NUL-terminated collection name, then 8
        // bytes of skip and return counts, then the query; with no NUL there is no body to read.
        const void* nul = std::memchr(payload + 4, 0, size > 4 ? size - 4 : 0);
        if (!nul) return {};
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - payload) + 1 + 8;
    }
    // A document needs at least 5 bytes, its length and its terminator.
    if (at + 5 > size) return {};
    bson_t body;
    if (!bson_init_static(&body, payload + at, le32(payload + at))) return {};
    bson_iter_t it;
    // An unreadable or empty body yields an empty string, which matches no command and so gets a
    // plain {ok: 1}.
    if (!bson_iter_init(&it, &body) || !bson_iter_next(&it)) return {};
    return bson_iter_key(&it);
}

// An OP_COMPRESSED payload is original opcode, uncompressed size, compressor id (2 for zlib) and
// data; its opcode is taken over and the data inflated. Another compressor or a failed inflate
// returns r with an empty command, which answer treats as any other command.
Request parse_request(const std::vector<std::uint8_t>& bytes) {
    Request r;
    r.id = static_cast<std::int32_t>(le32(bytes.data() + 4));
    r.opcode = static_cast<std::int32_t>(le32(bytes.data() + 12));
    std::vector<std::uint8_t> payload(bytes.begin() + 16, bytes.end());
    if (r.opcode == kOpCompressed && payload.size() >= 9) {
        r.opcode = static_cast<std::int32_t>(le32(payload.data()));
        std::vector<std::uint8_t> plain(le32(payload.data() + 4));
        uLongf length = plain.size();
        if (payload[8] != 2 || uncompress(plain.data(), &length, payload.data() + 9, payload.size() - 9) != Z_OK)
            return r;
        payload = std::move(plain);
    }
    r.command = first_key(r.opcode, payload.data(), payload.size());
    return r;
}

bool aimed_at(const std::string& command) {
    switch (script.aim) {
        case Aim::Find: return command == "find";
        case Aim::GetMore: return command == "getMore";
        case Aim::KillCursors: return command == "killCursors";
        case Aim::Listing: return command == "listDatabases";
        // The driver may open with any of these three spellings, and each handshake reply is aimed
        // at here.
        case Aim::Handshake: return command == "hello" || command == "isMaster" || command == "ismaster";
        case Aim::Insert: return command == "insert";
        case Aim::Update: return command == "update";
        case Aim::Aggregate: return command == "aggregate";
        case Aim::Count: break;
    }
    return false;
}

// The reply opcode mirrors the request: OP_REPLY for an OP_QUERY, OP_MSG otherwise. An aimed
// request gets the input bytes unframed; if they reach 12 bytes, bytes 8 to 11 (responseTo) take
// the request's id, so id 5 becomes 05 00 00 00. Shorter input goes out unchanged.
std::vector<std::uint8_t> answer(const Request& r) {
    const std::int32_t opcode = r.opcode == kOpQuery ? kOpReply : kOpMsg;
    if (aimed_at(r.command)) {
        std::vector<std::uint8_t> bytes = script.reply;
        if (bytes.size() >= 12)
            for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(r.id) >> (8 * i));
        return bytes;
    }
    if (r.command == "hello" || r.command == "isMaster" || r.command == "ismaster")
        return message(r.id, opcode, hello_reply().get());
    // find and aggregate get an open cursor; every other command not aimed at, getMore and
    // killCursors among them, gets {ok: 1}.
    if (r.command == "find" || r.command == "aggregate") return message(r.id, opcode, open_cursor_reply().get());
    return message(r.id, opcode, ok_reply().get());
}

// The fake server's end of one connection.
struct FakeServer {
    // open_fake hands out the address of this first member, and fake() casts that pointer back to
    // the FakeServer.
    mongoc_stream_t vtable;
    // Written bytes that do not yet form a whole message.
    std::vector<std::uint8_t> request;
    // Replies queued for readv; read_at is how far into them the driver has read.
    std::vector<std::uint8_t> pending;
    std::size_t read_at = 0;
};

FakeServer* fake(mongoc_stream_t* s) { return reinterpret_cast<FakeServer*>(s); }

void fake_destroy(mongoc_stream_t* s) { delete fake(s); }
int fake_close(mongoc_stream_t*) { return 0; }
int fake_flush(mongoc_stream_t*) { return 0; }
bool fake_false(mongoc_stream_t*) { return false; }
int fake_setsockopt(mongoc_stream_t*, int, int, void*, mongoc_socklen_t) { return 0; }

// Reports every iovec as written, then answers each complete message in the buffer, judged by its
// length prefix. A length below 16 cannot hold a header, so the whole buffer is dropped. Bytes
// already read are cut from pending before a reply is queued, so pending never grows with consumed
// replies.
ssize_t fake_writev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t) {
    FakeServer* f = fake(s);
    ssize_t written = 0;
    for (size_t i = 0; i < iovcnt; ++i) {
        const auto* p = static_cast<const std::uint8_t*>(iov[i].iov_base);
        f->request.insert(f->request.end(), p, p + iov[i].iov_len);
        written += static_cast<ssize_t>(iov[i].iov_len);
    }
    while (f->request.size() >= 16 && f->request.size() >= le32(f->request.data())) {
        const std::size_t length = le32(f->request.data());
        if (length < 16) {
            f->request.clear();
            break;
        }
        std::vector<std::uint8_t> one(f->request.begin(), f->request.begin() + static_cast<std::ptrdiff_t>(length));
        f->request.erase(f->request.begin(), f->request.begin() + static_cast<std::ptrdiff_t>(length));
        const std::vector<std::uint8_t> reply = answer(parse_request(one));
        f->pending.erase(f->pending.begin(), f->pending.begin() + static_cast<std::ptrdiff_t>(f->read_at));
        f->read_at = 0;
        f->pending.insert(f->pending.end(), reply.begin(), reply.end());
    }
    return written;
}

// Copies unread reply bytes into the iovecs in order and returns 0 when nothing is pending; the
// minimum byte count and timeout are ignored.
ssize_t fake_readv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t, int32_t) {
    FakeServer* f = fake(s);
    ssize_t given = 0;
    for (size_t i = 0; i < iovcnt && f->read_at < f->pending.size(); ++i) {
        const std::size_t n = std::min(iov[i].iov_len, f->pending.size() - f->read_at);
        std::memcpy(iov[i].iov_base, f->pending.data() + f->read_at, n);
        f->read_at += n;
        given += static_cast<ssize_t>(n);
    }
    return given;
}

// Reports every stream ready for all it asked, since replies exist as soon as the request is
// written.
ssize_t fake_poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t) {
    for (size_t i = 0; i < nstreams; ++i) streams[i].revents = streams[i].events;
    return static_cast<ssize_t>(nstreams);
}

// Each connection gets its own FakeServer with empty buffers; fake_destroy deletes it.
mongoc_stream_t* open_fake(const mongoc_uri_t*, const mongoc_host_list_t*, void*, bson_error_t*) {
    auto* f = new FakeServer{};
    f->vtable.type = 0x5157;
    f->vtable.destroy = fake_destroy;
    f->vtable.close = fake_close;
    f->vtable.flush = fake_flush;
    f->vtable.writev = fake_writev;
    f->vtable.readv = fake_readv;
    f->vtable.setsockopt = fake_setsockopt;
    f->vtable.check_closed = fake_false;
    f->vtable.poll = fake_poll;
    f->vtable.timed_out = fake_false;
    f->vtable.should_retry = fake_false;
    return &f->vtable;
}

// Discards libmongoc's log output, which failing replies would otherwise flood.
void quiet(mongoc_log_level_t, const char*, const char*, void*) {}

// The error text this side would answer with: it reads the reply document too.
void render(const bson_error_t& error, const bson_t* reply) { (void) client_error_text(error, reply); }

// Stops after 64 entries so a reply that keeps the cursor open cannot loop without end; a failure
// is turned into this side's error text, which reads the reply too.
void drain(ReplyCursor& cursor) {
    for (int i = 0; i < 64; ++i) {
        const BatchEntry entry = cursor.next();
        if (entry == BatchEntry::End) return;
        if (entry == BatchEntry::Failed) {
            (void) cursor.failure(std::string(quorvel::codes::kMongoExec));
            return;
        }
    }
}

// Find and GetMore run the same find: under Find the input answers the find itself, under GetMore
// the find gets the open cursor and the input answers the getMore after its row.
void run_operation(mongoc_client_t* client) {
    BsonDocument filter;
    BsonDocument options;
    switch (script.aim) {
        case Aim::Find:
        case Aim::GetMore: {
            ReplyCursor cursor(client);
            cursor.open_find("db", "c", filter.get(), options.get());
            drain(cursor);
            break;
        }
        case Aim::KillCursors: {
            // With limit 1 and its one row read, the cursor leaves the block while the fake
            // server's reply still reports cursor 77 open.
            BSON_APPEND_INT64(options.get(), "limit", 1);
            ReplyCursor cursor(client);
            cursor.open_find("db", "c", filter.get(), options.get());
            (void) cursor.next();
            break;
        }
        case Aim::Listing: {
            (void) database_names(client, std::string(quorvel::codes::kMongoIntrospect));
            break;
        }
        case Aim::Aggregate: {
            BsonDocument pipeline;
            ReplyCursor cursor(client);
            cursor.open_aggregate("db", "c", pipeline.get());
            drain(cursor);
            break;
        }
        // For Handshake any command makes the client connect, and a ping is the one used; Insert
        // and Update write one document each. Only a failed operation has its error and reply
        // rendered.
        case Aim::Handshake:
        case Aim::Insert:
        case Aim::Update:
        case Aim::Count: {
            CollectionHandle collection(mongoc_client_get_collection(client, "db", "c"));
            BsonDocument doc, reply;
            BSON_APPEND_INT32(doc.get(), "n", 1);
            bson_error_t error;
            bool done = true;
            if (script.aim == Aim::Update) {
                BsonDocument update;
                bson_t set;
                BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
                BSON_APPEND_INT32(&set, "m", 2);
                bson_append_document_end(update.get(), &set);
                done = mongoc_collection_update_one(collection.get(), filter.get(), update.get(), nullptr, reply.get(),
                                                    &error);
            } else if (script.aim == Aim::Insert) {
                done = mongoc_collection_insert_one(collection.get(), doc.get(), nullptr, reply.get(), &error);
            } else {
                BsonDocument ping;
                BSON_APPEND_INT32(ping.get(), "ping", 1);
                done = mongoc_client_command_simple(client, "admin", ping.get(), nullptr, reply.get(), &error);
            }
            if (!done) render(error, reply.get());
            break;
        }
    }
}

}  // namespace

// Runs once per process: the base stream opener is replaced before any client exists, so every
// connection opened later uses open_fake.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mongoc_log_set_handler(quiet, nullptr);
    mongoc_init();
    replace_base_stream_opener(open_fake);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The low 7 bits modulo 8 pick the aim and the top bit turns compression on: 0x85 gives 5 % 8
    // = 5, Insert, with zlib offered.
    script.aim = static_cast<Aim>((data[0] & 0x7F) % static_cast<std::uint8_t>(Aim::Count));
    script.compression = (data[0] & 0x80) != 0;
    script.reply.assign(data + 1, data + size);

    // One server-selection attempt with a 1 ms timeout and retries off, so the aimed command is
    // sent once and a bad reply ends the operation rather than being retried.
    const char* uri_text = script.compression
                               ? "mongodb://127.0.0.1:27017/?serverSelectionTryOnce=true&compressors=zlib&"
                                 "serverSelectionTimeoutMS=1&connectTimeoutMS=100&retryReads=false&retryWrites=false"
                               : "mongodb://127.0.0.1:27017/?serverSelectionTryOnce=true&"
                                 "serverSelectionTimeoutMS=1&connectTimeoutMS=100&retryReads=false&retryWrites=false";
    mongoc_uri_t* uri = mongoc_uri_new(uri_text);
    mongoc_client_t* client = mongoc_client_new_from_uri(uri);
    // Error API 2 sets the error domains and codes that render receives on failure.
    mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    watch_command_failures(client);
    check_replies_of(client);
    run_operation(client);
    // The client is destroyed before the URI it was built from.
    mongoc_client_destroy(client);
    mongoc_uri_destroy(uri);
    (void) take_protocol_breach();
    return 0;
}
