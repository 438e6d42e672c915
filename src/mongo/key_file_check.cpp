#include "mongo/key_file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "core/codes.hpp"
#include "core/unique_fd.hpp"
#include "mongo/errors.hpp"

namespace quorvel::mongo {

namespace {

// Far more than any certificate chain with its key; a larger file is no such file.
constexpr off_t kMaxTlsFileSize = off_t{4} << 20;

std::string quoted_path(std::string_view path) { return "'" + std::string(path) + "'"; }

// Why the file at `path` is refused before the library opens it, and its bytes in `text` when
// `text` is given. A file that cannot be opened is left to the library, which says so itself.
std::optional<std::string> unreadable_file(std::string_view what, const char* path, std::string* text) {
    // O_NONBLOCK: opening a FIFO with no writer must not wait for one.
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return "the " + std::string(what) + " " + quoted_path(path) + " is not a regular file";
    if (info.st_size > kMaxTlsFileSize)
        return "the " + std::string(what) + " " + quoted_path(path) + " is too large for a TLS file";
    if (!text) return std::nullopt;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;  // a read error is the library's to report
        text->append(buffer, static_cast<std::size_t>(n));
        // The file may have grown since it was looked at.
        if (text->size() > static_cast<std::size_t>(kMaxTlsFileSize))
            return "the " + std::string(what) + " " + quoted_path(path) + " is too large for a TLS file";
    }
}

bool line_starts_with(std::string_view text, std::size_t at, std::string_view start) {
    return (at == 0 || text[at - 1] == '\n') && text.substr(at, start.size()) == start;
}

// Whether a PEM block of `text` is encrypted, in either form OpenSSL reads: a PKCS #8 block
// ("BEGIN ENCRYPTED PRIVATE KEY") or a block whose "Proc-Type" header says "ENCRYPTED".
// Reading either without a passphrase makes OpenSSL ask for one.
bool holds_encrypted_block(std::string_view text) {
    if (text.find("-----BEGIN ENCRYPTED ") != std::string_view::npos) return true;
    for (std::size_t at = text.find("Proc-Type:"); at != std::string_view::npos; at = text.find("Proc-Type:", at + 1)) {
        if (!line_starts_with(text, at, "Proc-Type:")) continue;
        const std::size_t end = text.find('\n', at);
        if (text.substr(at, end == std::string_view::npos ? end : end - at).find("ENCRYPTED") != std::string_view::npos)
            return true;
    }
    return false;
}

DriverError refused(std::string_view reason) {
    return DriverError{std::string(codes::kMongoConnect), invalid_argument_text(reason)};
}

}  // namespace

Result<void> check_tls_files(const mongoc_uri_t* uri) {
    if (!mongoc_uri_get_tls(uri)) return {};
    if (const char* ca_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCAFILE, nullptr))
        if (auto reason = unreadable_file("TLS CA file", ca_file, nullptr)) return refused(*reason);
    const char* key_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILE, nullptr);
    if (!key_file) return {};
    // With a passphrase given, even an empty one, the library answers OpenSSL's question itself.
    const bool passphrase_given =
        mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, nullptr) != nullptr;
    std::string text;
    if (auto reason = unreadable_file("TLS certificate key file", key_file, passphrase_given ? nullptr : &text))
        return refused(*reason);
    if (!passphrase_given && holds_encrypted_block(text))
        return refused("the TLS certificate key file " + quoted_path(key_file) +
                       " is protected by a passphrase: give it as tlsCertificateKeyFilePassword");
    return {};
}

}  // namespace quorvel::mongo
