#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "json/hex.hpp"
#include "json/writer.hpp"

namespace quorvel::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Scratch kept above this many bytes after a text is read is given back.
constexpr std::size_t kScratchKeepBytes = std::size_t{4} << 20;

// Bytes that end a plain run inside a string: the closing quote, a backslash, a control character.
constexpr auto kStopsRun = [] {
    struct Table { bool stop[256]; } t{};
    for (int i = 0; i < 0x20; ++i) t.stop[i] = true;
    t.stop[static_cast<unsigned char>('"')] = true;
    t.stop[static_cast<unsigned char>('\\')] = true;
    return t;
}();

// The index of the first byte at or after `i` that ends a plain run, or `n`.
std::size_t plain_run_end(const char* p, std::size_t i, std::size_t n) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    while (i + 16 <= n) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk);
        __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                    control);
        int mask = _mm_movemask_epi8(hits);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    while (i < n && !kStopsRun.stop[static_cast<unsigned char>(p[i])]) ++i;
    return i;
}

// Writes the UTF-8 of `cp` (at most 4 bytes) and returns its length.
std::size_t encode_utf8(char* dest, std::uint32_t cp) {
    auto byte = [](std::uint32_t bits) { return static_cast<char>(bits); };
    if (cp < 0x80) {
        dest[0] = byte(cp);
        return 1;
    }
    if (cp < 0x800) {
        dest[0] = byte(0xC0 | (cp >> 6));
        dest[1] = byte(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        dest[0] = byte(0xE0 | (cp >> 12));
        dest[1] = byte(0x80 | ((cp >> 6) & 0x3F));
        dest[2] = byte(0x80 | (cp & 0x3F));
        return 3;
    }
    dest[0] = byte(0xF0 | (cp >> 18));
    dest[1] = byte(0x80 | ((cp >> 12) & 0x3F));
    dest[2] = byte(0x80 | ((cp >> 6) & 0x3F));
    dest[3] = byte(0x80 | (cp & 0x3F));
    return 4;
}

// How a text is quoted inside a found-part: between double quotes, with quotes, backslashes
// and control characters escaped so that the message stays on one line.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned code = c;
        std::size_t width = 1;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            code = static_cast<unsigned char>(text[i + 1]);  // U+0080..U+009F, the C1 controls
            width = 2;
        } else if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') {
            continue;
        }
        out.append(text, run, i - run);
        switch (code) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\t': out.append("\\t"); break;
        case '\r': out.append("\\r"); break;
        case '\n': out.append("\\n"); break;
        case '\0': out.append("\\0"); break;
        default:
            out.append("\\u{");
            if (code >= 0x10) out.push_back(kHex[code >> 4]);
            out.push_back(kHex[code & 0xF]);
            out.push_back('}');
        }
        i += width - 1;
        run = i + 1;
    }
    out.append(text, run);
    out.push_back('"');
}

}  // namespace

std::string_view sentence(Syntax fault) {
    switch (fault) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::ControlCharacterInString: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
    }
    return "expected value";
}

