/*
 * Loads the program's shared modules by name when first asked for and looks up symbols in them.
 * open_module builds two candidate paths from the executable's directory and opens the first file
 * that exists with dlopen. The handle is cached in a static map, so each module is opened once per
 * process. module_symbol then resolves a symbol through dlsym, and a failure at either step
 * becomes an engine-unsupported error carrying the loader's message.
 */
#include "process/modules.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/codes.hpp"

namespace quorvel {

namespace {

// readlink writes no terminating NUL, so the string is cut to the n bytes it returned; on failure,
// or with no slash, the result is empty and module paths then start at "/".
std::string executable_dir() {
    std::string path(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0) return {};
    path.resize(static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

// With the executable at /opt/q/bin/quorvel and name "tunnel", this gives
// /opt/q/bin/libquorvel-tunnel.so, then /opt/q/bin/../lib/quorvel/libquorvel-tunnel.so.
std::vector<std::string> module_paths(std::string_view name) {
    std::string dir = executable_dir();
    std::string file = "libquorvel-" + std::string(name) + ".so";
    return {dir + "/" + file, dir + "/../lib/quorvel/" + file};
}

DriverError cannot_load(std::string reason) { return driver_error(codes::kEngineUnsupported, std::move(reason)); }

Result<void*> open_module(std::string_view name) {
    static std::map<std::string, void*, std::less<>> opened;
    if (auto it = opened.find(name); it != opened.end()) return it->second;
    for (const std::string& path : module_paths(name)) {
        if (::access(path.c_str(), F_OK) != 0) continue;
        // Local binding: a module's libraries stay out of the other module's way.
        if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            opened.emplace(std::string(name), handle);
            return handle;
        }
        // Only the first existing file is tried: when dlopen fails on it, the search ends here
        // without trying the next path.
        const char* why = ::dlerror();
        return cannot_load(why ? why : "cannot load " + path);
    }
    return cannot_load("module " + std::string(name) + " not found beside " + executable_dir());
}

}  // namespace

Result<void*> module_symbol(std::string_view name, const char* symbol) {
    Result<void*> handle = open_module(name);
    if (!handle) return handle;
    void* address = ::dlsym(*handle, symbol);
    if (!address) {
        const char* why = ::dlerror();
        return cannot_load(why ? why : std::string("no ") + symbol + " in module " + std::string(name));
    }
    return address;
}

}  // namespace quorvel
