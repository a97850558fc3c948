/*
 * Looks up named secrets in a memory cache, then the environment, then a JSON file, and writes
 * changes back to that file. One mutex guards the cache and the parsed content, which is loaded by
 * the first call that needs it. Log lines are queued while locked and flushed after unlocking.
 * Changes reach memory first, then the whole object is rewritten.
 */
#include "bases/Settings/SecretGetter.h"

#include <exception>

#include <fmt/format.h>

#include "bases/Kernel/Errors.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/StorageLocator.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"

namespace pwk {

namespace fs = std::filesystem;
using namespace settings_detail;

const StorageLocator& SecretGetter::locator() const {
    return locator_ ? *locator_ : StorageLocator::getInstance();
}

fs::path SecretGetter::getPath() const { return locator().findStorage(DEFAULT_SECRET_FILE); }

void SecretGetter::flush(const PendingLogs& logs) {
    if (logs.empty()) return;
    Logger& log = getLogger("bases.Settings.SecretGetter");
    for (const auto& [level, text] : logs)
        log.log(level, text);
}

// The caller must hold mutex_. On return content_ is set, to an empty object when there is no
// file, so callers may dereference it.
void SecretGetter::ensureLoaded(PendingLogs& logs) {
    if (content_) return;
    fs::path path = getPath();
    Dict content;
    if (pathExists(path)) {
        try {
            Value parsed = parseJson(readStoredFile(path, StoredFile::SECRET));
            if (!parsed.isDict()) throw ValueError("the top level is not a JSON object");
            content = parsed.asDict();
        } catch (const std::exception& e) {
            content = Dict();
            logs.emplace_back(LogLevel::WARNING, fmt::format("Failed to load secret file {}: {}",
                                                             path.string(), e.what()));
        }
        logs.emplace_back(LogLevel::INFO, fmt::format("Loaded secret file {}", path.string()));
    }
    content_ = std::move(content);
}

std::optional<std::string> SecretGetter::get(const std::string& key) {
    PendingLogs logs;
    std::optional<std::string> result;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (auto it = cache_.find(key); it != cache_.end() && !it->second.empty()) {
            return it->second;
        }
        // A set variable hides a stored secret of the same name. Nothing is queued in logs yet, so
        // returning without flush loses no line.
        if (auto env = getEnvRaw(key); env && !env->empty()) {
            cache_[key] = *env;
            return env;
        }
        ensureLoaded(logs);
        if (const Value* v = content_->find(key); v && v->isString()) {
            result = v->asString();
            if (!result->empty()) cache_[key] = *result;
        }
    }
    flush(logs);
    return result;
}

// Needs mutex_ held and ensureLoaded done, because it dereferences content_.
void SecretGetter::writeContent(const fs::path& path) const {
    writeFileInPlace(path, toJson(*content_, JSON_INDENT2_ASCII), 0600);
}

void SecretGetter::add(const std::string& key, const std::string& value) {
    PendingLogs logs;
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ensureLoaded(logs);
        content_->set(key, Value(value));
        // An empty value is stored but not cached, so the next get asks the environment again. A
        // non-empty one is cached and from then on wins over the environment.
        if (value.empty()) {
            cache_.erase(key);
        } else {
            cache_[key] = value;
        }
        try {
            fs::path path = getPath();
            if (path.has_parent_path()) makeDirectories(path.parent_path());
            writeContent(path);
        } catch (...) {
            // Held back until the lock is released and the queued lines are logged. Memory keeps
            // the new value even though the caller sees the exception.
            failure = std::current_exception();
        }
    }
    flush(logs);
    if (failure) std::rethrow_exception(failure);
}

void SecretGetter::remove(const std::string& key) {
    PendingLogs logs;
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ensureLoaded(logs);
        content_->erase(key);
        // Without this, get would go on returning the cached value. The environment can still
        // supply one afterwards.
        cache_.erase(key);
        try {
            fs::path path = getPath();
            if (pathExists(path)) writeContent(path);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    flush(logs);
    if (failure) std::rethrow_exception(failure);
}

} // namespace pwk