std::string ReadError::display() const {
    if (!has_position) return reason;
    return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string shown_text(std::string_view text) {
    if (text.size() <= kShownTextBytes) return std::string(text);
    std::size_t cut = kShownTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string shown(text.substr(0, cut));
    shown += "\xE2\x80\xA6";  // U+2026, the ellipsis
    return shown;
}

std::string describe(const Value& value) {
    std::string out;
    switch (value.kind()) {
    case Kind::Null: out = "null"; break;
    case Kind::Bool: out = value.as_bool() ? "boolean `true`" : "boolean `false`"; break;
    case Kind::Uint: out = "integer `" + std::to_string(value.as_uint()) + "`"; break;
    case Kind::Int: out = "integer `" + std::to_string(value.as_int()) + "`"; break;
    case Kind::Double:
        out = "floating point `";
        append_double(out, value.as_double());
        out.push_back('`');
        break;
    case Kind::String:
        out = "string ";
        append_quoted(out, shown_text(value.as_string()));
        break;
    case Kind::Array: out = "sequence"; break;
    case Kind::Object: out = "map"; break;
    }
    return out;
}

// ---- scratch ------------------------------------------------------------------------------

namespace {

// Scratch that holds this many bytes of one array's or object's items is handed to the arena
// as it stands instead of being copied.
constexpr std::size_t kHandOverBytes = std::size_t{1} << 20;

// A stack of plain items in memory of its own, laid out as an arena block (room for the block's
// header, then the items) and grown by realloc, which moves a large block by remapping it
// rather than by copying. When a large array or object has been read into it, the block with
// its items becomes the arena's, and the stack starts a new block with what lay below them:
// the items are then held once, never twice over.
template <class Item>
class ScratchStack {
public:
    ScratchStack() = default;
    ~ScratchStack() { std::free(block_); }
    ScratchStack(const ScratchStack&) = delete;
    ScratchStack& operator=(const ScratchStack&) = delete;

    std::size_t size() const { return size_; }
    std::size_t capacity_bytes() const { return capacity_ * sizeof(Item); }
    Item* data() const { return reinterpret_cast<Item*>(block_ + Arena::kBlockHeader); }
    Item& operator[](std::size_t i) const { return data()[i]; }

    [[gnu::always_inline]] Item& emplace_back() {
        if (size_ == capacity_) [[unlikely]]
            grow(size_ + 1);
        return *new (data() + size_++) Item();
    }
    void push_back(const Item& item) { emplace_back() = item; }
    // Only ever shrinks.
    void resize(std::size_t n) { size_ = n; }
    void release() {
        std::free(block_);
        block_ = nullptr;
        size_ = capacity_ = 0;
    }

    // The items from `base` on, kept in `arena`: handed over in their block when they are many,
    // copied otherwise. The stack is left holding the items below `base`.
    Item* keep_from(std::size_t base, Arena& arena) {
        const std::size_t n = size_ - base;
        if (n == 0) return nullptr;
        if (n * sizeof(Item) < kHandOverBytes || base > n) return copy_from(base, arena);
        char* full = block_;
        const std::size_t used = size_;
        block_ = nullptr;
        size_ = capacity_ = 0;
        try {
            grow(std::max<std::size_t>(base, 64));
        } catch (...) {
            std::free(block_);
            block_ = full;
            size_ = capacity_ = used;
            throw;
        }
        std::memcpy(data(), reinterpret_cast<Item*>(full + Arena::kBlockHeader), base * sizeof(Item));
        size_ = base;
        arena.adopt(full, used * sizeof(Item));
        return reinterpret_cast<Item*>(full + Arena::kBlockHeader) + base;
    }

private:
    Item* copy_from(std::size_t base, Arena& arena) const {
        const std::size_t n = size_ - base;
        Item* items = arena.allocate<Item>(n);
        // Most containers hold a few items: a loop the compiler unrolls beats a call to memcpy.
        const Item* from = data() + base;
        for (std::size_t i = 0; i < n; ++i) items[i] = from[i];
        return items;
    }
    void grow(std::size_t needed) {
        const std::size_t capacity = std::max({needed, capacity_ * 2, std::size_t{16}});
        void* grown = std::realloc(block_, Arena::kBlockHeader + capacity * sizeof(Item));
        if (!grown) throw std::bad_alloc();
        block_ = static_cast<char*>(grown);
        capacity_ = capacity;
    }

    char* block_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

static_assert(Arena::kBlockHeader % alignof(Value) == 0 && Arena::kBlockHeader % alignof(Member) == 0);

}  // namespace

// Where arrays and objects collect their items until their size is known; then they are kept
// in the arena in one piece. Values and members are plain bytes, so nothing is destroyed.
struct ReaderScratch {
    ScratchStack<Value> elements;
    ScratchStack<Member> members;
};

namespace {

ReaderScratch& thread_scratch() {
    thread_local ReaderScratch scratch;
    return scratch;
}

template <class Stack>
void give_back(Stack& items, std::size_t base) {
    items.resize(base);
    if (base == 0 && items.capacity_bytes() > kScratchKeepBytes) items.release();
}

}  // namespace

TextReader::TextReader(std::string_view text, Arena& arena)
    : text_(text),
      arena_(arena),
      scratch_(thread_scratch()),
      scratch_elements_base_(scratch_.elements.size()),
      scratch_members_base_(scratch_.members.size()) {}

TextReader::TextReader(char* text, std::size_t size, Arena& arena, InPlace) : TextReader({text, size}, arena) {
    in_place_ = text;
}

TextReader::~TextReader() {
    give_back(scratch_.elements, scratch_elements_base_);
    give_back(scratch_.members, scratch_members_base_);
}

// ---- errors -------------------------------------------------------------------------------

bool TextReader::fail_at(std::string reason, std::size_t index) {
    error_.reason = std::move(reason);
    error_.has_position = true;
    if (in_place_) {
        // One line: the text held no line feed before decoding.
        error_.line = 1;
        error_.column = index;
        return false;
    }
    std::string_view before = text_.substr(0, index);
    std::size_t last_newline = before.rfind('\n');
    std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    std::size_t lines_before = 0;
    for (std::size_t i = 0; i < start_of_line; ++i)
        if (text_[i] == '\n') ++lines_before;
    error_.line = 1 + lines_before;
    error_.column = index - start_of_line;
    return false;
}

bool TextReader::fail_taken(std::string reason) { return fail_at(std::move(reason), pos_); }

bool TextReader::fail_taken(Syntax fault) { return fail_at(std::string(sentence(fault)), pos_); }

bool TextReader::fail_next(Syntax fault) {
    return fail_at(std::string(sentence(fault)), std::min(text_.size(), pos_ + 1));
}

// ---- values -------------------------------------------------------------------------------

bool TextReader::read_value(Value& out) {
    int c = skip_space();
    switch (c) {
    case -1: return fail_next(Syntax::EofWhileParsingValue);
    case 'n':
        take();
        out = Value();
        return read_literal("ull");
    case 't':
        take();
        out = Value(true);
        return read_literal("rue");
    case 'f':
        take();
        out = Value(false);
        return read_literal("alse");
    case '-': take(); return read_number(false, out);
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        return read_number(true, out);
    case '"': {
        take();
        std::string_view text;
        if (!read_string_rest(text)) return false;
        out = Value(text);
        return true;
    }
    case '[': return read_array(out);
    case '{': return read_object(out);
    default: return fail_next(Syntax::ExpectedSomeValue);
    }
}

bool TextReader::read_literal(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ == text_.size()) return fail_taken(Syntax::EofWhileParsingValue);
        if (text_[pos_++] != expected) return fail_taken(Syntax::ExpectedSomeIdent);
    }
    return true;
}

