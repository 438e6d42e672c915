#include "host/request_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

using json::Syntax;
using json::TextReader;
using json::Value;

// A field-pass fault: the bare sentence, without position. Empty means the value was read.
using Fault = std::optional<std::string>;

std::string invalid_type(const Value& found, std::string_view expected) {
    std::string text = "invalid type: ";
    text += json::describe(found);
    text += ", expected ";
    text += expected;
    return text;
}

template <class Integer>
std::string invalid_integer(Integer found, std::string_view expected) {
    return "invalid value: integer `" + std::to_string(found) + "`, expected " + std::string(expected);
}

std::string backquoted(std::string_view what, std::string_view name) {
    std::string text(what);
    text += " `";
    text += name;
    text += '`';
    return text;
}

// "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names) {
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) text += ", ";
        text += '`';
        text += names[i];
        text += '`';
    }
    return text;
}

std::string unknown_variant(std::string_view given, std::span<const std::string_view> names) {
    return backquoted("unknown variant", json::shown_text(given)) + ", expected " + one_of(names);
}

// ---- the pass over one request ------------------------------------------------------------

// Texts this long are copied out only at the end of the pass: the longest of them may then
// take over the line's own buffer instead of becoming a second copy of itself.
constexpr std::size_t kLongText = std::size_t{1} << 20;

// What the field readers of one request share: the storage that its values view into (the
// line and the arena), and the long texts still to be copied out.
struct FieldPass {
    json::StorageRef storage;
    struct LongText {
        std::string* target;
        std::string_view text;
    };
    std::vector<LongText> long_texts;
    // Records given as arrays with elements past their fields: those elements were only
    // checked, and the record's array holds its fields and one null in their place.
    struct Surplus {
        const Value* items;
        std::size_t given;  // the elements the text held
    };
    std::vector<Surplus> surplus;
};

// The pass under way on this thread, for the field readers that keep JSON values or texts.
thread_local FieldPass* current_pass = nullptr;

// Copies out the long texts. The longest one that lies in the line moves to the front of the
// line's buffer, which then becomes its text, when no kept value views into the line.
void finish_long_texts(FieldPass& pass) {
    auto& texts = pass.long_texts;
    if (texts.empty()) return;
    auto longest = std::max_element(texts.begin(), texts.end(), [](const auto& a, const auto& b) {
        return a.text.size() < b.text.size();
    });
    std::string& line = pass.storage->text;
    const bool in_line = longest->text.data() >= line.data() &&
                         longest->text.data() + longest->text.size() <= line.data() + line.size();
    const bool take_line = in_line && pass.storage.use_count() == 1;
    for (auto it = texts.begin(); it != texts.end(); ++it)
        if (it != longest || !take_line) it->target->assign(it->text);
    if (take_line) {
        std::memmove(line.data(), longest->text.data(), longest->text.size());
        line.resize(longest->text.size());
        *longest->target = std::move(line);
    }
    texts.clear();
}

// ---- field kinds --------------------------------------------------------------------------

Fault read_text(Value& value, std::string& out) {
    if (!value.is_string()) return invalid_type(value, "a string");
    std::string_view text = value.as_string();
    if (text.size() >= kLongText && current_pass) current_pass->long_texts.push_back({&out, text});
    else if (out.empty()) out.append(text);  // the common case, and cheaper than assign
    else out.assign(text);
    return std::nullopt;
}

// A record that keeps JSON values keeps what they view into.
void keep_storage(json::StorageRef& out) {
    if (current_pass) out = current_pass->storage;
}

Fault read_optional_text(Value& value, OptText& out) {
    if (value.is_null()) return std::nullopt;
    return read_text(value, out.emplace());
}

Fault read_bool(Value& value, bool& out) {
    if (!value.is_bool()) return invalid_type(value, "a boolean");
    out = value.as_bool();
    return std::nullopt;
}

// A JSON integer within the range of `Unsigned`; `type` names it in error texts ("u16").
template <class Unsigned>
Fault read_unsigned(Value& value, Unsigned& out, std::string_view type) {
    if (value.is_uint()) {
        if (value.as_uint() > std::numeric_limits<Unsigned>::max()) return invalid_integer(value.as_uint(), type);
        out = static_cast<Unsigned>(value.as_uint());
        return std::nullopt;
    }
    if (value.is_int()) return invalid_integer(value.as_int(), type);
    return invalid_type(value, type);
}

template <class Unsigned>
Fault read_optional_unsigned(Value& value, std::optional<Unsigned>& out, std::string_view type) {
    if (value.is_null()) return std::nullopt;
    return read_unsigned(value, out.emplace(), type);
}

Fault read_u16(Value& value, std::uint16_t& out) { return read_unsigned(value, out, "u16"); }
Fault read_u32(Value& value, std::uint32_t& out) { return read_unsigned(value, out, "u32"); }

