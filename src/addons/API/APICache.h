#pragma once

// The disk cache of chosen GET replies: one JSON file per request, {"data", "expiresAt"},
// named by the 8-byte BLAKE2s digest of the request's key in hex plus ".json", in the "cache"
// folder beside "api_cache.json" (that file itself is never written).
//
//   APICache& cache = APICache::process();
//   std::string key = APICache::key(url, params);
//   if (auto hit = cache.read(key, endpoint)) return *hit;
//   ... request ...
//   cache.write(key, reply, 300);
//
// Faults never fail a request: a read fault is a miss, a write fault a DEBUG line. Writers of
// one key at once each replace the whole file (writeFileAtomic); readers see one of them.

#include <filesystem>
#include <optional>
#include <string>

#include "bases/Kernel/Value.h"

namespace pwk {

// Query parameters as Python's urlencode writes them ("+" for a space, "~" kept), in the
// dictionary's order or sorted by name.
std::string encodeQueryParams(const Dict& params, bool sortedByName);

class APICache {
public:
    explicit APICache(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The cache of this process, its folder looked up on first use and kept.
    static APICache& process();

    // The full URL, then "?" (or "&" when it holds one) and the sorted parameters; the URL
    // alone without parameters.
    static std::string key(const std::string& url, const Dict& params);
    // 16 lower-case hex digits of BLAKE2s-8 of the key, ".json".
    static std::string fileName(const std::string& key);

    std::filesystem::path entryPath(const std::string& key) const {
        return folder_ / fileName(key);
    }
    const std::filesystem::path& folder() const { return folder_; }

    // The stored data while the entry is fresh; nothing on a miss. `endpoint` names the request
    // in the DEBUG lines (without its query).
    std::optional<Value> read(const std::string& key, const std::string& endpoint) const;
    // Stores the reply for `ttlSeconds` from now.
    void write(const std::string& key, const Value& data, double ttlSeconds) const;

private:
    std::filesystem::path folder_;
};

} // namespace pwk
