#pragma once

// Named secrets (the error-reporting endpoint among them): the environment first, then the
// ".secret" file that the storage locator finds.
//
//   SecretGetter::getInstance().get("SENTRY_DSN");      // std::optional<std::string>
//   SecretGetter::getInstance().add("SENTRY_DSN", dsn); // rewrites .secret (mode 600 when new)
//
// ".secret" is one JSON object of texts, written with a two-space indent. It is read once per
// process; later add/remove keep the loaded content and the file in step. Non-empty values are
// cached, so a secret found once keeps its value for the run. Values are never logged.
//
// No lock is held while logging, so a logger that looks a secret up while it is being made
// cannot deadlock here. Safe to use from every thread.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bases/Kernel/Logging.h"
#include "bases/Kernel/Singleton.h"
#include "bases/Kernel/Value.h"

namespace pwk {

class StorageLocator;

class SecretGetter : public Singleton<SecretGetter> {
public:
    static constexpr const char* DEFAULT_SECRET_FILE = ".secret";

    // Uses the process-wide storage locator.
    SecretGetter() = default;
    // Uses the given locator, which must outlive this object (tests, tools).
    explicit SecretGetter(const StorageLocator& locator) : locator_(&locator) {}

    // The secret file's path, from the locator's findStorage(".secret").
    std::filesystem::path getPath() const;
    // The secret's value, or nothing.
    std::optional<std::string> get(const std::string& key);
    // Stores or replaces a secret and rewrites the file (OSError when that fails).
    void add(const std::string& key, const std::string& value);
    // Drops a secret; rewrites the file when it exists, never deletes it.
    void remove(const std::string& key);

private:
    using PendingLogs = std::vector<std::pair<LogLevel, std::string>>;

    const StorageLocator& locator() const;
    // Loads the file's content once; log lines are queued for after the lock is released.
    void ensureLoaded(PendingLogs& logs);
    void writeContent(const std::filesystem::path& path) const;
    static void flush(const PendingLogs& logs);

    const StorageLocator* locator_ = nullptr;
    std::mutex mutex_;
    std::map<std::string, std::string> cache_;
    std::optional<Dict> content_;
};

} // namespace pwk