// A JSON value held by a record reads as a plain JSON object would: one member per key.
Fault read_json(Value& value, Value& out) {
    out = value;
    json::collapse_repeated_keys(out);
    return std::nullopt;
}

// An enumeration value: its name as a string, or an object whose one key is the name and
// whose value is null or {}.
Fault read_enumeration(Value& value, std::span<const std::string_view> names, std::size_t& index) {
    std::string_view name;
    const Value* payload = nullptr;
    if (value.is_string()) {
        name = value.as_string();
    } else if (value.is_object()) {
        const json::Object members = value.as_object();
        if (members.size() != 1) return std::string("invalid value: map, expected map with a single key");
        name = members.front().key;
        payload = &members.front().value;
    } else {
        return invalid_type(value, "string or map");
    }
    index = 0;
    while (index < names.size() && names[index] != name) ++index;
    if (index == names.size()) return unknown_variant(name, names);
    bool unit = payload == nullptr || payload->is_null() || (payload->is_object() && payload->as_object().empty());
    if (!unit) return invalid_type(*payload, "unit");
    return std::nullopt;
}

constexpr std::array<std::string_view, 6> kEngineNames{"postgresql", "mysql", "mariadb", "mssql", "sqlite", "mongodb"};
constexpr std::array<std::string_view, 4> kEnvColorNames{"production", "staging", "development", "neutral"};

Fault read_engine_kind(Value& value, EngineKind& out) {
    std::size_t index = 0;
    if (Fault fault = read_enumeration(value, kEngineNames, index)) return fault;
    out = static_cast<EngineKind>(index);
    return std::nullopt;
}

Fault read_env_color(Value& value, EnvColor& out) {
    std::size_t index = 0;
    if (Fault fault = read_enumeration(value, kEnvColorNames, index)) return fault;
    out = static_cast<EnvColor>(index);
    return std::nullopt;
}

// ---- records ------------------------------------------------------------------------------

struct FieldName {
    std::string_view key;
    bool required;
};

// What the reading rules need to know of a record: how it is named when the value is of
// the wrong type, the text of a short array, and its fields in declaration order.
struct RecordShape {
    std::string_view type_text;   // "struct QueryRequest"
    std::string_view short_text;  // "struct QueryRequest with 5 elements"
    std::span<const FieldName> fields;
};

std::size_t field_index(std::span<const FieldName> fields, std::string_view key) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key != key) ++i;
    return i;
}

std::string surplus_elements(std::size_t given, std::size_t fields) {
    std::string text = "invalid length " + std::to_string(given) + ", expected ";
    text += fields == 1 ? std::string("1 element in sequence") : std::to_string(fields) + " elements in sequence";
    return text;
}

// How many elements the text gave an array that a record was read from.
std::size_t given_elements(const json::Array& items) {
    if (current_pass)
        for (const FieldPass::Surplus& surplus : current_pass->surplus)
            if (surplus.items == items.begin()) return surplus.given;
    return items.size();
}

// Reads `value` into `out` by the record rules: an object (keys in any order, unknown keys
// skipped, a known key twice refused, the first missing required field refused) or an array
// holding every field in order. `read_field(out, index, value)` reads one field's value.
template <class Record, class ReadField>
Fault read_record(Value& value, const RecordShape& shape, Record& out, ReadField read_field) {
    const std::size_t field_count = shape.fields.size();
    if (value.is_object()) {
        std::uint32_t met = 0;
        for (json::Member& member : value.as_object()) {
            std::size_t field = field_index(shape.fields, member.key);
            if (field == field_count) continue;
            const std::uint32_t bit = std::uint32_t{1} << field;
            if (met & bit) return backquoted("duplicate field", shape.fields[field].key);
            met |= bit;
            if (Fault fault = read_field(out, field, member.value)) return fault;
        }
        for (std::size_t field = 0; field < field_count; ++field)
            if (shape.fields[field].required && !(met & (std::uint32_t{1} << field)))
                return backquoted("missing field", shape.fields[field].key);
        return std::nullopt;
    }
    if (value.is_array()) {
        const json::Array items = value.as_array();
        for (std::size_t field = 0; field < field_count; ++field) {
            if (field == items.size())
                return "invalid length " + std::to_string(items.size()) + ", expected " + std::string(shape.short_text);
            if (Fault fault = read_field(out, field, items[field])) return fault;
        }
        if (items.size() > field_count) return surplus_elements(given_elements(items), field_count);
        return std::nullopt;
    }
    return invalid_type(value, shape.type_text);
}

constexpr FieldName kSslFields[] = {
    {"mode", true}, {"caPath", false}, {"clientCertPath", false}, {"clientKeyPath", false}};
constexpr RecordShape kSslShape{"struct SslConfig", "struct SslConfig with 4 elements", kSslFields};

