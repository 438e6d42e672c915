// The connection string of a "connect": built from the fields or taken as given, its
// passwords remembered, its credentials checked, and parsed.

#include "mongo/connection_string.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mongoc/mongoc.h>

#include "core/codes.hpp"
#include "core/uri_credentials.hpp"
#include "json/hex.hpp"
#include "mongo/client_log.hpp"
#include "mongo/errors.hpp"
#include "mongo/guards.hpp"
#include "mongo/key_file_check.hpp"
#include "process/secrets.hpp"

namespace quorvel::mongo {

namespace {

const std::string kConnectCode{codes::kMongoConnect};
// The parser's warnings that mean it dropped a setting the user asked for: an unknown option,
// or a value it cannot take (a staleness bound of 0, say). The connection would otherwise
// open without it.
constexpr std::array<std::string_view, 2> kDroppedSetting = {"Unsupported URI option", "Unsupported value for"};
// The mechanism property that carries a temporary credential, lower-cased.
constexpr std::string_view kSessionTokenLower = "aws_session_token";

bool drops_a_setting(std::string_view complaint) {
    for (std::string_view start : kDroppedSetting)
        if (complaint.starts_with(start)) return true;
    return false;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = json::hex_digit_value(text[i + 1]), lo = json::hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The text that is the password of a connection string, as written: the one its user
// information holds or, for a string whose password holds a raw "/" or "?", the one before the
// "@" that its hosts follow.
std::optional<std::string_view> password_in_uri(std::string_view uri) {
    auto info = any_user_info(after_scheme(uri));
    if (!info) return std::nullopt;
    return info->password;
}

// Whether `credential` holds a character that a user name or password must carry
// percent-encoded.
bool holds_reserved(std::string_view credential) {
    return credential.find_first_of(":/?#[]@") != std::string_view::npos;
}

// User name and password must be percent-encoded. The driver's parser would otherwise take
// the first "@" as the end of the user information and send the rest of the password to the
// name resolver as a host name.
std::optional<std::string> unencoded_credentials(std::string_view uri) {
    auto info = user_info(after_scheme(uri), UserInfoEnd::kBeforePath);
    if (!info) return std::nullopt;
    if (holds_reserved(info->user)) return "username must be URL encoded";
    if (info->password && holds_reserved(*info->password)) return "password must be URL encoded";
    return std::nullopt;
}

// A string whose password holds a raw "/" or "?" can be misread as a path or options; when the
// parser then refuses it, its text would quote a piece of the password. Such a refusal is
// answered by what is really wrong instead. The driver itself reads the user information before
// the first "/" only, so an "@" in an option's value ends no password.
bool password_cut_at_reserved(std::string_view uri) {
    auto info = user_info(after_scheme(uri), UserInfoEnd::kBeforeHosts);
    return info && info->password && holds_reserved(*info->password);
}

// The secrets as the parser took them, decoded, for the session that will use them: the login
// password, the TLS key's password and a temporary AWS credential.
void remember_parsed_secrets(const mongoc_uri_t* uri) {
    if (const char* password = mongoc_uri_get_password(uri)) remember_secret(password);
    const char* key_password = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, nullptr);
    if (key_password) remember_secret(key_password);
    bson_t properties;
    bson_iter_t it;
    if (!mongoc_uri_get_mechanism_properties(uri, &properties) || !bson_iter_init(&it, &properties)) return;
    while (bson_iter_next(&it))
        if (equals_ignoring_case(bson_iter_key(&it), kSessionTokenLower) && BSON_ITER_HOLDS_UTF8(&it))
            remember_secret(bson_iter_utf8(&it, nullptr));
}

}  // namespace

std::string connection_string(const ConnectionDraft& draft) {
    if (draft.connection_uri && !draft.connection_uri->empty()) return *draft.connection_uri;
    const std::string host = draft.host.value_or("127.0.0.1");
    const std::string port = std::to_string(draft.port.value_or(27017));
    const std::string database = draft.database.value_or("admin");
    const std::string user = draft.username.value_or("");
    if (user.empty()) return "mongodb://" + host + ":" + port + "/" + database;
    const std::string password = draft.password.value_or("");
    return "mongodb://" + percent_encode(user) + ":" + percent_encode(password) + "@" + host + ":" + port + "/" +
           database;
}

void remember_passwords(const ConnectionDraft& draft) {
    if (draft.password) remember_secret(*draft.password);
    if (!draft.connection_uri) return;
    auto remember_written = [](std::string_view written) {
        remember_secret(written);
        remember_secret(percent_decode(written));
    };
    if (auto written = password_in_uri(*draft.connection_uri)) remember_written(*written);
    // The parser quotes option values in its refusals ("Deprecated option
    // 'sslclientcertificatekeypassword=…' conflicts with …"), so these are held before it runs.
    for (const NamedValue& option : uri_options(after_scheme(*draft.connection_uri))) {
        if (names_a_password(option.name)) remember_written(option.value);
        if (!equals_ignoring_case(option.name, "authmechanismproperties")) continue;
        // The parser decodes the whole value before it splits it.
        for (const std::string& properties : {std::string(option.value), percent_decode(option.value)})
            for (const NamedValue& property : mechanism_properties(properties))
                if (equals_ignoring_case(property.name, kSessionTokenLower)) remember_written(property.value);
    }
}

// The parser explains some refusals only in its log lines, and takes an unknown option for a
// warning; both become invalid-argument failures here, and so do the settings the driver
// cannot be given (guards.hpp).
Result<UriHandle> parse_connection_string(const std::string& text) {
    if (text.find('\0') != std::string::npos)
        return DriverError{kConnectCode, invalid_argument_text("connection string contains a NUL character")};
    if (auto refusal = unencoded_credentials(text)) return DriverError{kConnectCode, invalid_argument_text(*refusal)};
    // The parser names option keys lower-cased and quotes their values, so a password misread
    // as options would show in its lines in pieces that no masking recognises: those lines
    // are not logged.
    const bool password_misread = password_cut_at_reserved(text);
    ClientComplaints complaints(password_misread ? ClientComplaints::kDropLines : ClientComplaints::kLogLines);
    bson_error_t error;
    UriHandle uri(mongoc_uri_new_with_error(text.c_str(), &error));
    const DriverError misread{kConnectCode, invalid_argument_text("password must be URL encoded")};
    if (!uri) {
        if (password_misread) return misread;
        // The parser's words are masked piece by piece; the joints between them are ours.
        std::string message = masked_client_text(error);
        for (const std::string& line : complaints.lines())
            if (line != error.message) message += ": " + redact(line);
        return DriverError{kConnectCode, invalid_argument_text(message)};
    }
    for (const std::string& line : complaints.lines())
        if (drops_a_setting(line))
            return password_misread ? misread : DriverError{kConnectCode, invalid_argument_text(redact(line))};
    if (auto checked = check_connection_settings(uri.get()); !checked) return checked.error();
    remember_parsed_secrets(uri.get());
    if (auto checked = check_tls_files(uri.get()); !checked) return checked.error();
    return uri;
}

}  // namespace quorvel::mongo
