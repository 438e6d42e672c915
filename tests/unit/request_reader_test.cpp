// Reading request lines: the envelope (object and array forms, "op", positions), the
// variants' fields, and the records that "connect", "execute", "tablePage" and "applyEdits"
// carry, with every error text they produce.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/request_reader.hpp"
#include "json/writer.hpp"

namespace {

using namespace quorvel;

// The error message of a line that must not read, or "read" when it does.
std::string message_of(std::string_view line) {
    // parse_driver_request gives a variant of either a DriverRequest or a json::ReadError. The
    // error's display() text is returned, and "read" marks success so that both outcomes compare
    // against one string literal.
    auto result = parse_driver_request(line);
    if (auto* error = std::get_if<json::ReadError>(&result)) return error->display();
    return "read";
}

// Returns the decoded request for a line that must read. Any refusal becomes a non-fatal gtest
// failure naming the line and its message, so the remaining checks in the test still run.
DriverRequest read_ok(std::string_view line) {
    auto result = parse_driver_request(line);
    if (auto* error = std::get_if<json::ReadError>(&result)) {
        ADD_FAILURE() << line << " => " << error->display();
        // A placeholder Ping keeps the function returning a value. When a different variant was
        // expected, read_as then also reports the mismatch.
        return request::Ping{};
    }
    // The result is an rvalue here, so the DriverRequest is move-constructed out of the variant
    // rather than copied from an lvalue.
    return std::get<DriverRequest>(std::move(result));
}

// Reads a line that must decode to the alternative Variant. When the decoded alternative differs,
// the failure message shows the alternative's index() within DriverRequest.
template <class Variant>
Variant read_as(std::string_view line) {
    DriverRequest request = read_ok(line);
    EXPECT_TRUE(std::holds_alternative<Variant>(request)) << line << " read as variant " << request.index();
    // Returns a value-initialised Variant on a mismatch, so the field checks that follow fail by
    // comparison instead of touching a missing alternative. Variant must therefore be
    // default-constructible.
    if (auto* v = std::get_if<Variant>(&request)) return std::move(*v);
    return Variant{};
}

// One table row: a request line and the exact text message_of must give for it, where "read" means
// the line must decode.
struct LineCase {
    std::string_view line;
    std::string_view message;
};

// Uses EXPECT, not ASSERT, so every case in the list is checked even after one fails. Each failure
// names its line.
void expect_messages(std::initializer_list<LineCase> cases) {
    for (const LineCase& c : cases) EXPECT_EQ(message_of(c.line), c.message) << "line: " << c.line;
}

// The twelve operation names, in the order the reader lists them after "expected one of".
// Renaming, adding or reordering operations changes every unknown-variant message built from this
// constant.
constexpr std::string_view kOperationList =
    "`ping`, `connect`, `disconnect`, `listTree`, `describeTable`, `execute`, `tablePage`, `applyEdits`, "
    "`erd`, `generateDdl`, `listTableNames`, `shutdown`";

// ---- envelope ------------------------------------------------------------------------------

TEST(RequestEnvelope, ObjectAndArrayFormsReadAlike) {
    // Each form must decode to a Ping with id "1". The cases are: "op" first; the array form; "op"
    // last after a nested value; a non-field member whose own "op" key is not taken as the tag;
    // whitespace including a tab; an escaped key and value; and spaced array punctuation.
    for (std::string_view line : {
             R"({"op":"ping","id":"1"})",
             R"(["ping","1"])",
             R"({"id":"1","x":[1,{}],"op":"ping"})",
             R"({"id":"1","op":"ping","zz":{"op":5}})",
             R"(  {  "op" : "ping" ,	"id" : "1" }  )",
             R"({"\u006fp":"p\u0069ng","id":"1"})",
             R"([ "ping" , "1" ] )",
         }) {
        EXPECT_EQ(read_as<request::Ping>(line).id, "1") << line;
    }
    // In the array form the element after the name is the id. An empty id is accepted as a plain
    // string value.
    EXPECT_EQ(read_as<request::Shutdown>(R"(["shutdown",""])").id, "");
}

// An array holding the name alone is short for every variant, and names the variant.
TEST(RequestEnvelope, EveryOperationNameIsKnown) {
    // With only the name given, "invalid length" counts the elements after the name, and the "with
    // N elements" part gives each variant's field count. For example,
    // ["describeTable","1","s",null] has 3 and DescribeTable needs 4. One field is worded "1
    // element", several "N elements".
    expect_messages({
        {R"(["ping"])", "invalid length 0, expected struct variant DriverRequest::Ping with 1 element"},
        {R"(["connect"])", "invalid length 0, expected struct variant DriverRequest::Connect with 2 elements"},
        {R"(["disconnect","1"])", "invalid length 1, expected struct variant DriverRequest::Disconnect with 2 elements"},
        {R"(["listTree"])", "invalid length 0, expected struct variant DriverRequest::ListTree with 2 elements"},
        {R"(["describeTable","1","s",null])",
         "invalid length 3, expected struct variant DriverRequest::DescribeTable with 4 elements"},
        {R"(["execute","1"])", "invalid length 1, expected struct variant DriverRequest::Execute with 2 elements"},
        {R"(["tablePage"])", "invalid length 0, expected struct variant DriverRequest::TablePage with 2 elements"},
        {R"(["applyEdits"])", "invalid length 0, expected struct variant DriverRequest::ApplyEdits with 2 elements"},
        {R"(["erd","1","s"])", "invalid length 2, expected struct variant DriverRequest::Erd with 3 elements"},
        {R"(["generateDdl","1"])", "invalid length 1, expected struct variant DriverRequest::GenerateDdl with 4 elements"},
        {R"(["listTableNames","1","s"])",
         "invalid length 2, expected struct variant DriverRequest::ListTableNames with 3 elements"},
        {R"(["shutdown"])", "invalid length 0, expected struct variant DriverRequest::Shutdown with 1 element"},
    });
}

TEST(RequestEnvelope, ErrorsCarryTheirColumn) {
    const std::string unknown = "unknown variant `Ping`, expected one of " + std::string(kOperationList);
    const std::string unknown_pingx = "unknown variant `pingx`, expected one of " + std::string(kOperationList);
    const std::string unknown_empty = "unknown variant ``, expected one of " + std::string(kOperationList);
    const std::string unknown_upper = "unknown variant `PING`, expected one of " + std::string(kOperationList);
    // For a name of the wrong kind, a scalar is reported at its last byte: `5` at 7 and `null` at
    // 10. A container is reported at the byte before its opening bracket, even when that byte is a
    // space: {"op": {"a":1}} gives column 7.
    expect_messages({
        // missing "op": at the closing brace or bracket, the request being read to its end first
        {R"({"id":"1"})", "missing field `op` at line 1 column 10"},
        {R"(  {"id":"1"})", "missing field `op` at line 1 column 12"},
        {R"({"id":"1" })", "missing field `op` at line 1 column 11"},
        {R"({})", "missing field `op` at line 1 column 2"},
        {R"([])", "missing field `op` at line 1 column 2"},
        {R"([ ])", "missing field `op` at line 1 column 3"},
        {R"({"id":"1","x":tru})", "expected ident at line 1 column 18"},  // syntax faults come first
        // the operation name: an unknown name at its closing quote
        {R"({"op":"Ping","id":"1"})", unknown + " at line 1 column 12"},
        {R"({"op":"PING"})", unknown_upper + " at line 1 column 12"},
        {R"({"op":"p\u0069ngx" ,"id":"1"})", unknown_pingx + " at line 1 column 18"},
        {R"(["",1])", unknown_empty + " at line 1 column 3"},
        // a name of another type: a scalar's last byte, the byte before a bracket or brace
        {R"({"op":5,"id":"1"})", "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
        {R"({"op":null})", "invalid type: null, expected variant identifier at line 1 column 10"},
        {R"({"op":-2.50e1})", "invalid type: floating point `-25.0`, expected variant identifier at line 1 column 13"},
        {R"({"op":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 10"},
        {R"({"op":["ping"]})", "invalid type: sequence, expected variant identifier at line 1 column 6"},
        {R"({"op": {"a":1}})", "invalid type: map, expected variant identifier at line 1 column 7"},
        {R"([{}])", "invalid type: map, expected variant identifier at line 1 column 1"},
        {R"([7])", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
        {R"({"op":})", "expected value at line 1 column 7"},
        {R"({"op":nul})", "expected ident at line 1 column 10"},
        {R"({"op":"ping)", "EOF while parsing a string at line 1 column 11"},
        {R"({"op")", "EOF while parsing an object at line 1 column 5"},
        {R"({"op":)", "EOF while parsing a value at line 1 column 6"},
        // the request itself of another type: at its last byte
        {"42", "invalid type: integer `42`, expected internally tagged enum DriverRequest at line 1 column 2"},
        {"null", "invalid type: null, expected internally tagged enum DriverRequest at line 1 column 4"},
        {R"("ping")", R"(invalid type: string "ping", expected internally tagged enum DriverRequest at line 1 column 6)"},
        {" false ", "invalid type: boolean `false`, expected internally tagged enum DriverRequest at line 1 column 6"},
        {"42x", "invalid type: integer `42`, expected internally tagged enum DriverRequest at line 1 column 2"},
        {"x", "expected value at line 1 column 1"},
        // a repeated "op", before its value is looked at
        {R"({"op":"ping","op":"ping","id":"1"})", "duplicate field `op` at line 1 column 17"},
        {R"({"op":"ping","op":[[[)", "duplicate field `op` at line 1 column 17"},
        {R"({"op":"ping","op" :"ping"})", "duplicate field `op` at line 1 column 18"},
        // the first fault in the text wins, and a bad "op" hides every later one
        {R"({"op":"nope","id":"1",})", "unknown variant `nope`, expected one of " + std::string(kOperationList) +
                                           " at line 1 column 12"},
        {R"({"id":"1",,"op":"nope"})", "key must be a string at line 1 column 11"},
    });
}

// Syntax faults in the body carry a column. A trailing comma is reported at the closing bracket or
// brace that follows it, column 23 in the first case. "01" is reported at its second digit, column
// 20. The lone surrogate is reported at its last hex digit, column 25. The tab is reported at its
// own byte, column 21.
TEST(RequestEnvelope, SyntaxErrorsInTheBody) {
    expect_messages({
        {R"({"op":"ping","id":"1",})", "trailing comma at line 1 column 23"},
        {R"({"op":"ping" "id":"1"})", "expected `,` or `}` at line 1 column 14"},
        {R"({"op":"ping","id":01})", "invalid number at line 1 column 20"},
        {R"({"op":"ping","id":"1)", "EOF while parsing a string at line 1 column 20"},
        {R"({"op":"ping","id":"1\x"})", R"(invalid escape at line 1 column 22)"},
        {R"(["ping",)", "EOF while parsing a value at line 1 column 8"},
        {R"(["ping")", "EOF while parsing a list at line 1 column 7"},
        {R"(["ping" "1"])", "expected `,` or `]` at line 1 column 9"},
        {R"(["ping","1",])", "trailing comma at line 1 column 13"},
        {R"({"op":"ping","id":"1","x":[1,2,]})", "trailing comma at line 1 column 32"},
        {R"({"op":"ping","id":"1","x":1e400})", "number out of range at line 1 column 31"},
        {R"({"op":"ping","id":"\uDE00"})", "lone leading surrogate in hex escape at line 1 column 25"},
        {"{\"op\":\"ping\",\"id\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21"},
        {R"({"op":"ping","id":"1"} x)", "trailing characters at line 1 column 24"},
        {R"(["ping","1"]])", "trailing characters at line 1 column 13"},
        // a field error is reported before trailing characters
        {R"({"op":"ping"}x)", "missing field `id`"},
        {R"(["ping"] ])", "invalid length 0, expected struct variant DriverRequest::Ping with 1 element"},
    });
}

// The prefix is 26 bytes. The request's own object plus 126 nested arrays reads. A 127th array is
// refused at its own bracket, column 26 + 127 = 153. In the array form the prefix ["ping","1", is
// 12 bytes, so the 127th bracket is at column 139.
TEST(RequestEnvelope, NestingLimitCountsTheRequestItself) {
    const std::string prefix = R"({"op":"ping","id":"1","x":)";
    std::string deepest = prefix + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_EQ(message_of(deepest), "read");
    std::string too_deep = prefix + std::string(127, '[') + std::string(127, ']') + "}";
    // This column is the last '[' of the 127 opened, which shows the limit is hit while opening a
    // container, not while closing one.
    EXPECT_EQ(message_of(too_deep),
              "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
    std::string array_form = "[\"ping\",\"1\"," + std::string(127, '[') + "]";
    EXPECT_EQ(message_of(array_form), "recursion limit exceeded at line 1 column 139");
}

// ---- variant fields ------------------------------------------------------------------------

TEST(RequestFields, ErrorsHaveNoPosition) {
    // Errors found inside a variant's fields carry no "at line … column …" suffix, unlike the
    // envelope errors above. Field names in messages are snake case (`session_id`), so a
    // camel-case "sessionId" key at this level is an unknown member and the field stays missing.
    // Keys match case-sensitively, as "Id" shows.
    expect_messages({
        {R"({"op":"ping"})", "missing field `id`"},
        {R"({"op":"ping","id":7})", "invalid type: integer `7`, expected a string"},
        {R"({"op":"ping","id":null})", "invalid type: null, expected a string"},
        {R"({"op":"ping","id":80.0})", "invalid type: floating point `80.0`, expected a string"},
        {R"({"op":"ping","id":1e20})", "invalid type: floating point `1e+20`, expected a string"},
        {R"({"op":"ping","id":[]})", "invalid type: sequence, expected a string"},
        {R"({"op":"ping","id":{}})", "invalid type: map, expected a string"},
        {R"({"op":"ping","id":false})", "invalid type: boolean `false`, expected a string"},
        {R"({"op":"ping","id":"1","id":"2"})", "duplicate field `id`"},
        // each value is read as it is met, so a bad first value is reported before the repeat
        {R"({"op":"ping","id":null,"id":"2"})", "invalid type: null, expected a string"},
        {R"({"op":"ping","Id":"1"})", "missing field `id`"},
        {R"({"op":"disconnect","id":"1","sessionId":"s"})", "missing field `session_id`"},
        {R"({"op":"listTree","session_id":"s"})", "missing field `id`"},
        {R"({"op":"describeTable","table":5})", "invalid type: integer `5`, expected a string"},
        {R"({"op":"describeTable","table":"t"})", "missing field `id`"},
        {R"({"op":"describeTable","id":"1","table":"t"})", "missing field `session_id`"},
        {R"({"op":"generateDdl","id":"1","session_id":"s"})", "missing field `table`"},
        {R"({"op":"erd","id":"1","session_id":"s","schema":null,"schema":"x"})", "duplicate field `schema`"},
        {R"({"op":"erd","id":"1","session_id":"s","schema":5})", "invalid type: integer `5`, expected a string"},
        {R"({"op":"execute","id":"1","request":null})", "invalid type: null, expected struct QueryRequest"},
        {R"({"op":"tablePage","id":"1","request":"x"})", R"(invalid type: string "x", expected struct TablePageRequest)"},
        {R"({"op":"applyEdits","id":"1","request":5})", "invalid type: integer `5`, expected struct ApplyEditsRequest"},
        {R"({"op":"connect","id":"1"})", "missing field `draft`"},
        {R"({"op":"connect","id":"1","draft":null})", "invalid type: null, expected struct ConnectionDraft"},
        {R"({"op":"execute","id":"1"})", "missing field `request`"},
        // array bodies: elements read one by one, then the count
        {R"(["ping",5,"2"])", "invalid type: integer `5`, expected a string"},
        {R"(["ping","1","2"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["disconnect","1","s",true])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["erd","1","s",null,null])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["erd",1])", "invalid type: integer `1`, expected a string"},
    });
}

// Members may come in any order, with "op" anywhere. A schema given as "" is present and empty,
// which differs from null or an absent key. Both of those leave the optional empty.
TEST(RequestFields, VariantsCarryTheirFields) {
    auto describe = read_as<request::DescribeTable>(R"({"table":"t","schema":"","session_id":"s","op":"describeTable","id":"9"})");
    EXPECT_EQ(describe.id, "9");
    EXPECT_EQ(describe.session_id, "s");
    EXPECT_EQ(describe.schema, std::optional<std::string>(""));
    EXPECT_EQ(describe.table, "t");

    // Array order for GenerateDdl: id, session_id, schema, table. The null third element leaves
    // schema empty.
    auto ddl = read_as<request::GenerateDdl>(R"(["generateDdl","1","s",null,"t"])");
    EXPECT_FALSE(ddl.schema.has_value());
    EXPECT_EQ(ddl.table, "t");

    auto erd = read_as<request::Erd>(R"({"op":"erd","id":"1","session_id":"s","schema":null})");
    EXPECT_FALSE(erd.schema.has_value());
    // An optional field may be left out of the object form. The array form must still give every
    // element: ["listTableNames","1","s"] is refused with length 2 against 3 (see
    // EveryOperationNameIsKnown).
    auto names = read_as<request::ListTableNames>(R"({"op":"listTableNames","id":"1","session_id":"s"})");
    EXPECT_FALSE(names.schema.has_value());
    EXPECT_EQ(read_as<request::ListTableNames>(R"(["listTableNames","1","s","db"])").schema,
              std::optional<std::string>("db"));

    EXPECT_EQ(read_as<request::Disconnect>(R"(["disconnect","1","abc"])").session_id, "abc");
    EXPECT_EQ(read_as<request::ListTree>(R"({"op":"listTree","id":"1","session_id":"s\u00e9"})").session_id,
              "s\xC3\xA9");
}

// ---- connection settings -------------------------------------------------------------------

// A draft built from the minimal one: each change replaces a key's value, removes the key
// (an empty value) or adds it at the end.
std::string draft_with(std::initializer_list<std::pair<std::string_view, std::string_view>> changes = {}) {
    // The minimal draft that reads: seven keys, with every other draft field left out. Changes
    // apply in order. The key is found by a linear scan. An empty value erases the key, or does
    // nothing when the key is absent. An existing key keeps its position and takes the new value,
    // and a new key is appended. Values are pasted in as raw JSON text, so they must already be
    // valid JSON.
    std::vector<std::pair<std::string, std::string>> members = {
        {"name", R"("")"},
        {"engine", R"("mongodb")"},
        {"groupName", R"("")"},
        {"envColor", R"("neutral")"},
        {"ssl", R"({"mode":""})"},
        {"ssh", R"({"enabled":false,"host":"","port":0,"username":"","authMethod":""})"},
        {"extraOptions", "null"},
    };
    for (const auto& [key, value] : changes) {
        auto it = members.begin();
        while (it != members.end() && it->first != key) ++it;
        if (value.empty()) {
            if (it != members.end()) members.erase(it);
        } else if (it != members.end()) {
            it->second = value;
        } else {
            members.emplace_back(key, value);
        }
    }
    std::string text = "{";
    for (const auto& [key, value] : members) text += "\"" + key + "\":" + value + ",";
    // Drops the trailing comma. If every member was removed the text is still just "{", and the
    // result is "{}".
    if (text.size() > 1) text.pop_back();
    return text + "}";
}

// Wraps a raw draft text as the "draft" member of a connect request whose id is "r1".
std::string connect_line(std::string_view draft) {
    return R"({"op":"connect","id":"r1","draft":)" + std::string(draft) + "}";
}

// When the line is refused, read_as's failure is recorded and the draft of a value-initialised
// Connect is returned.
ConnectionDraft read_draft(std::string_view draft) { return read_as<request::Connect>(connect_line(draft)).draft; }

// Keys missing from the minimal draft (id, host, port, database, connectionUri, the ssl paths)
// come out as empty optionals. A null extraOptions is kept as a JSON null value.
TEST(ConnectionDraftRecord, MinimalDraftReads) {
    ConnectionDraft d = read_draft(draft_with());
    EXPECT_FALSE(d.id.has_value());
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.engine, EngineKind::Mongodb);
    EXPECT_EQ(d.env_color, EnvColor::Neutral);
    EXPECT_FALSE(d.host.has_value());
    EXPECT_FALSE(d.port.has_value());
    EXPECT_FALSE(d.database.has_value());
    EXPECT_FALSE(d.connection_uri.has_value());
    EXPECT_EQ(d.ssl.mode, "");
    EXPECT_FALSE(d.ssl.ca_path.has_value());
    EXPECT_FALSE(d.ssh.enabled);
    EXPECT_EQ(d.ssh.port, 0);
    EXPECT_TRUE(d.extra_options.is_null());
}

// The engine and envColor may be given as single-key maps whose value is a unit ({} or null). ssl
// and ssh may be arrays in field order. For ssl: mode, then the CA, client-cert and client-key
// paths. For ssh: enabled, host, port, username, authMethod, private key path, password secret
// ref. "Name" differs from "name" in case and is ignored as an unknown member.
TEST(ConnectionDraftRecord, FieldsAreRead) {
    ConnectionDraft d = read_draft(draft_with({
        {"id", R"("c1")"}, {"engine", R"({"postgresql":{}})"}, {"envColor", R"({"staging":null})"},
        {"host", R"("")"}, {"port", "65535"}, {"database", R"("db")"}, {"username", R"("u")"},
        {"password", R"("p")"}, {"filePath", "null"}, {"connectionUri", R"("mongodb://x")"},
        {"ssl", R"(["require","ca",null,"key"])"},
        {"ssh", R"([true,"bastion",22,"me","password",null,"ref"])"},
        {"extraOptions", R"({"b":1,"a":{"x":1,"x":2.5},"b":-3})"},
        {"Name", "5"},
    }));
    EXPECT_EQ(d.id, std::optional<std::string>("c1"));
    EXPECT_EQ(d.engine, EngineKind::Postgresql);
    EXPECT_EQ(d.env_color, EnvColor::Staging);
    EXPECT_EQ(d.host, std::optional<std::string>(""));
    EXPECT_EQ(d.port, std::optional<std::uint16_t>(65535));
    EXPECT_EQ(d.database, std::optional<std::string>("db"));
    EXPECT_EQ(d.password, std::optional<std::string>("p"));
    EXPECT_FALSE(d.file_path.has_value());
    EXPECT_EQ(d.connection_uri, std::optional<std::string>("mongodb://x"));
    EXPECT_EQ(d.ssl.mode, "require");
    EXPECT_EQ(d.ssl.ca_path, std::optional<std::string>("ca"));
    EXPECT_FALSE(d.ssl.client_cert_path.has_value());
    EXPECT_EQ(d.ssl.client_key_path, std::optional<std::string>("key"));
    EXPECT_TRUE(d.ssh.enabled);
    EXPECT_EQ(d.ssh.host, "bastion");
    EXPECT_EQ(d.ssh.port, 22);
    EXPECT_EQ(d.ssh.auth_method, "password");
    EXPECT_FALSE(d.ssh.private_key_path.has_value());
    EXPECT_EQ(d.ssh.password_secret_ref, std::optional<std::string>("ref"));
    // A JSON value keeps each key once, at its first place, with its last value and number kind.
    EXPECT_EQ(json::to_compact(d.extra_options), R"({"b":-3,"a":{"x":2.5}})");

    // Port 0 is a present value, not the same as an absent port. A null port or host is read as
    // absent.
    EXPECT_EQ(read_draft(draft_with({{"port", "0"}})).port, std::optional<std::uint16_t>(0));
    EXPECT_FALSE(read_draft(draft_with({{"port", "null"}, {"host", "null"}})).host.has_value());
    // A plain string, a map to null and a map to {} all select the same engine.
    for (std::string_view engine : {R"("mongodb")", R"({"mongodb":null})", R"({"mongodb":{}})"})
        EXPECT_EQ(read_draft(draft_with({{"engine", engine}})).engine, EngineKind::Mongodb) << engine;
    // extraOptions accepts any JSON value and writes back byte for byte, including a bare number,
    // string or array.
    for (std::string_view extra : {"{}", "[1,2]", "5", R"("x")", "-0.5"})
        EXPECT_EQ(json::to_compact(read_draft(draft_with({{"extraOptions", extra}})).extra_options), extra);
}

// The array form of a draft has fifteen elements. It starts with id, name, engine, groupName and
// envColor, followed by host and port, and it ends with ssl, ssh and extraOptions. The text is
// built without its closing bracket, so it can be closed, extended or cut.
TEST(ConnectionDraftRecord, ArrayFormReadsLikeTheObject) {
    const std::string fifteen =
        R"(["c1","n","mongodb","g","production",null,27017,null,null,null,null,null,["",null,null,null],)"
        R"([false,"",0,"","",null,null],null)";
    ConnectionDraft d = read_draft(fifteen + "]");
    EXPECT_EQ(d.id, std::optional<std::string>("c1"));
    EXPECT_EQ(d.name, "n");
    EXPECT_EQ(d.env_color, EnvColor::Production);
    EXPECT_EQ(d.port, std::optional<std::uint16_t>(27017));

    // Cutting at the last comma drops the trailing extraOptions null, which leaves fourteen
    // elements.
    std::string fourteen = fifteen.substr(0, fifteen.rfind(','));
    // A short array and a long one give differently worded messages. A short one gives "struct
    // ConnectionDraft with 15 elements". A long one, after all fifteen have read, gives "15
    // elements in sequence".
    EXPECT_EQ(message_of(connect_line(fourteen + "]")),
              "invalid length 14, expected struct ConnectionDraft with 15 elements");
    EXPECT_EQ(message_of(connect_line(fifteen + ",1]")), "invalid length 16, expected 15 elements in sequence");
}

// Only the first missing field in declaration order is named. With name, groupName and ssh all
// removed, the message names only `name`, and with engine and envColor removed it names `engine`.
// The same holds inside nested records: an ssh with only "enabled" reports `host`.
TEST(ConnectionDraftRecord, ErrorTexts) {
    const std::string engines = "`postgresql`, `mysql`, `mariadb`, `mssql`, `sqlite`, `mongodb`";
    const std::string colours = "`production`, `staging`, `development`, `neutral`";
    // Number rules from these cases: ports are u16 (0–65535). A negative or too-large integer is
    // an "invalid value". Any float is an "invalid type", even an integral one such as 2.7017e4,
    // shown as 27017.0. An integer past the unsigned 64-bit range is read as a floating point
    // number.
    const std::pair<std::string, std::string> cases[] = {
        {draft_with({{"extraOptions", ""}}), "missing field `extraOptions`"},
        {draft_with({{"name", ""}, {"groupName", ""}, {"ssh", ""}}), "missing field `name`"},
        {draft_with({{"name", ""}, {"Name", R"("x")"}}), "missing field `name`"},
        {draft_with({{"engine", ""}, {"envColor", ""}}), "missing field `engine`"},
        {draft_with({{"ssh", R"({"enabled":false})"}}), "missing field `host`"},
        {draft_with({{"ssh", R"({"enabled":false,"host":"","port":0,"username":""})"}}), "missing field `authMethod`"},
        {draft_with({{"ssl", "{}"}}), "missing field `mode`"},
        {draft_with({{"ssh", "null"}}), "invalid type: null, expected struct SshTunnelConfig"},
        {draft_with({{"ssl", "5"}}), "invalid type: integer `5`, expected struct SslConfig"},
        {draft_with({{"ssl", "[]"}}), "invalid length 0, expected struct SslConfig with 4 elements"},
        {draft_with({{"ssh", R"([false,"",0,"","",null])"}}),
         "invalid length 6, expected struct SshTunnelConfig with 7 elements"},
        {draft_with({{"ssh", R"({"enabled":"yes","host":"","port":0,"username":"","authMethod":""})"}}),
         R"(invalid type: string "yes", expected a boolean)"},
        {draft_with({{"ssh", R"({"enabled":false,"host":"","port":70000,"username":"","authMethod":""})"}}),
         "invalid value: integer `70000`, expected u16"},
        {draft_with({{"ssh", R"({"enabled":false,"host":"","port":null,"username":"","authMethod":""})"}}),
         "invalid type: null, expected u16"},
        {draft_with({{"port", "65536"}}), "invalid value: integer `65536`, expected u16"},
        {draft_with({{"port", "-1"}}), "invalid value: integer `-1`, expected u16"},
        {draft_with({{"port", "27017.0"}}), "invalid type: floating point `27017.0`, expected u16"},
        {draft_with({{"port", "2.7017e4"}}), "invalid type: floating point `27017.0`, expected u16"},
        {draft_with({{"port", "80.0"}}), "invalid type: floating point `80.0`, expected u16"},
        {draft_with({{"port", R"("80")"}}), R"(invalid type: string "80", expected u16)"},
        {draft_with({{"port", "18446744073709551616"}}), "invalid type: floating point `1.8446744073709552e+19`, expected u16"},
        {draft_with({{"port", "true"}}), "invalid type: boolean `true`, expected u16"},
        {draft_with({{"database", "1"}}), "invalid type: integer `1`, expected a string"},
        {draft_with({{"engine", R"({"mongodb":1})"}}), "invalid type: integer `1`, expected unit"},
        {draft_with({{"engine", R"({"mongodb":[]})"}}), "invalid type: sequence, expected unit"},
        {draft_with({{"engine", R"({"mongodb":{"a":1}})"}}), "invalid type: map, expected unit"},
        {draft_with({{"engine", "{}"}}), "invalid value: map, expected map with a single key"},
        {draft_with({{"engine", R"({"mongodb":null,"sqlite":null})"}}), "invalid value: map, expected map with a single key"},
        {draft_with({{"engine", R"({"mongodb":null,"mongodb":null})"}}), "invalid value: map, expected map with a single key"},
        {draft_with({{"engine", "5"}}), "invalid type: integer `5`, expected string or map"},
        {draft_with({{"engine", "null"}}), "invalid type: null, expected string or map"},
        {draft_with({{"engine", "[]"}}), "invalid type: sequence, expected string or map"},
        {draft_with({{"engine", R"("MongoDB")"}}), "unknown variant `MongoDB`, expected one of " + engines},
        {draft_with({{"engine", R"({"Mongo\u0044B":1})"}}), "unknown variant `MongoDB`, expected one of " + engines},
        {draft_with({{"envColor", R"("mongodb")"}}), "unknown variant `mongodb`, expected one of " + colours},
        {draft_with({{"envColor", R"({"neutral":false})"}}), "invalid type: boolean `false`, expected unit"},
        {draft_with({{"name", "[]"}}), "invalid type: sequence, expected a string"},
    };
    // Each case goes through the whole connect request, so the draft's errors surface through the
    // envelope reader without a position.
    for (const auto& [draft, message] : cases) EXPECT_EQ(message_of(connect_line(draft)), message) << draft;

    // A key given twice is refused even when its first value was null.
    std::string twice = draft_with();
    // draft_with replaces values and can never repeat a key, so the duplicate is spliced in right
    // after the opening brace.
    twice.insert(1, R"("host":null,"host":"h",)");
    EXPECT_EQ(message_of(connect_line(twice)), "duplicate field `host`");
    // The first fault in the text wins over a later one and over missing fields.
    EXPECT_EQ(message_of(connect_line(R"({"port":-5,"ssl":5})")), "invalid value: integer `-5`, expected u16");
}

// For each engine, engine_name gives the same name the draft reader accepts, and default_port
// gives the fixed port. Mysql and Mariadb share 3306, and Sqlite gives 0. Reading the name back
// through a draft must yield the same EngineKind.
TEST(ConnectionDraftRecord, EngineFacts) {
    const std::pair<EngineKind, std::pair<std::string_view, std::uint16_t>> engines[] = {
        {EngineKind::Postgresql, {"postgresql", 5432}}, {EngineKind::Mysql, {"mysql", 3306}},
        {EngineKind::Mariadb, {"mariadb", 3306}},       {EngineKind::Mssql, {"mssql", 1433}},
        {EngineKind::Sqlite, {"sqlite", 0}},            {EngineKind::Mongodb, {"mongodb", 27017}}};
    for (const auto& [engine, facts] : engines) {
        EXPECT_EQ(engine_name(engine), facts.first);
        EXPECT_EQ(default_port(engine), facts.second);
        EXPECT_EQ(read_draft(draft_with({{"engine", "\"" + std::string(facts.first) + "\""}})).engine, engine);
    }
}

// ---- work requests -------------------------------------------------------------------------

std::string work_line(std::string_view op, std::string_view request) {
    return R"({"op":")" + std::string(op) + R"(","id":"1","request":)" + std::string(request) + "}";
}

// QueryRequest keys are camel case. sessionId, sql, explain and analyze are required. maxRows may
// be absent or null in the object form. The sql text has its escaped quotes decoded.
TEST(QueryRequestRecord, ReadsAndRefuses) {
    auto q = read_as<request::Execute>(work_line("execute", R"({"sessionId":"s","sql":"{\"find\":\"c\"}","explain":true,"analyze":false})")).request;
    EXPECT_EQ(q.session_id, "s");
    EXPECT_EQ(q.sql, R"({"find":"c"})");
    EXPECT_FALSE(q.max_rows.has_value());
    EXPECT_TRUE(q.explain);
    EXPECT_FALSE(q.analyze);

    // Builds an execute line whose record differs only in the raw maxRows text.
    auto with_rows = [](std::string_view rows) {
        return work_line("execute", R"({"sessionId":"s","sql":"q","explain":false,"analyze":false,"maxRows":)" +
                                        std::string(rows) + "}");
    };
    EXPECT_FALSE(read_as<request::Execute>(with_rows("null")).request.max_rows.has_value());
    // maxRows is a u32: 0 and 4294967295 both read. One more, or any negative or floating value,
    // is refused in the cases below.
    EXPECT_EQ(read_as<request::Execute>(with_rows("0")).request.max_rows, std::optional<std::uint32_t>(0));
    EXPECT_EQ(read_as<request::Execute>(with_rows("4294967295")).request.max_rows,
              std::optional<std::uint32_t>(4294967295u));
    // Array order: sessionId, sql, maxRows, explain, analyze, with all five required.
    EXPECT_EQ(read_as<request::Execute>(work_line("execute", R"(["s","q",7,false,true])")).request.max_rows,
              std::optional<std::uint32_t>(7));

    const std::pair<std::string, std::string_view> cases[] = {
        {with_rows("4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {with_rows("-1"), "invalid value: integer `-1`, expected u32"},
        {with_rows("500.0"), "invalid type: floating point `500.0`, expected u32"},
        {with_rows(R"("5")"), R"(invalid type: string "5", expected u32)"},
        {work_line("execute", R"({"sessionId":"s","sql":"q","analyze":false})"), "missing field `explain`"},
        {work_line("execute", R"({"sessionId":"s","sql":"q","explain":false})"), "missing field `analyze`"},
        {work_line("execute", R"({"sessionId":"s","analyze":false})"), "missing field `sql`"},
        {work_line("execute", R"({"SessionId":"s","sql":"q","explain":false,"analyze":false})"), "missing field `sessionId`"},
        {work_line("execute", R"({"sessionId":"s","sql":"q","sql":"r","explain":false,"analyze":false})"), "duplicate field `sql`"},
        {work_line("execute", R"({"sessionId":"s","sql":"q","explain":1,"analyze":false})"), "invalid type: integer `1`, expected a boolean"},
        {work_line("execute", R"(["s","q",null,false])"), "invalid length 4, expected struct QueryRequest with 5 elements"},
        {work_line("execute", R"(["s","q",null,false,false,1])"), "invalid length 6, expected 5 elements in sequence"},
        {work_line("execute", R"(["s",5])"), "invalid type: integer `5`, expected a string"},
    };
    for (const auto& [line, message] : cases) EXPECT_EQ(message_of(line), message) << line;
}

// The orderBy text is taken as given, without being checked. A limit of 0 is accepted. An absent
// schema reads as empty, while an empty filterSql is present.
TEST(TablePageRequestRecord, ReadsAndRefuses) {
    auto p = read_as<request::TablePage>(work_line("tablePage", R"({"sessionId":"s","table":"t","offset":0,"limit":0,"orderBy":"anything at all","filterSql":""})")).request;
    EXPECT_EQ(p.table, "t");
    EXPECT_FALSE(p.schema.has_value());
    EXPECT_EQ(p.limit, 0u);
    EXPECT_EQ(p.filter_sql, std::optional<std::string>(""));
    EXPECT_EQ(p.order_by, std::optional<std::string>("anything at all"));

    // Array order starts with sessionId, schema, table, offset and limit. Here the two trailing
    // nulls leave filter_sql empty.
    auto a = read_as<request::TablePage>(work_line("tablePage", R"(["s",null,"t",5,50,null,null])")).request;
    EXPECT_EQ(a.offset, 5u);
    EXPECT_EQ(a.limit, 50u);
    EXPECT_FALSE(a.filter_sql.has_value());

    // Each missing required field is named alone. A numeric limit written as 1e2 is a float and
    // refused as a u32.
    const std::pair<std::string, std::string_view> cases[] = {
        {work_line("tablePage", R"({"sessionId":"s","table":"t","limit":10})"), "missing field `offset`"},
        {work_line("tablePage", R"({"sessionId":"s","offset":0,"limit":10})"), "missing field `table`"},
        {work_line("tablePage", R"({"sessionId":"s","table":"t","offset":0})"), "missing field `limit`"},
        {work_line("tablePage", R"({"sessionId":"s","table":"t","offset":0,"limit":1e2})"),
         "invalid type: floating point `100.0`, expected u32"},
        {work_line("tablePage", R"(["s",null,"t",5,50,null])"),
         "invalid length 6, expected struct TablePageRequest with 7 elements"},
        {work_line("tablePage", R"(["s",null,"t",5,50,null,null,null])"), "invalid length 8, expected 7 elements in sequence"},
    };
    for (const auto& [line, message] : cases) EXPECT_EQ(message_of(line), message) << line;
}

// Edits in object and array form may be mixed in one list. The array order is schema, table, pk,
// column, newValue. pk and newValue take any JSON value, with repeated keys merged as in
// extraOptions. The largest unsigned 64-bit integer stays an unsigned integer.
TEST(ApplyEditsRequestRecord, ReadsAndRefuses) {
    auto r = read_as<request::ApplyEdits>(work_line("applyEdits",
        R"({"sessionId":"s","edits":[)"
        R"({"table":"t","pk":{"_id":1,"x":2,"_id":-3},"column":"c","newValue":{"a":5.0,"a":[1,-1,1.5]}},)"
        R"([null,"t",null,"c",null],)"
        R"({"schema":"","table":"u","pk":"k","column":"d","newValue":18446744073709551615}]})")).request;
    EXPECT_EQ(r.session_id, "s");
    ASSERT_EQ(r.edits.size(), 3u);
    EXPECT_FALSE(r.edits[0].schema.has_value());
    // The repeated "_id" keeps its first place before "x" but takes the later value -3.
    EXPECT_EQ(json::to_compact(r.edits[0].pk), R"({"_id":-3,"x":2})");
    EXPECT_EQ(json::to_compact(r.edits[0].new_value), R"({"a":[1,-1,1.5]})");
    EXPECT_TRUE(r.edits[1].pk.is_null());
    EXPECT_TRUE(r.edits[1].new_value.is_null());
    EXPECT_EQ(r.edits[2].schema, std::optional<std::string>(""));
    EXPECT_EQ(r.edits[2].new_value.as_uint(), 18446744073709551615ULL);
    // An empty edits list is accepted.
    EXPECT_TRUE(read_as<request::ApplyEdits>(work_line("applyEdits", R"(["s",[]])")).request.edits.empty());

    // A fault in any edit fails the whole request. A missing "column" in the middle edit is
    // reported even though the edits around it are complete.
    const std::pair<std::string, std::string_view> cases[] = {
        {work_line("applyEdits", R"({"sessionId":"s","edits":null})"), "invalid type: null, expected a sequence"},
        {work_line("applyEdits", R"({"sessionId":"s","edits":{}})"), "invalid type: map, expected a sequence"},
        {work_line("applyEdits", R"({"sessionId":"s"})"), "missing field `edits`"},
        {work_line("applyEdits", R"({"edits":[]})"), "missing field `sessionId`"},
        {work_line("applyEdits", R"({"sessionId":"s","edits":[{"table":"t","column":"c","newValue":1}]})"), "missing field `pk`"},
        {work_line("applyEdits", R"({"sessionId":"s","edits":[{"table":"t","pk":1,"column":"c"}]})"), "missing field `newValue`"},
        {work_line("applyEdits", R"({"sessionId":"s","edits":[)"
                                 R"({"table":"t","pk":1,"column":"c","newValue":1},)"
                                 R"({"table":"t","pk":1,"newValue":1},)"
                                 R"({"table":"t","pk":1,"column":"c","newValue":1}]})"),
         "missing field `column`"},
        {work_line("applyEdits", R"({"sessionId":"s","edits":[5]})"), "invalid type: integer `5`, expected struct PendingCellEdit"},
        {work_line("applyEdits", R"({"sessionId":"s","edits":[[null,"t",1,"c"]]})"),
         "invalid length 4, expected struct PendingCellEdit with 5 elements"},
        {work_line("applyEdits", R"(["s"])"), "invalid length 1, expected struct ApplyEditsRequest with 2 elements"},
        {work_line("applyEdits", R"({"sessionId":"s","edits":[{"table":"t","table":"u"}]})"), "duplicate field `table`"},
    };
    for (const auto& [line, message] : cases) EXPECT_EQ(message_of(line), message) << line;
}

// ---- reading a line in place -----------------------------------------------------------------

// A text with escapes of every kind, as a JSON string body and as what it decodes to. Built
// from a seed, with plain runs of every length around the reader's sixteen-byte blocks.
struct EscapedText {
    std::string escaped;
    std::string decoded;
};

EscapedText escaped_text(unsigned seed, std::size_t pieces) {
    struct Piece {
        std::string_view escaped, decoded;
    };
    static const Piece kEscapes[] = {
        {R"(\")", "\""},       {R"(\\)", "\\"},          {R"(\/)", "/"},
        {R"(\b)", "\b"},       {R"(\f)", "\f"},          {R"(\n)", "\n"},
        {R"(\r)", "\r"},       {R"(\t)", "\t"},          {R"(\u00e9)", "\xC3\xA9"},
        {R"(\u20AC)", "\xE2\x82\xAC"}, {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"}, {"\xC3\xA9", "\xC3\xA9"},
    };
    EscapedText text;
    // Unsigned arithmetic wraps, so the state stays in range for any seed. The +1 keeps seed 0
    // from starting at zero.
    unsigned state = seed * 2654435761u + 1;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        // The low eight bits of the state are dropped from each drawn value.
        return state >> 8;
    };
    for (std::size_t i = 0; i < pieces; ++i) {
        // Runs of 0 to 40 plain bytes, and as often none at all: escapes back to back.
        std::size_t run = next() % 3 == 0 ? 0 : next() % 41;
        for (std::size_t k = 0; k < run; ++k) {
            // Letters cycle from 'a' to 'z' by piece and position, and never need escaping.
            char c = static_cast<char>('a' + (i + k) % 26);
            text.escaped += c;
            text.decoded += c;
        }
        // Any of the twelve entries, chosen uniformly up to the modulo's bias.
        const Piece& piece = kEscapes[next() % std::size(kEscapes)];
        text.escaped += piece.escaped;
        text.decoded += piece.decoded;
    }
    return text;
}

// The plain reader's message for a text it refuses.
std::string plain_error(std::string_view text) {
    json::ReadError error;
    if (json::parse(text, error)) return "parsed";
    return error.display();
}

// A line is decoded over itself; short texts and texts long enough for the reader to write
// whole blocks behind its reading must come out alike, and so must every fault's column.
TEST(InPlaceReading, EscapedTextsDecodeAsTheyDoOutOfPlace) {
    for (std::size_t pieces : {1u, 3u, 17u, 200u, 2000u}) {
        for (unsigned seed = 0; seed < 8; ++seed) {
            const EscapedText text = escaped_text(seed, pieces);
            const std::string line = R"({"op":"ping","id":")" + text.escaped + R"("})";
            // The request reader's decoded id must match both the generator's bytes and the plain
            // parser's result for the same literal.
            EXPECT_EQ(read_as<request::Ping>(line).id, text.decoded) << line;
            const std::string literal = "\"" + text.escaped + "\"";
            json::ReadError error;
            auto plain = json::parse(literal, error);
            ASSERT_TRUE(plain) << error.display();
            EXPECT_EQ(plain->as_string(), text.decoded) << literal;

            // The same faults at the same columns as the plain reader, which reads out of place.
            const std::string head = R"({"op":"ping","id":")" + text.escaped;
            for (const std::string& bad : {head + R"(\x"})", head + "\x01\"}", head + R"(\u12)", head + R"(\uD800\n"})",
                                           head + "\\", head}) {
                const std::string expected = plain_error(bad);
                // Guards the case against a line the plain reader would accept, which would make
                // the comparison meaningless.
                EXPECT_NE(expected, "parsed");
                EXPECT_EQ(message_of(bad), expected) << bad;
            }
            // Texts that are skipped are checked alike.
            const std::string skipped = R"({"op":"ping","x":")" + text.escaped + R"(\q","id":"1"})";
            EXPECT_EQ(message_of(skipped), plain_error(skipped));
        }
    }
}

// Long texts (a megabyte and more) are copied out once the request is read, the longest of
// them into the line's own buffer; values that view into the line must not be disturbed.
TEST(InPlaceReading, LongTextsAreReadWhole) {
    // Two texts over a megabyte each. The asserts fix their order of size: sql decodes longer than
    // id, and id decodes to more than 1 << 20 = 1048576 bytes.
    const EscapedText sql = escaped_text(1, 120'000);
    const EscapedText id = escaped_text(2, 100'000);
    ASSERT_GT(sql.decoded.size(), id.decoded.size());
    ASSERT_GT(id.decoded.size(), std::size_t{1} << 20);

    const std::string request = R"({"sessionId":"s","sql":")" + sql.escaped + R"(","maxRows":null,"explain":false,"analyze":false})";
    // The record comes before the id in the envelope, and the long sql must decode whole
    // regardless of member order.
    auto execute = read_as<request::Execute>(R"({"op":"execute","request":)" + request + R"(,"id":"q"})");
    EXPECT_EQ(execute.request.sql, sql.decoded);
    EXPECT_EQ(execute.id, "q");

    // Two long strings in one line: the id in the envelope and the sql in the record.
    auto both = read_as<request::Execute>(R"({"op":"execute","id":")" + id.escaped + R"(","request":)" + request + "}");
    EXPECT_EQ(both.request.sql, sql.decoded);
    EXPECT_EQ(both.id, id.decoded);

    // The same long id in the array form of the envelope.
    auto ping = read_as<request::Ping>(R"(["ping",")" + id.escaped + R"("])");
    EXPECT_EQ(ping.id, id.decoded);

    // The edit's values view into the line, so the long table name is a copy.
    auto edits = read_as<request::ApplyEdits>(R"({"op":"applyEdits","id":"e","request":{"sessionId":"s","edits":[)"
                                              R"({"table":")" + id.escaped + R"(","pk":{"_id":")" + id.escaped +
                                              R"("},"column":"c","newValue":[")" + sql.escaped + R"("]}]}})");
    ASSERT_EQ(edits.request.edits.size(), 1u);
    const PendingCellEdit& edit = edits.request.edits[0];
    EXPECT_EQ(edit.table, id.decoded);
    EXPECT_EQ(edit.pk.find("_id")->as_string(), id.decoded);
    EXPECT_EQ(edit.new_value.as_array().at(0).as_string(), sql.decoded);
}

