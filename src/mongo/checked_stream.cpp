#include "mongo/checked_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mongo/wire_reply.hpp"

// The driver's own initiator is exported but declared only in its private headers.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host, void* user_data,
                                                                   bson_error_t* error);

namespace quorvel::mongo {

namespace {

// A stream type of this side's, apart from the driver's (1 to 7).
constexpr int kCheckedStreamType = 0x5156;
constexpr std::int32_t kDefaultConnectTimeoutMs = 10000;

BaseStreamOpener base_opener = &mongoc_client_default_stream_initiator;
// Sessions run on the request loop's thread alone, and a single-threaded client does its
// monitoring inside the operation that needs it: what broke last is the current operation's.
std::optional<std::string> last_breach;

struct CheckedStream {
    mongoc_stream_t vtable;  // first: the driver's handle points at it
    mongoc_stream_t* base;
    WireTerms terms;
    // The reply being handed to the driver, and how much of it was handed.
    std::vector<std::uint8_t> reply;
    std::size_t handed = 0;
    // The driver reads a hello reply with a time limit of 0 once the first bytes are there,
    // and polls again for the rest: this side waits for the whole reply instead, as long as
    // the connection is given to answer.
    std::int32_t connect_timeout_ms = kDefaultConnectTimeoutMs;
    bool last_was_write = false;
    std::size_t request_left = 0;  // bytes of the request being written
};

CheckedStream* self(mongoc_stream_t* stream) { return reinterpret_cast<CheckedStream*>(stream); }

void destroy(mongoc_stream_t* stream) {
    mongoc_stream_destroy(self(stream)->base);
    delete self(stream);
}

void failed(mongoc_stream_t* stream) {
    mongoc_stream_failed(self(stream)->base);
    delete self(stream);
}

int close_stream(mongoc_stream_t* stream) { return mongoc_stream_close(self(stream)->base); }

int flush(mongoc_stream_t* stream) { return mongoc_stream_flush(self(stream)->base); }

// The first `count` bytes of what `iov` holds, when it holds that many.
bool gather(const mongoc_iovec_t* iov, size_t iovcnt, std::uint8_t* into, std::size_t count) {
    std::size_t have = 0;
    for (size_t i = 0; i < iovcnt && have < count; ++i) {
        const std::size_t n = std::min(iov[i].iov_len, count - have);
        std::memcpy(into + have, iov[i].iov_base, n);
        have += n;
    }
    return have == count;
}

std::uint32_t le32_at(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Notes the opcode of each request as its first bytes go out (a request may be written in
// several calls), looking inside a compressed one.
void note_request(CheckedStream* s, const mongoc_iovec_t* iov, size_t iovcnt, ssize_t written) {
    constexpr std::int32_t kOpCompressed = 2012;
    if (written <= 0) return;
    if (s->request_left == 0) {
        std::uint8_t header[20] = {};
        const bool whole = gather(iov, iovcnt, header, sizeof header);
        if (!gather(iov, iovcnt, header, kMessageHeaderSize)) return;
        s->request_left = le32_at(header);
        auto opcode = static_cast<std::int32_t>(le32_at(header + 12));
        if (opcode == kOpCompressed && whole) opcode = static_cast<std::int32_t>(le32_at(header + 16));
        s->terms.request_opcode = opcode;
    }
    s->request_left -= std::min<std::size_t>(s->request_left, static_cast<std::size_t>(written));
}

ssize_t writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
    CheckedStream* s = self(stream);
    s->last_was_write = true;
    const ssize_t written = mongoc_stream_writev(s->base, iov, iovcnt, timeout_msec);
    note_request(s, iov, iovcnt, written);
    return written;
}

int set_option(mongoc_stream_t* stream, int level, int optname, void* optval, mongoc_socklen_t optlen) {
    return mongoc_stream_setsockopt(self(stream)->base, level, optname, optval, optlen);
}

mongoc_stream_t* base_stream(mongoc_stream_t* stream) { return self(stream)->base; }

bool check_closed(mongoc_stream_t* stream) { return mongoc_stream_check_closed(self(stream)->base); }

bool timed_out(mongoc_stream_t* stream) { return mongoc_stream_timed_out(self(stream)->base); }

bool should_retry(mongoc_stream_t* stream) {
    return self(stream)->last_was_write && mongoc_stream_should_retry(self(stream)->base);
}

// The driver polls the innermost stream (through base_stream); this serves a caller that
// polls this one itself.
ssize_t poll_streams(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout) noexcept try {
    std::vector<mongoc_stream_poll_t> bases(nstreams);
    for (size_t i = 0; i < nstreams; ++i) bases[i] = {self(streams[i].stream)->base, streams[i].events, 0};
    const ssize_t ready = mongoc_stream_poll(bases.data(), nstreams, timeout);
    for (size_t i = 0; i < nstreams; ++i) streams[i].revents = bases[i].revents;
    return ready;
} catch (...) {
    // No exception may cross the driver's C frames; a poll that memory cannot serve fails.
    errno = ENOMEM;
    return -1;
}

bool read_exactly(CheckedStream* s, std::uint8_t* into, std::size_t count, std::int32_t timeout_msec) {
    return mongoc_stream_read(s->base, into, count, count, timeout_msec) == static_cast<ssize_t>(count);
}

// Reads the next reply whole and checks it. A read that fails is the connection's own
// failure; a reply that breaks the protocol is kept as the reason.
bool take_next_reply(CheckedStream* s, std::int32_t timeout_msec) {
    const std::int32_t limit = timeout_msec == 0 ? s->connect_timeout_ms : timeout_msec;
    s->reply.assign(4, 0);
    s->handed = 0;
    if (!read_exactly(s, s->reply.data(), 4, limit)) return false;
    const std::uint32_t length = le32_at(s->reply.data());
    std::optional<std::string> problem;
    if (length < kMessageHeaderSize) {
        problem = "its stated length of " + std::to_string(length) + " bytes is shorter than a message header";
    } else if (length > s->terms.max_message_size) {
        problem = "its stated length of " + std::to_string(length) + " bytes is past the largest message of " +
                  std::to_string(s->terms.max_message_size);
    } else {
        s->reply.resize(length);
        if (!read_exactly(s, s->reply.data() + 4, length - 4, limit)) return false;
        problem = check_reply(s->reply, s->terms);
    }
    if (problem) {
        last_breach = "the reply breaks the wire protocol: " + *problem;
        s->reply.clear();
        errno = EPROTO;
        return false;
    }
    last_breach.reset();
    return true;
}

ssize_t readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t /*min_bytes*/,
              int32_t timeout_msec) noexcept try {
    CheckedStream* s = self(stream);
    s->last_was_write = false;
    if (s->handed >= s->reply.size() && !take_next_reply(s, timeout_msec)) return -1;
    // One reply at a time: a read asking past its end is given its end alone, and the driver
    // fails the exchange it cannot complete.
    ssize_t given = 0;
    for (size_t i = 0; i < iovcnt && s->handed < s->reply.size(); ++i) {
        const std::size_t n = std::min(iov[i].iov_len, s->reply.size() - s->handed);
        std::memcpy(iov[i].iov_base, s->reply.data() + s->handed, n);
        s->handed += n;
        given += static_cast<ssize_t>(n);
    }
    return given;
} catch (...) {
    // A reply too large for the memory left fails its exchange, as a broken connection would.
    self(stream)->reply.clear();
    self(stream)->handed = 0;
    errno = ENOMEM;
    return -1;
}

std::vector<std::string> offered_compressors(const mongoc_uri_t* uri) {
    std::vector<std::string> names;
    const bson_t* compressors = mongoc_uri_get_compressors(uri);
    bson_iter_t it;
    if (compressors && bson_iter_init(&it, compressors))
        while (bson_iter_next(&it)) names.emplace_back(bson_iter_key(&it));
    return names;
}

mongoc_stream_t* initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* client,
                          bson_error_t* error) noexcept {
    last_breach.reset();
    mongoc_stream_t* base = base_opener(uri, host, client, error);
    if (!base) return nullptr;
    try {
        return checked_stream_new(base, uri);
    } catch (...) {
        mongoc_stream_destroy(base);
        bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                       "not enough memory was left to open a connection");
        return nullptr;
    }
}

}  // namespace

