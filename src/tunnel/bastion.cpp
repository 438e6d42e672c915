#include "tunnel/bastion.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/codes.hpp"
#include "process/secrets.hpp"
#include "tunnel/address.hpp"

namespace quorvel::tunnel {

namespace {

// Set-up (handshake and authentication) waits at most this long for the bastion's answers, so
// a host that accepts TCP but never speaks SSH cannot hold the request loop forever.
constexpr long kSetupTimeoutSeconds = 30;
// AES-GCM first: with AES instructions it costs both ends less per byte than ChaCha20-Poly1305,
// and a tunnel's throughput is bounded by the bastion's and our own crypto work.
constexpr const char* kCipherPreference =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";
// Largest key file we read; OpenSSH keys are a few kilobytes.
constexpr off_t kMaxKeyFileSize = 1 << 20;

std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return {};
}

std::string expand_home(const std::string& path) {
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') return home_directory() + path.substr(1);
    return path;
}

struct FileText {
    std::string text;
    std::string error;
};

FileText read_key_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, os_error_text(errno)};
    FileText result;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.error = os_error_text(errno);
    } else if (S_ISDIR(info.st_mode)) {
        result.error = os_error_text(EISDIR);
    } else if (info.st_size > kMaxKeyFileSize) {
        result.error = "the file is too large to be a private key";
    } else {
        char buffer[8192];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result.error = os_error_text(errno);
                break;
            }
            if (n == 0) break;
            result.text.append(buffer, static_cast<std::size_t>(n));
            if (result.text.size() > static_cast<std::size_t>(kMaxKeyFileSize)) {
                result.error = "the file is too large to be a private key";
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

// libssh asks for a passphrase only when the key is encrypted; we have none to give.
int refuse_passphrase(const char*, char*, size_t, int, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    return -1;
}

// libssh's texts are its own; whatever they quote, no password leaves through them.
std::string session_error(ssh_session session) { return redact(ssh_get_error(session)); }

DriverError bastion_unreachable(const BastionLogin& login, const std::string& reason) {
    return driver_error(codes::kSshBastion, "Could not reach SSH bastion " + login.address_text + ": " + reason);
}

const char* known_hosts_override() {
    const char* file = std::getenv("QUORVEL_SSH_KNOWN_HOSTS");
    return file != nullptr && *file != '\0' ? file : nullptr;
}

bool configure(ssh_session session, const BastionLogin& login, int fd) {
    int verbosity = SSH_LOG_NOLOG;
    int no = 0;
    long timeout = kSetupTimeoutSeconds;
    unsigned int port = login.port;
    socket_t socket_fd = fd;
    bool ok = ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == SSH_OK &&
              ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
              ssh_options_set(session, SSH_OPTIONS_HOST, login.host.c_str()) == SSH_OK &&
              ssh_options_set(session, SSH_OPTIONS_PORT, &port) == SSH_OK &&
              ssh_options_set(session, SSH_OPTIONS_USER, login.username.c_str()) == SSH_OK &&
              ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK &&
              ssh_options_set(session, SSH_OPTIONS_FD, &socket_fd) == SSH_OK;
    if (ok) {
        ok = ssh_options_set(session, SSH_OPTIONS_CIPHERS_C_S, kCipherPreference) == SSH_OK &&
             ssh_options_set(session, SSH_OPTIONS_CIPHERS_S_C, kCipherPreference) == SSH_OK;
        if (const char* file = known_hosts_override()) {
            ok = ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, file) == SSH_OK &&
                 ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, file) == SSH_OK;
        }
    }
    return ok;
}

// Why `path` cannot be read, or nothing when it can or does not exist (a missing file names
// no host, as libssh takes it too).
std::optional<std::string> read_failure(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return os_error_text(errno);
    }
    char byte;
    ssize_t n;
    do {
        n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    int error_number = errno;
    ::close(fd);
    if (n < 0) return os_error_text(error_number);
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

std::optional<DriverError> verify_host_key(ssh_session session, const BastionLogin& login) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
        return bastion_unreachable(login, session_error(session));
    }
    SshKey server_key(key);
    std::string fingerprint = sha256_fingerprint(key);
    const std::string bastion = "Host key of SSH bastion " + login.address_text;
    enum ssh_known_hosts_e verdict = ssh_session_is_known_server(session);
    switch (verdict) {
        case SSH_KNOWN_HOSTS_OK:
            return std::nullopt;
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
        return driver_error(codes::kSshHostKey, bastion + " cannot be checked: " + session_error(session));
    }
    return driver_error(codes::kSshHostKey, bastion + " is not known (" + fingerprint + "); add it to known_hosts");
}

