#pragma once
// The one place where the engine crosses between the protocol's JSON and the driver's BSON:
// request values into BSON, result documents into row text.

#include <string>
#include <string_view>

#include <bson/bson.h>

#include "core/result.hpp"
#include "json/value.hpp"

namespace quorvel::mongo {

// An owned BSON document.
class BsonDocument {
public:
    BsonDocument() { bson_init(&doc_); }
    // A copy of `source`, which may be owned by the client library and gone after the call.
    static BsonDocument copy_of(const bson_t* source) {
        BsonDocument copy;
        bson_destroy(&copy.doc_);
        bson_copy_to(source, &copy.doc_);
        return copy;
    }
    ~BsonDocument() { bson_destroy(&doc_); }
    BsonDocument(const BsonDocument&) = delete;
    BsonDocument& operator=(const BsonDocument&) = delete;
    BsonDocument(BsonDocument&& other) noexcept {
        bson_init(&doc_);
        bson_steal(&doc_, &other.doc_);
        bson_init(&other.doc_);
    }
    BsonDocument& operator=(BsonDocument&& other) noexcept {
        if (this != &other) {
            bson_destroy(&doc_);
            bson_steal(&doc_, &other.doc_);
            bson_init(&other.doc_);
        }
        return *this;
    }
    bson_t* get() { return &doc_; }
    const bson_t* get() const { return &doc_; }

private:
    bson_t doc_;
};

// Appends the BSON conversion of `value` to `parent` under `key`. Integers become Int64, never
// Int32; an object of one or two members that spells an extended-JSON form ({"$oid": ...},
// {"$date": ...}, {"$code": ..., "$scope": ...}, ...) becomes that form's value once its own
// members are converted, and every other object stays a document, members appended as given
// (repeated keys included). Fails with "MONGO_BSON" for integers above 2^63-1 and for null
// characters in keys or regular expressions, which BSON cannot hold.
Result<void> append_json(bson_t* parent, std::string_view key, const json::Value& value);

// The conversion of `value`, which must come out as a document; else "MONGO_QUERY"
// "Expected a JSON object for Mongo document/filter" (a conversion failure is reported first).
Result<BsonDocument> json_to_document(const json::Value& value);

// The same for the document of an insert. One without "_id" gets a new ObjectId as its first
// member, as the driver would add it: made here, it spares the driver a copy of the document.
Result<BsonDocument> json_to_insert_document(const json::Value& value);

// How a document came out as row text: shown, or written as "{}" for the reason given.
enum class RowText {
    Shown,
    Unreadable,  // its bytes are not a well-formed document
    TooDeep,     // it nests deeper than 256 levels
};

// Appends the pretty-printed row text of `doc`: two blanks of indentation per level, "{}" and
// "[]" for empty containers, no final line feed. Values JSON has no form for are written in
// relaxed extended JSON ({"$oid": ...}, {"$numberDecimal": ...}, {"$numberDouble": "NaN"}, a
// generic Binary with "subType" "00", ...). A document that cannot be read, or that nests
// deeper than 256 levels, is written as "{}". Text that is not UTF-8 comes out as U+FFFD.
RowText append_row_text(std::string& out, const bson_t* doc);

// Appends the row text of `doc` as a JSON string literal (quotes and escapes included), the
// form a row takes inside a response line: byte for byte what append_string would make of
// append_row_text's output, written in one pass.
RowText append_row_literal(std::string& out, const bson_t* doc);

}  // namespace quorvel::mongo