mongoc_stream_t* checked_stream_new(mongoc_stream_t* base, const mongoc_uri_t* uri) {
    auto* s = new CheckedStream{};
    s->vtable.type = kCheckedStreamType;
    s->vtable.destroy = destroy;
    s->vtable.failed = failed;
    s->vtable.close = close_stream;
    s->vtable.flush = flush;
    s->vtable.writev = writev;
    s->vtable.readv = readv;
    s->vtable.setsockopt = set_option;
    s->vtable.get_base_stream = base_stream;
    s->vtable.check_closed = check_closed;
    s->vtable.poll = poll_streams;
    s->vtable.timed_out = timed_out;
    s->vtable.should_retry = should_retry;
    s->base = base;
    s->terms.offered = offered_compressors(uri);
    s->connect_timeout_ms = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kDefaultConnectTimeoutMs);
    if (s->connect_timeout_ms <= 0) s->connect_timeout_ms = kDefaultConnectTimeoutMs;
    return &s->vtable;
}

void check_replies_of(mongoc_client_t* client) { mongoc_client_set_stream_initiator(client, initiate, client); }

void replace_base_stream_opener(BaseStreamOpener opener) { base_opener = opener; }

std::optional<std::string> take_protocol_breach() {
    std::optional<std::string> breach = std::move(last_breach);
    last_breach.reset();
    return breach;
}

}  // namespace quorvel::mongo
