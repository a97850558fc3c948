/*
 * Keeps replies on disk only: a request becomes a key, the key a file name, and each read opens
 * and parses that file again. Callers pass the same key to read and write, and freshness is judged
 * by the expiry time stored in the entry. An expired entry is not deleted here; it stays until a
 * later write replaces it.
 */
#include "addons/API/APICache.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "bases/Checksum/Blake2.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpStatusError.h"
#include "bases/Settings/Browser.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/StorageLocator.h"
#include "bases/Utils/Json.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("addons.API"); }

// A parameter value as Python's str() gives it.
std::string paramText(const Value& v) {
    if (v.isString()) return v.asString();
    if (v.isBool()) return v.asBool() ? "True" : "False";
    if (v.isInt()) return std::to_string(v.asInt());
    if (v.isDouble()) return jsonNumber(v.asDouble());
    if (v.isNull()) return "None";
    return v.toString();
}

// Wall-clock time, because expiry times must still mean something to another process or after a
// restart. Setting the clock moves every expiry with it.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

// With b=1 before a=true, the dictionary's order gives "b=1&a=True" and sorting gives
// "a=True&b=1".
std::string encodeQueryParams(const Dict& params, bool sortedByName) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, value] : params)
        fields.emplace_back(name, paramText(value));
    if (sortedByName)
        std::stable_sort(fields.begin(), fields.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    return formEncode(fields);
}

APICache& APICache::process() {
    static APICache cache(
        StorageLocator::getInstance().findConfig("api_cache.json", std::nullopt, "cache"));
    return cache;
}

// Sorting makes the key independent of the order in which parameters were added. "/x?v=1" with b=2
// and a=1 becomes "/x?v=1&a=1&b=2".
std::string APICache::key(const std::string& url, const Dict& params) {
    if (params.empty()) return url;
    return url + (url.find('?') == std::string::npos ? "?" : "&") +
           encodeQueryParams(params, true);
}

std::string APICache::fileName(const std::string& key) {
    return blake2sHex(asBytes(key), 8) + ".json";
}

std::optional<Value> APICache::read(const std::string& key, const std::string& endpoint) const {
    std::filesystem::path path = entryPath(key);
    std::string text;
    try {
        text = readStoredFile(path, StoredFile::CACHE);
    } catch (const std::exception& e) {
        std::error_code ec;
        // Existence is checked only after the read failed, to keep ordinary misses out of the log.
        // If the check itself fails, the read error is logged.
        if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt; // a silent miss
        logger().debug(std::string("API cache read failed: ") + e.what());
        return std::nullopt;
    }
    try {
        Value entry = parseJson(text);
        if (!entry.isDict()) return std::nullopt;
        const Dict& d = entry.asDict();
        // An entry without a numeric expiry counts as expired at 0, and so is a miss.
        Value expires = d.get("expiresAt", Value(0));
        double expiresAt = expires.isNumber() ? expires.asDouble() : 0;
        Value data = d.get("data");
        // An entry written at 1000 for 300 seconds is a hit at 1299 and a miss at 1300. Null data
        // is a miss as well, so a stored null reply is never served.
        if (nowSeconds() >= expiresAt || data.isNull()) return std::nullopt;
        logger().debug("API cache hit: " + urlWithoutQuery(endpoint));
        return data;
    } catch (const std::exception& e) {
        logger().debug(std::string("API cache read failed: ") + e.what());
        return std::nullopt;
    }
}

void APICache::write(const std::string& key, const Value& data, double ttlSeconds) const {
    try {
        Dict entry{{"data", data}, {"expiresAt", Value(nowSeconds() + ttlSeconds)}};
        // Mode 0600 keeps replies readable by their owner only.
        writeFileAtomic(entryPath(key), toJson(entry, JSON_SPACED_ASCII), 0600);
    } catch (const std::exception& e) {
        logger().debug(std::string("API cache write failed: ") + e.what());
    }
}

} // namespace pwk
