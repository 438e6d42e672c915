#include "mongo/wire_reply.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

namespace quorvel::mongo {

namespace {

constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpMsg = 2013;
constexpr std::int32_t kOpCompressed = 2012;
constexpr std::uint32_t kChecksumPresent = 1;
constexpr std::size_t kFlagsSize = 4;
constexpr std::size_t kSmallestDocument = 5;
// A compressed message's own header after the message header: original opcode,
// uncompressed size, compressor id.
constexpr std::size_t kCompressedPrefix = 9;
// A hello may lower the bound on messages, never raise it; one that states a bound below any
// real reply is not taken at its word.
constexpr std::uint32_t kSmallestTakenBound = 1u << 20;

struct Compressor {
    std::uint8_t id;
    std::string_view name;
};
constexpr std::array<Compressor, 3> kCompressors = {{{1, "snappy"}, {2, "zlib"}, {3, "zstd"}}};

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// CRC-32C (Castagnoli), the checksum of OP_MSG.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Where the body section of an OP_MSG lies in `message`.
struct BodyAt {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool plain = true;  // no checksum and no section but the body: the driver can read it as is
};

struct Framed {
    std::optional<BodyAt> body;
    std::string problem;
};

Framed frame_problem(std::string problem) { return {std::nullopt, std::move(problem)}; }

// A document starting at `pos` that ends by `end`, with its end byte.
bool document_fits(const std::uint8_t* p, std::size_t pos, std::size_t end, std::size_t* length) {
    if (end - pos < 4) return false;
    const std::uint32_t l = le32(p + pos);
    if (l < kSmallestDocument || l > end - pos || p[pos + l - 1] != 0) return false;
    *length = l;
    return true;
}

// A document sequence (section kind 1) starting at `pos` (after its kind byte): its size, an
// identifier, then whole documents that end exactly where its size says.
std::optional<std::size_t> sequence_end(const std::uint8_t* p, std::size_t pos, std::size_t end) {
    if (end - pos < 4) return std::nullopt;
    const std::uint32_t size = le32(p + pos);
    if (size < 5 || size > end - pos) return std::nullopt;
    const std::size_t sequence_end = pos + size;
    const void* nul = std::memchr(p + pos + 4, 0, size - 4);
    if (!nul) return std::nullopt;
    std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) + 1;
    while (at < sequence_end) {
        std::size_t length = 0;
        if (!document_fits(p, at, sequence_end, &length)) return std::nullopt;
        at += length;
    }
    return sequence_end;
}

// The sections of an OP_MSG `message` whose header is sound: flags, sections, checksum.
Framed check_op_msg(const std::vector<std::uint8_t>& message) {
    const std::uint8_t* p = message.data();
    std::size_t end = message.size();
    if (end < kMessageHeaderSize + kFlagsSize + 1 + kSmallestDocument) return frame_problem("the message is too short");
    const std::uint32_t flags = le32(p + kMessageHeaderSize);
    // moreToCome and exhaustAllowed belong to exchanges this side never starts; any other bit
    // is one a reader must refuse when it does not know it.
    if (flags & ~kChecksumPresent) return frame_problem("it sets flag bits " + std::to_string(flags & ~kChecksumPresent));
    BodyAt body;
    if (flags & kChecksumPresent) {
        end -= 4;
        if (crc32c({p, end}) != le32(p + end)) return frame_problem("its checksum does not match its bytes");
        body.plain = false;
    }
    bool found = false;
    std::size_t sections = 0;
    std::size_t pos = kMessageHeaderSize + kFlagsSize;
    while (pos < end) {
        const std::uint8_t kind = p[pos++];
        ++sections;
        if (kind == 0) {
            if (found) return frame_problem("it holds two body sections");
            if (!document_fits(p, pos, end, &body.length))
                return frame_problem("its body section does not fit the message length");
            body.offset = pos;
            pos += body.length;
            found = true;
        } else if (kind == 1) {
            auto after = sequence_end(p, pos, end);
            if (!after) return frame_problem("a document sequence section does not fit its length");
            pos = *after;
        } else {
            return frame_problem("it holds a section of kind " + std::to_string(kind));
        }
    }
    if (!found) return frame_problem("it holds no body section");
    if (sections > 1) body.plain = false;
    return {body, {}};
}

// An OP_REPLY: flags, cursor id, starting point, a count of one, and that one document.
Framed check_op_reply(const std::vector<std::uint8_t>& message) {
    constexpr std::size_t kPrefix = 20;
    constexpr std::uint32_t kQueryFailure = 2;
    constexpr std::uint32_t kAwaitCapable = 8;
    const std::uint8_t* p = message.data();
    if (message.size() < kMessageHeaderSize + kPrefix + kSmallestDocument) return frame_problem("the message is too short");
    const std::uint32_t flags = le32(p + kMessageHeaderSize);
    if (flags & ~(kQueryFailure | kAwaitCapable)) return frame_problem("it sets flag bits " + std::to_string(flags));
    for (std::size_t i = 4; i < 16; ++i)
        if (p[kMessageHeaderSize + i] != 0) return frame_problem("it names a cursor or a starting point");
    if (le32(p + kMessageHeaderSize + 16) != 1) return frame_problem("it does not hold exactly one document");
    BodyAt body;
    body.offset = kMessageHeaderSize + kPrefix;
    if (!document_fits(p, body.offset, message.size(), &body.length) || body.offset + body.length != message.size())
        return frame_problem("its document does not fill the message");
    return {body, {}};
}

bool decompress(std::uint8_t id, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    switch (id) {
        case 1: {
            size_t length = 0;
            const char* src = reinterpret_cast<const char*>(in.data());
            if (snappy_validate_compressed_buffer(src, in.size()) != SNAPPY_OK ||
                snappy_uncompressed_length(src, in.size(), &length) != SNAPPY_OK || length != out.size())
                return false;
            return snappy_uncompress(src, in.size(), reinterpret_cast<char*>(out.data()), &length) == SNAPPY_OK &&
                   length == out.size();
        }
        case 2: {
            uLongf length = out.size();
            return uncompress(out.data(), &length, in.data(), in.size()) == Z_OK && length == out.size();
        }
        case 3: {
            const size_t length = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
            return !ZSTD_isError(length) && length == out.size();
        }
        default: return false;
    }
}

// The OP_MSG inside an OP_COMPRESSED `message`, put in its place, or why there is none.
std::optional<std::string> uncompress_in_place(std::vector<std::uint8_t>& message, const WireTerms& terms) {
    if (terms.agreed.empty()) return "it is compressed, and the connection agreed on no compression";
    if (message.size() < kMessageHeaderSize + kCompressedPrefix) return "the message is too short";
    const std::uint8_t* p = message.data() + kMessageHeaderSize;
    const std::uint32_t original = le32(p);
    const std::uint32_t size = le32(p + 4);
    const std::uint8_t id = p[8];
    if (std::find(terms.agreed.begin(), terms.agreed.end(), id) == terms.agreed.end())
        return "it is compressed with compressor " + std::to_string(id) + ", which the connection did not agree on";
    if (original != static_cast<std::uint32_t>(kOpMsg))
        return "its compressed message has opcode " + std::to_string(original) + ", not OP_MSG";
    if (size > terms.max_message_size - kMessageHeaderSize)
        return "its uncompressed size of " + std::to_string(size) + " bytes is past the largest message";
    std::vector<std::uint8_t> plain(kMessageHeaderSize + size);
    std::memcpy(plain.data(), message.data(), kMessageHeaderSize);
    put_le32(plain.data(), static_cast<std::uint32_t>(plain.size()));
    put_le32(plain.data() + 12, static_cast<std::uint32_t>(kOpMsg));
    const std::span<const std::uint8_t> compressed(p + kCompressedPrefix,
                                                   message.size() - kMessageHeaderSize - kCompressedPrefix);
    if (!decompress(id, compressed, {plain.data() + kMessageHeaderSize, size}))
        return "its compressed bytes do not decompress to the size it states";
    message = std::move(plain);
    return std::nullopt;
}

// A document's top level walks from its first element to its end byte.
bool walks_to_end(const bson_t* doc) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return false;
    while (bson_iter_next(&it)) {
    }
    return it.err_off == 0;
}

