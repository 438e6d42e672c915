/*
 * Filters log lines and writes them to standard error. init_logging turns the filter text into a
 * process-wide list of directives. It falls back to "warn" when the text is unset, is not valid
 * UTF-8, or yields no directive, and it also records the colour style. log_enabled checks a line's
 * target and level against that list, and log_message redacts the lines that pass and writes them
 * through a logger built on first use. The sink takes the style only when it is made, so
 * init_logging must run before the first line passes the filter.
 */
#include "process/logging.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "json/utf8.hpp"
#include "process/secrets.hpp"

namespace quorvel {

namespace {

// One parsed filter item. An empty target matches every target, because every string starts with
// the empty string.
struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
};

std::vector<Directive>& directives() {
    static std::vector<Directive> d;
    return d;
}

// The match ignores the case of `word` against the lowercase names, so "WARN" gives warn, while
// "warning" fails on its length alone.
bool parse_level(std::string_view word, spdlog::level::level_enum& level) {
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
        {"off", spdlog::level::off},     {"error", spdlog::level::err}, {"warn", spdlog::level::warn},
        {"info", spdlog::level::info},   {"debug", spdlog::level::debug},
        {"trace", spdlog::level::trace},
    };
    for (auto [name, value] : kLevels) {
        if (word.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(word[i])) != name[i]) same = false;
        if (same) {
            level = value;
            return true;
        }
    }
    return false;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "info,net=debug, x" gives {"",info}, {"net",debug} and {"x",trace}. A bare word that is not a
// level becomes a target at trace, and an item such as "a=bogus" is dropped.
std::vector<Directive> parse_directives(std::string_view text) {
    std::vector<Directive> out;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        // A trailing comma leaves an empty item, which the next check skips.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        std::size_t eq = item.find('=');
        spdlog::level::level_enum level;
        if (eq == std::string_view::npos) {
            if (parse_level(item, level)) out.push_back({"", level});
            else out.push_back({std::string(item), spdlog::level::trace});
        } else if (parse_level(trim(item.substr(eq + 1)), level)) {
            out.push_back({std::string(trim(item.substr(0, eq))), level});
        }
    }
    return out;
}

// A null style or any unknown word means automatic.
spdlog::color_mode color_mode_from(const char* style) {
    std::string_view s = style ? style : "auto";
    if (s == "always") return spdlog::color_mode::always;
    if (s == "never") return spdlog::color_mode::never;
    return spdlog::color_mode::automatic;
}

spdlog::color_mode& style() {
    static spdlog::color_mode mode = spdlog::color_mode::automatic;
    return mode;
}

// Made with the first line that passes the filter: most runs log nothing, and start sooner
// without it. The driver's and the forwarders' threads log too, hence the once.
spdlog::logger& logger() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(style());
        auto made = std::make_shared<spdlog::logger>("quorvel", std::move(sink));
        // Filtering is done by log_enabled, so the logger passes every level and flushes after
        // each line.
        made->set_level(spdlog::level::trace);
        made->flush_on(spdlog::level::trace);
        spdlog::set_default_logger(std::move(made));
    });
    return *spdlog::default_logger_raw();
}

}  // namespace

void init_logging() {
    const char* filter = std::getenv("QUORVEL_LOG");
    std::string_view text = filter && json::is_valid_utf8(filter) ? filter : "warn";
    directives() = parse_directives(text);
    if (directives().empty()) directives().push_back({"", spdlog::level::warn});

    style() = color_mode_from(std::getenv("QUORVEL_LOG_STYLE"));
}

bool log_enabled(std::string_view target, spdlog::level::level_enum level) {
    // The most specific directive (longest matching target) decides.
    const Directive* best = nullptr;
    for (const Directive& d : directives()) {
        if (!target.starts_with(d.target)) continue;
        // With >=, a later directive of equal target length wins: "net=debug,net=warn" leaves net
        // at warn.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    // When no directive matches, the threshold is off and the line is dropped.
    spdlog::level::level_enum threshold = best ? best->level : spdlog::level::off;
    return threshold != spdlog::level::off && level >= threshold;
}

void log_message(std::string_view target, spdlog::level::level_enum level, std::string_view text) {
    if (!log_enabled(target, level)) return;
    // Redaction runs only after the filter passes, so dropped lines cost nothing.
    std::string line = redact(text);
    logger().log(level, "{}: {}", target, line);
}

}  // namespace quorvel
