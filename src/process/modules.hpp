#pragma once
// quorvel's own modules, loaded when first needed: "mongo" (the engine, with the MongoDB
// driver) and "tunnel" (with the SSH library). A module is looked for beside the executable,
// as in the build tree, then in ../lib/quorvel, as installed; never on a search path or
// anywhere the environment names.

#include <string_view>

#include "core/result.hpp"

namespace quorvel {

// The address of `symbol` in module `name`, loaded on first use and kept for the life of the
// process. When it cannot be had, the error ("ENGINE_UNSUPPORTED": the module's part is not
// served) says why in the loader's words; callers log that and answer with their own text.
Result<void*> module_symbol(std::string_view name, const char* symbol);

}  // namespace quorvel