Fault read_ssl_config(Value& value, SslConfig& out) {
    return read_record(value, kSslShape, out, [](SslConfig& ssl, std::size_t field, Value& v) -> Fault {
        switch (field) {
        case 0: return read_text(v, ssl.mode);
        case 1: return read_optional_text(v, ssl.ca_path);
        case 2: return read_optional_text(v, ssl.client_cert_path);
        default: return read_optional_text(v, ssl.client_key_path);
        }
    });
}

constexpr FieldName kSshFields[] = {{"enabled", true},        {"host", true},
                                    {"port", true},           {"username", true},
                                    {"authMethod", true},     {"privateKeyPath", false},
                                    {"passwordSecretRef", false}};
constexpr RecordShape kSshShape{"struct SshTunnelConfig", "struct SshTunnelConfig with 7 elements", kSshFields};

Fault read_ssh_tunnel_config(Value& value, SshTunnelConfig& out) {
    return read_record(value, kSshShape, out, [](SshTunnelConfig& ssh, std::size_t field, Value& v) -> Fault {
        switch (field) {
        case 0: return read_bool(v, ssh.enabled);
        case 1: return read_text(v, ssh.host);
        case 2: return read_u16(v, ssh.port);
        case 3: return read_text(v, ssh.username);
        case 4: return read_text(v, ssh.auth_method);
        case 5: return read_optional_text(v, ssh.private_key_path);
        default: return read_optional_text(v, ssh.password_secret_ref);
        }
    });
}

constexpr FieldName kDraftFields[] = {
    {"id", false},       {"name", true}, {"engine", true},      {"groupName", true},
    {"envColor", true},  {"host", false},        {"port", false},       {"database", false},
    {"username", false}, {"password", false},    {"filePath", false},   {"connectionUri", false},
    {"ssl", true},       {"ssh", true},          {"extraOptions", true}};
constexpr RecordShape kDraftShape{"struct ConnectionDraft", "struct ConnectionDraft with 15 elements", kDraftFields};

Fault read_connection_draft(Value& value, ConnectionDraft& out) {
    keep_storage(out.storage);
    return read_record(value, kDraftShape, out, [](ConnectionDraft& draft, std::size_t field, Value& v) -> Fault {
        switch (field) {
        case 0: return read_optional_text(v, draft.id);
        case 1: return read_text(v, draft.name);
        case 2: return read_engine_kind(v, draft.engine);
        case 3: return read_text(v, draft.group_name);
        case 4: return read_env_color(v, draft.env_color);
        case 5: return read_optional_text(v, draft.host);
        case 6: return read_optional_unsigned(v, draft.port, "u16");
        case 7: return read_optional_text(v, draft.database);
        case 8: return read_optional_text(v, draft.username);
        case 9: return read_optional_text(v, draft.password);
        case 10: return read_optional_text(v, draft.file_path);
        case 11: return read_optional_text(v, draft.connection_uri);
        case 12: return read_ssl_config(v, draft.ssl);
        case 13: return read_ssh_tunnel_config(v, draft.ssh);
        default: return read_json(v, draft.extra_options);
        }
    });
}

constexpr FieldName kQueryFields[] = {
    {"sessionId", true}, {"sql", true}, {"maxRows", false}, {"explain", true}, {"analyze", true}};
constexpr RecordShape kQueryShape{"struct QueryRequest", "struct QueryRequest with 5 elements", kQueryFields};

Fault read_query_request(Value& value, QueryRequest& out) {
    return read_record(value, kQueryShape, out, [](QueryRequest& query, std::size_t field, Value& v) -> Fault {
        switch (field) {
        case 0: return read_text(v, query.session_id);
        case 1: return read_text(v, query.sql);
        case 2: return read_optional_unsigned(v, query.max_rows, "u32");
        case 3: return read_bool(v, query.explain);
        default: return read_bool(v, query.analyze);
        }
    });
}

constexpr FieldName kTablePageFields[] = {{"sessionId", true}, {"schema", false},    {"table", true},
                                          {"offset", true},    {"limit", true},      {"filterSql", false},
                                          {"orderBy", false}};
constexpr RecordShape kTablePageShape{"struct TablePageRequest", "struct TablePageRequest with 7 elements",
                                      kTablePageFields};

Fault read_table_page_request(Value& value, TablePageRequest& out) {
    return read_record(value, kTablePageShape, out, [](TablePageRequest& page, std::size_t field, Value& v) -> Fault {
        switch (field) {
        case 0: return read_text(v, page.session_id);
        case 1: return read_optional_text(v, page.schema);
        case 2: return read_text(v, page.table);
        case 3: return read_u32(v, page.offset);
        case 4: return read_u32(v, page.limit);
        case 5: return read_optional_text(v, page.filter_sql);
        default: return read_optional_text(v, page.order_by);
        }
    });
}

constexpr FieldName kEditFields[] = {
    {"schema", false}, {"table", true}, {"pk", true}, {"column", true}, {"newValue", true}};
constexpr RecordShape kEditShape{"struct PendingCellEdit", "struct PendingCellEdit with 5 elements", kEditFields};

