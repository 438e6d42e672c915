#include "tunnel/host_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/codes.hpp"
#include "tunnel/error_texts.hpp"
#include "tunnel/home_path.hpp"
#include "tunnel/ssh_handles.hpp"

namespace quorvel::tunnel {

namespace {

// An empty file that every system has, for libssh to read when there is no file to give it.
constexpr const char* kNoFile = "/dev/null";
// Longer lines hold no key that libssh would accept (it reads lines of up to 8 KiB) and are
// skipped, so that no line of the file is held whole in memory.
constexpr std::size_t kMaxLineSize = 64 * 1024;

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

// Why `path` cannot be read, or nothing when it can or does not exist (a missing file names
// no host, as libssh takes it too).
std::optional<std::string> read_failure(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        return os_error_text(errno);
    }
    char byte;
    ssize_t n;
    do {
        n = ::read(fd.get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return os_error_text(errno);
    return std::nullopt;
}

// The first known_hosts file that libssh consults (the user's, then the global one) and could
// not read, with the reason. libssh reads a file that it cannot open or read (out of
// descriptors, a directory, no permission) as one without this host, and so calls a key that
// may well be listed there unknown.
std::optional<std::string> unreadable_known_hosts(ssh_session session) {
    std::string checked;
    for (ssh_options_e option : {SSH_OPTIONS_KNOWNHOSTS, SSH_OPTIONS_GLOBAL_KNOWNHOSTS}) {
        char* value = nullptr;
        if (ssh_options_get(session, option, &value) != SSH_OK || value == nullptr) continue;
        std::string path(value);
        ssh_string_free_char(value);
        if (path == checked) continue;
        if (auto reason = read_failure(path)) return "could not read " + path + ": " + *reason;
        checked = path;
    }
    return std::nullopt;
}

// Hands each line of the file open on `fd` to `on_line`, without its line feed; lines longer
// than kMaxLineSize are skipped. The reason when reading fails.
template <class OnLine>
std::optional<std::string> for_each_line(int fd, OnLine on_line) {
    std::string line;
    bool overlong = false;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error_text(errno);
        if (n == 0) break;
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

struct EntryFreer {
    void operator()(ssh_knownhosts_entry* entry) const { ssh_knownhosts_entry_free(entry); }
};

// libssh's verdict on `key` as the entries of one file give it: OK when an entry for the host
// holds the key, CHANGED when one holds another key of its type, OTHER when entries hold keys
// of other types only, UNKNOWN when none names the host. Lines that are blank, comments,
// marked ("@cert-authority", "@revoked"), or that libssh cannot read are passed over, as
// OpenSSH does.
struct FileVerdict {
    enum ssh_known_hosts_e verdict = SSH_KNOWN_HOSTS_UNKNOWN;
    std::optional<std::string> read_failure;
};

FileVerdict verdict_of_file(int fd, const std::string& name, ssh_key key) {
    FileVerdict result;
    result.read_failure = for_each_line(fd, [&](const std::string& line) {
        if (result.verdict == SSH_KNOWN_HOSTS_OK) return;
        std::size_t start = 0;
        while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
        if (start == line.size() || line[start] == '#' || line[start] == '@') return;
        if (line.find('\0') != std::string::npos) return;  // libssh would read it only up to the NUL
        ssh_knownhosts_entry* parsed = nullptr;
        if (ssh_known_hosts_parse_line(name.c_str(), line.c_str() + start, &parsed) != SSH_OK) {
            if (parsed != nullptr) ssh_knownhosts_entry_free(parsed);
            return;
        }
        std::unique_ptr<ssh_knownhosts_entry, EntryFreer> entry(parsed);
        if (entry == nullptr || entry->publickey == nullptr) return;
        if (ssh_key_cmp(key, entry->publickey, SSH_KEY_CMP_PUBLIC) == 0) {
            result.verdict = SSH_KNOWN_HOSTS_OK;
        } else if (ssh_key_type(key) == ssh_key_type(entry->publickey)) {
            result.verdict = SSH_KNOWN_HOSTS_CHANGED;
        } else if (result.verdict != SSH_KNOWN_HOSTS_CHANGED) {
            result.verdict = SSH_KNOWN_HOSTS_OTHER;
        }
    });
    return result;
}

}  // namespace

KnownHostsPath known_hosts_path(std::string given) {
    std::string resolved = expand_home(given);
    return KnownHostsPath{std::move(given), std::move(resolved)};
}

KnownHostsFile::KnownHostsFile(const KnownHostsPath& path) : path_(path.given), libssh_path_(kNoFile) {
    fd_ = UniqueFd(::open(path.resolved.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) {
        if (errno != ENOENT) open_failure_ = os_error_text(errno);
        return;
    }
    // Another open of a pipe or a device could take bytes from this one's reader, or wait.
    struct stat info {};
    if (::fstat(fd_.get(), &info) == 0 && S_ISREG(info.st_mode)) {
        libssh_path_ = "/proc/self/fd/" + std::to_string(fd_.get());
    }
}

Result<void> verify_host_key(ssh_session session, const std::string& address_text, const KnownHostsFile* file) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
        return bastion_unreachable(address_text, session_error_text(session));
    }
    SshKey server_key(key);
    std::string fingerprint = sha256_fingerprint(key);
    const std::string bastion = "Host key of SSH bastion " + address_text;
    auto uncheckable = [&](const std::string& reason) {
        return driver_error(codes::kSshHostKey, bastion + " cannot be checked: " + reason);
    };
    enum ssh_known_hosts_e verdict = SSH_KNOWN_HOSTS_UNKNOWN;
    if (file != nullptr) {
        auto unreadable = [&](const std::string& reason) { return uncheckable("could not read " + file->path_ + ": " + reason); };
        if (file->open_failure_) return unreadable(*file->open_failure_);
        if (file->fd_) {
            FileVerdict read = verdict_of_file(file->fd_.get(), listed_name(session), key);
            if (read.read_failure) return unreadable(*read.read_failure);
            verdict = read.verdict;
        }
    } else {
        verdict = ssh_session_is_known_server(session);
    }
    switch (verdict) {
        case SSH_KNOWN_HOSTS_OK:
            return {};
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
            return driver_error(codes::kSshHostKey, bastion + " has changed (" + fingerprint + "); refusing to connect");
        default:
            break;
    }
    if (file == nullptr) {
        if (auto unreadable = unreadable_known_hosts(session)) return uncheckable(*unreadable);
        if (verdict == SSH_KNOWN_HOSTS_ERROR) return uncheckable(session_error_text(session));
    }
    return driver_error(codes::kSshHostKey, bastion + " is not known (" + fingerprint + "); add it to known_hosts");
}

}  // namespace quorvel::tunnel
