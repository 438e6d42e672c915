#include "tunnel/host_key.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codes.hpp"
#include "tunnel/error_texts.hpp"
#include "tunnel/home_path.hpp"
#include "tunnel/ssh_handles.hpp"

namespace quorvel::tunnel {

namespace {

// An empty file that every system has, for libssh to read when there is no file to give it.
constexpr const char* kNoFile = "/dev/null";
constexpr const char* kSystemFile = "/etc/ssh/ssh_known_hosts";
// Far more than any real known_hosts file holds; a larger file is refused rather than read.
constexpr off_t kMaxFileSize = off_t{64} << 20;
constexpr std::string_view kTooLarge = "the file is larger than 64 MiB, more than any known_hosts file holds";
constexpr std::string_view kNotRegular = "not a regular file";
// Longer lines hold no key that libssh would accept (it reads lines of up to 8 KiB) and are
// skipped, so that no line of the file is held whole in memory.
constexpr std::size_t kMaxLineSize = 64 * 1024;
constexpr std::string_view kRevokedMarker = "@revoked";

// "SHA256:" and the unpadded base64 digest, as OpenSSH prints fingerprints.
std::string sha256_fingerprint(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != 0) return "SHA256:?";
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    ssh_clean_pubkey_hash(&hash);
    if (text == nullptr) return "SHA256:?";
    std::string fingerprint(text);
    ssh_string_free_char(text);
    return fingerprint;
}

// The home directory as libssh 0.10 finds it for "~/.ssh": the password database's entry
// first, $HOME only without one.
std::string libssh_home_directory() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "";
}

// Hands each line of the file open on `fd` to `on_line`, without its line feed; lines longer
// than kMaxLineSize are skipped. The reason when reading fails, or when the file has grown
// past kMaxFileSize since it was looked at.
template <class OnLine>
std::optional<std::string> for_each_line(int fd, OnLine on_line) {
    std::string line;
    bool overlong = false;
    char buffer[65536];
    off_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error_text(errno);
        if (n == 0) break;
        total += n;
        if (total > kMaxFileSize) return std::string(kTooLarge);
        std::string_view rest(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
            if (!overlong) on_line(line.append(rest.substr(0, end)));
            line.clear();
            overlong = false;
        }
        if (overlong) continue;
        line.append(rest);
        if (line.size() > kMaxLineSize) {
            line.clear();
            overlong = true;
        }
    }
    if (!overlong && !line.empty()) on_line(line);
    return std::nullopt;
}

