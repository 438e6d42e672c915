#include "mongo/client_log.hpp"

#include <mutex>
#include <string>
#include <string_view>

#include <mongoc/mongoc.h>
#include <spdlog/common.h>

#include "process/logging.hpp"
#include "process/secrets.hpp"

namespace quorvel::mongo {

namespace {

thread_local ClientComplaints* active_complaints = nullptr;

spdlog::level::level_enum level_of(mongoc_log_level_t level) {
    switch (level) {
        case MONGOC_LOG_LEVEL_ERROR: return spdlog::level::err;
        case MONGOC_LOG_LEVEL_CRITICAL: return spdlog::level::critical;
        case MONGOC_LOG_LEVEL_WARNING: return spdlog::level::warn;
        case MONGOC_LOG_LEVEL_MESSAGE:
        case MONGOC_LOG_LEVEL_INFO: return spdlog::level::info;
        case MONGOC_LOG_LEVEL_DEBUG: return spdlog::level::debug;
        case MONGOC_LOG_LEVEL_TRACE: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// The driver quotes its error messages at the end of some lines, cut at the size of its error
// buffer: "Authentication failed: %s", "Failed authentication to %s (%s)". A line that long
// may end, or end but for the closing parenthesis, inside a password.
std::string masked_line(std::string_view text) {
    constexpr std::size_t kCutMessage = sizeof(bson_error_t::message) - 1;
    if (text.size() < kCutMessage) return std::string(text);
    if (text.ends_with(')')) return redact_cut(text.substr(0, text.size() - 1)) + ")";
    return redact_cut(text);
}

// The driver's default handler writes its chattier levels to standard output, which carries
// only responses here; every line goes to the process logger instead, masked there.
// It runs inside the driver's C code, which no exception may cross: a line that memory cannot
// hold is dropped.
void route_to_logger(mongoc_log_level_t level, const char* domain, const char* message, void*) noexcept {
    try {
        std::string_view text = message ? message : "";
        if (active_complaints && level <= MONGOC_LOG_LEVEL_WARNING) active_complaints->add(std::string(text));
        if (active_complaints && !active_complaints->logs_lines()) return;
        const std::string line = masked_line(text);
        log_message(domain ? domain : "mongoc", level_of(level), line);
        // A single-threaded client tells of a refused login only at debug level, where a pooled
        // one warned "Failed authentication to HOST (...)": the warning stays.
        constexpr std::string_view kRefusedLogin = "Authentication failed: ";
        if (level == MONGOC_LOG_LEVEL_DEBUG && domain && std::string_view(domain) == "cluster" &&
            line.starts_with(kRefusedLogin))
            log_message("cluster", spdlog::level::warn, "Failed authentication (" + line.substr(kRefusedLogin.size()) + ")");
    } catch (...) {
    }
}

}  // namespace

ClientComplaints::ClientComplaints(Logging logging) : logging_(logging), previous_(active_complaints) {
    active_complaints = this;
}
ClientComplaints::~ClientComplaints() { active_complaints = previous_; }

void install_client_log_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        mongoc_log_set_handler(route_to_logger, nullptr);
        mongoc_init();
    });
}

}  // namespace quorvel::mongo
