#include "json/value.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::json {

namespace {

// Above this many members a hash index beats comparing each key with the kept ones.
constexpr std::size_t kLinearLookupLimit = 16;

// Keeps the first place of each key with the value of its last occurrence. Members are moved
// only when an earlier repeat has opened a gap; kept keys never move again, so views of them
// stay valid. Returns how many members are kept.
std::size_t collapse_members(Object members) {
    const std::size_t n = members.size();
    if (n < 2) return n;
    std::unordered_map<std::string_view, std::size_t> index;
    const bool hashed = n > kLinearLookupLimit;
    if (hashed) index.reserve(n);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t earlier = kept;
        if (hashed) {
            auto found = index.find(members[i].key);
            if (found != index.end()) earlier = found->second;
        } else {
            for (std::size_t j = 0; j < kept; ++j)
                if (members[j].key == members[i].key) {
                    earlier = j;
                    break;
                }
        }
        if (earlier != kept) {
            members[earlier].value = members[i].value;
            continue;
        }
        if (kept != i) members[kept] = members[i];
        if (hashed) index.emplace(members[kept].key, kept);
        ++kept;
    }
    return kept;
}

}  // namespace

namespace {

bool is_container(const Value& value) { return value.is_array() || value.is_object(); }

}  // namespace

void collapse_repeated_keys(Value& value) {
    if (value.is_array()) {
        for (Value& item : value.as_array())
            if (is_container(item)) collapse_repeated_keys(item);
    } else if (value.is_object()) {
        if (value.as_object().size() > 1) value.truncate(collapse_members(value.as_object()));
        for (Member& member : value.as_object())
            if (is_container(member.value)) collapse_repeated_keys(member.value);
    }
}

bool operator==(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::Uint: return a.as_uint() == b.as_uint();
    case Kind::Int: return a.as_int() == b.as_int();
    case Kind::Double: return a.as_double() == b.as_double();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: {
        Array x = a.as_array(), y = b.as_array();
        return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case Kind::Object: {
        Object x = a.as_object(), y = b.as_object();
        return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    }
    return false;
}

// ---- arena ----------------------------------------------------------------------------------

struct Arena::Block {
    Block* next;
    std::size_t size;
    char* data() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// Blocks start small, for the many small texts, and double up to this size; a larger request
// gets a block of its own size.
constexpr std::size_t kFirstBlock = std::size_t{4} << 10;
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

void free_blocks(auto* block) {
    while (block) {
        auto* next = block->next;
        std::free(block);
        block = next;
    }
}

}  // namespace

Arena::~Arena() {
    free_blocks(blocks_);
    free_blocks(spare_);
}

void Arena::start_block(Block* block, std::size_t bytes) {
    block->next = blocks_;
    blocks_ = block;
    next_ = block->data() + bytes;
    end_ = block->data() + block->size;
}

void* Arena::allocate_slow(std::size_t bytes) {
    for (Block** at = &spare_; *at; at = &(*at)->next) {
        if ((*at)->size < bytes) continue;
        Block* block = *at;
        *at = block->next;
        start_block(block, bytes);
        return block->data();
    }
    std::size_t size = blocks_ ? std::min(blocks_->size * 2, kLargestBlock) : kFirstBlock;
    size = std::max(size, bytes);
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!block) throw std::bad_alloc();
    block->size = size;
    start_block(block, bytes);
    return block->data();
}

// The block comes in as the newest one, full: what is allocated next goes to a block of its own.
void Arena::adopt(void* memory, std::size_t bytes) {
    static_assert(sizeof(Block) == kBlockHeader);
    auto* block = static_cast<Block*>(memory);
    block->size = bytes;
    start_block(block, bytes);
}

void Arena::rewind(Mark m) {
    while (blocks_ && blocks_ != m.block) {
        Block* next = blocks_->next;
        blocks_->next = spare_;
        spare_ = blocks_;
        blocks_ = next;
    }
    if (!blocks_) {
        next_ = end_ = nullptr;
        return;
    }
    next_ = m.next ? m.next : blocks_->data();
    end_ = blocks_->data() + blocks_->size;
}

void Arena::clear(std::size_t keep_bytes) {
    rewind({nullptr, nullptr});
    std::size_t kept = 0;
    Block* kept_blocks = nullptr;
    Block* block = spare_;
    while (block) {
        Block* next = block->next;
        if (kept + block->size <= keep_bytes) {
            kept += block->size;
            block->next = kept_blocks;
            kept_blocks = block;
        } else {
            std::free(block);
        }
        block = next;
    }
    spare_ = kept_blocks;
}

// ---- reusable storages ----------------------------------------------------------------------

namespace {

constexpr std::size_t kKeptStorages = 1;  // requests are read one at a time
constexpr std::size_t kKeptBytes = std::size_t{8} << 20;  // of arena blocks, and of text

struct StoragePool {
    std::vector<std::unique_ptr<Storage>> free;
    ~StoragePool() { gone = true; }
    static thread_local bool gone;
};
thread_local bool StoragePool::gone = false;

StoragePool& storage_pool() {
    thread_local StoragePool pool;
    return pool;
}

void recycle(Storage* storage) {
    if (StoragePool::gone) {
        delete storage;
        return;
    }
    StoragePool& pool = storage_pool();
    if (pool.free.size() >= kKeptStorages) {
        delete storage;
        return;
    }
    storage->arena.clear(kKeptBytes);
    storage->text.clear();
    if (storage->text.capacity() > kKeptBytes) std::string().swap(storage->text);
    pool.free.emplace_back(storage);
}

}  // namespace

StorageRef reusable_storage() {
    std::unique_ptr<Storage> storage;
    if (!StoragePool::gone) {
        StoragePool& pool = storage_pool();
        if (!pool.free.empty()) {
            storage = std::move(pool.free.back());
            pool.free.pop_back();
        }
    }
    if (!storage) storage = std::make_unique<Storage>();
    return StorageRef(storage.release(), recycle);
}

}  // namespace quorvel::json
