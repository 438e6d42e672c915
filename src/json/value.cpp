#include "json/value.hpp"

#include <string_view>
#include <unordered_map>

namespace quorvel::json {

namespace {

// Above this many members a hash index beats comparing each key with the kept ones.
constexpr std::size_t kLinearLookupLimit = 16;

// Keeps the first place of each key with the value of its last occurrence. Members are moved
// only when an earlier repeat has opened a gap; kept keys never move again, so views of them
// stay valid.
void collapse_members(Object& members) {
    const std::size_t n = members.size();
    if (n < 2) return;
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
            members[earlier].value = std::move(members[i].value);
            continue;
        }
        if (kept != i) members[kept] = std::move(members[i]);
        if (hashed) index.emplace(members[kept].key, kept);
        ++kept;
    }
    members.resize(kept);
}

}  // namespace

void collapse_repeated_keys(Value& value) {
    if (value.is_array()) {
        for (Value& item : value.as_array()) collapse_repeated_keys(item);
    } else if (value.is_object()) {
        Object& members = value.as_object();
        collapse_members(members);
        for (Member& member : members) collapse_repeated_keys(member.value);
    }
}

}  // namespace quorvel::json
