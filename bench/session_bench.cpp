// Whole-request benchmarks: quorvel driven over pipes exactly as the desktop client drives it,
// side by side in one run with the floors it is measured against, on the same machine, server
// and data.
//
//   session_bench QUORVEL FLOOR_FIND PYMONGO_SCRIPT PORT OUT_FILE [--quick] [--seed-only]
//                 [--raw-server RAW_BSON_SERVER]
//
// FLOOR_FIND is the minimal libmongoc program (floor_find.c), PYMONGO_SCRIPT what a user would
// write instead (pymongo_find.py, run with /usr/bin/python3). PORT is a running test server;
// this program seeds its data itself. RAW_BSON_SERVER, the tests' raw wire-protocol server,
// feeds the row of an answer at the result bound. The table goes to standard output and to
// OUT_FILE.
// Every figure is timed here, from writing a request line to reading its whole answer line,
// for quorvel and for the programs it is compared with alike.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.hpp"

// Seeds a MongoDB test server with two collections of about 1 KB mixed-type documents through
// libmongoc, then times quorvel's JSON line requests against comparison programs spoken to over
// the same pipes, and prints a table of figures, comparisons and targets. main parses arguments
// into Paths and Settings, seeds through Seeder, and runs measure_startup, measure_finds,
// measure_edits, measure_memory and, when a raw server is given, measure_bound_memory in that
// order, each adding rows and notes to one Report. QuorvelSession and FloorProgram wrap a Child
// process with the request lines each side understands, and Samples reduces per-request
// milliseconds to quantiles. CPU time comes from /proc/PID/stat, and memory from the VmRSS and
// VmHWM fields read through status_bytes. Report::text renders everything once at the end.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::bench::Child;
using quorvel::bench::fail;
using quorvel::bench::status_bytes;

// Database and collection names shared by the seeder, quorvel's requests and the floor programs;
// find_line and the floors' argv both use kFindCollection, so changing it renames the collection
// everywhere.
constexpr const char* kDatabase = "bench";
constexpr const char* kFindCollection = "docs";
constexpr const char* kEditCollection = "edited";
// kFindDocuments must match the literal "rowCount":500 that QuorvelSession::find checks and the
// "500 docs" label in measure_finds; changing one without the others makes every find fail.
constexpr int kFindDocuments = 500;
constexpr int kEditDocuments = 1000;
// Target BSON size of each seeded document; seed_document pads its text field to reach it exactly.
constexpr std::size_t kDocumentBytes = 1024;

// Repetition counts for a full run; --quick in main replaces all four, in field order, with 40,
// 100, 3 and 5.
struct Settings {
    int startups = 200;
    int finds = 1000;
    int edit_rounds = 5;
    int warmups = 20;
};

// Milliseconds as a fraction, so sub-millisecond timings keep their precision, e.g. 1,250 µs gives
// 1.25.
double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---------------------------------------------------------------------------------------------
// Processes

