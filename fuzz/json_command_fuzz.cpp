// The "execute" command text: any text gives a command or one DriverError, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/utf8.hpp"
#include "mongo/json_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!quorvel::json::is_valid_utf8(text)) return 0;
    auto command = quorvel::mongo::parse_json_command(text);
    if (!command) {
        const auto& code = command.error().code;
        if (code != "MONGO_QUERY" && code != "MONGO_BSON") __builtin_trap();
    }
    return 0;
}
