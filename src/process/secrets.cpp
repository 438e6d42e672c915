#include "process/secrets.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace quorvel {

namespace {

struct SecretStore {
    std::mutex mutex;
    std::vector<std::string> secrets;  // longest first, so a secret inside another is masked whole
};

SecretStore& store() {
    static SecretStore s;
    return s;
}

void add_locked(std::vector<std::string>& secrets, std::string secret) {
    if (secret.empty() || std::find(secrets.begin(), secrets.end(), secret) != secrets.end()) return;
    secrets.push_back(std::move(secret));
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

}  // namespace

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

void remember_secret(std::string_view secret) {
    if (secret.empty()) return;
    SecretStore& s = store();
    std::lock_guard lock(s.mutex);
    add_locked(s.secrets, std::string(secret));
    add_locked(s.secrets, percent_encode(secret));
}

std::string redact(std::string_view text) {
    SecretStore& s = store();
    std::lock_guard lock(s.mutex);
    std::string out(text);
    for (const std::string& secret : s.secrets) {
        std::size_t pos = 0;
        while ((pos = out.find(secret, pos)) != std::string::npos) {
            out.replace(pos, secret.size(), "*****");
            pos += 5;
        }
    }
    return out;
}

}  // namespace quorvel
