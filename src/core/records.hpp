#pragma once
// The request records: what "connect", "execute", "tablePage" and "applyEdits" carry,
// and the twelve request variants.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace quorvel {

using OptText = std::optional<std::string>;

// An optional text that is given and not empty, as the settings that need a value read it.
inline bool present(const OptText& text) { return text.has_value() && !text->empty(); }

// A text that a C API would cut short at its first NUL.
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

enum class EngineKind : std::uint8_t { Postgresql, Mysql, Mariadb, Mssql, Sqlite, Mongodb };
enum class EnvColor : std::uint8_t { Production, Staging, Development, Neutral };

std::string_view engine_name(EngineKind engine);
std::uint16_t default_port(EngineKind engine);

struct SslConfig {
    std::string mode;
    OptText ca_path;
    OptText client_cert_path;
    OptText client_key_path;
};

struct SshTunnelConfig {
    bool enabled = false;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string auth_method;
    OptText private_key_path;
    OptText password_secret_ref;
};

struct ConnectionDraft {
    OptText id;
    std::string name;
    EngineKind engine = EngineKind::Mongodb;
    std::string group_name;
    EnvColor env_color = EnvColor::Neutral;
    OptText host;
    std::optional<std::uint16_t> port;
    OptText database;
    OptText username;
    OptText password;
    OptText file_path;
    OptText connection_uri;
    SslConfig ssl;
    SshTunnelConfig ssh;
    json::Value extra_options;
    json::StorageRef storage;  // what extra_options views into
};

struct QueryRequest {
    std::string session_id;
    std::string sql;
    std::optional<std::uint32_t> max_rows;
    bool explain = false;
    bool analyze = false;
};

struct TablePageRequest {
    std::string session_id;
    OptText schema;
    std::string table;
    std::uint32_t offset = 0;
    std::uint32_t limit = 0;
    OptText filter_sql;
    OptText order_by;
};

struct PendingCellEdit {
    OptText schema;
    std::string table;
    json::Value pk;
    std::string column;
    json::Value new_value;
};

struct ApplyEditsRequest {
    std::string session_id;
    std::vector<PendingCellEdit> edits;
    json::StorageRef storage;  // what the edits' pk and new_value view into
};

namespace request {
struct Ping { std::string id; };
struct Connect { std::string id; ConnectionDraft draft; };
struct Disconnect { std::string id; std::string session_id; };
struct ListTree { std::string id; std::string session_id; };
struct DescribeTable { std::string id; std::string session_id; OptText schema; std::string table; };
struct Execute { std::string id; QueryRequest request; };
struct TablePage { std::string id; TablePageRequest request; };
struct ApplyEdits { std::string id; ApplyEditsRequest request; };
struct Erd { std::string id; std::string session_id; OptText schema; };
struct GenerateDdl { std::string id; std::string session_id; OptText schema; std::string table; };
struct ListTableNames { std::string id; std::string session_id; OptText schema; };
struct Shutdown { std::string id; };
}  // namespace request

// The variants in the protocol's fixed order (the order of the unknown-operation message).
using DriverRequest = std::variant<request::Ping, request::Connect, request::Disconnect, request::ListTree,
                                   request::DescribeTable, request::Execute, request::TablePage,
                                   request::ApplyEdits, request::Erd, request::GenerateDdl,
                                   request::ListTableNames, request::Shutdown>;

}  // namespace quorvel