// The document or array held by `it`, viewed, when its frame is sound (its stated length and
// its end byte: entering it by bson_iter_recurse checks less than bson_init_static does).
bool view_framed(const bson_iter_t* it, bson_t* view) {
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    if (BSON_ITER_HOLDS_DOCUMENT(it)) bson_iter_document(it, &length, &data);
    else if (BSON_ITER_HOLDS_ARRAY(it)) bson_iter_array(it, &length, &data);
    else return false;
    return data && bson_init_static(view, data, length);
}

// The document or array held by `it`, viewed, when its frame is sound and it walks to its end.
bool view_walkable(const bson_iter_t* it, bson_t* view) { return view_framed(it, view) && walks_to_end(view); }

// An error code as the driver reads it: it takes any number, cuts it to 32 bits and asserts
// it is not zero. Servers send their codes as int32; anything else is refused.
std::optional<std::string> code_problem(const bson_t* doc, std::string_view where) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "code")) return std::nullopt;
    if (!BSON_ITER_HOLDS_INT32(&it)) return std::string(where) + "code is not a 32-bit integer";
    if (bson_iter_int32(&it) == 0) return std::string(where) + "code is 0";
    return std::nullopt;
}

std::optional<std::string> labels_problem(const bson_t* doc, std::string_view where) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "errorLabels")) return std::nullopt;
    bson_t labels;
    if (!BSON_ITER_HOLDS_ARRAY(&it) || !view_walkable(&it, &labels))
        return std::string(where) + "errorLabels is not an array";
    bson_iter_t label;
    bson_iter_init(&label, &labels);
    while (bson_iter_next(&label))
        if (!BSON_ITER_HOLDS_UTF8(&label)) return std::string(where) + "errorLabels holds a label that is not a string";
    return std::nullopt;
}

