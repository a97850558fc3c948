/*
 * Hands out one random token per store, keeps only its digest with a deadline, and checks
 * presented tokens against that map. One mutex guards the map and the claimed flag.
 */
#include "bases/Server/DownloadSessionStore.h"

#include "bases/Kernel/Errors.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace {} // namespace

std::string DownloadSessionStore::digest(const std::string& token) {
    return hexEncode(sha256(asBytes(token)));
}

std::string DownloadSessionStore::create() {
    std::lock_guard lock(mutex_);
    if (claimed_) throw RuntimeError("Download session already claimed");
    std::string token = base64UrlEncodeNoPad(randomBytes(32));
    sessions_[digest(token)] = clock_() + SESSION_TTL;
    // Set last, so a throw from the random source or the map leaves the store unclaimed.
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
    // The deadline itself still counts as live: a token made at second 100 passes at 700 and is
    // dropped after that.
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

} // namespace pwk
