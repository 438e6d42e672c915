#include "tunnel/private_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/codes.hpp"
#include "core/unique_fd.hpp"
#include "tunnel/error_texts.hpp"
#include "tunnel/home_path.hpp"

namespace quorvel::tunnel {

namespace {

// Largest key file we read; OpenSSH keys are a few kilobytes.
constexpr off_t kMaxKeyFileSize = 1 << 20;
constexpr std::string_view kTooLarge = "the file is too large to be a private key";

DriverError unusable_key(const std::string& path, std::string_view reason) {
    return driver_error(codes::kSshAuth, "Could not load SSH private key " + path + ": " + std::string(reason));
}

// The bytes of the key file `path` names; failures show `path` as the client gave it.
Result<std::string> read_key_file(const std::string& path) {
    auto failure = [&](std::string_view reason) { return unusable_key(path, reason); };
    // Opened without waiting and looked at before a byte is read: a FIFO would hold the open
    // until a writer came, a device could be read for ever, and "/dev/stdin" would take the
    // request stream's bytes.
    UniqueFd fd(::open(expand_home(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return failure(os_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failure(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return failure(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return failure("not a regular file");
    if (info.st_size > kMaxKeyFileSize) return failure(kTooLarge);
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(os_error_text(errno));
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        // The file may have grown since it was looked at.
        if (text.size() > static_cast<std::size_t>(kMaxKeyFileSize)) return failure(kTooLarge);
    }
}

// libssh asks for a passphrase only when the key is encrypted; we have none to give.
int refuse_passphrase(const char*, char*, size_t, int, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    return -1;
}

}  // namespace

Result<SshKey> load_private_key(const std::string& path) {
    Result<std::string> file = read_key_file(path);
    if (!file) return file.error();
    // libssh takes the key text as a C string; no key file holds a NUL, and one that did would
    // be read only up to it.
    if (file->find('\0') != std::string::npos) return unusable_key(path, "not a supported private key");
    bool asked_for_passphrase = false;
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(file->c_str(), nullptr, refuse_passphrase, &asked_for_passphrase, &key);
    if (rc != SSH_OK || key == nullptr) {
        return unusable_key(path, asked_for_passphrase ? "the key is protected by a passphrase"
                                                       : "not a supported private key");
    }
    return SshKey(key);
}

}  // namespace quorvel::tunnel
