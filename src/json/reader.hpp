#pragma once
// The JSON reader. Its error sentences and positions are part of the protocol: they reach
// the client inside "BAD_REQUEST" and "MONGO_QUERY" messages exactly as written here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace quorvel::json {

inline constexpr int kMaxDepth = 127;

// A reader error: its sentence and, for errors found in the text, where it was found.
struct ReadError {
    std::string reason;
    bool has_position = false;
    std::size_t line = 0;
    std::size_t column = 0;

    // "reason" or "reason at line L column C".
    std::string display() const;
};

// The found-part of "invalid type: {}, expected {}": how a value is named in error texts.
std::string describe(const Value& value);

// A text quoted in an error text shows this many bytes of itself at most, so that the error
// and its answer stay small whatever the line held.
inline constexpr std::size_t kShownTextBytes = 1024;
// `text` as an error text shows it: whole, or its first kShownTextBytes at most, cut before a
// character, and "…".
std::string shown_text(std::string_view text);

// Reads a whole text as one JSON value (white space around it allowed, nothing else).
// Repeated keys are kept; callers that want a plain JSON value collapse them.
// On failure returns std::nullopt and fills `error`.
// The document's texts may be views into `text`, which must outlive it.
std::optional<Document> parse(std::string_view text, ReadError& error);

// The same, for a document that keeps its text.
std::optional<Document> parse_owning(std::string text, ReadError& error);

// The syntax faults a text can show.
enum class Syntax : std::uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    ControlCharacterInString,
    KeyMustBeAString,
    LoneLeadingSurrogate,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

std::string_view sentence(Syntax fault);

// A reading place in one JSON text. parse() is built on it, and so is any reader that walks
// a text itself, such as the request envelope, which takes some values apart on the fly and
// buffers the rest.
//
// Positions: a fault seen while looking at the next byte, before taking it, points at that
// byte; a fault in a byte already taken points at the last byte taken. Errors without a
// position of their own (a value of the wrong type) are placed at the last byte taken.
struct ReaderScratch;

class TextReader {
public:
    // Arrays, objects and decoded texts go into `arena`; texts without escapes are views into
    // `text`.
    TextReader(std::string_view text, Arena& arena);
    // Decodes texts with escapes over the text itself, so that every text is a view into it
    // (a decoded text is never longer than its escaped form). The text must hold no line feed:
    // what is decoded may, and positions then need no counting of lines.
    struct InPlace {};
    TextReader(char* text, std::size_t size, Arena& arena, InPlace);
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // Skips JSON white space; returns the next byte without taking it, or -1 at the end.
    int skip_space() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++pos_;
        }
        return -1;
    }
    void take() { ++pos_; }
    std::size_t consumed() const { return pos_; }

    // Reads one value (white space before it skipped) into `out`.
    bool read_value(Value& out);
    // Reads the rest of a string whose opening quote has been taken, escapes resolved.
    bool read_string_rest(std::string_view& out);
    // Checks one value as read_value would, with the same faults at the same places, and keeps
    // nothing of it: no item, no decoded text, and the text itself left as it is (so that it
    // can be read again from where it began). What it takes is bounded by the nesting.
    bool skip_value();
    // Moves the reading place back (or on) to `index`, a place this reader has been at.
    void seek(std::size_t index) { pos_ = index; }

    // Walking an object or an array whose opening brace or bracket has been taken.
    enum class Next : std::uint8_t { Item, End };
    // Before each member: takes the comma between members. On Item the key's opening quote
    // is next; on End the closing brace is next, not taken.
    bool next_member(bool& first, Next& next);
    // Takes the key whose opening quote is next.
    bool read_key(std::string_view& key) {
        take();
        return read_string_rest(key);
    }
    bool take_colon();
    // Before each element: takes the comma between elements. On End the closing bracket
    // is next, not taken.
    bool next_element(bool& first, Next& next);
    // Counts one more level of nesting before an opening bracket or brace is taken.
    bool enter() {
        if (--depth_left_ == 0) return fail_next(Syntax::RecursionLimitExceeded);
        return true;
    }
    void leave() { ++depth_left_; }
    // Skips white space and takes the closing brace or bracket that next_* reported.
    void take_close() {
        skip_space();
        take();
    }
    // Only white space may follow.
    bool expect_end();

    // Records a fault and returns false.
    bool fail_taken(Syntax fault);
    bool fail_next(Syntax fault);
    bool fail_taken(std::string reason);
    bool fail_at(std::string reason, std::size_t index);

    ReadError& error() { return error_; }
    Arena& arena() { return arena_; }

private:
    bool read_literal(std::string_view rest);
    bool read_number(bool positive, Value& out);
    bool read_exponent(bool nonzero_mantissa, std::int64_t& exponent, bool& zero_result);
    bool read_string_with_escapes(std::string_view& out, std::size_t run);
    bool decode_in_place(std::string_view& out, std::size_t run);
    bool read_escape(char* dest, std::size_t& written);
    bool read_unicode_escape(char* dest, std::size_t& written);
    bool read_hex4(std::uint32_t& unit);
    bool skip_string_rest();
    bool skip_array();
    bool step_to_element(bool& first, Next& next);
    bool step_to_member(bool& first, Next& next);
    bool step_over_colon();
    bool skip_object();
    template <class Stack>
    bool read_item(Stack& stack);
    template <class Stack>
    bool read_member_value(Stack& stack, std::size_t slot);
    bool read_array(Value& out);
    bool read_object(Value& out);

    std::string_view text_;
    char* in_place_ = nullptr;  // the text itself, when escaped texts are decoded over it
    Arena& arena_;
    std::size_t pos_ = 0;
    // Where arrays and objects collect their items before they are stored at their final
    // size; shared by the readers of one thread, each using the part above where it began.
    ReaderScratch& scratch_;
    std::size_t scratch_elements_base_;
    std::size_t scratch_members_base_;
    int depth_left_ = kMaxDepth + 1;
    ReadError error_;
};

}  // namespace quorvel::json