namespace {

bool is_space_or_close(char c, char close) { return c == close || c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

// Compact text, the common case, skips the general step: an item starts right after the comma
// (or the bracket). Anything else takes the general step, faults included.
[[gnu::always_inline]] inline bool TextReader::step_to_element(bool& first, Next& next) {
    const std::size_t at = first ? pos_ : pos_ + 1;
    if (at < text_.size() && (first || text_[pos_] == ',') && !is_space_or_close(text_[at], ']')) {
        pos_ = at;
        first = false;
        next = Next::Item;
        return true;
    }
    return next_element(first, next);
}

// As for arrays: in compact text a key's quote comes right after the comma (or the brace).
[[gnu::always_inline]] inline bool TextReader::step_to_member(bool& first, Next& next) {
    const std::size_t at = first ? pos_ : pos_ + 1;
    if (at < text_.size() && (first || text_[pos_] == ',') && text_[at] == '"') {
        pos_ = at;
        first = false;
        next = Next::Item;
        return true;
    }
    return next_member(first, next);
}

// In compact text the colon comes right after the key.
[[gnu::always_inline]] inline bool TextReader::step_over_colon() {
    if (pos_ < text_.size() && text_[pos_] == ':') {
        take();
        return true;
    }
    return take_colon();
}

// Scalars and texts are read straight into their slot of the scratch stack. Arrays and objects
// grow that same stack while they are read, which may move it, so they are read aside first.
template <class Stack>
[[gnu::always_inline]] inline bool TextReader::read_item(Stack& stack) {
    int c = skip_space();
    if (c == '[' || c == '{') {
        Value nested;
        if (!read_value(nested)) return false;
        stack.push_back(nested);
        return true;
    }
    return read_value(stack.emplace_back());
}

template <class Stack>
[[gnu::always_inline]] inline bool TextReader::read_member_value(Stack& stack, std::size_t slot) {
    int c = skip_space();
    if (c == '"') {  // the most common value, without the general dispatch
        take();
        std::string_view text;
        if (!read_string_rest(text)) return false;
        stack[slot].value = Value(text);
        return true;
    }
    if (c == '[' || c == '{') {
        Value nested;
        if (!read_value(nested)) return false;
        stack[slot].value = nested;
        return true;
    }
    return read_value(stack[slot].value);
}

bool TextReader::read_array(Value& out) {
    if (!enter()) return false;
    take();
    auto& stack = scratch_.elements;
    const std::size_t base = stack.size();
    bool first = true;
    for (;;) {
        Next next;
        if (!step_to_element(first, next)) return false;
        if (next == Next::End) break;
        if (!read_item(stack)) return false;
    }
    const std::size_t count = stack.size() - base;
    out = Value(Array(stack.keep_from(base, arena_), count));
    stack.resize(base);
    leave();
    take_close();
    return true;
}

bool TextReader::read_object(Value& out) {
    if (!enter()) return false;
    take();
    auto& stack = scratch_.members;
    const std::size_t base = stack.size();
    bool first = true;
    for (;;) {
        Next next;
        if (!step_to_member(first, next)) return false;
        if (next == Next::End) break;
        const std::size_t slot = stack.size();
        if (!read_key(stack.emplace_back().key)) return false;
        if (!step_over_colon()) return false;
        if (!read_member_value(stack, slot)) return false;
    }
    const std::size_t count = stack.size() - base;
    out = Value(Object(stack.keep_from(base, arena_), count));
    stack.resize(base);
    leave();
    take_close();
    return true;
}

// ---- checking without keeping ---------------------------------------------------------------

// The walks below take the same steps as read_array and read_object, fast paths included, so
// that a fault is met at the same byte; only what they would keep is left out.
bool TextReader::skip_value() {
    switch (skip_space()) {
    case '"': take(); return skip_string_rest();
    case '[': return skip_array();
    case '{': return skip_object();
    default: {
        Value scalar;  // numbers and literals keep nothing anyway
        return read_value(scalar);
    }
    }
}

bool TextReader::skip_array() {
    if (!enter()) return false;
    take();
    bool first = true;
    for (;;) {
        Next next;
        if (!step_to_element(first, next)) return false;
        if (next == Next::End) break;
        if (!skip_value()) return false;
    }
    leave();
    take_close();
    return true;
}

bool TextReader::skip_object() {
    if (!enter()) return false;
    take();
    bool first = true;
    for (;;) {
        Next next;
        if (!step_to_member(first, next)) return false;
        if (next == Next::End) break;
        take();
        if (!skip_string_rest()) return false;
        if (!step_over_colon()) return false;
        if (!skip_value()) return false;
    }
    leave();
    take_close();
    return true;
}

bool TextReader::next_element(bool& first, Next& next) {
    int c = skip_space();
    if (c < 0) return fail_next(Syntax::EofWhileParsingList);
    next = Next::Item;
    if (c == ']') {
        next = Next::End;
    } else if (first) {
        first = false;
    } else if (c == ',') {
        take();
        c = skip_space();
        if (c == ']') return fail_next(Syntax::TrailingComma);
        if (c < 0) return fail_next(Syntax::EofWhileParsingValue);
    } else {
        return fail_next(Syntax::ExpectedListCommaOrEnd);
    }
    return true;
}

bool TextReader::next_member(bool& first, Next& next) {
    int c = skip_space();
    if (c == '}') {
        next = Next::End;
        return true;
    }
    if (c == ',' && !first) {
        take();
        c = skip_space();
    } else if (c < 0) {
        return fail_next(Syntax::EofWhileParsingObject);
    } else if (first) {
        first = false;
    } else {
        return fail_next(Syntax::ExpectedObjectCommaOrEnd);
    }
    if (c == '"') {
        next = Next::Item;
        return true;
    }
    if (c == '}') return fail_next(Syntax::TrailingComma);
    if (c < 0) return fail_next(Syntax::EofWhileParsingValue);
    return fail_next(Syntax::KeyMustBeAString);
}

bool TextReader::take_colon() {
    int c = skip_space();
    if (c == ':') {
        take();
        return true;
    }
    return fail_next(c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon);
}

bool TextReader::expect_end() {
    if (skip_space() < 0) return true;
    return fail_next(Syntax::TrailingCharacters);
}

// ---- numbers ------------------------------------------------------------------------------

// Integers stay integers while they fit (u64, or i64 when negative); everything else is
// converted once, correctly rounded, from the number's text.
bool TextReader::read_number(bool positive, Value& out) {
    const std::size_t start = positive ? pos_ : pos_ - 1;
    const std::size_t n = text_.size();
    if (pos_ == n) return fail_taken(Syntax::EofWhileParsingValue);
    const char lead = text_[pos_++];
    std::uint64_t significand = 0;
    bool too_long = false;  // the integer part does not fit in 64 bits
    if (lead == '0') {
        if (pos_ < n && is_digit(text_[pos_])) return fail_next(Syntax::InvalidNumber);
    } else if (lead >= '1' && lead <= '9') {
        significand = static_cast<std::uint64_t>(lead - '0');
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        while (pos_ < n && is_digit(text_[pos_])) {
            auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
            if (!too_long && significand > (kMax - digit) / 10) too_long = true;
            if (!too_long) significand = significand * 10 + digit;
            ++pos_;
        }
    } else {
        return fail_taken(Syntax::InvalidNumber);
    }
    const std::size_t int_digits = pos_ - (positive ? start : start + 1);
    bool nonzero_mantissa = lead != '0';
    std::size_t fraction_leading_zeros = 0;
    bool is_float = too_long;

    if (pos_ < n && text_[pos_] == '.') {
        take();
        const std::size_t fraction_start = pos_;
        while (pos_ < n && is_digit(text_[pos_])) {
            if (text_[pos_] != '0' && !nonzero_mantissa) {
                nonzero_mantissa = true;
                fraction_leading_zeros = pos_ - fraction_start;
            }
            ++pos_;
        }
        if (pos_ == fraction_start)
            return fail_next(pos_ == n ? Syntax::EofWhileParsingValue : Syntax::InvalidNumber);
        is_float = true;
    }
    std::int64_t exponent = 0;
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        bool zero_result = false;
        if (!read_exponent(nonzero_mantissa, exponent, zero_result)) return false;
        if (zero_result) {
            out = Value(positive ? 0.0 : -0.0);
            return true;
        }
        is_float = true;
    }

    if (!is_float) {
        if (positive) {
            out = Value(significand);
        } else if (significand == 0) {
            out = Value(-0.0);
        } else if (significand <= (std::uint64_t{1} << 63)) {
            out = Value(static_cast<std::int64_t>(0 - significand));
        } else {
            out = Value(-static_cast<double>(significand));
        }
        return true;
    }

    double d = 0;
    std::from_chars_result converted = std::from_chars(text_.data() + start, text_.data() + pos_, d);
    if (converted.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the decimal magnitude tells which.
        std::int64_t magnitude = lead != '0' ? static_cast<std::int64_t>(int_digits) + exponent
                                             : exponent - static_cast<std::int64_t>(fraction_leading_zeros);
        if (magnitude > 0) return fail_taken(Syntax::NumberOutOfRange);
        d = positive ? 0.0 : -0.0;
    }
    out = Value(d);
    return true;
}

// Reads the exponent whose 'e' is next. An exponent beyond 32 bits makes the number zero
// when it is negative or the mantissa is zero, and is out of range otherwise.
bool TextReader::read_exponent(bool nonzero_mantissa, std::int64_t& exponent, bool& zero_result) {
    const std::size_t n = text_.size();
    take();
    bool positive_exponent = true;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
        positive_exponent = text_[pos_] == '+';
        take();
    }
    if (pos_ == n) return fail_taken(Syntax::EofWhileParsingValue);
    char first = text_[pos_++];
    if (!is_digit(first)) return fail_taken(Syntax::InvalidNumber);
    std::int32_t value = first - '0';
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    while (pos_ < n && is_digit(text_[pos_])) {
        std::int32_t digit = text_[pos_++] - '0';
        if (value > (kMax - digit) / 10) {
            if (nonzero_mantissa && positive_exponent) return fail_taken(Syntax::NumberOutOfRange);
            while (pos_ < n && is_digit(text_[pos_])) ++pos_;
            zero_result = true;
            return true;
        }
        value = value * 10 + digit;
    }
    exponent = positive_exponent ? value : -static_cast<std::int64_t>(value);
    return true;
}

