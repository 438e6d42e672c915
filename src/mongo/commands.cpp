// JSON commands ("execute") and table pages: find, aggregate and insert through the session's
// client, with the rows rendered as the desktop client shows them.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/codes.hpp"
#include "json/object_writer.hpp"
#include "json/reader.hpp"
#include "json/utf8.hpp"
#include "mongo/command_failures.hpp"
#include "mongo/commands.hpp"
#include "mongo/convert.hpp"
#include "mongo/guards.hpp"
#include "mongo/handles.hpp"
#include "mongo/json_command.hpp"
#include "mongo/reply_cursor.hpp"

namespace quorvel::mongo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDefaultRowLimit = 500;
const std::string kExecCode{codes::kMongoExec};
constexpr const char* kExplainNote = "Mongo explain available via aggregate $explain stages";

std::uint64_t elapsed_ms(Clock::time_point start) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return static_cast<std::uint64_t>(elapsed.count());
}

// What a command needs beyond its text; pages start their reading further into the cursor.
struct ReadSettings {
    std::uint32_t row_limit = kDefaultRowLimit;
    std::uint32_t skip = 0;
    bool explain = false;
    Clock::time_point start;
};

// The most text the rows of one result hold, brackets and quotes included: far above what a
// screen shows, far below a desktop's memory. A result that reaches it is cut short, as a
// collection of a few gigabytes (or a cursor that never ends) would otherwise grow the process
// until the system refuses it memory.
constexpr std::size_t kMostRowText = std::size_t{64} << 20;

// Beyond the bound: room for the row that crosses it, so that reaching the bound copies nothing.
constexpr std::size_t kRowTextHeadroom = std::size_t{1} << 20;

// Room for the rows' text, taken once: growing it by doubling copies it over and over into
// fresh pages, which costs more than rendering it. Rows come out about two and a half times
// their BSON size; pages of the reservation that stay unwritten are never touched.
void reserve_rows(std::string& rows, std::uint32_t first_length, std::uint32_t limit) {
    constexpr std::size_t kMostReserved = kMostRowText + kRowTextHeadroom;
    std::size_t per_row = std::size_t{first_length} * 5 / 2 + 8;
    rows.reserve(std::min(kMostReserved, per_row * std::min<std::size_t>(limit, kMostReserved / per_row) + 64));
}

std::string row_text_bound_message() {
    return "Reading stopped early: the rows run past " + std::to_string(kMostRowText) +
           " bytes of text, the most one result holds";
}

// The rows shown as "{}" because their documents could not be read, each named in the
// result's messages (up to a few; past them, a count), so that the result never reads as
// complete data.
class UnreadableRows {
public:
    // `row` is 1-based.
    void note(std::uint64_t row, RowText shown) {
        if (shown == RowText::Shown) return;
        if (notes_.size() < kMostNamed) {
            const char* why = shown == RowText::TooDeep ? "it nests deeper than 256 levels" : "its BSON is corrupt";
            notes_.push_back("Row " + std::to_string(row) + " could not be read: " + why + "; it is shown as {}");
        } else {
            ++unnamed_;
        }
    }
    void add_to(std::vector<std::string>& messages) {
        for (std::string& note : notes_) messages.push_back(std::move(note));
        if (unnamed_ == 1) messages.push_back("1 more row could not be read; it is shown as {}");
        else if (unnamed_ > 1)
            messages.push_back(std::to_string(unnamed_) + " more rows could not be read; each is shown as {}");
    }

private:
    static constexpr std::size_t kMostNamed = 10;
    std::vector<std::string> notes_;
    std::uint64_t unnamed_ = 0;
};

