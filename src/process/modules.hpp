#pragma once
// quorvel's own modules, loaded when first needed: "mongo" (the engine, with the MongoDB
// driver) and "tunnel" (with the SSH library). A module is looked for beside the executable,
// as in the build tree, then in ../lib/quorvel, as installed; never on a search path or
// anywhere the environment names.

#include <string>
#include <string_view>

namespace quorvel {

// The address of `symbol` in module `name`, loaded on first use and kept for the life of the
// process; nullptr, with `error` saying why, when it cannot be had.
void* module_symbol(std::string_view name, const char* symbol, std::string& error);

}  // namespace quorvel