Fault read_pending_cell_edit(Value& value, PendingCellEdit& out) {
    return read_record(value, kEditShape, out, [](PendingCellEdit& edit, std::size_t field, Value& v) -> Fault {
        switch (field) {
        case 0: return read_optional_text(v, edit.schema);
        case 1: return read_text(v, edit.table);
        case 2: return read_json(v, edit.pk);
        case 3: return read_text(v, edit.column);
        default: return read_json(v, edit.new_value);
        }
    });
}

Fault read_pending_cell_edits(Value& value, std::vector<PendingCellEdit>& out) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    const json::Array items = value.as_array();
    out.reserve(items.size());
    for (Value& item : items)
        if (Fault fault = read_pending_cell_edit(item, out.emplace_back())) return fault;
    return std::nullopt;
}

constexpr FieldName kApplyEditsFields[] = {{"sessionId", true}, {"edits", true}};
constexpr RecordShape kApplyEditsShape{"struct ApplyEditsRequest", "struct ApplyEditsRequest with 2 elements",
                                       kApplyEditsFields};

Fault read_apply_edits_request(Value& value, ApplyEditsRequest& out) {
    keep_storage(out.storage);
    return read_record(value, kApplyEditsShape, out, [](ApplyEditsRequest& apply, std::size_t field, Value& v) -> Fault {
        if (field == 0) return read_text(v, apply.session_id);
        return read_pending_cell_edits(v, apply.edits);
    });
}

// ---- request variants ---------------------------------------------------------------------

// The operation names, in the order of DriverRequest's alternatives (which is also the order
// the unknown-operation message lists them in).
constexpr std::array<std::string_view, 12> kOperations{
    "ping", "connect", "disconnect", "listTree", "describeTable", "execute",
    "tablePage", "applyEdits", "erd", "generateDdl", "listTableNames", "shutdown"};

// The position of alternative `Variant` in DriverRequest: the index of its operation name.
template <class Variant, std::size_t I = 0>
constexpr std::size_t op_index() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, DriverRequest>, Variant>) return I;
    else return op_index<Variant, I + 1>();
}

template <class Variant>
constexpr bool named(std::string_view name) { return kOperations[op_index<Variant>()] == name; }

// The names, the variant and the field pass's cases must agree; the compiler holds them to it.
static_assert(kOperations.size() == std::variant_size_v<DriverRequest>);
static_assert(named<request::Ping>("ping") && named<request::Connect>("connect") &&
              named<request::Disconnect>("disconnect") && named<request::ListTree>("listTree") &&
              named<request::DescribeTable>("describeTable") && named<request::Execute>("execute") &&
              named<request::TablePage>("tablePage") && named<request::ApplyEdits>("applyEdits") &&
              named<request::Erd>("erd") && named<request::GenerateDdl>("generateDdl") &&
              named<request::ListTableNames>("listTableNames") && named<request::Shutdown>("shutdown"));

constexpr FieldName kIdFields[] = {{"id", true}};
constexpr FieldName kConnectFields[] = {{"id", true}, {"draft", true}};
constexpr FieldName kSessionFields[] = {{"id", true}, {"session_id", true}};
constexpr FieldName kTableFields[] = {{"id", true}, {"session_id", true}, {"schema", false}, {"table", true}};
constexpr FieldName kRequestFields[] = {{"id", true}, {"request", true}};
constexpr FieldName kSchemaFields[] = {{"id", true}, {"session_id", true}, {"schema", false}};

// Each variant's fields, by operation.
constexpr std::array<std::span<const FieldName>, 12> kVariantFields{
    kIdFields,    kConnectFields, kSessionFields, kSessionFields, kTableFields, kRequestFields,
    kRequestFields, kRequestFields, kSchemaFields,  kTableFields,   kSchemaFields, kIdFields};

bool is_field_of(std::size_t op, std::string_view key) {
    std::span<const FieldName> fields = kVariantFields[op];
    return field_index(fields, key) != fields.size();
}

// A variant's body is always an object or an array, so its type text is never shown.
constexpr RecordShape variant_shape(std::string_view short_text, std::span<const FieldName> fields) {
    return RecordShape{"struct variant DriverRequest", short_text, fields};
}

template <class Variant>
Fault read_id_variant(Value& body, std::string_view short_text, DriverRequest& out) {
    return read_record(body, variant_shape(short_text, kIdFields), out.emplace<Variant>(),
                       [](Variant& v, std::size_t, Value& field) { return read_text(field, v.id); });
}

template <class Variant>
Fault read_session_variant(Value& body, std::string_view short_text, DriverRequest& out) {
    return read_record(body, variant_shape(short_text, kSessionFields), out.emplace<Variant>(),
                       [](Variant& v, std::size_t index, Value& field) {
                           return index == 0 ? read_text(field, v.id) : read_text(field, v.session_id);
                       });
}

