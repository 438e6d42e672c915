#pragma once
// The fast text path shared by the compact writer and the row renderer: a growable write
// window straight into a std::string, and the string escaper that fills it.
//
// The escaper works at two levels. Level 1 writes a text's content inside a JSON string
// literal. Level 2 writes the level-1 form once more inside another literal, which is how a
// row's pretty text sits inside a response line: one pass instead of rendering and then
// escaping the rendered text. Bytes that are not valid UTF-8 go out as U+FFFD, so every text
// we write is valid UTF-8 whatever the driver handed us.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::json::detail {

// A write window at the end of a std::string. Callers ensure() room before writing through
// the raw pointer; the string is cut back to what was written when the sink goes away.
class Sink {
public:
    Sink(std::string& out, std::size_t hint) : out_(out), start_(out.size()) {
        out_.resize(start_ + hint);
        p_ = out_.data() + start_;
        limit_ = out_.data() + out_.size();
    }
    ~Sink() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    [[gnu::always_inline]] void ensure(std::size_t n) {
        if (static_cast<std::size_t>(limit_ - p_) < n) [[unlikely]]
            grow(n);
    }
    // For writers that keep the write position in a local (stores through a char pointer
    // would otherwise force the sink's members to be reloaded after every byte): hands back
    // the position `p` with room for `n` bytes after it.
    [[gnu::always_inline]] char* room(char* p, std::size_t n) {
        p_ = p;
        ensure(n);
        return p_;
    }
    char*& pos() { return p_; }
    void put(char c) { *p_++ = c; }
    void put(const char* text, std::size_t n) {
        std::memcpy(p_, text, n);
        p_ += n;
    }
    template <std::size_t N>
    void put(const char (&text)[N]) {
        put(text, N - 1);
    }
    // Forgets everything written through this sink.
    void rewind() { p_ = out_.data() + start_; }

private:
    [[gnu::noinline]] void grow(std::size_t n) {
        auto used = static_cast<std::size_t>(p_ - out_.data());
        // Doubles what this sink wrote, not the whole text it appends to: a row that outgrows
        // its first reservation must not zero-fill a copy of every earlier row.
        out_.resize(used + std::max(n, used - start_ + 64));
        p_ = out_.data() + used;
        limit_ = out_.data() + out_.size();
    }

    std::string& out_;
    std::size_t start_;
    char* p_;
    char* limit_;
};

// Room the escaper may need beyond its worst-case growth: whole-block stores and fixed-width
// copies of escape sequences.
inline constexpr std::size_t kEscapeSlack = 16;

// The most bytes one input byte can become at `Level` (\u0001 is six at level 1, \\u0001
// seven at level 2).
template <int Level>
inline constexpr std::size_t kMaxGrowth = Level == 1 ? 6 : 7;

struct EscapeEntry {
    std::uint8_t length;  // 0: the byte goes out as it is
    char text[8];
};

template <int Level>
struct EscapeTable {
    EscapeEntry entry[128];
};

template <int Level>
constexpr EscapeTable<Level> make_escape_table() {
    constexpr char hex[] = "0123456789abcdef";
    EscapeTable<Level> table{};
    for (int c = 0; c < 128; ++c) {
        char seq[8] = {};
        int n = 0;
        auto backslash = [&] {
            seq[n++] = '\\';
            if (Level == 2) seq[n++] = '\\';
        };
        switch (c) {
        case '"':
            backslash();
            if (Level == 2) seq[n++] = '\\';
            seq[n++] = '"';
            break;
        case '\\':
            backslash();
            backslash();
            break;
        case '\b': backslash(); seq[n++] = 'b'; break;
        case '\t': backslash(); seq[n++] = 't'; break;
        case '\n': backslash(); seq[n++] = 'n'; break;
        case '\f': backslash(); seq[n++] = 'f'; break;
        case '\r': backslash(); seq[n++] = 'r'; break;
        default:
            if (c < 0x20) {
                backslash();
                seq[n++] = 'u';
                seq[n++] = '0';
                seq[n++] = '0';
                seq[n++] = hex[c >> 4];
                seq[n++] = hex[c & 0xF];
            }
        }
        table.entry[c].length = static_cast<std::uint8_t>(n);
        for (int i = 0; i < 8; ++i) table.entry[c].text[i] = seq[i];
    }
    return table;
}