// User plus system CPU time the process has used so far, in milliseconds.
double cpu_ms(pid_t pid) {
    // Reads the whole stat line at once; a pid that has exited leaves the text empty, which the
    // rfind check below sends to fail.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) fail("unreadable stat of process " + std::to_string(pid));
    // close + 2 skips the ')' and the space after it, so the stream starts at field 3, the state.
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long user = 0, system = 0;
    // Fields 14 and 15, utime and stime, in clock ticks; e.g. 180 + 70 ticks at 100 ticks per
    // second give 250 * 1000 / 100 = 2500 ms.
    fields >> user >> system;
    return static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------------------------------------
// Figures

struct Samples {
    // Raw per-request milliseconds in arrival order; quantile sorts a copy, so this order is kept.
    std::vector<double> values;

    void add(double v) { values.push_back(v); }
    // Linear interpolation between the two nearest ranks: with 10 values and q = 0.1, at = 0.9,
    // low = 0 and high = 1, giving sorted[0] + 0.9 * (sorted[1] - sorted[0]). An empty set gives
    // 0.
    double quantile(double q) const {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        if (sorted.empty()) return 0;
        double at = q * static_cast<double>(sorted.size() - 1);
        std::size_t low = static_cast<std::size_t>(at);
        // The min keeps high in range at q = 1, where at equals the last index and the fraction is
        // zero.
        std::size_t high = std::min(low + 1, sorted.size() - 1);
        return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
    }
    double median() const { return quantile(0.5); }
    double mean() const {
        double sum = 0;
        for (double v : values) sum += v;
        return values.empty() ? 0 : sum / static_cast<double>(values.size());
    }
    // One summary line for the notes; snprintf truncates at the 160-byte buffer rather than
    // writing past it.
    std::string spread() const {
        char text[160];
        std::snprintf(text, sizeof text, "p10 %.2f  median %.2f  p90 %.2f  mean %.2f ms (n=%zu)", quantile(0.1),
                      median(), quantile(0.9), mean(), values.size());
        return text;
    }
};

// Formats one double with a printf pattern into at most 63 characters; ms, mb and times are thin
// wrappers over it.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string ms(double value) { return format("%.2f ms", value); }
// MB here is 10^6 bytes, e.g. 12,500,000 bytes shows as 12.50 MB, matching the note in
// measure_memory.
std::string mb(std::uint64_t bytes) { return format("%.2f MB", static_cast<double>(bytes) / 1e6); }
std::string times(double ratio) { return format("%.2fx", ratio); }

// One table line; every column is preformatted text, and met decides the last column: yes, NO, or
// - when empty.
struct Row {
    std::string figure, quorvel, compared, ratio, target;
    std::optional<bool> met;  // none: shown for reference, no target
};

// Collects rows and notes during the measurements and renders them only once, in text, so the
// column widths fit every row.
class Report {
public:
    void row(Row r) { rows_.push_back(std::move(r)); }
    void note(std::string text) { notes_.push_back(std::move(text)); }

    // Builds a header row plus one row per Row, measures each column's widest cell, then pads
    // every cell but the last to that width plus two; a dashed rule goes under the header, and the
    // notes follow after a blank line.
    std::string text(const std::string& heading) const {
        const char* titles[] = {"figure", "quorvel", "compared with", "ratio", "target", "met"};
        std::vector<std::vector<std::string>> cells;
        cells.push_back({titles, titles + 6});
        for (const Row& r : rows_)
            cells.push_back({r.figure, r.quorvel, r.compared, r.ratio, r.target,
                             r.met ? (*r.met ? "yes" : "NO") : "-"});
        std::vector<std::size_t> width(6, 0);
        for (const auto& line : cells)
            for (std::size_t i = 0; i < 6; ++i) width[i] = std::max(width[i], line[i].size());
        std::ostringstream out;
        out << heading << "\n\n";
        for (std::size_t l = 0; l < cells.size(); ++l) {
            for (std::size_t i = 0; i < 6; ++i) {
                out << cells[l][i];
                // Example: a column 10 wide holding "quorvel" (7 characters) gets 5 spaces,
                // leaving two between columns; the last column is never padded, so lines carry no
                // trailing spaces.
                if (i + 1 < 6) out << std::string(width[i] - cells[l][i].size() + 2, ' ');
            }
            out << "\n";
            if (l == 0) {
                std::size_t total = 0;
                for (std::size_t w : width) total += w + 2;
                // total counts width + 2 for all six columns; dropping the final 2 makes the rule
                // as long as the widest possible line.
                out << std::string(total - 2, '-') << "\n";
            }
        }
        out << "\n";
        for (const std::string& n : notes_) out << n << "\n";
        return out.str();
    }

private:
    std::vector<Row> rows_;
    std::vector<std::string> notes_;
};

// ---------------------------------------------------------------------------------------------
// Seeding

// About 1 KB of BSON of mixed types: numbers of three widths, strings needing escapes and
// multi-byte characters, dates, nested documents and arrays, binary, decimal, regex, timestamp.
bson_t* seed_document(int i) {
    // The caller owns the returned document and must bson_destroy it, as Seeder::seed does;
    // bson_oid_init gives each document a fresh _id, so every seeding produces new ids.
    bson_t* doc = bson_new();
    bson_oid_t id;
    bson_oid_init(&id, nullptr);
    BSON_APPEND_OID(doc, "_id", &id);
    BSON_APPEND_INT32(doc, "n", i);
    std::string name = "customer " + std::to_string(i);
    BSON_APPEND_UTF8(doc, "name", name.c_str());
    std::string email = "customer" + std::to_string(i) + "@example.com";
    BSON_APPEND_UTF8(doc, "email", email.c_str());
    BSON_APPEND_BOOL(doc, "active", i % 3 != 0);
    BSON_APPEND_DOUBLE(doc, "score", i * 1.37 + 0.01);
    // Values just above 2^53, past where a double holds every integer exactly, e.g. i = 2 gives
    // 9,007,199,254,740,992 + 15,838.
    BSON_APPEND_INT64(doc, "big", (std::int64_t{1} << 53) + i * 7919);
    BSON_APPEND_DATE_TIME(doc, "created", 1'700'000'000'000 + std::int64_t{i} * 60'000);
    bson_decimal128_t price;
    // Decimal strings such as "17.45" for i = 7 or "1999.45" for i = 999; i % 1000 keeps them
    // within that range.
    bson_decimal128_from_string(("1" + std::to_string(i % 1000) + ".45").c_str(), &price);
    BSON_APPEND_DECIMAL128(doc, "price", &price);
    BSON_APPEND_NULL(doc, "note");
    BSON_APPEND_REGEX(doc, "pattern", "^cust.*[0-9]+$", "i");
    BSON_APPEND_TIMESTAMP(doc, "stamp", 1'700'000'000u + static_cast<std::uint32_t>(i), 1);

    bson_t tags;
    BSON_APPEND_ARRAY_BEGIN(doc, "tags", &tags);
    const char* words[] = {"retail", "priority", "näher", "east", "vip"};
    // Array elements take keys "0" to "4" as BSON arrays need; the word list rotates with i, so
    // neighbouring documents differ.
    for (int t = 0; t < 5; ++t) BSON_APPEND_UTF8(&tags, std::to_string(t).c_str(), words[(i + t) % 5]);
    bson_append_array_end(doc, &tags);

    // Nested documents and arrays are built into child bson_t values between the BEGIN and end
    // calls; each inner document must be ended before its parent, as geo is before address.
    bson_t address, geo;
    BSON_APPEND_DOCUMENT_BEGIN(doc, "address", &address);
    BSON_APPEND_UTF8(&address, "street", "12 \"Old\" Mill Lane");
    BSON_APPEND_UTF8(&address, "city", "Zürich");
    BSON_APPEND_UTF8(&address, "zip", "8001");
    BSON_APPEND_DOCUMENT_BEGIN(&address, "geo", &geo);
    BSON_APPEND_DOUBLE(&geo, "lat", 47.3769 + i * 1e-4);
    BSON_APPEND_DOUBLE(&geo, "lng", 8.5417 - i * 1e-4);
    bson_append_document_end(&address, &geo);
    bson_append_document_end(doc, &address);

    bson_t orders;
    BSON_APPEND_ARRAY_BEGIN(doc, "orders", &orders);
    for (int o = 0; o < 4; ++o) {
        bson_t order;
        BSON_APPEND_DOCUMENT_BEGIN(&orders, std::to_string(o).c_str(), &order);
        std::string sku = "SKU-" + std::to_string(i * 10 + o);
        BSON_APPEND_UTF8(&order, "sku", sku.c_str());
        BSON_APPEND_INT32(&order, "qty", (i + o) % 9 + 1);
        BSON_APPEND_DOUBLE(&order, "unit", 9.99 + o);
        BSON_APPEND_BOOL(&order, "shipped", o % 2 == 0);
        BSON_APPEND_DATE_TIME(&order, "at", 1'690'000'000'000 + std::int64_t{i} * 3'600'000 + o);
        bson_append_document_end(&orders, &order);
    }
    bson_append_array_end(doc, &orders);

    std::uint8_t blob[32];
    // Bytes wrap modulo 256 through the cast, e.g. i = 10, b = 2 gives 324, stored as 68.
    for (int b = 0; b < 32; ++b) blob[b] = static_cast<std::uint8_t>(i * 31 + b * 7);
    BSON_APPEND_BINARY(doc, "blob", BSON_SUBTYPE_BINARY, blob, sizeof blob);
    std::uint8_t uuid[16];
    for (int b = 0; b < 16; ++b) uuid[b] = static_cast<std::uint8_t>(i + b * 13);
    BSON_APPEND_BINARY(doc, "uuid", BSON_SUBTYPE_UUID, uuid, sizeof uuid);

    // Free text fills the document up to its size: type, key "text", length, terminator.
    constexpr std::size_t kTextOverhead = 1 + 5 + 4 + 1;
    // Example: with doc->len at 900, room is 1024 - 900 - 11 = 113, and appending the text element
    // adds 11 + 113 bytes, so the document ends at exactly 1024. If the fixed fields already reach
    // the target, room is 0 and text stays empty.
    std::size_t room = kDocumentBytes > doc->len + kTextOverhead ? kDocumentBytes - doc->len - kTextOverhead : 0;
    const std::string pattern = "Line one\twith a tab, \"quotes\" and a back\\slash.\nÜber café — naïve 日本. ";
    std::string text;
    while (text.size() + pattern.size() <= room) text += pattern;
    text.append(room - text.size(), '.');
    BSON_APPEND_UTF8(doc, "text", text.c_str());
    return doc;
}

// Owns one libmongoc client for seeding and for reading stored values back; copying is deleted so
// the client is destroyed once.
class Seeder {
public:
    explicit Seeder(const std::string& uri) : client_(mongoc_client_new(uri.c_str())) {
        if (!client_) fail("bad seeding connection string " + uri);
    }
    ~Seeder() { mongoc_client_destroy(client_); }
    Seeder(const Seeder&) = delete;
    Seeder& operator=(const Seeder&) = delete;

    // Replaces the collection with `count` seed documents; gives their _ids and their average size.
    std::vector<std::string> seed(const char* name, int count, std::size_t& average_bytes) {
        mongoc_collection_t* collection = mongoc_client_get_collection(client_, kDatabase, name);
        bson_error_t error;
        mongoc_collection_drop(collection, &error);  // absent on a fresh server
        // A plain array: the driver takes one, and bson_t's alignment attribute does not
        // survive as a template argument.
        auto docs = static_cast<bson_t**>(bson_malloc(sizeof(bson_t*) * static_cast<std::size_t>(count)));
        // _ids are read from the built documents before insertion, as 24-character hex strings
        // (hex keeps room for the terminator), in insertion order; measure_edits checks the first
        // and last.
        std::vector<std::string> ids;
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) {
            docs[i] = seed_document(i);
            total += docs[i]->len;
            bson_iter_t iter;
            bson_iter_init_find(&iter, docs[i], "_id");
            char hex[25];
            bson_oid_to_string(bson_iter_oid(&iter), hex);
            ids.emplace_back(hex);
        }
        bool inserted = mongoc_collection_insert_many(collection, const_cast<const bson_t**>(docs),
                                                      static_cast<std::size_t>(count), nullptr, nullptr, &error);
        // Cleanup runs before the insert result is checked, so a failed insert still frees every
        // document and the array before fail is reached.
        for (int i = 0; i < count; ++i) bson_destroy(docs[i]);
        bson_free(docs);
        mongoc_collection_destroy(collection);
        if (!inserted) fail(std::string("seeding failed: ") + error.message);
        // Integer average, e.g. 500 documents totalling 512,000 bytes give 1024.
        average_bytes = total / static_cast<std::size_t>(count);
        return ids;
    }

    // The "score" of the document with this _id, as stored.
    std::optional<std::int64_t> score_of(const char* name, const std::string& id_hex) {
        mongoc_collection_t* collection = mongoc_client_get_collection(client_, kDatabase, name);
        bson_oid_t oid;
        bson_oid_init_from_string(&oid, id_hex.c_str());
        bson_t* filter = BCON_NEW("_id", BCON_OID(&oid));
        mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(collection, filter, nullptr, nullptr);
        const bson_t* doc = nullptr;
        std::optional<std::int64_t> score;
        bson_iter_t iter;
        // Reads the first match of the _id filter; the optional stays empty if nothing matches or
        // score is not numeric. bson_iter_as_int64 turns a double score into an integer, e.g.
        // 1002.0 into 1002, so it compares with measure_edits' integer values.
        if (mongoc_cursor_next(cursor, &doc) && bson_iter_init_find(&iter, doc, "score") &&
            BSON_ITER_HOLDS_NUMBER(&iter))
            score = bson_iter_as_int64(&iter);
        mongoc_cursor_destroy(cursor);
        bson_destroy(filter);
        mongoc_collection_destroy(collection);
        return score;
    }

private:
    mongoc_client_t* client_;
};

// ---------------------------------------------------------------------------------------------
// quorvel's requests

std::string json_string(std::string_view text) {
    // Escapes only '"' and '\\'; it is applied to the database name, the collection filter text
    // and the session id.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Environment handed to every quorvel child; the floor programs and /bin/cat are given nullptr
// instead.
const std::vector<std::string> kQuorvelEnv = {"QUORVEL_TOKEN=session-bench"};

std::string connect_line(int port) {
    return R"({"op":"connect","id":"c","draft":{"name":"bench","engine":"mongodb","groupName":"",)"
           R"("envColor":"neutral","ssl":{"mode":""},"ssh":{"enabled":false,"host":"","port":0,)"
           R"("username":"","authMethod":""},"extraOptions":null,"host":"127.0.0.1","port":)" +
           std::to_string(port) + R"(,"database":)" + json_string(kDatabase) + "}}";
}

// The query text is itself JSON, {"collection":"docs"}, embedded as a string, so json_string
// escapes its quotes a second time. The id is "q" plus n, e.g. "q-3" for a warm-up.
std::string find_line(const std::string& session, int n) {
    return R"({"op":"execute","id":"q)" + std::to_string(n) + R"(","request":{"sessionId":)" + json_string(session) +
           R"(,"sql":)" + json_string(std::string(R"({"collection":")") + kFindCollection + R"("})") +
           R"(,"explain":false,"analyze":false}})";
}

// One edit per _id, each setting score to value in the edited collection; with 1,000 ids the line
// holds 1,000 edit objects in one request.
std::string edits_line(const std::string& session, const std::vector<std::string>& ids, int value) {
    std::string line = R"({"op":"applyEdits","id":"e","request":{"sessionId":)" + json_string(session) +
                       R"(,"edits":[)";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) line.push_back(',');
        line += R"({"table":")" + std::string(kEditCollection) + R"(","pk":{"_id":{"$oid":")" + ids[i] +
                R"("}},"column":"score","newValue":)" + std::to_string(value) + "}";
    }
    return line + "]}}";
}

