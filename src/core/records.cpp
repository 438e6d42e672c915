#include "core/records.hpp"

#include <array>

namespace quorvel {

namespace {

struct EngineFacts {
    std::string_view name;
    std::uint16_t default_port;
};

// Indexed by EngineKind.
constexpr std::array<EngineFacts, 6> kEngines{{
    {"postgresql", 5432},
    {"mysql", 3306},
    {"mariadb", 3306},
    {"mssql", 1433},
    {"sqlite", 0},
    {"mongodb", 27017},
}};

}  // namespace

std::string_view engine_name(EngineKind engine) { return kEngines[static_cast<std::size_t>(engine)].name; }

std::uint16_t default_port(EngineKind engine) { return kEngines[static_cast<std::size_t>(engine)].default_port; }

}  // namespace quorvel