// ---- strings ------------------------------------------------------------------------------

// Plain strings are views into the text. A string with escapes is decoded into room that its
// escaped form bounds: in the arena, or over itself when reading in place.
bool TextReader::read_string_rest(std::string_view& out) {
    const std::size_t run = pos_;
    pos_ = plain_run_end(text_.data(), pos_, text_.size());
    if (pos_ < text_.size() && text_[pos_] == '"') {
        out = text_.substr(run, pos_ - run);
        ++pos_;
        return true;
    }
    if (in_place_) return decode_in_place(out, run);
    return read_string_with_escapes(out, run);
}

namespace {

// Where a string with escapes is decoded when it is not decoded in place; it then goes to the
// arena at its exact size.
std::string& decode_scratch() {
    thread_local std::string scratch;
    return scratch;
}

constexpr std::size_t kLongestEscape = 4;  // the UTF-8 of a surrogate pair
constexpr std::size_t kBlock = 16;

// Copies the plain bytes from `src` to `dest` until a byte that ends a plain run, or `n`;
// returns how many. Whole blocks are stored, the last one with bytes past the run, so `dest`
// needs room for a block more than it gets.
std::size_t copy_plain_run(char* dest, const char* src, std::size_t n) {
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    while (i + kBlock <= n) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), chunk);
        __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk);
        __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                    control);
        int mask = _mm_movemask_epi8(hits);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += kBlock;
    }