// True when ,"ok":true, appears anywhere in the line, not only at its start.
bool starts_ok(std::string_view response) { return response.find(R"(,"ok":true,)") != std::string_view::npos; }

class QuorvelSession {
public:
    // Starts quorvel, connects at once and keeps the session id: the text after "sessionId":" up
    // to the next quote. An answer without ok or without an id goes to fail with the whole line.
    QuorvelSession(const std::string& binary, int port) : process_({binary}, &kQuorvelEnv) {
        std::string connected = process_.request(connect_line(port));
        static constexpr std::string_view key = R"("sessionId":")";
        std::size_t at = connected.find(key);
        if (!starts_ok(connected) || at == std::string::npos) fail("quorvel did not connect: " + connected);
        at += key.size();
        id_ = connected.substr(at, connected.find('"', at) - at);
    }
    // Sends shutdown without reading an answer, then finish.
    ~QuorvelSession() {
        process_.write(R"({"op":"shutdown","id":"z"})"
                       "\n");
        process_.finish();
    }
    QuorvelSession(const QuorvelSession&) = delete;
    QuorvelSession& operator=(const QuorvelSession&) = delete;

    // Checks both ok and a rowCount of 500, so a find returning fewer rows is never timed as a
    // success; the response is returned for its size.
    std::string find(int n) {
        std::string response = process_.request(find_line(id_, n));
        if (!starts_ok(response) || response.find(R"("rowCount":500,)") == std::string::npos)
            fail("unexpected find response: " + response.substr(0, 400));
        return response;
    }
    const std::string& id() const { return id_; }
    Child& process() { return process_; }