// The name under which known_hosts lists the bastion: "host" on port 22, "[host]:port"
// otherwise, the host in lower case as libssh writes it.
std::string listed_name(ssh_session session) {
    std::string host;
    char* value = nullptr;
    if (ssh_options_get(session, SSH_OPTIONS_HOST, &value) == SSH_OK && value != nullptr) {
        host = value;
        ssh_string_free_char(value);
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    unsigned int port = 22;
    ssh_options_get_port(session, &port);
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

// OpenSSH's glob: "*" matches any run of characters, "?" any one.
bool glob_matches(std::string_view text, std::string_view pattern) {
    std::size_t t = 0, p = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// OpenSSH's match of a host against a host field that is not hashed: a comma-separated list
// of patterns, compared in lower case, where a matching "!pattern" excludes the host whatever
// the other patterns say.
bool host_field_matches(const std::string& host, std::string_view field) {
    bool matched = false;
    while (!field.empty()) {
        std::size_t comma = field.find(',');
        std::string pattern(field.substr(0, comma));
        field.remove_prefix(comma == std::string_view::npos ? field.size() : comma + 1);
        bool negated = !pattern.empty() && pattern[0] == '!';
        if (negated) pattern.erase(0, 1);
        for (char& c : pattern) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!glob_matches(host, pattern)) continue;
        if (negated) return false;
        matched = true;
    }
    return matched;
}

struct EntryFreer {
    void operator()(ssh_knownhosts_entry* entry) const { ssh_knownhosts_entry_free(entry); }
};
using Entry = std::unique_ptr<ssh_knownhosts_entry, EntryFreer>;

// libssh's reading of an entry ("host-field key-type key [comment]"), matched against `name`
// (libssh's pattern and hashed-name match), or only parsed when `name` is null.
Entry parse_entry(const char* name, const char* text) {
    ssh_knownhosts_entry* parsed = nullptr;
    if (ssh_known_hosts_parse_line(name, text, &parsed) != SSH_OK) {
        if (parsed != nullptr) ssh_knownhosts_entry_free(parsed);
        return nullptr;
    }
    Entry entry(parsed);
    if (entry == nullptr || entry->publickey == nullptr) return nullptr;
    return entry;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The entry `text` ("host-field key-type key [comment]") when its host field names `host`. A
// hashed host field is a single name, which libssh's match compares as OpenSSH does; a field
// of patterns gets OpenSSH's own match, negations included (libssh's match takes each pattern
// of a field alone, so that "*,!host" would still name the host).
Entry entry_for(const std::string& host, std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    const std::string line(text);
    if (!text.empty() && text.front() == '|') return parse_entry(host.c_str(), line.c_str());
    std::size_t end = 0;
    while (end < text.size() && !is_blank(text[end])) ++end;
    if (!host_field_matches(host, text.substr(0, end))) return nullptr;
    return parse_entry(nullptr, line.c_str());
}

}  // namespace

KnownHostsPath known_hosts_path(std::string given) {
    std::string resolved = expand_home(given);
    return KnownHostsPath{std::move(given), std::move(resolved)};
}

KnownHostsSources default_known_hosts() {
    const std::string user = libssh_home_directory() + "/.ssh/known_hosts";
    return KnownHostsSources{KnownHostsPath{user, user}, KnownHostsPath{kSystemFile, kSystemFile}};
}

KnownHostsFile::KnownHostsFile(const KnownHostsPath& path) : path_(path.given), libssh_path_(kNoFile) {
    fd_ = UniqueFd(::open(path.resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_) {
        if (errno != ENOENT) failure_ = os_error_text(errno);
        return;
    }
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) {
        failure_ = os_error_text(errno);
    } else if (S_ISDIR(info.st_mode)) {
        failure_ = os_error_text(EISDIR);
    } else if (!S_ISREG(info.st_mode)) {
        // A pipe, a device or a socket: reading it could wait for ever, never end, or take
        // bytes meant for someone else (the request stream, for "/dev/stdin").
        failure_ = std::string(kNotRegular);
    } else if (info.st_size > kMaxFileSize) {
        failure_ = std::string(kTooLarge);
    }
    if (failure_) {
        fd_.reset();
        return;
    }
    libssh_path_ = "/proc/self/fd/" + std::to_string(fd_.get());
}

KnownHostsFiles::KnownHostsFiles(const KnownHostsSources& sources) : user(sources.user) {
    if (sources.system) system.emplace(*sources.system);
}

// The verdict of every file on one key: libssh's verdict on the entries without a marker, their
// host fields matched as OpenSSH matches them (OK when an entry for the host holds the key,
// CHANGED when one holds another key of its type, OTHER when entries hold keys of other types
// only, UNKNOWN when none names the host), and whether an "@revoked" entry for the host holds
// the key. Blank lines, comments, "@cert-authority" entries, other markers and lines that
// libssh cannot read are passed over.
class HostKeyCheck {
public:
    HostKeyCheck(std::string name, ssh_key key) : name_(std::move(name)), key_(key) {}

    // The reason when `file` cannot be read.
    std::optional<std::string> read(const KnownHostsFile& file) {
        if (file.failure_) return file.failure_;
        if (!file.fd_) return std::nullopt;
        return for_each_line(file.fd_.get(), [&](const std::string& line) {
            if (!revoked_in_ && take_line(line)) revoked_in_ = file.path_;
        });
    }

    enum ssh_known_hosts_e verdict() const { return verdict_; }
    const std::optional<std::string>& revoked_in() const { return revoked_in_; }

private:
    // True when the line revokes the key.
    bool take_line(const std::string& line) {
        std::size_t start = 0;
        while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
        if (start == line.size() || line[start] == '#') return false;
        if (line.find('\0') != std::string::npos) return false;  // libssh would read it only up to the NUL
        std::string_view text(line);
        text.remove_prefix(start);
        if (text.front() == '@') {
            bool revocation = text.substr(0, kRevokedMarker.size()) == kRevokedMarker &&
                              text.size() > kRevokedMarker.size() && is_blank(text[kRevokedMarker.size()]);
            if (!revocation) return false;
            Entry revoked = entry_for(name_, text.substr(kRevokedMarker.size()));
            return revoked != nullptr && ssh_key_cmp(key_, revoked->publickey, SSH_KEY_CMP_PUBLIC) == 0;
        }
        if (verdict_ == SSH_KNOWN_HOSTS_OK) return false;
        Entry entry = entry_for(name_, text);
        if (entry == nullptr) return false;
        if (ssh_key_cmp(key_, entry->publickey, SSH_KEY_CMP_PUBLIC) == 0) {
            verdict_ = SSH_KNOWN_HOSTS_OK;
        } else if (ssh_key_type(key_) == ssh_key_type(entry->publickey)) {
            verdict_ = SSH_KNOWN_HOSTS_CHANGED;
        } else if (verdict_ != SSH_KNOWN_HOSTS_CHANGED) {
            verdict_ = SSH_KNOWN_HOSTS_OTHER;
        }
        return false;
    }

    std::string name_;
    ssh_key key_;
    enum ssh_known_hosts_e verdict_ = SSH_KNOWN_HOSTS_UNKNOWN;
    std::optional<std::string> revoked_in_;
};

Result<void> verify_host_key(ssh_session session, const std::string& address_text, const KnownHostsFiles& files) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
        return bastion_unreachable(address_text, session_error_text(session));
    }
    SshKey server_key(key);
    std::string fingerprint = sha256_fingerprint(key);
    const std::string bastion = "Host key of SSH bastion " + address_text;
    HostKeyCheck check(listed_name(session), key);
    // Every file is read whole, whatever an earlier one says: a revocation anywhere counts,
    // so a file that cannot be read leaves the key unchecked.
    for (const KnownHostsFile* file : {&files.user, files.system ? &*files.system : nullptr}) {
        if (file == nullptr) continue;
        if (auto failure = check.read(*file)) {
            return driver_error(codes::kSshHostKey,
                                bastion + " cannot be checked: could not read " + file->path() + ": " + *failure);
        }
    }
    if (check.revoked_in()) {
        return driver_error(codes::kSshHostKey, bastion + " is marked as revoked in " + *check.revoked_in() + " (" +
                                                    fingerprint + "); refusing to connect");
    }
    switch (check.verdict()) {
        case SSH_KNOWN_HOSTS_OK:
            return {};
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
            return driver_error(codes::kSshHostKey, bastion + " has changed (" + fingerprint + "); refusing to connect");
        default:
            return driver_error(codes::kSshHostKey,
                                bastion + " is not known (" + fingerprint + "); add it to known_hosts");
    }
}

}  // namespace quorvel::tunnel