#endif
    while (i < n && !kStopsRun.stop[static_cast<unsigned char>(src[i])]) {
        dest[i] = src[i];
        ++i;
    }
    return i;
}

}  // namespace

// What a one-letter escape decodes to, or 0.
constexpr auto kSimpleEscapes = [] {
    struct Table { char decoded[256]; } t{};
    t.decoded[static_cast<unsigned char>('"')] = '"';
    t.decoded[static_cast<unsigned char>('\\')] = '\\';
    t.decoded[static_cast<unsigned char>('/')] = '/';
    t.decoded[static_cast<unsigned char>('b')] = '\b';
    t.decoded[static_cast<unsigned char>('f')] = '\f';
    t.decoded[static_cast<unsigned char>('n')] = '\n';
    t.decoded[static_cast<unsigned char>('r')] = '\r';
    t.decoded[static_cast<unsigned char>('t')] = '\t';
    return t;
}();

#ifdef __SSE2__
// Decodes in place from `r`, a block or more behind it at `w`, block by block, as long as each
// block holds nothing but plain bytes and one-letter escapes: the stops of a block are taken
// from one mask, and the plain pieces between them are copied eight bytes at a time, which is
// safe while the output trails by a block. Returns where it stopped: at a byte for the caller
// (the quote that ends the string, a fault, an escape it leaves to it) or, near the end of the
// text, anywhere; `w` follows.
std::size_t decode_blocks_behind(char* base, const char* data, std::size_t n, std::size_t r, std::size_t& w) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    auto copy8 = [](char* to, const char* from) {
        std::uint64_t word;
        std::memcpy(&word, from, 8);
        std::memcpy(to, &word, 8);
    };
    auto copy_piece = [&](std::size_t from, std::size_t length) {  // length <= kBlock
        copy8(base + w, data + from);
        if (length > 8) copy8(base + w + 8, data + from + 8);
        w += length;
    };
    // The copies may read up to a block past the block, never past the text.
    while (r + 2 * kBlock <= n) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + r));
        __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk);
        __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), control);
        auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(hits));
        std::size_t piece = r;  // the plain bytes not yet copied start here
        while (mask != 0) {
            const std::size_t stop = r + static_cast<std::size_t>(__builtin_ctz(mask));
            copy_piece(piece, stop - piece);
            const char decoded = data[stop] == '\\' ? kSimpleEscapes.decoded[static_cast<unsigned char>(data[stop + 1])] : 0;
            if (decoded == 0) return stop;
            base[w++] = decoded;
            piece = stop + 2;
            mask &= ~(std::uint32_t{3} << (stop - r));  // the backslash, and a letter that is a stop too
        }
        if (piece > r + kBlock) {
            r = piece;  // the block ended with an escape whose letter is past it
            continue;
        }
        copy_piece(piece, r + kBlock - piece);
        r += kBlock;
    }
    return r;
}
#endif

