#pragma once
// The error codes of the protocol, one name each, and the fixed texts more than one place says.
// Codes are grouped by the subsystem that raises them.

#include <string_view>

namespace quorvel::codes {

// The request host.
inline constexpr std::string_view kBadRequest = "BAD_REQUEST";
inline constexpr std::string_view kSessionMissing = "SESSION_MISSING";
inline constexpr std::string_view kEngineUnsupported = "ENGINE_UNSUPPORTED";

// The MongoDB engine.
inline constexpr std::string_view kMongoConnect = "MONGO_CONNECT";
inline constexpr std::string_view kMongoIntrospect = "MONGO_INTROSPECT";
inline constexpr std::string_view kMongoDescribe = "MONGO_DESCRIBE";
inline constexpr std::string_view kMongoQuery = "MONGO_QUERY";
inline constexpr std::string_view kMongoExec = "MONGO_EXEC";
inline constexpr std::string_view kMongoBson = "MONGO_BSON";
inline constexpr std::string_view kEditPk = "EDIT_PK";
inline constexpr std::string_view kMongoEdit = "MONGO_EDIT";

// The local tunnel.
inline constexpr std::string_view kSshConfig = "SSH_CONFIG";
inline constexpr std::string_view kSshAuth = "SSH_AUTH";
inline constexpr std::string_view kSshBastion = "SSH_BASTION";
inline constexpr std::string_view kSshHostKey = "SSH_HOSTKEY";
inline constexpr std::string_view kSshBind = "SSH_BIND";

}  // namespace quorvel::codes

namespace quorvel::texts {

inline constexpr std::string_view kSessionMissing = "Session is not open";
inline constexpr std::string_view kEngineNotBuilt = "This engine was not built into this sidecar";

}  // namespace quorvel::texts
