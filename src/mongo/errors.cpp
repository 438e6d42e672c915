#include "mongo/errors.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <mongoc/mongoc.h>

#include "mongo/checked_stream.hpp"
#include "process/secrets.hpp"

namespace quorvel::mongo {

namespace {

constexpr std::uint32_t kStreamNameResolution = MONGOC_ERROR_STREAM_NAME_RESOLUTION;
constexpr std::uint32_t kIllegalOperation = 20;
// The code of an error made on this side (own_error); the driver's own codes in the domains
// that use it are small.
constexpr std::uint32_t kWrittenHere = 0x51560001;
// How deep the texts of a server's errInfo are masked and shown; real ones nest a few levels.
constexpr int kMostMaskedDepth = 64;
constexpr std::string_view kTransactionNumbers = "Transaction numbers";
constexpr std::string_view kRetryableWritesUnsupported =
    "This MongoDB deployment does not support retryable writes. Please add retryWrites=false to your "
    "connection string.";

// A text quoted the way the labels and write-error fields are shown: double quotes, with
// quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

bool written_here(const bson_error_t& error) {
    return error.domain != MONGOC_ERROR_SERVER && error.code == kWrittenHere;
}

bool has_content(const bson_t* doc) { return doc != nullptr && !bson_empty(doc); }

std::optional<std::string> text_of(const bson_t* doc, const char* key) {
    bson_iter_t it;
    if (!has_content(doc) || !bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(&it, &length);
    return std::string(text, length);
}

std::optional<std::int64_t> number_of(const bson_t* doc, const char* key) {
    bson_iter_t it;
    if (!has_content(doc) || !bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_NUMBER(&it))
        return std::nullopt;
    return bson_iter_as_int64(&it);
}

// The sub-document or array stored under `key`, viewed without copying.
bool view_of(const bson_t* doc, const char* key, bool want_array, bson_t* view) {
    bson_iter_t it;
    if (!has_content(doc) || !bson_iter_init_find(&it, doc, key)) return false;
    if (want_array ? !BSON_ITER_HOLDS_ARRAY(&it) : !BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    if (want_array) bson_iter_array(&it, &length, &data);
    else bson_iter_document(&it, &length, &data);
    return bson_init_static(view, data, length);
}

// The first element of the array under `key`, when it is a document.
bool first_document_in(const bson_t* doc, const char* key, bson_t* first) {
    bson_t array;
    if (!view_of(doc, key, true, &array)) return false;
    bson_iter_t it;
    if (!bson_iter_init(&it, &array) || !bson_iter_next(&it) || !BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&it, &length, &data);
    return bson_init_static(first, data, length);
}

std::vector<std::string> labels_of(const bson_t* reply) {
    std::vector<std::string> labels;
    bson_t array;
    if (!view_of(reply, "errorLabels", true, &array)) return labels;
    bson_iter_t it;
    if (!bson_iter_init(&it, &array)) return labels;
    while (bson_iter_next(&it)) {
        if (!BSON_ITER_HOLDS_UTF8(&it)) continue;
        std::uint32_t length = 0;
        const char* text = bson_iter_utf8(&it, &length);
        std::string label(text, length);
        bool seen = false;
        for (const std::string& l : labels) seen = seen || l == label;
        if (!seen) labels.push_back(std::move(label));
    }
    return labels;
}

// A name a server wrote (a code name, an error label), masked before it is quoted: escaping
// would hide a password from the masking, and the server may name anything it was sent.
std::string quoted_server_name(std::string_view name) { return quoted(redact(name)); }

std::string labels_text(const std::vector<std::string>& labels) {
    if (labels.empty()) return "{}";
    std::string out = "{";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted_server_name(labels[i]);
    }
    out += "}";
    return out;
}

// A server's message, masked: it can quote what it was sent. A server that cannot number
// transactions refuses retryable writes with a message that helps nobody; the user is told how
// to get on instead.
std::string server_message(std::int64_t code, std::string_view message) {
    if (code == kIllegalOperation && message.starts_with(kTransactionNumbers))
        return std::string(kRetryableWritesUnsupported);
    return redact(message);
}

// The same, from the driver's copy of it, which may be cut.
std::string server_message_copy(std::int64_t code, const bson_error_t& error) {
    if (code == kIllegalOperation && std::string_view(error.message).starts_with(kTransactionNumbers))
        return std::string(kRetryableWritesUnsupported);
    return masked_client_text(error);
}

bool copy_masked(const bson_t* doc, bson_t* out, int depth);

// One element of a server's document, appended to `out` under `key` with the texts in it
// masked. False when the document is corrupt there.
bool append_masked(bson_t* out, const std::string& key, bson_iter_t* it, int depth) {
    const char* k = key.c_str();
    const int k_length = static_cast<int>(key.size());
    std::uint32_t length = 0;
    switch (bson_iter_type(it)) {
        case BSON_TYPE_UTF8: {
            const char* raw = bson_iter_utf8(it, &length);  // sets `length`: read it after the call
            const std::string text = redact(std::string_view(raw, length));
            return bson_append_utf8(out, k, k_length, text.data(), static_cast<int>(text.size()));
        }
        case BSON_TYPE_DOCUMENT:
        case BSON_TYPE_ARRAY: {
            const bool array = BSON_ITER_HOLDS_ARRAY(it);
            const std::uint8_t* data = nullptr;
            if (array) bson_iter_array(it, &length, &data);
            else bson_iter_document(it, &length, &data);
            bson_t inner;
            bson_t child;
            if (!bson_init_static(&inner, data, length)) return false;
            if (array ? !bson_append_array_begin(out, k, k_length, &child)
                      : !bson_append_document_begin(out, k, k_length, &child))
                return false;
            // Deeper than anyone reads, the rest is left out rather than walked.
            const bool copied = depth >= kMostMaskedDepth || copy_masked(&inner, &child, depth + 1);
            return (array ? bson_append_array_end(out, &child) : bson_append_document_end(out, &child)) && copied;
        }
        case BSON_TYPE_CODE: {
            const char* raw = bson_iter_code(it, &length);
            const std::string code = redact(std::string_view(raw, length));
            return bson_append_code(out, k, k_length, code.c_str());
        }
        case BSON_TYPE_SYMBOL: {
            const char* raw = bson_iter_symbol(it, &length);
            const std::string symbol = redact(std::string_view(raw, length));
            return bson_append_symbol(out, k, k_length, symbol.data(), static_cast<int>(symbol.size()));
        }
        case BSON_TYPE_CODEWSCOPE: {
            std::uint32_t scope_length = 0;
            const std::uint8_t* scope_data = nullptr;
            const char* text = bson_iter_codewscope(it, &length, &scope_length, &scope_data);
            const std::string code = redact(std::string_view(text, length));
            bson_t scope;
            bson_t masked_scope = BSON_INITIALIZER;
            const bool copied = bson_init_static(&scope, scope_data, scope_length) &&
                                (depth >= kMostMaskedDepth || copy_masked(&scope, &masked_scope, depth + 1));
            const bool appended = copied && bson_append_code_with_scope(out, k, k_length, code.c_str(), &masked_scope);
            bson_destroy(&masked_scope);
            return appended;
        }
        case BSON_TYPE_REGEX: {
            const char* options = nullptr;
            const std::string pattern = redact(bson_iter_regex(it, &options));
            return bson_append_regex(out, k, k_length, pattern.c_str(), options);
        }
        case BSON_TYPE_DBPOINTER: {
            const char* collection = nullptr;
            const bson_oid_t* oid = nullptr;
            bson_iter_dbpointer(it, &length, &collection, &oid);
            const std::string masked = redact(std::string_view(collection, length));
            return bson_append_dbpointer(out, k, k_length, masked.c_str(), oid);
        }
        default:
            return bson_append_value(out, k, k_length, bson_iter_value(it));
    }
}

// `doc` copied into `out` with every text a server wrote in it masked: names, strings, code,
// patterns. False when `doc` is corrupt.
bool copy_masked(const bson_t* doc, bson_t* out, int depth) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return false;
    while (bson_iter_next(&it)) {
        const std::string key = redact(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
        if (!append_masked(out, key, &it, depth)) return false;
    }
    return it.err_off == 0;
}

// A server's errInfo as extended JSON, its texts masked before they are rendered: JSON escapes
// a quote, a backslash or a tab, and a password next to one would no longer stand as a token.
std::string details_text(const bson_t* entry) {
    bson_t info;
    if (!view_of(entry, "errInfo", false, &info)) return "None";
    bson_t masked = BSON_INITIALIZER;
    char* json = copy_masked(&info, &masked, 0) ? bson_as_relaxed_extended_json(&masked, nullptr) : nullptr;
    bson_destroy(&masked);
    std::string out = "Some(" + redact(json ? json : "{}") + ")";
    bson_free(json);
    return out;
}

// A server's message where the server wrote it, else the driver's copy of it.
std::string server_or_client_message(std::int64_t code, const std::optional<std::string>& written,
                                     const bson_error_t& error) {
    return written ? server_message(code, *written) : server_message_copy(code, error);
}

std::string write_error_description(const bson_t* entry, const bson_error_t& error) {
    std::int64_t code = number_of(entry, "code").value_or(error.code);
    std::string message = server_or_client_message(code, text_of(entry, "errmsg"), error);
    std::optional<std::string> code_name = text_of(entry, "codeName");
    std::string code_name_text = code_name ? "Some(" + quoted_server_name(*code_name) + ")" : "None";
    return "An error occurred when trying to execute a write operation: WriteError(WriteError { code: " +
           std::to_string(code) + ", code_name: " + code_name_text +
           ", message: " + quoted(message) + ", details: " + details_text(entry) + " })";
}

std::string write_concern_description(const bson_t* entry, const bson_error_t& error) {
    std::int64_t code = number_of(entry, "code").value_or(error.code);
    std::string message = server_or_client_message(code, text_of(entry, "errmsg"), error);
    std::string code_name = text_of(entry, "codeName").value_or("");
    std::string labels = "[";
    std::vector<std::string> entry_labels = labels_of(entry);
    for (std::size_t i = 0; i < entry_labels.size(); ++i)
        labels += (i ? ", " : "") + quoted_server_name(entry_labels[i]);
    labels += "]";
    return "An error occurred when trying to execute a write operation: "
           "WriteConcernError(WriteConcernError { code: " +
           std::to_string(code) + ", code_name: " + quoted_server_name(code_name) + ", message: " + quoted(message) +
           ", details: " + details_text(entry) + ", labels: " + labels + " })";
}

// The server's own message of a refused command. The driver keeps a copy cut at the size of
// its error buffer, and a password across the cut would show in part: the whole message is
// taken from the reply that the copy came from.
std::optional<std::string> written_message(const bson_error_t& error, const bson_t* reply,
                                           const bson_t* command_reply) {
    for (const bson_t* doc : {reply, command_reply})
        for (const char* key : {"errmsg", "$err"})
            if (auto message = text_of(doc, key); message && message->starts_with(error.message)) return message;
    return std::nullopt;
}

std::string command_description(const bson_error_t& error, const bson_t* reply, const bson_t* command_reply) {
    std::int64_t code = error.code;
    std::string code_name = text_of(reply, "codeName").value_or(text_of(command_reply, "codeName").value_or(""));
    std::string message = server_or_client_message(code, written_message(error, reply, command_reply), error);
    return "Command failed: Error code " + std::to_string(code) + " (" + redact(code_name) + "): " + message;
}

std::string kind_description(const bson_error_t& error, const bson_t* reply, const bson_t* command_reply) {
    bson_t entry;
    if (first_document_in(reply, "writeErrors", &entry)) return write_error_description(&entry, error);
    if (first_document_in(reply, "writeConcernErrors", &entry) || view_of(reply, "writeConcernError", false, &entry))
        return write_concern_description(&entry, error);

    // The driver's and the server's words can quote the connection string, or pieces of it;
    // this side's own are shown as they stand.
    const std::string message = written_here(error) ? std::string(error.message) : masked_client_text(error);
    switch (error.domain) {
        case MONGOC_ERROR_SERVER:
        case MONGOC_ERROR_QUERY:
        case MONGOC_ERROR_WRITE_CONCERN:
            return command_description(error, reply, command_reply);
        case MONGOC_ERROR_SERVER_SELECTION:
            return "Server selection timeout: No available servers. Topology: " + message;
        case MONGOC_ERROR_STREAM:
            if (error.code == kStreamNameResolution) return "An error occurred during DNS resolution: " + message;
            return "I/O error: " + message;
        case MONGOC_ERROR_CLIENT:
            if (error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE || error.code == MONGOC_ERROR_CLIENT_GETNONCE ||
                error.code == MONGOC_ERROR_CLIENT_NO_ACCEPTABLE_PEER)
                return message;  // authentication and TLS failures speak for themselves
            return "An invalid argument was provided: " + message;
        case MONGOC_ERROR_SASL:
        case MONGOC_ERROR_SCRAM:
        case MONGOC_ERROR_TRANSACTION:
            return message;
        case MONGOC_ERROR_PROTOCOL:
            return "The server returned an invalid reply to a database operation: " + message;
        case MONGOC_ERROR_COMMAND:
        case MONGOC_ERROR_NAMESPACE:
        case MONGOC_ERROR_BSON:
        case MONGOC_ERROR_CURSOR:
        case MONGOC_ERROR_COLLECTION:
        case MONGOC_ERROR_INSERT:
        case MONGOC_ERROR_MATCHER:
            return "An invalid argument was provided: " + message;
        default:
            return "Internal error: " + message;
    }
}

}  // namespace

// A failed connection, or a server that could not be selected, that a reply breaking the
// protocol caused: the driver reports the connection, the user is told about the reply.
bson_error_t with_protocol_breach(const bson_error_t& error) {
    std::optional<std::string> breach = take_protocol_breach();
    if (!breach || (error.domain != MONGOC_ERROR_STREAM && error.domain != MONGOC_ERROR_SERVER_SELECTION &&
                    error.domain != MONGOC_ERROR_PROTOCOL))
        return error;
    return own_error(MONGOC_ERROR_PROTOCOL, *breach);
}

// The server's reply to the refused command counts only when it is the reply to this error.
const bson_t* matching_command_reply(const bson_error_t& error, const bson_t* command_reply) {
    if (error.domain != MONGOC_ERROR_SERVER) return nullptr;
    if (number_of(command_reply, "code") != std::optional<std::int64_t>(error.code)) return nullptr;
    return command_reply;
}

std::string client_error_text(const bson_error_t& failure, const bson_t* reply, const bson_t* command_reply) {
    const bson_error_t error = with_protocol_breach(failure);
    command_reply = matching_command_reply(error, command_reply);
    std::vector<std::string> labels = labels_of(reply);
    for (std::string& label : labels_of(command_reply))
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
    // The frame, the kind descriptions and the labels are this side's words and the server's
    // names: only the pieces quoted inside are masked, by kind_description.
    return "Kind: " + kind_description(error, reply, command_reply) + ", labels: " + labels_text(labels);
}

DriverError client_error(std::string code, const bson_error_t& error, const bson_t* reply,
                         const bson_t* command_reply) {
    return DriverError{std::move(code), client_error_text(error, reply, command_reply)};
}

std::string masked_client_text(const bson_error_t& error) {
    const std::string_view text(error.message, strnlen(error.message, sizeof error.message));
    return text.size() + 1 == sizeof error.message ? redact_cut(text) : redact(text);
}

bson_error_t own_error(std::uint32_t domain, std::string_view text) {
    bson_error_t error;
    bson_set_error(&error, domain, kWrittenHere, "%.*s", static_cast<int>(text.size()), text.data());
    return error;
}

std::string invalid_argument_text(std::string_view message) {
    return "Kind: An invalid argument was provided: " + std::string(message) + ", labels: {}";
}

}  // namespace quorvel::mongo
