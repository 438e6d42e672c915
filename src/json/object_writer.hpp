#pragma once
// A writer of compact JSON objects and arrays into a string, for building result texts: it
// puts the commas and colons, escapes through the compact writer, and in debug builds checks
// that every key stands in an object, every value where one may stand, and every container
// is closed in order.

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"

namespace quorvel::json {

class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) {}

    // Continues inside an object that already holds members, written before `out` was handed
    // over: the next key is preceded by a comma, and end_object() closes that object.
    struct InObject {};
    ObjectWriter(std::string& out, InObject) : out_(out) { open(Frame::Object, /*has_members=*/true); }

    ObjectWriter& begin_object() { return open_value('{', Frame::Object); }
    ObjectWriter& end_object() { return close('}', Frame::Object); }
    ObjectWriter& begin_array() { return open_value('[', Frame::Array); }
    ObjectWriter& end_array() { return close(']', Frame::Array); }

    ObjectWriter& key(std::string_view name) {
        assert(!frames_.empty() && frames_.back().kind == Frame::Object && !frames_.back().awaiting_value);
        separate();
        append_string(out_, name);
        out_.push_back(':');
        frames_.back().awaiting_value = true;
        return *this;
    }

    ObjectWriter& string(std::string_view text) {
        before_value();
        append_string(out_, text);
        return *this;
    }
    ObjectWriter& number(std::uint64_t n) {
        before_value();
        out_ += std::to_string(n);
        return *this;
    }
    ObjectWriter& boolean(bool b) {
        before_value();
        out_ += b ? "true" : "false";
        return *this;
    }
    ObjectWriter& null() {
        before_value();
        out_ += "null";
        return *this;
    }
    // A value that is already compact JSON text.
    ObjectWriter& raw(std::string_view json_text) {
        before_value();
        out_ += json_text;
        return *this;
    }
    template <class Strings>
    ObjectWriter& strings(const Strings& items) {
        begin_array();
        for (const auto& item : items) string(item);
        return end_array();
    }

    // After the last close: nothing is left open (checked in debug builds).
    bool done() const { return frames_.empty(); }

private:
    struct Frame {
        enum Kind : std::uint8_t { Object, Array } kind;
        bool has_members = false;
        bool awaiting_value = false;  // a key was written, its value not yet
    };

    void open(Frame::Kind kind, bool has_members) { frames_.push_back(Frame{kind, has_members, false}); }

    // A comma before every member or element but the first.
    void separate() {
        if (frames_.back().has_members) out_.push_back(',');
        frames_.back().has_members = true;
    }

    void before_value() {
        if (frames_.empty()) return;  // the whole text is this one value
        Frame& top = frames_.back();
        if (top.kind == Frame::Object) {
            assert(top.awaiting_value && "a value in an object needs its key first");
            top.awaiting_value = false;
        } else {
            separate();
        }
    }

    ObjectWriter& open_value(char bracket, Frame::Kind kind) {
        before_value();
        out_.push_back(bracket);
        open(kind, false);
        return *this;
    }

    ObjectWriter& close(char bracket, [[maybe_unused]] Frame::Kind kind) {
        assert(!frames_.empty() && frames_.back().kind == kind && !frames_.back().awaiting_value);
        frames_.pop_back();
        out_.push_back(bracket);
        return *this;
    }

    std::string& out_;
    std::vector<Frame> frames_;
};

}  // namespace quorvel::json