// Renders at most `limit` documents straight from the server's reply, while each is at hand;
// one more is read to learn whether the limit cut the reading short, and the reading also
// stops before the row whose text would pass kMostRowText (a first row is shown whatever its
// size). A document that cannot be read is shown as the empty document, "{}", and named in
// the messages; a reply that cannot be read on fails the command, as the rows after it are
// not known. The cursor may be left open on the server.
Result<QueryResult> read_rows(ReplyCursor& cursor, const ReadSettings& settings) {
    QueryResult result;
    result.columns = {"document"};
    std::string& rows = result.rows_json;
    std::uint32_t count = 0;
    UnreadableRows unreadable;
    bool at_bound = false;
    BatchEntry entry;
    while ((entry = cursor.next()) == BatchEntry::Document || entry == BatchEntry::Unreadable) {
        if (count >= settings.row_limit) {
            result.truncated = true;
            break;
        }
        const std::size_t before = rows.size();
        if (count == 0) {
            reserve_rows(rows, cursor.length(), settings.row_limit);
            rows.push_back('[');
        } else {
            rows.push_back(',');
        }
        rows.push_back('[');
        RowText shown = append_row_literal(rows, cursor.document());
        if (entry == BatchEntry::Unreadable) shown = RowText::Unreadable;
        rows.push_back(']');
        // The closing bracket of the rows still has to fit.
        if (count > 0 && rows.size() >= kMostRowText) {
            rows.resize(before);
            result.truncated = true;
            at_bound = true;
            break;
        }
        unreadable.note(std::uint64_t{count} + 1, shown);
        ++count;
    }
    if (entry == BatchEntry::Failed) {
        if (!cursor.stalled()) return cursor.failure(kExecCode);
        // The rows read are sound and the cursor may yet hold more (a tailing cursor waits
        // for them): they are shown as a result cut short, never as the whole.
        result.truncated = true;
        result.messages.push_back("Reading stopped early: " + stalled_cursor_message());
    }
    if (at_bound) result.messages.push_back(row_text_bound_message());
    unreadable.add_to(result.messages);
    if (count == 0) rows = "[]";
    else rows.push_back(']');
    result.row_count = count;
    if (settings.explain) result.explain_text = kExplainNote;
    result.duration_ms = elapsed_ms(settings.start);
    return result;
}

// Opens a cursor with `open` and reads its rows.
template <class Open>
Result<QueryResult> read_cursor(const Session& session, const ReadSettings& settings, Open&& open) {
    return read_kept_cursor(session, open, [&](ReplyCursor& cursor) { return read_rows(cursor, settings); });
}

Result<QueryResult> run_find(const Session& session, const std::string& database, const JsonCommand& command,
                               const ReadSettings& settings) {
    if (auto checked = check_names(kExecCode, database, command.collection); !checked) return checked.error();
    BsonDocument opts;
    if (settings.skip > 0) BSON_APPEND_INT64(opts.get(), "skip", settings.skip);
    // One reply instead of a first batch and a getMore, and the server stops at the one
    // document past the row limit that tells whether the limit cut the reading short.
    const std::int64_t wanted = std::int64_t{settings.row_limit} + 1;
    BSON_APPEND_INT64(opts.get(), "limit", wanted);
    if (wanted <= INT32_MAX) BSON_APPEND_INT32(opts.get(), "batchSize", static_cast<std::int32_t>(wanted));
    return read_cursor(session, settings, [&](ReplyCursor& cursor) {
        cursor.open_find(database, command.collection, command.filter.get(), opts.get());
    });
}

Result<QueryResult> run_aggregate(const Session& session, const std::string& database, const JsonCommand& command,
                                    const ReadSettings& settings) {
    if (auto checked = check_names(kExecCode, database, command.collection); !checked) return checked.error();
    BsonDocument stages;
    for (std::size_t i = 0; i < command.pipeline.size(); ++i) {
        std::string key = std::to_string(i);
        bson_append_document(stages.get(), key.c_str(), static_cast<int>(key.size()), command.pipeline[i].get());
    }

    return read_cursor(session, settings,
                       [&](ReplyCursor& cursor) { cursor.open_aggregate(database, command.collection, stages.get()); });
}

// Document checks are the server's to make, as they are for every other write path.
BsonDocument unvalidated_write_options() {
    BsonDocument opts;
    BSON_APPEND_BOOL(opts.get(), "validate", false);
    return opts;
}

