#pragma once
// Cell edits written back as $set updates on documents named by their _id.

#include <cstdint>

#include "core/records.hpp"
#include "core/result.hpp"
#include "mongo/session.hpp"

namespace quorvel::mongo {

// Applies the edits in order and stops at the first failure; the count of documents changed.
Result<std::uint64_t> apply_cell_edits(const Session& session, ApplyEditsRequest request);

}  // namespace quorvel::mongo