template <class Variant>
Fault read_table_variant(Value& body, std::string_view short_text, DriverRequest& out) {
    return read_record(body, variant_shape(short_text, kTableFields), out.emplace<Variant>(),
                       [](Variant& v, std::size_t index, Value& field) -> Fault {
                           switch (index) {
                           case 0: return read_text(field, v.id);
                           case 1: return read_text(field, v.session_id);
                           case 2: return read_optional_text(field, v.schema);
                           default: return read_text(field, v.table);
                           }
                       });
}

template <class Variant>
Fault read_schema_variant(Value& body, std::string_view short_text, DriverRequest& out) {
    return read_record(body, variant_shape(short_text, kSchemaFields), out.emplace<Variant>(),
                       [](Variant& v, std::size_t index, Value& field) -> Fault {
                           switch (index) {
                           case 0: return read_text(field, v.id);
                           case 1: return read_text(field, v.session_id);
                           default: return read_optional_text(field, v.schema);
                           }
                       });
}

template <class Variant, class Record>
Fault read_request_variant(Value& body, std::string_view short_text, DriverRequest& out,
                           Fault (*read_work)(Value&, Record&)) {
    return read_record(body, variant_shape(short_text, kRequestFields), out.emplace<Variant>(),
                       [read_work](Variant& v, std::size_t index, Value& field) {
                           return index == 0 ? read_text(field, v.id) : read_work(field, v.request);
                       });
}

Fault read_connect_variant(Value& body, DriverRequest& out) {
    return read_record(body, variant_shape("struct variant DriverRequest::Connect with 2 elements", kConnectFields),
                       out.emplace<request::Connect>(), [](request::Connect& v, std::size_t index, Value& field) {
                           return index == 0 ? read_text(field, v.id) : read_connection_draft(field, v.draft);
                       });
}

// The field pass: the variant's fields from the buffered body.
Fault read_variant(std::size_t op, Value& body, DriverRequest& out) {
    switch (op) {
    case op_index<request::Ping>():
        return read_id_variant<request::Ping>(body, "struct variant DriverRequest::Ping with 1 element", out);
    case op_index<request::Connect>(): return read_connect_variant(body, out);
    case op_index<request::Disconnect>():
        return read_session_variant<request::Disconnect>(
            body, "struct variant DriverRequest::Disconnect with 2 elements", out);
    case op_index<request::ListTree>():
        return read_session_variant<request::ListTree>(body, "struct variant DriverRequest::ListTree with 2 elements",
                                                       out);
    case op_index<request::DescribeTable>():
        return read_table_variant<request::DescribeTable>(
            body, "struct variant DriverRequest::DescribeTable with 4 elements", out);
    case op_index<request::Execute>():
        return read_request_variant<request::Execute>(body, "struct variant DriverRequest::Execute with 2 elements",
                                                      out, read_query_request);
    case op_index<request::TablePage>():
        return read_request_variant<request::TablePage>(
            body, "struct variant DriverRequest::TablePage with 2 elements", out, read_table_page_request);
    case op_index<request::ApplyEdits>():
        return read_request_variant<request::ApplyEdits>(
            body, "struct variant DriverRequest::ApplyEdits with 2 elements", out, read_apply_edits_request);
    case op_index<request::Erd>(): return read_schema_variant<request::Erd>(body, "struct variant DriverRequest::Erd with 3 elements", out);
    case op_index<request::GenerateDdl>():
        return read_table_variant<request::GenerateDdl>(
            body, "struct variant DriverRequest::GenerateDdl with 4 elements", out);
    case op_index<request::ListTableNames>():
        return read_schema_variant<request::ListTableNames>(
            body, "struct variant DriverRequest::ListTableNames with 3 elements", out);
    case op_index<request::Shutdown>():
    default:
        return read_id_variant<request::Shutdown>(body, "struct variant DriverRequest::Shutdown with 1 element", out);
    }
}

// ---- envelope pass ------------------------------------------------------------------------

// What the envelope pass keeps of a request: the operation and the members or elements that
// the field pass may look at, buffered. Everything else is only checked.
struct Envelope {
    std::size_t op = 0;
    std::vector<json::Member> members;  // the object form's
    std::vector<Value> items;           // the array form's, up to the variant's field count
    std::size_t surplus_items = 0;      // the array form's elements after those, checked only
    Value body;
};

// The operation name at the reader's place. Errors without a position of their own are
// placed at the last byte taken: a scalar's last byte, the byte before a bracket or brace,
// the closing quote of an unknown name.
bool read_op_name(TextReader& reader, std::size_t& op) {
    int next = reader.skip_space();
    if (next < 0) return reader.fail_next(Syntax::EofWhileParsingValue);
    if (next == '"') {
        std::string_view name;
        if (!reader.read_key(name)) return false;
        op = 0;
        while (op < kOperations.size() && kOperations[op] != name) ++op;
        if (op == kOperations.size()) return reader.fail_taken(unknown_variant(name, kOperations));
        return true;
    }
    if (next == '[') return reader.fail_taken("invalid type: sequence, expected variant identifier");
    if (next == '{') return reader.fail_taken("invalid type: map, expected variant identifier");
    Value scalar;
    if (!reader.read_value(scalar)) return false;
    return reader.fail_taken(invalid_type(scalar, "variant identifier"));
}