// The string decoded over itself: [run, pos_) is plain and already where it belongs, and `pos_`
// is at the first byte that ends it. The write position `w` trails the read position `r` by
// what the escapes so far saved; once that is a block or more, whole blocks are stored even
// where they carry bytes past a run, as those bytes have been read. Commands inside requests
// (a JSON text inside a JSON string) have an escape every few bytes, so this loop keeps each
// step cheap.
bool TextReader::decode_in_place(std::string_view& out, std::size_t run) {
    const char* data = text_.data();
    const std::size_t n = text_.size();
    char* base = in_place_;
    std::size_t r = pos_;
    std::size_t w = pos_;
    for (;;) {
        if (r == n) {
            pos_ = n;
            return fail_taken(Syntax::EofWhileParsingString);
        }
        const char c = data[r];
        if (c == '"') {
            pos_ = r + 1;
            out = std::string_view(base + run, w - run);
            return true;
        }
        if (c != '\\') {
            pos_ = r + 1;
            return fail_taken(Syntax::ControlCharacterInString);
        }
        if (r + 1 == n) {
            pos_ = n;
            return fail_taken(Syntax::EofWhileParsingString);
        }
        const char letter = data[r + 1];
        if (const char decoded = kSimpleEscapes.decoded[static_cast<unsigned char>(letter)]) {
            base[w++] = decoded;
            r += 2;
        } else if (letter == 'u') {
            pos_ = r + 2;
            std::size_t written = 0;
            if (!read_unicode_escape(base + w, written)) return false;
            w += written;
            r = pos_;
        } else {
            pos_ = r + 2;
            return fail_taken(Syntax::InvalidEscape);
        }
#ifdef __SSE2__
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i last_control = _mm_set1_epi8(0x1F);
        // Far enough behind, the output takes whole blocks of escapes at once.
        bool stopped = false;
        if (r - w >= kBlock) r = decode_blocks_behind(base, data, n, r, w);
        while (r + kBlock <= n) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + r));
            __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk);
            __m128i hits = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), control);
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
            if (mask == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(base + w), chunk);
                r += kBlock;
                w += kBlock;
                continue;
            }
            const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
            if (r - w >= kBlock) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(base + w), chunk);
            } else {
                for (std::size_t k = 0; k < plain; ++k) base[w + k] = data[r + k];
            }
            r += plain;
            w += plain;
            stopped = true;
            break;
        }
        if (stopped) continue;
