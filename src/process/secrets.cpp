#include "process/secrets.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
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

// A text as JSON writes it inside quotes, as the client library renders a server's documents
// (errInfo, say): quotes and backslashes escaped, control characters as their short escapes or
// as a "u" escape of four hexadecimal digits.
std::string json_escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out;
}

// The forms in which a password can be quoted: as given, as a connection string carries it,
// and escaped as in a JSON text. The pieces this side renders are masked before they are
// escaped; the escaped form is for the texts that others rendered.
std::vector<std::string> forms_of(std::string_view secret) {
    std::vector<std::string> forms{std::string(secret)};
    for (std::string form : {percent_encode(secret), json_escaped(secret)})
        if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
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

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Where the secrets of a connection string (the text after "://") lie, in order, as offsets
// [from, to): the password of its user information, the value of every option whose name ends
// in "password" (the TLS key's, say) and the values of the mechanism properties.
Spans secret_spans(std::string_view uri) {
    Spans spans;
    if (const auto info = any_user_info(uri); info && info->password && !info->password->empty()) {
        const auto from = static_cast<std::size_t>(info->password->data() - uri.data());
        spans.emplace_back(from, from + info->password->size());
    }
    for (const NamedValue& option : uri_options(uri)) {
        if (names_a_password(option.name)) {
            spans.emplace_back(option.at, option.at + option.value.size());
        } else if (equals_ignoring_case(option.name, "authmechanismproperties")) {
            for (const NamedValue& property : mechanism_properties(option.value))
                spans.emplace_back(option.at + property.at, option.at + property.at + property.value.size());
        }
    }
    return spans;
}

// A letter or digit continues a word, and so does every byte of a character beyond ASCII: a
// password in any alphabet is a word of its own, and a piece of a longer word is not masked.
bool is_word_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte >= 0x80;
}

// Whether the secret found at [from, to) of `text` stands there as a whole token: at each end
// where the secret itself ends in a word byte, the text does not go on with another. A secret
// that begins or ends in a sign has no word to be part of on that side.
bool whole_token(std::string_view text, std::size_t from, std::size_t to) {
    const bool open_before = from == 0 || !is_word_byte(text[from]) || !is_word_byte(text[from - 1]);
    const bool open_after = to == text.size() || !is_word_byte(text[to - 1]) || !is_word_byte(text[to]);
    return open_before && open_after;
}

// One pass, so that a text with many occurrences costs its length, not its length times theirs;
// a text without one is left as it is.
void mask_whole_tokens(std::string& text, std::string_view secret) {
    std::string out;
    std::size_t copied = 0;  // text before this offset is in `out`
    for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
        if (!whole_token(text, pos, pos + secret.size())) {
            ++pos;
            continue;
        }
        if (copied == 0 && out.empty()) out.reserve(text.size());
        out.append(text, copied, pos - copied);
        out.append(kMask);
        pos = copied = pos + secret.size();
    }
    if (copied == 0) return;
    out.append(text, copied);
    text = std::move(out);
}

// How many first bytes of `secret`, short of all of them, end `text` where they start a token;
// 0 when none do. A text cut at its writer's buffer size may end inside a password.
std::size_t cut_prefix_length(std::string_view text, std::string_view secret) {
    for (std::size_t length = std::min(secret.size() - 1, text.size()); length > 0; --length) {
        const std::size_t from = text.size() - length;
        if (text.substr(from) == secret.substr(0, length) && whole_token(text, from, text.size())) return length;
    }
    return 0;
}

std::string mask_held(std::string_view text, bool cut) {
    std::string out = mask_uri_credentials(text);
    SecretStore& s = store();
    std::lock_guard lock(s.mutex);
    for (const HeldSecret& secret : s.secrets) mask_whole_tokens(out, secret.text);
    if (cut) {
        std::size_t longest = 0;  // the piece goes whole, whichever password it starts
        for (const HeldSecret& secret : s.secrets) longest = std::max(longest, cut_prefix_length(out, secret.text));
        if (longest > 0) out.replace(out.size() - longest, longest, kMask);
    }
    return out;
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

std::string redact(std::string_view text) { return mask_held(text, false); }

std::string redact_cut(std::string_view text) { return mask_held(text, true); }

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
