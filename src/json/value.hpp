#pragma once
// The buffered JSON value: what the reader keeps of a text and what records are read from.
// Objects keep the order of the text and, as read, every repeated key.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::json {

class Value;

struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, Uint, Int, Double, String, Array, Object };

class Value {
public:
    // The constructors are defined below Member: clang instantiates the variant's
    // constructors where they are defined, and they need Member complete.
    Value() noexcept;
    Value(std::nullptr_t) noexcept;
    explicit Value(bool b);
    explicit Value(std::uint64_t u);
    // Signed integers are kept as such only when negative, as the reader does.
    explicit Value(std::int64_t i);
    explicit Value(double d);
    explicit Value(std::string s);
    explicit Value(std::string_view s);
    explicit Value(const char* s);
    explicit Value(Array a);
    explicit Value(Object o);

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_uint() const { return kind() == Kind::Uint; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_double() const { return kind() == Kind::Double; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    bool as_bool() const { return std::get<bool>(data_); }
    std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
    double as_double() const { return std::get<double>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // The first member named `key`, or nullptr (also when this is no object).
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value&, const Value&);

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(std::uint64_t u) : data_(u) {}
inline Value::Value(std::int64_t i) {
    if (i < 0) data_ = i; else data_ = static_cast<std::uint64_t>(i);
}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

// Defined once Member is complete: the variant holding an Object needs it.
inline bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

inline const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const Member& m : as_object())
        if (m.key == key) return &m.value;
    return nullptr;
}

// Collapses repeated keys at every depth: a key keeps the place of its first occurrence
// and the value of its last, as a JSON value held by a record does.
void collapse_repeated_keys(Value& value);

}  // namespace quorvel::json