// Members that are none of the operation's fields, before or after "op", repeats of a field
// and elements past a variant's fields are only checked, not kept: every fault in them is
// reported at the byte where the plain reader, which builds every value, finds it.
TEST(CheckedMembers, FaultsAreReportedAsTheBuildingReaderReportsThem) {
    // Nesting of 126 arrays is the most a line holds when the value stands directly in the request
    // object (see NestingLimitCountsTheRequestItself). 127 levels is over the limit anywhere.
    const std::string deepest_nest = std::string(126, '[') + std::string(126, ']');
    const std::string too_deep = std::string(127, '[') + std::string(127, ']');
    // Each entry is refused by the plain reader: syntax faults in literals, numbers, strings,
    // escapes, keys and separators, a fault buried deep in nested containers, and nesting past the
    // limit.
    const std::vector<std::string> faulty = {
        "[1,2,]", R"({"a":tru})", "1e400", "-1e999", R"("\uDC00")", R"("\uD800x")", R"("\uD800\u0041")", R"("a\x")",
        R"("\u12G4")", R"({"a" 1})", "{1:2}", "[1 2]", "01", "-", "1.", "1.e5", "1e+", R"({"a":1,})", "\"a\tb\"",
        "nul", "[[[{\"k\":[1,{\"z\":fals}]}]]]", R"({"a":{"b":[1,2,{"c":"\q"}]}})", too_deep, "[" + too_deep + "]",
    };
    // Where the faulty value stands: $ is replaced by it.
    const std::vector<std::string> places = {
        R"({"op":"ping","id":"1","x":$})",              // after "op", no field
        R"({"x":$,"op":"ping","id":"1"})",              // before "op", no field of any operation
        R"({"table":$,"op":"ping","id":"1"})",          // before "op", a field of another one
        R"({"id":$,"op":"ping"})",                      // before "op", a field of this one
        R"({"op":"ping","id":"1","id":$})",             // a repeated field
        R"({"id":"1","id":"2","id":$,"op":"ping"})",    // a field's third occurrence before "op"
        R"({"op":"ping","id":$})",                      // a field, built
        R"({"op":"ping","id":"1","x":[{"k":[0,$]}]})",  // deep inside a member that is no field
        R"(["ping","1",$])",                            // an element past the fields
        R"(["ping","1",0,[$]])",
        // inside the records a field holds, members that name none of their fields
        R"({"op":"execute","id":"1","request":{"sessionId":"s","x":$,"sql":"q"}})",
        R"({"op":"execute","id":"1","request":{"sql":"q","sql":$}})",
        R"({"op":"applyEdits","id":"1","request":{"sessionId":"s","edits":[{"table":"t"},{"column":"c","y":$}]}})",
        R"({"op":"connect","id":"1","draft":{"name":"n","ssl":{"mode":"","z":$},"ssh":{"w":[$]}}})",
        R"({"op":"tablePage","id":"1","request":["s",null,"t",0,1,null,null,$]})",
        // elements past a record's fields, the record given as an array
        R"(["execute","1",["s","{}",5,false,true,$]])",
        R"({"op":"connect","id":"1","draft":{"name":"n","ssl":["",null,null,null,[0,$]]}})",
        // values of the wrong type for their field
        R"({"op":"ping","id":[0,$]})",
        R"({"op":"execute","id":"1","request":{"sessionId":{"k":$}}})",
        R"({"op":"execute","id":"1","request":["s","q",[$]]})",
    };
    // Twenty places times twenty-four faults. The request reader's message and column must equal
    // the plain reader's for each combination, whether the value is kept, only checked, or of the
    // wrong type.
    for (const std::string& place : places) {
        const std::size_t at = place.find('$');
        for (const std::string& value : faulty) {
            // The one-byte "$" is swapped for the value, and the rest of the template follows it.
            const std::string line = place.substr(0, at) + value + place.substr(at + 1);
            const std::string expected = plain_error(line);
            ASSERT_NE(expected, "parsed") << line;
            EXPECT_EQ(message_of(line), expected) << line;
            // The line cut off inside the value, where every cut is an EOF fault.
            for (std::size_t cut : {std::size_t{1}, value.size() / 2, value.size() - 1}) {
                const std::string cut_line = place.substr(0, at) + value.substr(0, cut);
                EXPECT_EQ(message_of(cut_line), plain_error(cut_line)) << cut_line;
            }
        }
        // Nesting as deep as the place allows, and one level deeper.
        const std::string deep = place.substr(0, at) + deepest_nest + place.substr(at + 1);
        const std::string plain = plain_error(deep);
        // When the plain reader accepts the deep line, the request reader may still refuse a wrong
        // type or length, but only with a positionless field error, never a syntax error with a
        // column.
        if (plain == "parsed") EXPECT_EQ(message_of(deep).find(" at line "), std::string::npos) << deep;
        else EXPECT_EQ(message_of(deep), plain) << deep;
    }
}