// Every name that is a field of some operation.
constexpr std::array<std::string_view, 6> kAnyFieldNames{"id", "draft", "session_id", "schema", "table", "request"};

constexpr bool names_every_field() {
    for (std::span<const FieldName> fields : kVariantFields)
        for (const FieldName& field : fields)
            if (std::find(kAnyFieldNames.begin(), kAnyFieldNames.end(), field.key) == kAnyFieldNames.end()) return false;
    return true;
}
static_assert(names_every_field());

bool is_field_of_any(std::string_view key) {
    return std::find(kAnyFieldNames.begin(), kAnyFieldNames.end(), key) != kAnyFieldNames.end();
}

// ---- what the envelope pass builds of a field ---------------------------------------------

// How the envelope pass reads a field's value: whole; for a record, with the members that name
// none of its fields and the elements past them only checked, as the record reader would skip
// them; for a field that takes a text, a boolean or a number, an array or an object only
// checked, as the field reader refuses any of them for its type alone.
struct Guide {
    std::span<const FieldName> fields;    // empty: no record
    std::span<const Guide* const> inner;  // each field's own guide (none: all built whole)
    bool scalar = false;
};

constexpr Guide kScalarGuide{{}, {}, true};
constexpr const Guide* kScalar = &kScalarGuide;

constexpr const Guide* kSslInner[] = {kScalar, kScalar, kScalar, kScalar};
static_assert(std::size(kSslInner) == std::size(kSslFields));
constexpr Guide kSslGuide{kSslFields, kSslInner};
constexpr const Guide* kSshInner[] = {kScalar, kScalar, kScalar, kScalar, kScalar, kScalar, kScalar};
static_assert(std::size(kSshInner) == std::size(kSshFields));
constexpr Guide kSshGuide{kSshFields, kSshInner};
// engine and envColor take an object of one member too, and extraOptions any value.
constexpr const Guide* kDraftInner[] = {kScalar, kScalar, nullptr, kScalar, nullptr,    kScalar,    kScalar, kScalar,
                                        kScalar, kScalar, kScalar, kScalar, &kSslGuide, &kSshGuide, nullptr};
static_assert(std::size(kDraftInner) == std::size(kDraftFields));
constexpr Guide kDraftGuide{kDraftFields, kDraftInner};
constexpr const Guide* kQueryInner[] = {kScalar, kScalar, kScalar, kScalar, kScalar};
static_assert(std::size(kQueryInner) == std::size(kQueryFields));
constexpr Guide kQueryGuide{kQueryFields, kQueryInner};
constexpr const Guide* kTablePageInner[] = {kScalar, kScalar, kScalar, kScalar, kScalar, kScalar, kScalar};
static_assert(std::size(kTablePageInner) == std::size(kTablePageFields));
constexpr Guide kTablePageGuide{kTablePageFields, kTablePageInner};
// The edits are built whole: a guide for each of thousands of small edits costs more time
// than their members cost memory.
constexpr const Guide* kApplyEditsInner[] = {kScalar, nullptr};
static_assert(std::size(kApplyEditsInner) == std::size(kApplyEditsFields));
constexpr Guide kApplyEditsGuide{kApplyEditsFields, kApplyEditsInner};

// The guide of an operation's field, by its index; null: built whole. Every variant field but
// the draft and the request record takes a text.
const Guide* field_guide(std::size_t op, std::size_t field) {
    if (field >= kVariantFields[op].size()) return nullptr;
    const std::string_view key = kVariantFields[op][field].key;
    if (key == "draft") return &kDraftGuide;
    if (key != "request") return kScalar;
    switch (op) {
    case op_index<request::Execute>(): return &kQueryGuide;
    case op_index<request::TablePage>(): return &kTablePageGuide;
    case op_index<request::ApplyEdits>(): return &kApplyEditsGuide;
    default: return nullptr;
    }
}

// The members kept of one record: two at most for each of its fields. Left unset until used,
// as a list of many small records makes one of these for each.
struct RecordMembers {
    RecordMembers() {}
    union {
        json::Member items[2 * std::size(kDraftFields)];
    };
    std::size_t count = 0;
    json::Member* begin() { return items; }
    json::Member* end() { return items + count; }
    json::Member& emplace_back() { return items[count++] = json::Member{}; }
    void push_back(const json::Member& member) { items[count++] = member; }
};

template <class Item>
Item* keep_in_arena(json::Arena& arena, const Item* items, std::size_t n) {
    if (n == 0) return nullptr;
    Item* kept = arena.allocate<Item>(n);
    std::memcpy(kept, items, n * sizeof(Item));
    return kept;
}

bool read_guided(TextReader& reader, const Guide* guide, Value& out);

