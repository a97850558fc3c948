#include "bases/Server/DownloadSessionStore.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "bases/Kernel/Errors.h"

namespace pwk {

namespace {

std::string base64UrlNoPad(const unsigned char* data, std::size_t size) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        unsigned v = static_cast<unsigned>(data[i]) << 16 | static_cast<unsigned>(data[i + 1]) << 8 |
                     data[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (size - i == 1) {
        unsigned v = static_cast<unsigned>(data[i]) << 16;
        out += {table[v >> 18], table[(v >> 12) & 63]};
    } else if (size - i == 2) {
        unsigned v = static_cast<unsigned>(data[i]) << 16 | static_cast<unsigned>(data[i + 1]) << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63]};
    }
    return out;
}

}  // namespace

std::string DownloadSessionStore::digest(const std::string& token) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw RuntimeError("SHA-256 failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

std::string DownloadSessionStore::create() {
    std::lock_guard lock(mutex_);
    if (claimed_) throw RuntimeError("Download session already claimed");
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) throw RuntimeError("secure random source failed");
    std::string token = base64UrlNoPad(raw, sizeof raw);
    sessions_[digest(token)] = clock_() + SESSION_TTL;
    claimed_ = true;
    return token;
}

bool DownloadSessionStore::validate(const std::string& token) {
    // Looked up by digest, so comparing leaks nothing about the token itself.
    std::string key = digest(token);
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return false;
    if (now > it->second) {
        sessions_.erase(it);
        return false;
    }
    return true;
}

bool DownloadSessionStore::claimed() {
    std::lock_guard lock(mutex_);
    return claimed_;
}

}  // namespace pwk
