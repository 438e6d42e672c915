// Row rendering speed: 500 documents of mixed types (about 1 KB of BSON each) rendered as row
// text and as row literals, beside libbson's relaxed extended JSON on the same documents and a
// memcpy of the same number of output bytes (the floor).

#include <bson/bson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mongo/convert.hpp"

namespace {

using quorvel::mongo::BsonDocument;
using Clock = std::chrono::steady_clock;

// Every pass covers all of these documents: measure counts this many rows per pass, and the memcpy
// floor sizes its source buffer by it.
constexpr int kDocuments = 500;

// Builds one document of mixed BSON types; `n` varies the strings and numbers, so rows differ in
// length, while bson_oid_init with no context gives each document its own generated _id.
BsonDocument make_document(int n) {
    BsonDocument doc;
    bson_t* d = doc.get();
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    bson_append_oid(d, "_id", -1, &oid);
    std::string name = "Customer number " + std::to_string(n);
    bson_append_utf8(d, "name", -1, name.c_str(), -1);
    std::string email = "customer." + std::to_string(n) + "@example.com";
    bson_append_utf8(d, "email", -1, email.c_str(), -1);
    bson_append_int32(d, "age", -1, 18 + n % 60);
    bson_append_int64(d, "visits", -1, 1234567890123LL + n);
    bson_append_double(d, "balance", -1, 1234.56 + n * 0.25);
    bson_append_double(d, "ratio", -1, 1.0 / (n + 3));
    bson_append_bool(d, "active", -1, n % 2 == 0);
    bson_append_null(d, "deleted_at", -1);
    bson_append_date_time(d, "created", -1, 1700000000000LL + n * 86400123LL);
    // An escaped quote, a line feed and multi-byte UTF-8 in one value, so every renderer runs its
    // escaping paths.
    bson_append_utf8(d, "note", -1, "Said \"hello\"\nthen left. Caf\xc3\xa9 \xe2\x82\xac 5.", -1);

    bson_t address;
    // Between begin and end only the child is appended to; end closes it into `d`.
    bson_append_document_begin(d, "address", -1, &address);
    bson_append_utf8(&address, "street", -1, "221B Baker Street", -1);
    bson_append_utf8(&address, "city", -1, "London", -1);
    bson_append_utf8(&address, "zip", -1, "NW1 6XE", -1);
    bson_append_double(&address, "lat", -1, 51.5237);
    bson_append_double(&address, "lon", -1, -0.1585);
    bson_append_document_end(d, &address);

    bson_t tags;
    bson_append_array_begin(d, "tags", -1, &tags);
    const char* words[] = {"gold", "newsletter", "early-adopter", "eu"};
    for (int i = 0; i < 4; ++i) {
        // Array keys are the decimal indexes "0", "1" and so on; four bytes hold up to three
        // digits and the terminator.
        char key[4];
        std::snprintf(key, sizeof key, "%d", i);
        bson_append_utf8(&tags, key, -1, words[i], -1);
    }
    bson_append_array_end(d, &tags);

    bson_t items;
    bson_append_array_begin(d, "items", -1, &items);
    for (int i = 0; i < 5; ++i) {
        char key[4];
        std::snprintf(key, sizeof key, "%d", i);
        bson_t item;
        bson_append_document_begin(&items, key, -1, &item);
        std::string sku = "SKU-" + std::to_string(100000 + n * 7 + i);
        bson_append_utf8(&item, "sku", -1, sku.c_str(), -1);
        bson_append_int32(&item, "qty", -1, i + 1);
        bson_append_double(&item, "price", -1, 9.99 + i);
        bson_append_utf8(&item, "title", -1, "A reasonably descriptive product title", -1);
        bson_append_document_end(&items, &item);
    }
    bson_append_array_end(d, &items);

    std::uint8_t uuid[16];
    // The cast wraps the value modulo 256; for example, n = 10 and i = 0 gives 310, stored as 54.
    for (int i = 0; i < 16; ++i) uuid[i] = static_cast<std::uint8_t>(n * 31 + i);
    bson_append_binary(d, "token", -1, BSON_SUBTYPE_UUID, uuid, sizeof uuid);
    bson_append_timestamp(d, "ts", -1, 1700000000u + static_cast<unsigned>(n), 1);
    bson_decimal128_t dec;
    bson_decimal128_from_string("12345.6789", &dec);
    bson_append_decimal128(d, "amount", -1, &dec);
    return doc;
}

// Totals of one timed run; the rates are derived from them at report time.
struct Figures {
    double seconds = 0;
    std::size_t rows = 0;
    std::size_t bytes = 0;
};

// Runs `pass` (one pass over all documents, returning the bytes it wrote) for at least half a
// second, several times; keeps the fastest run.
template <class Pass>
Figures measure(Pass pass) {
    // `best` starts with no rows, so the first run is always taken.
    Figures best;
    for (int run = 0; run < 5; ++run) {
        Figures f;
        auto start = Clock::now();
        // At least one pass runs even when a pass alone takes longer than half a second; the run
        // ends on the first pass that crosses 0.5 s.
        do {
            f.bytes += pass();
            f.rows += kDocuments;
            f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        } while (f.seconds < 0.5);
        // Runs are compared by rows per second: 40,000 rows in 0.52 s (about 76,900/s) beats
        // 38,000 rows in 0.50 s (76,000/s).
        if (best.rows == 0 || f.rows / f.seconds > best.rows / best.seconds) best = f;
    }
    return best;
}

void report(const char* name, const Figures& f) {
    // The columns are rows per second, megabytes (1e6 bytes) per second, and average output bytes
    // per row.
    std::printf("%-34s %12.0f %10.1f %10.0f\n", name, f.rows / f.seconds, f.bytes / f.seconds / 1e6,
                static_cast<double>(f.bytes) / static_cast<double>(f.rows));
}

}  // namespace

