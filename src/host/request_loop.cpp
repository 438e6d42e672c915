#include "host/request_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/codes.hpp"
#include "host/dispatch.hpp"
#include "host/request_reader.hpp"
#include "host/response.hpp"
#include "host/session_registry.hpp"
#include "json/utf8.hpp"
#include "process/logging.hpp"

namespace quorvel {

namespace {

// Standard input is read in chunks of this size.
constexpr std::size_t kChunk = std::size_t{256} << 10;
constexpr std::size_t kSpareChunks = 8;

// Standard input, split at line feeds. Lines have no length limit. A line longer than a chunk
// is gathered as the chunks it spans; once its end is found it is copied into a text of its
// exact size, each chunk given back as soon as it is copied, so that a long line is never
// held twice over and no buffer is grown by copying.
class LineReader {
public:
    // A spare chunk is mapped from the start and one is always kept: a line that spans two
    // chunks, however short, then never waits on a mapping that the memory left may refuse.
    explicit LineReader(int fd) : fd_(fd), current_(new_chunk()) {
        spare_.reserve(kSpareChunks);
        spare_.push_back(new_chunk());
    }

    enum class Status { Line, End, Failed };

    // The next line, its line feed included when it had one.
    Status next(std::string& line) {
        for (;;) {
            if (const void* lf = std::memchr(current_.get() + scanned_, '\n', filled_ - scanned_)) {
                const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - current_.get()) + 1;
                if (dropping_) {
                    dropping_ = false;
                    start_ = scanned_ = end;
                    continue;
                }
                hand_over(line, end);
                return Status::Line;
            }
            scanned_ = filled_;
            if (ended_) {
                if (dropping_) {
                    dropping_ = false;
                    start_ = filled_;
                }
                if (pieces_.empty() && filled_ == start_) return Status::End;
                hand_over(line, filled_);
                return Status::Line;
            }
            if (filled_ == kChunk) {
                if (start_ < kChunk && !dropping_) {
                    pieces_.push_back({std::move(current_), start_});
                    current_ = new_chunk();
                }
                start_ = filled_ = scanned_ = 0;
            }
            ssize_t n = ::read(fd_, current_.get() + filled_, kChunk - filled_);
            if (n < 0) {
                if (errno == EINTR) continue;
                // A parent may hand over a non-blocking input: a pause in its writing is no end.
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_readable()) continue;
                return Status::Failed;
            }
            if (n == 0) ended_ = true;
            filled_ += static_cast<std::size_t>(n);
        }
    }

