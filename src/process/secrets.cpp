#include "process/secrets.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "core/uri_credentials.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kMask = "*****";

struct HeldSecret {
    std::string text;
    std::size_t holders = 0;
};

// Shared by the request loop, which adds and forgets, and by every thread that logs.
struct SecretStore {
    std::mutex mutex;
    std::vector<HeldSecret> secrets;  // longest first, so a secret inside another is masked whole
};

SecretStore& store() {
    static SecretStore* s = new SecretStore;  // never destroyed: threads may log during exit
    return *s;
}

void hold_text(const std::string& text) {
    SecretStore& s = store();
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.secrets.begin(), s.secrets.end(), [&](const HeldSecret& h) { return h.text == text; });
    if (it != s.secrets.end()) {
        ++it->holders;
        return;
    }
    auto place = std::find_if(s.secrets.begin(), s.secrets.end(),
                              [&](const HeldSecret& h) { return h.text.size() < text.size(); });
    s.secrets.insert(place, HeldSecret{text, 1});
}

void release_text(const std::string& text) {
    SecretStore& s = store();
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.secrets.begin(), s.secrets.end(), [&](const HeldSecret& h) { return h.text == text; });
    if (it != s.secrets.end() && --it->holders == 0) s.secrets.erase(it);
}

// The forms in which a password can be quoted: as given, and as a connection string carries it.
std::vector<std::string> forms_of(std::string_view secret) {
    std::vector<std::string> forms{std::string(secret)};
    std::string encoded = percent_encode(secret);
    if (encoded != forms.front()) forms.push_back(std::move(encoded));
    return forms;
}

thread_local SecretHold* current_hold = nullptr;

// Secrets remembered outside any hold; they stay for the life of the process.
SecretHold& process_hold() {
    static SecretHold* hold = new SecretHold;  // never destroyed: threads may log during exit
    return *hold;
}

// What ends a connection string quoted in a text.
bool ends_connection_string(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '`' || c == '<' ||
           c == '>';
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    return true;
}

bool ends_with_password(std::string_view key) {
    constexpr std::string_view kPassword = "password";
    return key.size() >= kPassword.size() && equals_ignoring_case(key.substr(key.size() - kPassword.size()), kPassword);
}

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// The values of "authMechanismProperties" ("KEY:value,KEY:value"), which may carry a token,
// starting at offset `from` of the connection string.
void add_property_values(std::string_view properties, std::size_t from, Spans& spans) {
    for (std::size_t item = 0; item < properties.size();) {
        const std::size_t next = std::min(properties.find(',', item), properties.size());
        const std::size_t colon = properties.find(':', item);
        if (colon < next && colon + 1 < next) spans.emplace_back(from + colon + 1, from + next);
        item = next + 1;
    }
}

// Where the secrets of a connection string (the text after "://") lie, in order, as offsets
// [from, to): the password of its user information, the value of every option whose name ends
// in "password" (the TLS key's, say) and the values of the mechanism properties.
Spans secret_spans(std::string_view uri) {
    Spans spans;
    std::size_t options_from = 0;
    if (const auto info = any_user_info(uri)) {
        options_from = info->whole.size() + 1;
        if (info->password && !info->password->empty()) {
            const auto from = static_cast<std::size_t>(info->password->data() - uri.data());
            spans.emplace_back(from, from + info->password->size());
        }
    }
    const std::size_t options = std::min(uri.find('?', options_from), uri.size());
    for (std::size_t option = options + 1; option < uri.size();) {
        const std::size_t next = std::min(uri.find_first_of("&;", option), uri.size());
        const std::string_view item = uri.substr(option, next - option);
        const std::size_t equals = item.find('=');
        if (equals != std::string_view::npos && equals + 1 < item.size()) {
            const std::string_view key = item.substr(0, equals);
            const std::size_t value = option + equals + 1;
            if (ends_with_password(key)) spans.emplace_back(value, next);
            else if (equals_ignoring_case(key, "authmechanismproperties"))
                add_property_values(uri.substr(value, next - value), value, spans);
        }
        option = next + 1;
    }
    return spans;
}

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether `neighbour`, next to the secret's edge character `edge`, continues the word the
// secret stands in. A letter or digit always does. Digits joined by "." or ":" to more digits
// are one number (an address, a port, a version): `beyond` is the character past the joint.
// A secret made of signs alone is a token only between blanks: in `"tls": "maybe"` no ":" is.
bool continues_word(char edge, char neighbour, std::optional<char> beyond, bool signs_only) {
    if (is_letter_or_digit(neighbour)) return true;
    if (is_digit(edge) && (neighbour == '.' || neighbour == ':') && beyond && is_digit(*beyond)) return true;
    return signs_only && !is_blank(neighbour);
}

// Whether the secret found at [from, to) of `text` stands there as a whole token.
bool whole_token(std::string_view text, std::size_t from, std::size_t to) {
    auto at = [&](std::size_t i, std::ptrdiff_t step) -> std::optional<char> {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + step;
        if (j < 0 || j >= static_cast<std::ptrdiff_t>(text.size())) return std::nullopt;
        return text[static_cast<std::size_t>(j)];
    };
    const std::string_view secret = text.substr(from, to - from);
    const bool signs_only = std::none_of(secret.begin(), secret.end(), is_letter_or_digit);
    if (from > 0 && continues_word(text[from], text[from - 1], at(from, -2), signs_only)) return false;
    if (to < text.size() && continues_word(text[to - 1], text[to], at(to, 1), signs_only)) return false;
    return true;
}

void mask_whole_tokens(std::string& text, std::string_view secret) {
    for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
        if (!whole_token(text, pos, pos + secret.size())) {
            ++pos;
            continue;
        }
        text.replace(pos, secret.size(), kMask);
        pos += kMask.size();
    }
}

}  // namespace

SecretHold::~SecretHold() { release(); }

SecretHold::SecretHold(SecretHold&& other) noexcept : held_(std::move(other.held_)) { other.held_.clear(); }

SecretHold& SecretHold::operator=(SecretHold&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::move(other.held_);
        other.held_.clear();
    }
    return *this;
}

void SecretHold::add(std::string_view secret) {
    if (secret.empty()) return;
    for (std::string& form : forms_of(secret)) {
        hold_text(form);
        held_.push_back(std::move(form));
    }
}

void SecretHold::release() {
    for (const std::string& text : held_) release_text(text);
    held_.clear();
}

RememberInto::RememberInto(SecretHold& hold) : previous_(current_hold) { current_hold = &hold; }

RememberInto::~RememberInto() { current_hold = previous_; }

void remember_secret(std::string_view secret) { (current_hold ? *current_hold : process_hold()).add(secret); }

std::string mask_uri_credentials(std::string_view text) {
    std::string out;
    std::size_t copied = 0;  // text before this offset is already in `out`
    for (std::size_t start = scheme_end(text); start != std::string_view::npos;) {
        std::size_t end = start;
        while (end < text.size() && !ends_connection_string(text[end])) ++end;
        for (auto [from, to] : secret_spans(text.substr(start, end - start))) {
            out.append(text.substr(copied, start + from - copied));
            out.append(kMask);
            copied = start + to;
        }
        start = scheme_end(text, end);
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string redact(std::string_view text) {
    std::string out = mask_uri_credentials(text);
    SecretStore& s = store();
    std::lock_guard lock(s.mutex);
    for (const HeldSecret& secret : s.secrets) mask_whole_tokens(out, secret.text);
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace quorvel