template <class Members>
std::size_t count_named(Members& members, std::string_view key) {
    return static_cast<std::size_t>(
        std::count_if(members.begin(), members.end(), [key](const auto& m) { return m.key == key; }));
}

// A field's member, its value next. The field pass reads the first occurrence of a field and
// stops at the second with "duplicate field", whatever its value: so only the first is built,
// the second is kept as a null value, and any later one is only checked.
template <class Members>
bool keep_field(TextReader& reader, Members& members, std::string_view key, const Guide* guide) {
    const std::size_t earlier = count_named(members, key);
    if (earlier == 0) {
        json::Member& member = members.emplace_back();
        member.key = key;
        return read_guided(reader, guide, member.value);
    }
    if (earlier == 1) members.push_back({key, Value()});
    return reader.skip_value();
}

// A record given as an object, its opening brace next.
bool read_guided_record(TextReader& reader, const Guide& guide, Value& out) {
    if (!reader.enter()) return false;
    reader.take();
    RecordMembers members;
    bool first = true;
    for (;;) {
        TextReader::Next next;
        if (!reader.next_member(first, next)) return false;
        if (next == TextReader::Next::End) break;
        std::string_view key;
        if (!reader.read_key(key) || !reader.take_colon()) return false;
        const std::size_t field = field_index(guide.fields, key);
        if (field == guide.fields.size()) {
            if (!reader.skip_value()) return false;
            continue;
        }
        if (!keep_field(reader, members, key, guide.inner.empty() ? nullptr : guide.inner[field])) return false;
    }
    reader.leave();
    reader.take_close();
    out = Value(json::Object(keep_in_arena(reader.arena(), members.items, members.count), members.count));
    return true;
}

// A record given as an array, its opening bracket next: its fields read by their guides, the
// elements past them only checked and counted.
bool read_guided_array_record(TextReader& reader, const Guide& guide, Value& out) {
    if (!reader.enter()) return false;
    reader.take();
    Value items[std::size(kDraftFields) + 1];
    const std::size_t field_count = guide.fields.size();
    std::size_t given = 0;
    bool first = true;
    for (;;) {
        TextReader::Next next;
        if (!reader.next_element(first, next)) return false;
        if (next == TextReader::Next::End) break;
        if (given < field_count) {
            if (!read_guided(reader, guide.inner.empty() ? nullptr : guide.inner[given], items[given])) return false;
        } else if (!reader.skip_value()) {
            return false;
        }
        ++given;
    }
    reader.leave();
    reader.take_close();
    // Past the fields, one null stands for the elements only checked.
    const std::size_t kept = std::min(given, field_count + 1);
    Value* stored = keep_in_arena(reader.arena(), items, kept);
    if (given > field_count && current_pass) current_pass->surplus.push_back({stored, given});
    out = Value(json::Array(stored, kept));
    return true;
}

// An array or object where the field takes a text, a boolean or a number: the field pass
// refuses it for its type alone, so it is only checked, and an empty one of its type stands in.
bool skip_wrong_type(TextReader& reader, int next, Value& out) {
    if (!reader.skip_value()) return false;
    out = next == '[' ? Value(json::Array()) : Value(json::Object());
    return true;
}

// A value of any other shape than the guide's is built whole, for the field pass to refuse.
bool read_guided(TextReader& reader, const Guide* guide, Value& out) {
    if (guide) {
        const int next = reader.skip_space();
        if (guide->scalar && (next == '[' || next == '{')) return skip_wrong_type(reader, next, out);
        if (!guide->fields.empty() && next == '{') return read_guided_record(reader, *guide, out);
        if (!guide->fields.empty() && next == '[') return read_guided_array_record(reader, *guide, out);
    }
    return reader.read_value(out);
}

bool keep_variant_field(TextReader& reader, std::vector<json::Member>& members, std::size_t op, std::string_view key) {
    return keep_field(reader, members, key, field_guide(op, field_index(kVariantFields[op], key)));
}

// A member met before "op": where its value begins, for reading it once the operation is
// known, if it is one of its fields.
struct Deferred {
    std::string_view key;
    std::size_t value_at;
};

// The deferred members that are fields of the operation, read now from their place in the
// text, which checking them left as it was; the reader then goes back to where it was.
void read_deferred(TextReader& reader, std::span<const Deferred> deferred, std::size_t op,
                   std::vector<json::Member>& members) {
    const std::size_t resume = reader.consumed();
    for (const Deferred& member : deferred) {
        if (!is_field_of(op, member.key)) continue;
        reader.seek(member.value_at);
        keep_variant_field(reader, members, op, member.key);  // checked already: it cannot fail
    }
    reader.seek(resume);
}