private:
    Child process_;
    std::string id_;
};

// A floor program (C or Python) on the same line protocol: "ready" first, then "ok N".
class FloorProgram {
public:
    // Blocks until the first line, which must be exactly "ready"; argv.back() in the message tells
    // the plain and --render floors apart.
    explicit FloorProgram(const std::vector<std::string>& argv) : process_(argv, nullptr) {
        auto ready = process_.read_line();
        if (!ready || *ready != "ready") fail("floor program did not start: " + argv[0] + " " + argv.back());
    }
    ~FloorProgram() {
        process_.write("quit\n");
        process_.finish();
    }
    FloorProgram(const FloorProgram&) = delete;
    FloorProgram& operator=(const FloorProgram&) = delete;

    // Sends one command and requires the exact answer "ok " plus count, e.g. "ok 500" for a find;
    // any other text, including a count off by one, goes to fail.
    void expect(std::string_view command, std::size_t count) {
        std::string answer = process_.request(command);
        if (answer != "ok " + std::to_string(count))
            fail("floor program answered \"" + answer + "\" to " + std::string(command));
    }
    Child& process() { return process_; }

private:
    Child process_;
};

// ---------------------------------------------------------------------------------------------
// The measurements

struct Paths {
    std::string quorvel, floor, pymongo;
    int port = 0;
    std::string raw_server;  // tests/support/raw_bson_server.py, when given
    std::string uri() const { return "mongodb://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Process start to the first answer line: quorvel's "ping" against /bin/cat echoing a line.
void measure_startup(const Paths& paths, const Settings& settings, Report& report) {
    // Each sample spawns a fresh process, so the time covers process creation, start-up, one
    // request and its answer; finish runs after the end time is taken and is not counted.
    auto once = [](const std::vector<std::string>& argv, const std::vector<std::string>* env, std::string_view line,
                   std::string_view expected_prefix) {
        Clock::time_point start = Clock::now();
        Child child(argv, env);
        child.write(line);
        auto answer = child.read_line();
        Clock::time_point end = Clock::now();
        if (!answer || !answer->starts_with(expected_prefix)) fail("start-up answer wrong: " + answer.value_or("none"));
        child.finish();
        return ms_between(start, end);
    };
    const std::vector<std::string> cat = {"/bin/cat"};
    const std::vector<std::string> quorvel = {paths.quorvel};
    const std::string ping = R"({"op":"ping","id":"1"})"
                             "\n";
    const std::string pong = R"({"id":"1","ok":true,"result":{"pong":true})";
    Samples floor, ours;
    for (int i = 0; i < 5; ++i) {  // page cache and dynamic loader warm
        once(cat, nullptr, "ping\n", "ping");
        once(quorvel, &kQuorvelEnv, ping, pong);
    }
    // cat and quorvel alternate sample by sample, so drift on the machine affects both alike.
    for (int i = 0; i < settings.startups; ++i) {
        floor.add(once(cat, nullptr, "ping\n", "ping"));
        ours.add(once(quorvel, &kQuorvelEnv, ping, pong));
    }
    // The target is an absolute difference: quorvel at 2.40 ms against cat at 1.10 ms is +1.30 ms
    // (2.18x) and met, since it is at most 1.5.
    double difference = ours.median() - floor.median();
    report.row({"start-up to \"ping\" answer (median of " + std::to_string(settings.startups) + ")", ms(ours.median()),
                ms(floor.median()) + " /bin/cat", format("%+.2f ms", difference) + " (" +
                times(ours.median() / floor.median()) + ")",
                "<= +1.50 ms", difference <= 1.5});
    report.note("start-up quorvel: " + ours.spread());
    report.note("start-up /bin/cat: " + floor.spread());
}

// One open session's finds, round robin with the floors so drift on a shared machine hits all alike.
void measure_finds(const Paths& paths, const Settings& settings, Report& report) {
    // All four processes stay open for the whole measurement, so only steady-state requests are
    // timed, not start-up or connecting.
    QuorvelSession session(paths.quorvel, paths.port);
    FloorProgram floor({paths.floor, paths.uri(), kDatabase, kFindCollection});
    // Read right after the floor's ready line, before any find, as the idle size of a connected
    // client.
    std::uint64_t floor_idle = status_bytes(floor.process().pid(), "VmRSS");
    FloorProgram rendering({paths.floor, paths.uri(), kDatabase, kFindCollection, "--render"});
    FloorProgram pymongo({"/usr/bin/python3", paths.pymongo, paths.uri(), kDatabase, kFindCollection});

    std::size_t line_bytes = 0;
    for (int i = 0; i < settings.warmups; ++i) {
        // Warm-ups use ids q-1, q-2 and so on; line_bytes keeps the last response size plus its
        // newline.
        line_bytes = session.find(-1 - i).size() + 1;
        floor.expect("find", kFindDocuments);
        rendering.expect("find", kFindDocuments);
        pymongo.expect("find", kFindDocuments);
    }
    Samples ours, bare, rendered, python;
    // CPU baselines are taken after the warm-ups, so the per-find CPU figures cover only the timed
    // finds.
    const double ours_cpu = cpu_ms(session.process().pid()), bare_cpu = cpu_ms(floor.process().pid()),
                 rendered_cpu = cpu_ms(rendering.process().pid()), python_cpu = cpu_ms(pymongo.process().pid());
    auto timed = [](Samples& into, const std::function<void()>& work) {
        Clock::time_point start = Clock::now();
        work();
        into.add(ms_between(start, Clock::now()));
    };
    // In each iteration quorvel, the C floor, the rendering floor and pymongo run in turn, one
    // request each.
    for (int i = 0; i < settings.finds; ++i) {
        timed(ours, [&] { session.find(i); });
        timed(bare, [&] { floor.expect("find", kFindDocuments); });
        timed(rendered, [&] { rendering.expect("find", kFindDocuments); });
        timed(python, [&] { pymongo.expect("find", kFindDocuments); });
    }
    std::uint64_t session_rss = status_bytes(session.process().pid(), "VmRSS");
    // CPU used since the baseline divided by the number of finds, e.g. 1,800 ms over 1,000 finds
    // gives 1.80 ms.
    auto cpu_per_find = [&](pid_t pid, double before) { return ms((cpu_ms(pid) - before) / settings.finds); };
    const std::string cpu = "CPU time per find (user+system of the process): quorvel " +
                            cpu_per_find(session.process().pid(), ours_cpu) + ", C floor " +
                            cpu_per_find(floor.process().pid(), bare_cpu) + ", C + libbson JSON " +
                            cpu_per_find(rendering.process().pid(), rendered_cpu) + ", pymongo " +
                            cpu_per_find(pymongo.process().pid(), python_cpu);

    const std::string label = std::to_string(settings.finds) + " \"execute\" finds of 500 docs, per find (median)";
    // E.g. 3.00 ms against a 2.50 ms floor is 1.20x, within the 1.25x target.
    double to_floor = ours.median() / bare.median();
    report.row({label, ms(ours.median()), ms(bare.median()) + " libmongoc C, no rendering", times(to_floor), "<= 1.25x",
                to_floor <= 1.25});
    // Here the ratio runs the other way, pymongo over quorvel: 14.0 ms against 3.0 ms is 4.67x
    // faster, meeting the 4x target.
    double faster = python.median() / ours.median();
    report.row({"  same finds against pymongo + json.dumps(indent=2)", ms(ours.median()),
                ms(python.median()) + " pymongo", times(faster) + " faster", ">= 4x faster", faster >= 4.0});
    report.row({"  same finds against C + libbson relaxed JSON", ms(ours.median()),
                ms(rendered.median()) + " libmongoc C + libbson JSON", times(ours.median() / rendered.median()), "",
                std::nullopt});
    report.note("finds quorvel: " + ours.spread() + "; response line " + mb(line_bytes));
    report.note("finds C floor: " + bare.spread());
    report.note("finds C + libbson JSON: " + rendered.spread());
    report.note("finds pymongo: " + python.spread());
    report.note(cpu);
    report.note("RSS of the session's quorvel after the finds: " + mb(session_rss) + "; C floor idle after connecting: " +
                mb(floor_idle));
}

// One "applyEdits" of 1,000 edits against 1,000 update_one calls, alternating rounds.
void measure_edits(const Paths& paths, const Settings& settings, const std::vector<std::string>& ids, Seeder& seeder,
                   Report& report) {
    // Fresh session and floor; the floor starts on the find collection and is then pointed at the
    // edit collection with "ids", whose answer must count every id.
    QuorvelSession session(paths.quorvel, paths.port);
    FloorProgram floor({paths.floor, paths.uri(), kDatabase, kFindCollection});
    floor.expect(std::string("ids ") + kEditCollection, ids.size());
    // Expected fragment of the answer, e.g. "result":{"affected":1000} for the seeded ids.
    const std::string affected = R"("result":{"affected":)" + std::to_string(ids.size()) + "}";

    Samples ours, bare;
    for (int round = -1; round < settings.edit_rounds; ++round) {  // round -1 warms both up
        // quorvel writes even values and the floor odd ones: round -1 gives 1000 and the floor
        // 1001, round 0 gives 1002 and 1003, so every request changes each stored score from its
        // previous value.
        int value = 1000 + 2 * (round + 1);
        std::string line = edits_line(session.id(), ids, value);
        Clock::time_point start = Clock::now();
        // Only the request itself is timed; the checks and score reads below run outside both
        // timings.
        std::string response = session.process().request(line);
        double took = ms_between(start, Clock::now());
        if (!starts_ok(response) || response.find(affected) == std::string::npos)
            fail("unexpected applyEdits response: " + response.substr(0, 400));
        // Reading back the first and last _id confirms the edits reached the server, not just that
        // quorvel answered; an empty optional also fails this check.
        if (seeder.score_of(kEditCollection, ids.front()) != value || seeder.score_of(kEditCollection, ids.back()) != value)
            fail("applyEdits answered but the stored scores are not " + std::to_string(value));

        start = Clock::now();
        floor.expect("update " + std::to_string(value + 1), ids.size());
        double floor_took = ms_between(start, Clock::now());
        // The warm-up round is checked like the others but not recorded.
        if (round >= 0) {
            ours.add(took);
            bare.add(floor_took);
        }
    }
    // E.g. 95 ms against 90 ms is 1.06x, within 1.10.
    double ratio = ours.median() / bare.median();
    report.row({"\"applyEdits\" of " + std::to_string(ids.size()) + " edits, one request (median of " +
                    std::to_string(settings.edit_rounds) + ")",
                ms(ours.median()), ms(bare.median()) + " C update_one x" + std::to_string(ids.size()), times(ratio),
                "<= 1.10x", ratio <= 1.10});
    report.note("applyEdits quorvel: " + ours.spread());
    report.note("update_one C floor: " + bare.spread());
}

// Idle resident memory after "connect", and what a 500-row result adds to the peak.
void measure_memory(const Paths& paths, Report& report) {
    QuorvelSession session(paths.quorvel, paths.port);
    FloorProgram floor({paths.floor, paths.uri(), kDatabase, kFindCollection});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the driver's monitor settles
    pid_t pid = session.process().pid();
    // VmRSS is the current resident size and VmHWM the peak so far; both are read before the find
    // so its cost can be separated.
    std::uint64_t idle = status_bytes(pid, "VmRSS");
    std::uint64_t peak_before = status_bytes(pid, "VmHWM");
    std::uint64_t floor_idle = status_bytes(floor.process().pid(), "VmRSS");
    // One find; the response plus its newline is the size of the line.
    std::size_t line_bytes = session.find(0).size() + 1;
    std::uint64_t peak_after = status_bytes(pid, "VmHWM");
    // Added memory is the new peak above the idle size, floored at 0; e.g. idle 8 MB and a peak of
    // 14 MB with a 2 MB line give 6 MB, or 3.00x against the 4x target.
    std::uint64_t added = peak_after > idle ? peak_after - idle : 0;

    // The 12 MB target uses 10^6-byte megabytes, matching mb.
    report.row({"idle RSS after \"connect\"", mb(idle), mb(floor_idle) + " C libmongoc client idle",
                times(static_cast<double>(idle) / static_cast<double>(floor_idle)), "< 12 MB", idle < 12'000'000});
    double per_line = static_cast<double>(added) / static_cast<double>(line_bytes);
    report.row({"peak RSS added by one 500-row \"execute\"", mb(added), mb(line_bytes) + " its response line",
                times(per_line), "<= 4x line", per_line <= 4.0});
    report.row({"  peak RSS (VmHWM) with that result", mb(peak_after), "", "", "", std::nullopt});
    report.note("memory: VmHWM after connect " + mb(peak_before) + ", idle VmRSS " + mb(idle) + ", VmHWM after the find " +
                mb(peak_after) + " (MB = 10^6 bytes)");
}

// The peak of an answer at the bound of one result's row text (64 MiB): an "execute" that asks
// for every row of a cursor that never ends, served by the raw wire-protocol server of the
// tests (a thousand documents of about 1 KB a batch).
void measure_bound_memory(const Paths& paths, Report& report) {
    // The server's first line must be "listening " followed by its port; atoi reads the number
    // after those 10 characters.
    Child server({"/usr/bin/python3", paths.raw_server, "shape", "endless-kilobyte-docs"}, nullptr);
    std::optional<std::string> listening = server.read_line();
    if (!listening || !listening->starts_with("listening ")) fail("the raw wire-protocol server did not start");
    const int port = std::atoi(listening->c_str() + 10);
    // quorvel connects to the raw server's port, not the seeded test server. Declared after
    // server, it is destroyed first, so quorvel shuts down while the raw server still runs.
    QuorvelSession session(paths.quorvel, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pid_t pid = session.process().pid();
    std::uint64_t idle = status_bytes(pid, "VmRSS");
    // maxRows is the largest 32-bit unsigned value, so only the result bound of 67108864 bytes (64
    // MiB) can stop reading; the answer must say it was truncated and why.
    const std::string line = R"({"op":"execute","id":"b","request":{"sessionId":)" + json_string(session.id()) +
                             R"(,"sql":"{\"collection\":\"c\"}","maxRows":4294967295,"explain":false,"analyze":false}})";
    std::string response = session.process().request(line);
    if (!starts_ok(response) || response.find(R"("truncated":true,)") == std::string::npos ||
        response.find("Reading stopped early: the rows run past 67108864 bytes") == std::string::npos)
        fail("unexpected answer at the result bound: " + response.substr(0, 300));
    std::size_t line_bytes = response.size() + 1;
    response.clear();
    response.shrink_to_fit();
    std::uint64_t peak = status_bytes(pid, "VmHWM");
    // Same ratio as measure_memory but with a 2x target: e.g. a 67 MB line and 120 MB added give
    // 1.79x.
    std::uint64_t added = peak > idle ? peak - idle : 0;
    double per_line = static_cast<double>(added) / static_cast<double>(line_bytes);
    report.row({"peak RSS added by an \"execute\" at the 64 MiB result bound", mb(added),
                mb(line_bytes) + " its response line", times(per_line), "<= 2x line", per_line <= 2.0});
    report.row({"  peak RSS (VmHWM) with that result", mb(peak), "", "", "", std::nullopt});
}

// The first line of the report holds local time, CPU count, the first field of /proc/loadavg and
// the libmongoc version; the second holds the data sizes and run counts.
std::string heading(const Settings& settings, std::size_t find_doc_bytes, std::size_t edit_doc_bytes) {
    std::time_t now = std::time(nullptr);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::string load;
    std::ifstream("/proc/loadavg") >> load;
    std::ostringstream out;
    out << "quorvel whole-request benchmarks, " << when << ", " << std::thread::hardware_concurrency()
        << " CPUs, load " << load << ", libmongoc " << mongoc_get_version() << "\n"
        << "data: " << kFindDocuments << " documents of " << find_doc_bytes << " bytes BSON (mixed types) for finds, "
        << kEditDocuments << " of " << edit_doc_bytes << " bytes for edits; " << settings.finds << " finds, "
        << settings.startups << " start-ups, " << settings.edit_rounds << " edit rounds";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    // Fewer than five arguments prints the usage and returns 2.
    if (argc < 6) {
        std::fputs("usage: session_bench QUORVEL FLOOR_FIND PYMONGO_SCRIPT PORT OUT_FILE [--quick] [--seed-only] "
                   "[--raw-server RAW_BSON_SERVER]\n",
                   stderr);
        return 2;
    }
    // Ignored so a write to a child that has exited fails with an error instead of killing the
    // bench with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // PORT goes through atoi, so text that is not a number becomes 0.
    Paths paths{argv[1], argv[2], argv[3], std::atoi(argv[4]), {}};
    std::string out_file = argv[5];
    Settings settings;
    bool seed_only = false;
    // Options after the five positional arguments; --raw-server consumes the next one, and a
    // trailing --raw-server with nothing after it falls through to fail as unknown.
    for (int i = 6; i < argc; ++i) {
        std::string_view flag = argv[i];
        // --quick sets start-ups 40, finds 100, edit rounds 3 and warm-ups 5; no later flag undoes
        // it.
        if (flag == "--quick") settings = {40, 100, 3, 5};
        else if (flag == "--seed-only") seed_only = true;
        else if (flag == "--raw-server" && i + 1 < argc) paths.raw_server = argv[++i];
        else fail("unknown option " + std::string(flag));
    }

    // libmongoc is initialised before any client, Seeder included, and cleaned up after the report
    // is written.
    mongoc_init();
    std::size_t find_doc_bytes = 0, edit_doc_bytes = 0;
    Seeder seeder(paths.uri());
    // Both collections are dropped and reseeded on every run; only the edit collection's ids are
    // kept, for measure_edits.
    seeder.seed(kFindCollection, kFindDocuments, find_doc_bytes);
    std::vector<std::string> edit_ids = seeder.seed(kEditCollection, kEditDocuments, edit_doc_bytes);
    if (seed_only) return 0;  // for profiling by hand against the same data

    Report report;
    std::fputs("start-up...\n", stderr);
    measure_startup(paths, settings, report);
    std::fputs("finds...\n", stderr);
    measure_finds(paths, settings, report);
    std::fputs("edits...\n", stderr);
    measure_edits(paths, settings, edit_ids, seeder, report);
    std::fputs("memory...\n", stderr);
    measure_memory(paths, report);
    // The result-bound rows appear only when --raw-server was given.
    if (!paths.raw_server.empty()) measure_bound_memory(paths, report);

    std::string table = report.text(heading(settings, find_doc_bytes, edit_doc_bytes));
    std::fputs(table.c_str(), stdout);
    // The same text goes to OUT_FILE, replacing its contents.
    std::ofstream(out_file) << table;
    mongoc_cleanup();
    return 0;
}