Result<QueryResult> run_insert(const Session& session, const std::string& database, const JsonCommand& command,
                               const ReadSettings& settings) {
    const std::string& collection = command.collection;
    if (auto checked = check_names(kExecCode, database, collection); !checked) return checked.error();

    SessionClient client(session);
    CollectionHandle handle = open_collection(client.get(), database, collection);
    if (auto checked = check_acknowledged(handle.get(), kExecCode); !checked) return checked.error();
    BsonDocument opts = unvalidated_write_options();
    BsonDocument reply;
    bson_error_t error;
    FailedCommandReply refused;
    if (!mongoc_collection_insert_one(handle.get(), command.document.get(), opts.get(), reply.get(), &error))
        return client_error(kExecCode, error, reply.get(), refused.get());

    QueryResult result;
    result.duration_ms = elapsed_ms(settings.start);
    result.columns = {"ok"};
    result.rows_json = "[[1]]";
    result.row_count = 1;
    result.messages = {"Inserted 1 document"};
    return result;
}

// Takes the text, to release it once the command is read: an insert's document is then held
// once, as BSON, while the driver copies it.
Result<QueryResult> run_command(const Session& session, std::string text, ReadSettings settings) {
    auto command = parse_json_command(text);
    std::string().swap(text);
    if (!command) return command.error();
    const std::string& database = command->database ? *command->database : session.database;
    switch (command->op) {
    case JsonCommand::Op::Insert:
        return run_insert(session, database, *command, settings);
    case JsonCommand::Op::Aggregate:
        return run_aggregate(session, database, *command, settings);
    case JsonCommand::Op::Find:
        break;
    }
    return run_find(session, database, *command, settings);
}

bool blank(std::string_view text) { return text.empty() || json::is_unicode_white_space_only(text); }

}  // namespace

std::string query_result_json(QueryResult&& result) {
    std::string head;
    json::ObjectWriter(head).begin_object().key("columns").strings(result.columns).key("rows");
    // The rows are the bulk of the text: the rest is put around them where they lie.
    std::string out = std::move(result.rows_json);
    if (out.empty()) out = "[]";
    out.insert(0, head);
    json::ObjectWriter tail(out, json::ObjectWriter::InObject{});
    tail.key("rowCount").number(result.row_count).key("truncated").boolean(result.truncated);
    tail.key("durationMs").number(result.duration_ms).key("messages").strings(result.messages);
    tail.key("explainText");
    if (result.explain_text) tail.string(*result.explain_text);
    else tail.null();
    tail.end_object();
    return out;
}

Result<QueryResult> execute_command(const Session& session, QueryRequest request) {
    ReadSettings settings;
    settings.start = Clock::now();
    settings.row_limit = request.max_rows.value_or(kDefaultRowLimit);
    settings.explain = request.explain;
    return run_command(session, std::move(request.sql), settings);
}

Result<QueryResult> read_table_page(const Session& session, TablePageRequest request) {
    ReadSettings settings;
    settings.start = Clock::now();
    settings.row_limit = request.limit;
    settings.skip = request.offset;

    // An unreadable filter still gives the page, unfiltered, but says why it was left out.
    json::Document filter{json::Value(json::Object{}), nullptr};
    std::optional<std::string> ignored_filter;
    if (request.filter_sql) {
        json::ReadError read_error;
        if (auto read = json::parse(*request.filter_sql, read_error)) filter = std::move(*read);
        else if (!blank(*request.filter_sql))
            ignored_filter = "Filter ignored, not JSON: " + read_error.display();
    }

    json::Member command[] = {{"db", json::Value(database_for(session, request.schema))},
                              {"collection", json::Value(request.table)},
                              {"op", json::Value("find")},
                              {"filter", filter}};
    std::string text = json::to_compact(json::Value(json::Object(command, std::size(command))));

    auto result = run_command(session, std::move(text), settings);
    if (result && ignored_filter) result->messages.push_back(std::move(*ignored_filter));
    return result;
}

}  // namespace quorvel::mongo