int keyboard_interactive(ssh_session session, const std::string& password) {
    int rc = ssh_userauth_kbdint(session, nullptr, nullptr);
    for (int round = 0; rc == SSH_AUTH_INFO && round < 8; ++round) {
        int prompts = ssh_userauth_kbdint_getnprompts(session);
        for (int i = 0; i < prompts; ++i) {
            char echo = 0;
            ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
            // Hidden prompts ask for the password; visible ones have nothing we could answer.
            ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), echo ? "" : password.c_str());
        }
        rc = ssh_userauth_kbdint(session, nullptr, nullptr);
    }
    return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

int authenticate(ssh_session session, const BastionLogin& login) {
    int rc = ssh_userauth_none(session, nullptr);
    if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR) return rc;
    if (const SshKey* key = std::get_if<SshKey>(&login.credential)) {
        return ssh_userauth_publickey(session, nullptr, key->get());
    }
    const std::string& password = std::get<std::string>(login.credential);
    int methods = ssh_userauth_list(session, nullptr);
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
        rc = ssh_userauth_password(session, nullptr, password.c_str());
        if (rc != SSH_AUTH_DENIED || !(methods & SSH_AUTH_METHOD_INTERACTIVE)) return rc;
    }
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) return keyboard_interactive(session, password);
    return SSH_AUTH_DENIED;
}

void set_no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

void SessionCloser::operator()(ssh_session session) const {
    ssh_disconnect(session);
    ssh_free(session);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == inode) ::close(fd);
}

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

Result<SshKey> load_private_key(const std::string& path) {
    auto failure = [&](const std::string& reason) {
        return driver_error(codes::kSshAuth, "Could not load SSH private key " + path + ": " + reason);
    };
    FileText file = read_key_file(expand_home(path));
    if (!file.error.empty()) return failure(file.error);
    // libssh takes the key text as a C string; no key file holds a NUL, and one that did would
    // be read only up to it.
    if (file.text.find('\0') != std::string::npos) return failure("not a supported private key");
    bool asked_for_passphrase = false;
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(file.text.c_str(), nullptr, refuse_passphrase, &asked_for_passphrase,
                                           &key);
    if (rc != SSH_OK || key == nullptr) {
        return failure(asked_for_passphrase ? "the key is protected by a passphrase" : "not a supported private key");
    }
    return SshKey(key);
}

Result<SshSession> open_bastion_session(const BastionLogin& login) {
    ConnectOutcome connection = connect_address(login.address_text);
    if (!connection.ok()) return bastion_unreachable(login, connection.error);
    set_no_delay(connection.fd);

    struct stat socket_info {};
    ::fstat(connection.fd, &socket_info);
    SshSession session(ssh_new(), SessionCloser{connection.fd, static_cast<unsigned long>(socket_info.st_ino)});
    if (!session) {
        ::close(connection.fd);
        return bastion_unreachable(login, "could not create an SSH session");
    }
    if (!configure(session.get(), login, connection.fd)) return bastion_unreachable(login, session_error(session.get()));
    if (ssh_connect(session.get()) != SSH_OK) return bastion_unreachable(login, session_error(session.get()));
    if (auto refusal = verify_host_key(session.get(), login)) return *refusal;

    int rc = authenticate(session.get(), login);
    if (rc == SSH_AUTH_ERROR) return bastion_unreachable(login, session_error(session.get()));
    if (rc != SSH_AUTH_SUCCESS) {
        return driver_error(codes::kSshAuth, "SSH authentication failed for user " + login.username);
    }
    return session;
}

}  // namespace quorvel::tunnel