#endif
        while (r < n && !kStopsRun.stop[static_cast<unsigned char>(data[r])]) base[w++] = data[r++];
    }
}

// Out of place, a string with escapes is decoded into the thread's scratch, each plain run
// copied as it is scanned and each escape decoded after it, then kept in the arena at its size.
bool TextReader::read_string_with_escapes(std::string_view& out, std::size_t run) {
    const char* data = text_.data();
    const std::size_t n = text_.size();
    std::string& scratch = decode_scratch();
    auto room = [&](std::size_t needed) {
        if (scratch.size() < needed) scratch.resize(std::max(scratch.size() * 2, needed));
    };
    // The bytes before the first escape have been scanned already.
    std::size_t used = pos_ - run;
    room(used + kLongestEscape);
    std::memcpy(scratch.data(), data + run, used);
    bool ok = false;
    for (;;) {
        if (pos_ == n) {
            fail_taken(Syntax::EofWhileParsingString);
            break;
        }
        const char c = data[pos_++];
        if (c == '"') {
            ok = true;
            break;
        }
        if (c != '\\') {
            fail_taken(Syntax::ControlCharacterInString);
            break;
        }
        std::size_t written = 0;
        if (!read_escape(scratch.data() + used, written)) break;
        used += written;
        // Room for the next block, and for an escape after it, is made before each block.
        for (;;) {
            room(used + 2 * kBlock + kLongestEscape);
            const std::size_t stretch = std::min(n - pos_, scratch.size() - used - kBlock - kLongestEscape);
            const std::size_t plain = copy_plain_run(scratch.data() + used, data + pos_, stretch);
            used += plain;
            pos_ += plain;
            if (plain < stretch || pos_ == n) break;
        }
    }
    out = {};
    if (ok && used > 0) {
        char* kept = static_cast<char*>(arena_.allocate_bytes(used));
        std::memcpy(kept, scratch.data(), used);
        out = std::string_view(kept, used);
    }
    if (scratch.size() > kScratchKeepBytes) std::string().swap(scratch);
    return ok;
}

