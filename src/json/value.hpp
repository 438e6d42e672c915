#pragma once
// The buffered JSON value: what the reader keeps of a text and what records are read from.
// Objects keep the order of the text and, as read, every repeated key.
//
// A Value is a small handle (16 bytes, copied freely) into memory it does not own: texts
// without escapes are views into the text that was read, and everything else (arrays, objects,
// decoded texts) lies in the Storage of the document it was read into. Whoever keeps a Value
// keeps that storage, and the text it was read from, alive: a Document does both.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvel::json {

class Value;
struct Member;
class Document;

enum class Kind : std::uint8_t { Null, Bool, Uint, Int, Double, String, Array, Object };

// A run of items in a document's storage, as as_array() and as_object() hand it out. Like a
// span, it does not own its items and a const run still hands out items that can be changed.
template <class Item>
class Items {
public:
    Items() = default;
    Items(Item* data, std::size_t size) : data_(data), size_(size) {}

    Item* begin() const { return data_; }
    Item* end() const { return data_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Item& operator[](std::size_t i) const { return data_[i]; }
    Item& front() const { return data_[0]; }
    Item& back() const { return data_[size_ - 1]; }
    Item& at(std::size_t i) const {
        if (i >= size_) throw std::out_of_range("json::Items::at");
        return data_[i];
    }

private:
    Item* data_ = nullptr;
    std::size_t size_ = 0;
};

using Array = Items<Value>;
using Object = Items<Member>;

class Value {
public:
    Value() noexcept : uint_(0), tag_(tag(Kind::Null, 0)) {}
    Value(std::nullptr_t) noexcept : Value() {}
    explicit Value(bool b) : uint_(b ? 1 : 0), tag_(tag(Kind::Bool, 0)) {}
    explicit Value(std::uint64_t u) : uint_(u), tag_(tag(Kind::Uint, 0)) {}
    // Signed integers are kept as such only when negative, as the reader does.
    explicit Value(std::int64_t i) : int_(i), tag_(tag(i < 0 ? Kind::Int : Kind::Uint, 0)) {}
    explicit Value(double d) : double_(d), tag_(tag(Kind::Double, 0)) {}
    // A view of `s`: the text must outlive the value.
    explicit Value(std::string_view s) : text_(s.data()), tag_(tag(Kind::String, s.size())) {}
    explicit Value(const char* s) : Value(std::string_view(s)) {}
    // A temporary text would be gone before its view.
    explicit Value(std::string&&) = delete;
    // So would a temporary document's storage: keep the Document itself.
    Value(const Value&) = default;
    Value& operator=(const Value&) = default;
    Value(Document&&) = delete;
    Value& operator=(Document&&) = delete;
    // Views of items kept elsewhere (a document's storage, or the caller's own array).
    explicit Value(Array items) : items_(items.begin()), tag_(tag(Kind::Array, items.size())) {}
    explicit Value(Object members) : members_(members.begin()), tag_(tag(Kind::Object, members.size())) {}

    Kind kind() const { return static_cast<Kind>(tag_ & 0xFF); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_uint() const { return kind() == Kind::Uint; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_double() const { return kind() == Kind::Double; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    bool as_bool() const { return uint_ != 0; }
    std::uint64_t as_uint() const { return uint_; }
    std::int64_t as_int() const { return int_; }
    double as_double() const { return double_; }
    std::string_view as_string() const { return {text_, size()}; }
    Array as_array() const { return {items_, size()}; }
    Object as_object() const { return {members_, size()}; }

    // The first member named `key`, or nullptr (also when this is no object).
    const Value* find(std::string_view key) const;

    // Shortens an array or an object to its first `n` items.
    void truncate(std::size_t n) { tag_ = tag(kind(), n); }

    friend bool operator==(const Value&, const Value&);

private:
    static constexpr std::uint64_t tag(Kind kind, std::size_t size) {
        return static_cast<std::uint64_t>(kind) | (static_cast<std::uint64_t>(size) << 8);
    }
    std::size_t size() const { return static_cast<std::size_t>(tag_ >> 8); }

    union {
        const char* text_;
        Value* items_;
        Member* members_;
        std::uint64_t uint_;
        std::int64_t int_;
        double double_;
    };
    std::uint64_t tag_;  // the kind in the low byte, the size of a text or of items above it
};

struct Member {
    std::string_view key;
    Value value;
    friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

// The reader copies values and members about as plain bytes, and a tree of them is given back
// with its arena, nothing destroyed one by one.
static_assert(sizeof(Value) == 16 && std::is_trivially_copyable_v<Value> && std::is_trivially_destructible_v<Value>);
static_assert(std::is_trivially_copyable_v<Member> && std::is_trivially_destructible_v<Member>);

inline const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const Member& m : as_object())
        if (m.key == key) return &m.value;
    return nullptr;
}

// Collapses repeated keys at every depth: a key keeps the place of its first occurrence
// and the value of its last, as a JSON value held by a record does.
void collapse_repeated_keys(Value& value);

// ---- where values live ----------------------------------------------------------------------

// Bump allocation in blocks that grow with what is asked of them; everything is given back
// at once. A mark taken before reading a value lets the reader give back what it took.
class Arena {
public:
    Arena() = default;
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // Room for `count` objects of type T (trivially destructible), aligned for them.
    template <class T>
    T* allocate(std::size_t count) {
        static_assert(alignof(T) <= kAlign);
        return static_cast<T*>(allocate_bytes(count * sizeof(T)));
    }
    void* allocate_bytes(std::size_t bytes) {
        bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
        if (static_cast<std::size_t>(end_ - next_) < bytes) [[unlikely]]
            return allocate_slow(bytes);
        void* at = next_;
        next_ += bytes;
        return at;
    }
    struct Mark {
        void* block;
        char* next;
    };
    Mark mark() const { return {blocks_, next_}; }
    // Gives back everything allocated since `m`.
    void rewind(Mark m);
    // Gives back everything, keeping up to `keep_bytes` of blocks for what is allocated next.
    void clear(std::size_t keep_bytes);

    // The room a block of memory given to the arena keeps free at its start, for the arena's
    // own use.
    static constexpr std::size_t kBlockHeader = 16;
    // Takes over `memory`, from malloc, whose first kBlockHeader bytes are free and whose
    // `bytes` after them are in use: it is given back with the arena's own blocks.
    void adopt(void* memory, std::size_t bytes);

private:
    static constexpr std::size_t kAlign = 8;
    void* allocate_slow(std::size_t bytes);

    struct Block;
    void start_block(Block* block, std::size_t bytes);
    Block* blocks_ = nullptr;  // in use, the newest first
    Block* spare_ = nullptr;   // given back, for reuse
    char* next_ = nullptr;
    char* end_ = nullptr;
};

// What a document's values may point into: its arena and, when the document owns it, the text
// it was read from.
struct Storage {
    Arena arena;
    std::string text;
};

using StorageRef = std::shared_ptr<Storage>;

// A storage for one request at a time. It comes from the few that this thread keeps and goes
// back to them, emptied, when its last user lets go of it: the next request then finds its
// memory mapped already instead of faulting in fresh pages for every line.
StorageRef reusable_storage();

// A value together with what keeps it alive. It reads like the Value it holds.
class Document : public Value {
public:
    Document() = default;
    Document(Value root, StorageRef storage) : Value(root), storage_(std::move(storage)) {}

    const StorageRef& storage() const { return storage_; }

private:
    StorageRef storage_;
};

}  // namespace quorvel::json
