/*
 * Checks raw bytes for strict UTF-8 and tests whether valid UTF-8 holds only Unicode white space.
 * is_valid_utf8 skips ASCII runs in bulk, 64 bytes at a time with SSE2 and then 8 at a time, and
 * checks each multi-byte sequence by its lead byte and continuation bytes.
 * is_unicode_white_space_only relies on that check having passed first, since its decoder reads
 * continuation bytes without any bounds check.
 */
#include "json/utf8.hpp"

#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quorvel::json {

namespace {

// Decodes the character at `i` of valid UTF-8 and moves `i` past it.
std::uint32_t decode(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    if (c < 0xE0) {
        // Example: bytes 0xC2 0xA0 give (0x02 << 6) | 0x20 = 0xA0.
        std::uint32_t cp = ((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
        i += 2;
        return cp;
    }
    if (c < 0xF0) {
        std::uint32_t cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
        i += 3;
        return cp;
    }
    std::uint32_t cp = ((c & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
                       (byte(i + 3) & 0x3Fu);
    i += 4;
    return cp;
}

bool is_white_space(std::uint32_t cp) {
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // ASCII runs are the common case: skip sixty-four bytes at a time, then eight.
#ifdef __SSE2__
        while (end - p >= 64) {
            const auto* block = reinterpret_cast<const __m128i*>(p);
            __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(block), _mm_loadu_si128(block + 1)),
                                       _mm_or_si128(_mm_loadu_si128(block + 2), _mm_loadu_si128(block + 3)));
            // The mask holds the high bit of each byte of the four blocks ORed together, so any
            // byte at 0x80 or above stops the skip.
            if (_mm_movemask_epi8(any) != 0) break;
            p += 64;
        }
#endif
        while (end - p >= 8) {
            std::uint64_t w;
            __builtin_memcpy(&w, p, 8);
            // A word with any high bit set is left to the byte-by-byte checks below.
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // Byte k must exist before the end and have the form 10xxxxxx, so a sequence cut off by
        // the end fails instead of reading past it.
        auto cont = [&](std::ptrdiff_t k) { return end - p > k && (p[k] & 0xC0) == 0x80; };
        // 0xC0 and 0xC1 could only encode ASCII overlong, so they fall through to the rejecting
        // branch, as do stray continuation bytes and 0xF5 up.
        if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(1)) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) return false;
            if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
            if (c == 0xED && p[1] > 0x9F) return false;  // surrogates
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return false;
            if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
            if (c == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

bool is_unicode_white_space_only(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size())
        if (!is_white_space(decode(text, i))) return false;
    return true;
}

}  // namespace quorvel::json