std::optional<std::string> error_entry_problem(const bson_iter_t* it, std::string_view where) {
    bson_t entry;
    if (!BSON_ITER_HOLDS_DOCUMENT(it) || !view_walkable(it, &entry)) return std::string(where) + "is not a document";
    const std::string inside = std::string(where);
    if (auto problem = code_problem(&entry, inside)) return problem;
    bson_iter_t field;
    if (bson_iter_init_find(&field, &entry, "errmsg") && !BSON_ITER_HOLDS_UTF8(&field))
        return inside + "errmsg is not a string";
    return labels_problem(&entry, inside);
}

// Each entry of the array `key` of `body` is an error entry.
std::optional<std::string> error_array_problem(const bson_t* body, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, body, key)) return std::nullopt;
    bson_t array;
    if (!BSON_ITER_HOLDS_ARRAY(&it) || !view_walkable(&it, &array)) return std::string(key) + " is not an array";
    bson_iter_t entry;
    bson_iter_init(&entry, &array);
    while (bson_iter_next(&entry))
        if (auto problem = error_entry_problem(&entry, std::string("an entry of ") + key + " ")) return problem;
    return std::nullopt;
}

// Deeper than any reply of a real server: a document this deep is refused, not walked.
constexpr int kDeepestNesting = 200;

// Every document and array inside `doc`, at any depth, is framed soundly and walks to its end.
bool sound_throughout(const bson_t* doc, int depth) {
    if (depth > kDeepestNesting || !walks_to_end(doc)) return false;
    bson_iter_t it;
    bson_iter_init(&it, doc);
    while (bson_iter_next(&it)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&it) && !BSON_ITER_HOLDS_ARRAY(&it)) continue;
        bson_t inner;
        if (!view_framed(&it, &inner) || !sound_throughout(&inner, depth + 1)) return false;
    }
    return true;
}

// Every document or array in the body is framed soundly and walks to its end: the driver
// asserts that it can view what it found to hold one. The batches of a cursor and the entries
// of a database listing are left to this side's own readers (the reply cursor and the listing),
// which tell a corrupt entry by its position: only their frames are checked here.
std::optional<std::string> nested_frame_problem(const bson_t* body) {
    bson_iter_t it;
    bson_iter_init(&it, body);
    while (bson_iter_next(&it)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&it) && !BSON_ITER_HOLDS_ARRAY(&it)) continue;
        const std::string key = bson_iter_key(&it);
        bson_t inner;
        if (!view_framed(&it, &inner)) return "its field " + key + " is not framed as a document";
        if (key == "databases") continue;
        if (key != "cursor") {
            if (!sound_throughout(&inner, 1)) return "its field " + key + " is not a readable document";
            continue;
        }
        if (!walks_to_end(&inner)) return "its cursor is not a readable document";
        bson_iter_t field;
        bson_iter_init(&field, &inner);
        while (bson_iter_next(&field)) {
            if (!BSON_ITER_HOLDS_DOCUMENT(&field) && !BSON_ITER_HOLDS_ARRAY(&field)) continue;
            bson_t batch;
            if (!view_framed(&field, &batch))
                return "its cursor field " + std::string(bson_iter_key(&field)) + " is not framed as a document";
        }
    }
    return std::nullopt;
}