    // After an allocation failed while the line was gathered or handed over: what was gathered
    // of it is given back, and its rest is read past, so that the next line comes next.
    // False when not even a chunk to read into can be had.
    bool drop_line() noexcept {
        for (Piece& piece : pieces_) give_back(std::move(piece.bytes));
        pieces_.clear();
        dropping_ = true;
        if (current_.get()) return true;
        start_ = filled_ = scanned_ = 0;  // the chunk was lost on its way to the pieces
        try {
            current_ = new_chunk();
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // Whether more input is at hand: read already, or waiting to be read.
    bool input_waiting() const {
        if (!pieces_.empty() || filled_ > start_) return true;
        if (ended_) return false;
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 0) > 0;
    }

private:
    bool wait_readable() const {
        pollfd ready{fd_, POLLIN, 0};
        for (;;) {
            if (::poll(&ready, 1, -1) >= 0) return true;
            if (errno != EINTR) return false;
        }
    }

    // A chunk is mapped by itself, not taken from the heap: a long line's chunks then go back to
    // the system as they are copied, instead of staying with the heap below the chunk read last.
    class Chunk {
    public:
        Chunk() = default;
        explicit Chunk(char* bytes) : bytes_(bytes) {}
        Chunk(Chunk&& other) noexcept : bytes_(std::exchange(other.bytes_, nullptr)) {}
        Chunk& operator=(Chunk&& other) noexcept {
            reset();
            bytes_ = std::exchange(other.bytes_, nullptr);
            return *this;
        }
        ~Chunk() { reset(); }
        char* get() const { return bytes_; }
        void reset() {
            if (bytes_) ::munmap(bytes_, kChunk);
            bytes_ = nullptr;
        }

    private:
        char* bytes_ = nullptr;
    };
    // A few chunks given back are kept for the next lines, whose reading then faults in no
    // fresh pages; a long line's other chunks go back to the system.
    Chunk new_chunk() {
        if (!spare_.empty()) {
            Chunk chunk = std::move(spare_.back());
            spare_.pop_back();
            return chunk;
        }
        void* bytes = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (bytes == MAP_FAILED) throw std::bad_alloc();
        return Chunk(static_cast<char*>(bytes));
    }
    void give_back(Chunk chunk) noexcept {
        if (spare_.size() < kSpareChunks) spare_.push_back(std::move(chunk));  // reserved: no allocation
    }

    // A whole chunk of the line being gathered: the line starts at `start` in the first one.
    struct Piece {
        Chunk bytes;
        std::size_t start;
    };

    // The line: the pieces, then the current chunk up to `end`.
    void hand_over(std::string& line, std::size_t end) {
        std::size_t size = end - start_;
        for (const Piece& piece : pieces_) size += kChunk - piece.start;
        line.clear();
        line.reserve(size);
        // The chunks of a line go back to the spare ones until those are as many as are kept;
        // a line longer than that leaves one spare chunk only, and the rest go back to the
        // system as they are copied.
        const std::size_t keep = pieces_.size() <= kSpareChunks ? kSpareChunks : 1;
        for (Piece& piece : pieces_) {
            line.append(piece.bytes.get() + piece.start, kChunk - piece.start);
            if (spare_.size() < keep) give_back(std::move(piece.bytes));
            else piece.bytes.reset();
        }
        pieces_.clear();
        line.append(current_.get() + start_, end - start_);
        start_ = scanned_ = end;
    }

    int fd_;
    std::vector<Chunk> spare_;
    std::vector<Piece> pieces_;
    Chunk current_;               // bytes read: [0, filled_); the line's part from start_ on
    std::size_t start_ = 0;
    std::size_t filled_ = 0;
    std::size_t scanned_ = 0;     // [start_, scanned_) holds no line feed
    bool ended_ = false;
    bool dropping_ = false;       // the rest of a dropped line is read past, up to its line feed
};

bool token_is_set() {
    const char* token = std::getenv("QUORVEL_TOKEN");
    return token && *token && json::is_valid_utf8(token);
}

// Removes a final line feed and, only then, one carriage return before it.
void strip_line_end(std::string& line) {
    if (line.empty() || line.back() != '\n') return;
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Answers of our own for when memory ran out: fixed lines, which take no memory to make.
constexpr std::string_view kLineTooLarge =
    R"({"id":"?","ok":false,"result":null,"code":"BAD_REQUEST","message":"line could not be held in memory"})";
constexpr std::string_view kAnswerTooLarge =
    R"({"id":"?","ok":false,"result":null,"code":"BAD_REQUEST","message":"answer could not be held in memory"})";

DriverResponse bad_request(const json::ReadError& error) {
    return error_response("?", std::string(codes::kBadRequest), error.display());
}

// A request that took much memory (a long line, a large answer) leaves it free in the heap but
// held by the process, for good when nothing as large follows; it goes back to the system once
// the loop has answered and no input waits, when the heap holds much that is free. Trimming
// less would cost each later request of the kind the faulting-in of every page it takes
// afresh: more than the request itself for answers of a few megabytes. Requests below the
// first bound owe nothing, as even looking at the heap walks all of it.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;
constexpr std::size_t kTrimWhenFreeBytes = std::size_t{32} << 20;

class HeapTrim {
public:
    // Once a request of `request_bytes` (its line and its answer) is answered.
    void after_request(std::size_t request_bytes, const LineReader& reader) {
        if (request_bytes >= kTrimAfterBytes) owed_ = true;
        if (!owed_ || reader.input_waiting()) return;
        owed_ = false;
        if (::mallinfo2().fordblks >= kTrimWhenFreeBytes) ::malloc_trim(0);
    }

private:
    bool owed_ = false;
};

}  // namespace

int run_request_loop(int requests) {
    init_logging();
    if (!token_is_set()) {
        std::fputs("QUORVEL_TOKEN is required\n", stderr);
        std::fflush(stderr);
        return 2;
    }

    LineReader reader(requests);
    SharedStdout out(STDOUT_FILENO);
    SessionRegistry registry;
    HeapTrim trim;

    std::string line;
    for (;;) {
        std::optional<std::variant<DriverRequest, json::ReadError>> parsed;
        bool reading = true;
        std::size_t line_bytes = 0;
        // A line too large for the memory left gets an answer of its own; the memory it took is
        // given back and the next line is served.
        try {
            if (reader.next(line) != LineReader::Status::Line) break;
            reading = false;
            line_bytes = line.size();
            if (!json::is_valid_utf8(line)) break;
            strip_line_end(line);
            if (json::is_unicode_white_space_only(line)) continue;
            // The reader keeps of the line only what the request needs; the rest is gone before
            // the request is handled.
            parsed = parse_driver_request_taking(std::move(line));
        } catch (const std::bad_alloc&) {
            parsed.reset();
            std::string().swap(line);
            if (reading && !reader.drop_line()) break;
            out.write_line(kLineTooLarge);
            trim.after_request(kTrimAfterBytes, reader);
            continue;
        }
        // Handling and answering: memory that runs out in the engine is answered by the
        // dispatch under the request's id; what still fails here (the answer to a refused
        // line, say) gets a fixed answer of its own, and the loop goes on.
        std::size_t answer_bytes = 0;
        try {
            if (auto* error = std::get_if<json::ReadError>(&*parsed)) {
                out.write_response(bad_request(*error));
            } else {
                DriverResponse answer = handle_request(std::move(std::get<DriverRequest>(*parsed)), registry);
                parsed.reset();
                answer_bytes = answer.result_json.size() + answer.id.size();
                out.write_response(answer);
            }
        } catch (const std::bad_alloc&) {
            parsed.reset();
            out.write_line(kAnswerTooLarge);
            answer_bytes = kTrimAfterBytes;
        }
        // The answer is out: a server slow to close the cursors it left open holds the next
        // request, never this answer.
        close_answered_cursors();
        trim.after_request(line_bytes + answer_bytes, reader);
    }
    return 0;
}

}  // namespace quorvel