TEST(CheckedMembers, ValuesOnlyCheckedAreRefusedAsBuiltOnesWouldBe) {
    // "a" plus 1000 two-byte é characters: 2001 bytes.
    const std::string accented = "a" + [] {
        std::string text;
        for (int i = 0; i < 1000; ++i) text += "\u00e9";
        return text;
    }();
    // "a" plus 511 é is 1023 bytes. A 512th would reach 1025, past the 1024-byte limit, so the
    // shown text stops there and gets an ellipsis.
    std::string shown = "a";
    for (int i = 0; i < 511; ++i) shown += "\u00e9";
    // Everything before the last element is read first, so a wrong-typed sql is reported ahead of
    // the extra-element count. Wrong-typed values are named by their outer kind only, whatever
    // they contain.
    expect_messages({
        // elements past a record's fields: each field's fault first, then the count
        {R"(["execute","1",["s","{}",5,false,true,[1,{"a":2}]]])", "invalid length 6, expected 5 elements in sequence"},
        {R"(["execute","1",["s","q",5,false,true,1,2,3]])", "invalid length 8, expected 5 elements in sequence"},
        {R"(["execute","1",["s",{"a":[1]},5,false,true,[1]]])", "invalid type: map, expected a string"},
        {R"(["execute","1",["s","q",5]])", "invalid length 3, expected struct QueryRequest with 5 elements"},
        {R"(["execute","1",[]])", "invalid length 0, expected struct QueryRequest with 5 elements"},
        {R"({"op":"tablePage","id":"1","request":["s",null,"t",0,1,null,null,[1]]})",
         "invalid length 8, expected 7 elements in sequence"},
        {R"({"op":"connect","id":"1","draft":{"name":"n","engine":"mongodb","groupName":"g","envColor":"neutral",)"
         R"("ssh":{"enabled":false,"host":"","port":0,"username":"","authMethod":""},"extraOptions":null,)"
         R"("ssl":["require",null,null,null,[1]]}})",
         "invalid length 5, expected 4 elements in sequence"},
        {R"({"op":"connect","id":"1","draft":["1","n","mongodb","g","neutral",null,null,null,null,null,null,null,)"
         R"(["require",null,null,null,{"a":1}],{"enabled":false,"host":"","port":0,"username":"","authMethod":""},)"
         R"(null,[1]]})",
         "invalid length 5, expected 4 elements in sequence"},
        // values of the wrong type, whatever they hold
        {R"({"op":"ping","id":[1,[2,{"a":3}]]})", "invalid type: sequence, expected a string"},
        {R"({"op":"ping","id":{"a":[1]}})", "invalid type: map, expected a string"},
        {R"(["ping",{"a":[1]}])", "invalid type: map, expected a string"},
        {R"({"op":"execute","id":"1","request":{"sessionId":"s","sql":"q","maxRows":[5],"explain":false,"analyze":false}})",
         "invalid type: sequence, expected u32"},
        {R"({"op":"execute","id":"1","request":{"sessionId":"s","sql":"q","explain":{"x":true},"analyze":false}})",
         "invalid type: map, expected a boolean"},
        // a long text is shown up to its first 1024 bytes, cut before a character
        {R"({"op":"execute","id":"1","request":{"sessionId":"s","sql":"q","explain":")" + accented + R"(","analyze":false}})",
         "invalid type: string \"" + shown + "\u2026\", expected a boolean"},
        {R"({"op":")" + accented + R"(","id":"1"})",
         "unknown variant `" + shown + "\u2026`, expected one of " + std::string(kOperationList) + " at line 1 column " +
             std::to_string(8 + accented.size())},
    });
}