// Object form: "op" anywhere; the members that are fields of the operation buffered in text
// order. A member before "op" is checked and, when it could be a field of some operation,
// its place is noted (twice at most for one name, which the field pass never looks past).
bool read_object_envelope(TextReader& reader, Envelope& envelope) {
    if (!reader.enter()) return false;
    reader.take();
    std::vector<json::Member>& members = envelope.members;
    std::vector<Deferred> deferred;
    bool first = true;
    bool have_op = false;
    for (;;) {
        TextReader::Next next;
        if (!reader.next_member(first, next)) return false;
        if (next == TextReader::Next::End) break;
        std::string_view key;
        if (!reader.read_key(key)) return false;
        if (key == "op") {
            if (have_op) {
                // Reported once the reader has looked past the key for the colon.
                reader.skip_space();
                return reader.fail_taken("duplicate field `op`");
            }
            if (!reader.take_colon() || !read_op_name(reader, envelope.op)) return false;
            have_op = true;
            read_deferred(reader, deferred, envelope.op, members);
            continue;
        }
        if (!reader.take_colon()) return false;
        if (have_op) {
            if (is_field_of(envelope.op, key)) {
                if (!keep_variant_field(reader, members, envelope.op, key)) return false;
                continue;
            }
        } else if (is_field_of_any(key) && count_named(deferred, key) < 2) {
            reader.skip_space();
            deferred.push_back({key, reader.consumed()});
        }
        if (!reader.skip_value()) return false;
    }
    reader.leave();
    reader.take_close();
    if (!have_op) return reader.fail_taken("missing field `op`");
    envelope.body = Value(json::Object(members.data(), members.size()));
    return true;
}

// Array form: the operation name first, then the variant's fields, buffered; elements past
// them are only checked and counted.
bool read_array_envelope(TextReader& reader, Envelope& envelope) {
    if (!reader.enter()) return false;
    reader.take();
    bool first = true;
    TextReader::Next next;
    if (!reader.next_element(first, next)) return false;
    if (next == TextReader::Next::End) {
        reader.take_close();
        return reader.fail_taken("missing field `op`");
    }
    if (!read_op_name(reader, envelope.op)) return false;
    const std::size_t field_count = kVariantFields[envelope.op].size();
    std::vector<Value>& items = envelope.items;
    for (;;) {
        if (!reader.next_element(first, next)) return false;
        if (next == TextReader::Next::End) break;
        if (items.size() < field_count) {
            const Guide* guide = field_guide(envelope.op, items.size());
            if (!read_guided(reader, guide, items.emplace_back())) return false;
        } else {
            if (!reader.skip_value()) return false;
            ++envelope.surplus_items;
        }
    }
    reader.leave();
    reader.take_close();
    envelope.body = Value(json::Array(items.data(), items.size()));
    return true;
}

bool read_envelope(TextReader& reader, Envelope& envelope) {
    int next = reader.skip_space();
    if (next == '{') return read_object_envelope(reader, envelope);
    if (next == '[') return read_array_envelope(reader, envelope);
    Value scalar;
    if (!reader.read_value(scalar)) return false;
    return reader.fail_taken(invalid_type(scalar, "internally tagged enum DriverRequest"));
}

}  // namespace

namespace {

// Sets the pass that the field readers of this thread see, for the time of one request.
class PassScope {
public:
    explicit PassScope(FieldPass& pass) : outer_(current_pass) { current_pass = &pass; }
    ~PassScope() { current_pass = outer_; }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

private:
    FieldPass* outer_;
};

std::variant<DriverRequest, json::ReadError> read_request(TextReader& reader, FieldPass& pass) {
    PassScope scope(pass);
    Envelope envelope;
    if (!read_envelope(reader, envelope)) return std::move(reader.error());
    DriverRequest request;
    if (Fault fault = read_variant(envelope.op, envelope.body, request)) return json::ReadError{std::move(*fault)};
    // Surplus elements come after every element's own fault, as the field pass meets them.
    if (envelope.surplus_items != 0)
        return json::ReadError{surplus_elements(envelope.items.size() + envelope.surplus_items,
                                                kVariantFields[envelope.op].size())};
    if (!reader.expect_end()) return std::move(reader.error());
    finish_long_texts(pass);
    return request;
}

}  // namespace

std::variant<DriverRequest, json::ReadError> parse_driver_request(std::string_view line) {
    if (std::memchr(line.data(), '\n', line.size()) == nullptr) return parse_driver_request_taking(std::string(line));
    FieldPass pass{std::make_shared<json::Storage>(), {}, {}};
    pass.storage->text = line;
    TextReader reader(pass.storage->text, pass.storage->arena);
    return read_request(reader, pass);
}

std::variant<DriverRequest, json::ReadError> parse_driver_request_taking(std::string&& line) {
    FieldPass pass{json::reusable_storage(), {}, {}};
    std::string& text = pass.storage->text;
    // The line's buffer stays with the request; the caller gets an empty one for the next line.
    text.swap(line);
    TextReader reader(text.data(), text.size(), pass.storage->arena, TextReader::InPlace{});
    return read_request(reader, pass);
}

}  // namespace quorvel