// Each escape is checked as it is met, as the decoding readers do, into a few bytes that are
// thrown away.
bool TextReader::skip_string_rest() {
    const char* data = text_.data();
    const std::size_t n = text_.size();
    for (;;) {
        pos_ = plain_run_end(data, pos_, n);
        if (pos_ == n) return fail_taken(Syntax::EofWhileParsingString);
        const char c = data[pos_++];
        if (c == '"') return true;
        if (c != '\\') return fail_taken(Syntax::ControlCharacterInString);
        char decoded[kLongestEscape];
        std::size_t written = 0;
        if (!read_escape(decoded, written)) return false;
    }
}

bool TextReader::read_escape(char* dest, std::size_t& written) {
    if (pos_ == text_.size()) return fail_taken(Syntax::EofWhileParsingString);
    char decoded;
    switch (text_[pos_++]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': return read_unicode_escape(dest, written);
    default: return fail_taken(Syntax::InvalidEscape);
    }
    *dest = decoded;
    written = 1;
    return true;
}

bool TextReader::read_hex4(std::uint32_t& unit) {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return fail_taken(Syntax::EofWhileParsingString);
    }
    // The digits are taken one at a time, so a fault points at the first byte that is no digit.
    unit = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hex_digit_value(text_[pos_++]);
        if (digit < 0) return fail_taken(Syntax::InvalidEscape);
        unit = (unit << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
}

// A high surrogate must be followed at once by "\u" and a low surrogate; a low surrogate
// on its own is refused too.
bool TextReader::read_unicode_escape(char* dest, std::size_t& written) {
    std::uint32_t high = 0;
    if (!read_hex4(high)) return false;
    if (high >= 0xDC00 && high <= 0xDFFF) return fail_taken(Syntax::LoneLeadingSurrogate);
    if (high < 0xD800 || high > 0xDBFF) {
        written = encode_utf8(dest, high);
        return true;
    }
    for (char expected : {'\\', 'u'}) {
        if (pos_ == text_.size()) return fail_taken(Syntax::EofWhileParsingString);
        if (text_[pos_++] != expected) return fail_taken(Syntax::UnexpectedEndOfHexEscape);
    }
    std::uint32_t low = 0;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_taken(Syntax::LoneLeadingSurrogate);
    written = encode_utf8(dest, 0x10000 + (((high - 0xD800) << 10) | (low - 0xDC00)));
    return true;
}

// ---- whole texts --------------------------------------------------------------------------

namespace {

std::optional<Document> parse_into(std::string_view text, StorageRef storage, ReadError& error) {
    TextReader reader(text, storage->arena);
    Value value;
    if (!reader.read_value(value) || !reader.expect_end()) {
        error = std::move(reader.error());
        return std::nullopt;
    }
    return Document(value, std::move(storage));
}

}  // namespace

std::optional<Document> parse(std::string_view text, ReadError& error) {
    return parse_into(text, std::make_shared<Storage>(), error);
}

std::optional<Document> parse_owning(std::string text, ReadError& error) {
    auto storage = std::make_shared<Storage>();
    storage->text = std::move(text);
    std::string_view kept = storage->text;
    return parse_into(kept, std::move(storage), error);
}

}  // namespace quorvel::json