// Members before "op" are only checked at first, then read as fields once the operation is known.
// The {"id":"2"} nested inside "x" is never taken for the id.
TEST(CheckedMembers, FieldsBeforeTheOperationAreReadOnceItIsKnown) {
    EXPECT_EQ(read_as<request::Ping>(R"({"x":{"a":[1,"\u00e9",{"id":"2"}]},"id":"1","y":null,"op":"ping"})").id, "1");
    EXPECT_EQ(read_as<request::Ping>(R"({"op":"ping","x":{"a":[1,"\u00e9",{"id":"2"}]},"id":"1","y":null})").id, "1");
    // A key and a value with escapes, before "op": the check leaves the text for the reading.
    EXPECT_EQ(read_as<request::Ping>(R"({"i\u0064":"a\n\"\u00e9\ud83d\ude00b","op":"ping"})").id,
              "a\n\"\u00e9\U0001F600b");
    // Long escaped ids placed before "op" must decode exactly as they do after it.
    for (std::size_t pieces : {3u, 200u, 2000u}) {
        const EscapedText text = escaped_text(7, pieces);
        const std::string line = R"({"session_id":"s","id":")" + text.escaped + R"(","op":"listTree"})";
        auto tree = read_as<request::ListTree>(line);
        EXPECT_EQ(tree.id, text.decoded);
        EXPECT_EQ(tree.session_id, "s");
    }
    // "table":7 belongs to another operation and the record's "z" to no field, so both are checked
    // and dropped.
    auto execute = read_as<request::Execute>(
        R"({"request":{"sessionId":"s","sql":"q\"","maxRows":9,"explain":false,"analyze":true,"z":[1]},"table":7,)"
        R"("op":"execute","id":"1"})");
    EXPECT_EQ(execute.id, "1");
    EXPECT_EQ(execute.request.sql, "q\"");
    EXPECT_EQ(execute.request.max_rows, 9u);
    EXPECT_TRUE(execute.request.analyze);
    auto table = read_as<request::DescribeTable>(
        R"({"schema":null,"table":"t","session_id":"s","op":"describeTable","id":"d"})");
    EXPECT_EQ(table.table, "t");
    EXPECT_FALSE(table.schema);

    // Faults are reported in text order wherever "op" stands, and missing fields only after all
    // members have been seen.
    expect_messages({
        // Faulty values are reported in the order of the text, wherever "op" stands.
        {R"({"table":5,"op":"describeTable"})", "invalid type: integer `5`, expected a string"},
        {R"({"table":5,"op":"describeTable","id":7})", "invalid type: integer `5`, expected a string"},
        {R"({"id":7,"op":"describeTable","table":5})", "invalid type: integer `7`, expected a string"},
        {R"({"table":"t","op":"describeTable"})", "missing field `id`"},
        // Repeats are refused whatever their values, before "op" or after it.
        {R"({"id":"1","id":"2","op":"ping"})", "duplicate field `id`"},
        {R"({"id":"1","op":"ping","id":[1,2]})", "duplicate field `id`"},
        {R"({"id":"1","id":{"a":1},"id":3,"op":"ping"})", "duplicate field `id`"},
        {R"({"op":"ping","id":"1","x":0,"id":"2"})", "duplicate field `id`"},
        {R"({"id":5,"id":"2","op":"ping"})", "invalid type: integer `5`, expected a string"},
        {R"({"op":"ping","id":5,"id":"2","id":3})", "invalid type: integer `5`, expected a string"},
        {R"({"schema":null,"schema":"x","op":"erd","id":"1","session_id":"s"})", "duplicate field `schema`"},
        // A field of another operation is no field here.
        {R"({"table":[1,2],"session_id":"s","op":"ping","id":"1"})", "read"},
        {R"({"id":"1","request":{},"op":"ping"})", "read"},
        // Elements past the fields: counted, after every element's own fault.
        {R"(["ping","1",[1,2],{"a":1}])", "invalid length 3, expected 1 element in sequence"},
        {R"(["ping",5,6,7])", "invalid type: integer `5`, expected a string"},
        {R"(["erd","1","s",null,7,[8]])", "invalid length 5, expected 3 elements in sequence"},
        {R"(["erd","1",7,null,8])", "invalid type: integer `7`, expected a string"},
        {R"(["disconnect","1","s",true])", "invalid length 3, expected 2 elements in sequence"},
        // Inside records, the same rules.
        {R"({"op":"execute","id":"1","request":{"sessionId":"s","sql":"a","x":[1],"sql":"b","explain":false,"analyze":false}})",
         "duplicate field `sql`"},
        {R"({"op":"execute","id":"1","request":{"sessionId":5,"sql":"a","sql":"b","sql":"c"}})",
         "invalid type: integer `5`, expected a string"},
        {R"({"op":"execute","id":"1","request":["s","q",null,false,false,[1,2]]})",
         "invalid length 6, expected 5 elements in sequence"},
        {R"({"op":"applyEdits","id":"1","request":{"sessionId":"s","edits":[{"table":"t","pk":1,"column":"c","newValue":2},)"
         R"({"table":"t","pk":1,"column":"c","x":{},"column":"d","newValue":2}]}})",
         "duplicate field `column`"},
        {R"({"op":"connect","id":"1","draft":{"name":"n","engine":"mongodb","groupName":"","envColor":"neutral",)"
         R"("ssl":{"mode":"","mode":""},"ssh":{},"extraOptions":null}})",
         "duplicate field `mode`"},
    });
    // The "sessionId" inside "x" is ignored. In pk and newValue repeated keys keep their last
    // value, and "junk" is dropped. The second edit is in array form.
    auto edits = read_as<request::ApplyEdits>(
        R"({"op":"applyEdits","id":"1","request":{"x":[{"sessionId":"no"}],"sessionId":"s","edits":[{"table":"t",)"
        R"("pk":{"a":1,"a":2},"column":"c","newValue":{"x":1,"x":[2]},"junk":[1]},["s2","t2",[3],"c2",null]]}})");
    ASSERT_EQ(edits.request.edits.size(), 2u);
    EXPECT_EQ(edits.request.session_id, "s");
    EXPECT_EQ(json::to_compact(edits.request.edits[0].pk), R"({"a":2})");
    EXPECT_EQ(json::to_compact(edits.request.edits[0].new_value), R"({"x":[2]})");
    // Array element one is schema, so "s2" lands there and [3] becomes the pk.
    EXPECT_EQ(edits.request.edits[1].schema, "s2");
    EXPECT_EQ(json::to_compact(edits.request.edits[1].pk), "[3]");
}

}  // namespace