template <int Level>
inline constexpr EscapeTable<Level> kEscapeTable = make_escape_table<Level>();

// The length of the well-formed UTF-8 sequence that starts at `p` (a byte at or above 0x80),
// or 0 when there is none.
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
    unsigned c = p[0];
    auto avail = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t k) { return (p[k] & 0xC0u) == 0x80u; };
    if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (avail < 3 || !cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// The position of the first byte in the eight at `w` (read little-endian) that needs more
// than a copy: below 0x20, a quote, a backslash or non-ASCII; 8 when there is none. Borrows
// only run upwards from a byte that really matches, so the lowest flag is always genuine.
inline unsigned first_special_of_8(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::uint64_t flags = ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) |
                          has_zero(w ^ (ones * '\\')) | (w & highs);
    return flags == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(flags)) / 8u;
}

// Whether any byte of [p, end) needs more than a copy (see first_special_of_8).
inline bool has_special(const char* p, const char* end) {
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))),
            _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)));
        if (_mm_movemask_epi8(special) != 0) return true;
    }
#endif
    for (; end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (first_special_of_8(w) != 8) return true;
    }
    for (; p < end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80 || kEscapeTable<1>.entry[c].length != 0) return true;
    }
    return false;
}

// Escapes the input from `src` on, stopping at the first character that starts at or after
// `stop`; `end` bounds the text, so a character may run past `stop`. Bytes up to
// `readable_end` (at or after `end`) may be read, though not written out: short texts inside
// a larger buffer still go sixteen bytes at a time. `dst` needs room for
// (stop - src) * kMaxGrowth<Level> + kEscapeSlack bytes. Advances `src`, returns the new end
// of the output.
template <int Level>
char* escape_into(char* dst, const char*& src, const char* stop, const char* end, const char* readable_end) {
    const auto& table = kEscapeTable<Level>.entry;
    const char* p = src;
    while (p < stop) {
#if defined(__SSE2__)
        if (readable_end - p >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), block);
            // A signed compare with 0x20 catches control characters and every non-ASCII byte.
            const __m128i special = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))),
                _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
            auto left = static_cast<std::size_t>(stop - p);
            if (left < 16) mask |= 1u << left;  // the run ends at `stop` at the latest
            if (mask == 0) {
                p += 16;
                dst += 16;
                continue;
            }
            auto n = static_cast<unsigned>(__builtin_ctz(mask));
            p += n;
            dst += n;
            if (p >= stop) break;
        } else
#endif
        if (stop - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            std::memcpy(dst, &w, 8);
            unsigned n = first_special_of_8(w);
            p += n;
            dst += n;
            if (n == 8) continue;
        } else {
            auto c = static_cast<unsigned char>(*p);
            if (c < 0x80 && table[c].length == 0) {
                *dst++ = *p++;
                continue;
            }
        }
        // `p` is at a byte that needs care.
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            std::memcpy(dst, table[c].text, 8);
            dst += table[c].length;
            ++p;
            continue;
        }
        std::size_t len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                               reinterpret_cast<const unsigned char*>(end));
        if (len == 0) {
            std::memcpy(dst, "\xEF\xBF\xBD", 3);
            dst += 3;
            ++p;
        } else {
            std::memcpy(dst, p, 4 <= end - p ? 4 : len);
            dst += len;
            p += len;
        }
    }
    src = p;
    return dst;
}

// Input processed between two room checks: keeps the worst-case reservation of a long text
// modest.
inline constexpr std::size_t kEscapeChunk = 1u << 16;

// Writes the escaped content of [text, text + size) into `sink`, no quotes.
template <int Level>
void escape_to_sink(Sink& sink, const char* text, std::size_t size) {
    const char* src = text;
    const char* end = text + size;
    while (src < end) {
        const char* stop = end - src > static_cast<std::ptrdiff_t>(kEscapeChunk) ? src + kEscapeChunk : end;
        sink.ensure(static_cast<std::size_t>(stop - src) * kMaxGrowth<Level> + kEscapeSlack);
        sink.pos() = escape_into<Level>(sink.pos(), src, stop, end, end);
    }
}

}  // namespace quorvel::json::detail