// `render_bench text` renders row text only, for a profiler.
int main(int argc, char** argv) {
    // With "text", only row text is measured and reported.
    bool text_only = argc > 1 && std::strcmp(argv[1], "text") == 0;
    std::vector<BsonDocument> docs;
    std::size_t bson_bytes = 0;
    for (int i = 0; i < kDocuments; ++i) {
        docs.push_back(make_document(i));
        // `len` is the whole encoded size of the document.
        bson_bytes += docs.back().get()->len;
    }
    std::printf("%d documents, %.0f bytes of BSON each on average\n\n", kDocuments,
                static_cast<double>(bson_bytes) / kDocuments);

    std::string out;
    std::uint64_t checksum = 0;
    Figures text = measure([&] {
        std::size_t total = 0;
        for (const BsonDocument& doc : docs) {
            // The same string receives every row; clear empties it before each render.
            out.clear();
            quorvel::mongo::append_row_text(out, doc.get());
            total += out.size();
            // Each row's middle byte feeds `checksum`, which is later printed or returned, so the
            // rendered output is used.
            checksum += static_cast<unsigned char>(out[out.size() / 2]);
        }
        return total;
    });
    if (text_only) {
        report("row text", text);
        // The exit status is 1 only if the checksum came out zero.
        return checksum == 0;
    }
    Figures literal = measure([&] {
        std::size_t total = 0;
        for (const BsonDocument& doc : docs) {
            out.clear();
            quorvel::mongo::append_row_literal(out, doc.get());
            total += out.size();
            checksum += static_cast<unsigned char>(out[out.size() / 2]);
        }
        return total;
    });
    Figures libbson = measure([&] {
        std::size_t total = 0;
        for (const BsonDocument& doc : docs) {
            std::size_t length = 0;
            // `length` receives the JSON text's length; the text is released with bson_free.
            char* json = bson_as_relaxed_extended_json(doc.get(), &length);
            total += length;
            checksum += static_cast<unsigned char>(json[length / 2]);
            bson_free(json);
        }
        return total;
    });

    // The floor: copying as many bytes per row as the row text has, row by row.
    const std::size_t row_bytes = text.bytes / text.rows;
    // `row_bytes` is the truncated average; for example, 12,345,678 bytes over 10,000 rows gives
    // 1,234. The source holds one slice per document, so each copy reads different memory.
    std::vector<char> source(row_bytes * kDocuments, 'x');
    std::vector<char> target(row_bytes + 64);
    Figures copy = measure([&] {
        for (int i = 0; i < kDocuments; ++i) {
            std::memcpy(target.data(), source.data() + static_cast<std::size_t>(i) * row_bytes, row_bytes);
            checksum += static_cast<unsigned char>(target[static_cast<std::size_t>(i) % row_bytes]);
        }
        // The byte count of a pass is fixed: one average row per document.
        return row_bytes * kDocuments;
    });

    std::printf("%-34s %12s %10s %10s\n", "", "rows/s", "MB/s", "bytes/row");
    report("row text", text);
    report("row literal (in a response line)", literal);
    report("libbson relaxed extended JSON", libbson);
    report("memcpy of the row text's size", copy);
    // Ratios above 1 mean the row renderer beats libbson on the same documents.
    std::printf("\nrow text vs libbson: %.1fx rows/s, %.1fx MB/s; row literal vs libbson: %.1fx rows/s\n",
                (text.rows / text.seconds) / (libbson.rows / libbson.seconds),
                (text.bytes / text.seconds) / (libbson.bytes / libbson.seconds),
                (literal.rows / literal.seconds) / (libbson.rows / libbson.seconds));
    // Printing the checksum keeps every measured pass's output in use.
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
    return 0;
}