void learn_terms(const bson_t* body, WireTerms& terms) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, body, "maxMessageSizeBytes") && BSON_ITER_HOLDS_INT32(&it)) {
        const std::int32_t stated = bson_iter_int32(&it);
        if (stated >= static_cast<std::int32_t>(kSmallestTakenBound))
            terms.max_message_size = std::min(static_cast<std::uint32_t>(stated), kDefaultMaxMessageSize);
    }
    bson_t names;
    if (!bson_iter_init_find(&it, body, "compression") || !BSON_ITER_HOLDS_ARRAY(&it) || !view_walkable(&it, &names))
        return;
    terms.agreed.clear();
    bson_iter_t name;
    bson_iter_init(&name, &names);
    while (bson_iter_next(&name)) {
        if (!BSON_ITER_HOLDS_UTF8(&name)) continue;
        const std::string_view named(bson_iter_utf8(&name, nullptr));
        if (std::find(terms.offered.begin(), terms.offered.end(), named) == terms.offered.end()) continue;
        for (const Compressor& c : kCompressors)
            if (c.name == named) terms.agreed.push_back(c.id);
    }
}

// The message holding only `body`, with no flags: the one form the driver reads without fault.
void keep_only_body(std::vector<std::uint8_t>& message, const BodyAt& body) {
    const std::size_t size = kMessageHeaderSize + kFlagsSize + 1 + body.length;
    std::memmove(message.data() + kMessageHeaderSize + kFlagsSize + 1, message.data() + body.offset, body.length);
    put_le32(message.data(), static_cast<std::uint32_t>(size));
    put_le32(message.data() + kMessageHeaderSize, 0);
    message[kMessageHeaderSize + kFlagsSize] = 0;
    message.resize(size);
}

}  // namespace

std::optional<std::string> body_field_problem(const bson_t* body) {
    if (auto problem = nested_frame_problem(body)) return problem;
    if (auto problem = code_problem(body, "its ")) return problem;
    if (auto problem = labels_problem(body, "its ")) return problem;
    bson_iter_t it;
    if (bson_iter_init_find(&it, body, "writeConcernError"))
        if (auto problem = error_entry_problem(&it, "its writeConcernError ")) return problem;
    if (auto problem = error_array_problem(body, "writeConcernErrors")) return problem;
    if (auto problem = error_array_problem(body, "writeErrors")) return problem;
    return std::nullopt;
}

std::optional<std::string> check_reply(std::vector<std::uint8_t>& message, WireTerms& terms) {
    if (message.size() < kMessageHeaderSize) return "the message is too short";
    const std::int32_t opcode = static_cast<std::int32_t>(le32(message.data() + 12));
    const bool legacy = terms.request_opcode == kOpQuery;
    if (opcode == kOpCompressed && !legacy) {
        if (auto problem = uncompress_in_place(message, terms)) return problem;
    } else if (opcode != (legacy ? kOpReply : kOpMsg)) {
        return "its opcode " + std::to_string(opcode) + " is not " + (legacy ? "OP_REPLY" : "OP_MSG");
    }
    Framed framed = legacy ? check_op_reply(message) : check_op_msg(message);
    if (!framed.body) return framed.problem;
    bson_t body;
    if (!bson_init_static(&body, message.data() + framed.body->offset, framed.body->length) || !walks_to_end(&body))
        return "its body is not a readable document";
    if (auto problem = body_field_problem(&body)) return problem;
    learn_terms(&body, terms);
    if (!framed.body->plain) keep_only_body(message, *framed.body);
    return std::nullopt;
}

}  // namespace quorvel::mongo
