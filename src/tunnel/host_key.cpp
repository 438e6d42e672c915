#include "tunnel/host_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/codes.hpp"
#include "core/unique_fd.hpp"
#include "tunnel/error_texts.hpp"
#include "tunnel/ssh_handles.hpp"

namespace quorvel::tunnel {

namespace {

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

}  // namespace

Result<void> verify_host_key(ssh_session session, const std::string& address_text) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
        return bastion_unreachable(address_text, session_error_text(session));
    }
    SshKey server_key(key);
    std::string fingerprint = sha256_fingerprint(key);
    const std::string bastion = "Host key of SSH bastion " + address_text;
    enum ssh_known_hosts_e verdict = ssh_session_is_known_server(session);
    switch (verdict) {
        case SSH_KNOWN_HOSTS_OK:
            return {};
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
            return driver_error(codes::kSshHostKey, bastion + " has changed (" + fingerprint + "); refusing to connect");
        default:
            break;
    }
    if (auto unreadable = unreadable_known_hosts(session)) {
        return driver_error(codes::kSshHostKey, bastion + " cannot be checked: " + *unreadable);
    }
    if (verdict == SSH_KNOWN_HOSTS_ERROR) {
        return driver_error(codes::kSshHostKey, bastion + " cannot be checked: " + session_error_text(session));
    }
    return driver_error(codes::kSshHostKey, bastion + " is not known (" + fingerprint + "); add it to known_hosts");
}

}  // namespace quorvel::tunnel
