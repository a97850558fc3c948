#include "bases/Utils/EnvironmentBatch.h"

#include <cstring>
#include <memory>

extern char** environ;

namespace pwk {

EnvironmentBatch::EnvironmentBatch() {
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        names_.emplace(*entry, eq ? static_cast<std::size_t>(eq - *entry) : std::strlen(*entry));
    }
}

EnvironmentBatch::~EnvironmentBatch() {
    try {
        commit();
    } catch (...) {
        // Out of memory at the end of a batch: what was queued is lost, nothing else.
    }
}

bool EnvironmentBatch::isSet(const std::string& name) const { return names_.count(name) > 0; }

bool EnvironmentBatch::set(const std::string& name, const std::string& value) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
        return false;
    if (!names_.insert(name).second) return true;
    // Like setenv, the value ends at a NUL.
    pending_.push_back(name + "=" + value.c_str());
    return true;
}

namespace {

// What batches have given the environment, held here for the life of the process: the C
// library and every getenv caller may keep pointers into the entries, as with putenv.
struct Owned {
    std::vector<std::unique_ptr<char[]>> entries;
    std::unique_ptr<char*[]> array; // the latest array made; earlier ones are replaced
};

Owned& owned() {
    static auto* o = new Owned();
    return *o;
}

} // namespace

void EnvironmentBatch::commit() {
    if (pending_.empty()) return;
    std::size_t count = 0;
    while (environ && environ[count])
        ++count;
    auto next = std::make_unique<char*[]>(count + pending_.size() + 1);
    for (std::size_t i = 0; i < count; ++i)
        next[i] = environ[i];
    auto& o = owned();
    o.entries.reserve(o.entries.size() + pending_.size());
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        auto entry = std::make_unique<char[]>(pending_[i].size() + 1);
        std::memcpy(entry.get(), pending_[i].c_str(), pending_[i].size() + 1);
        next[count + i] = entry.get();
        o.entries.push_back(std::move(entry));
    }
    next[count + pending_.size()] = nullptr;
    // The array a previous batch made is no longer in use: it is environ, which `next`
    // replaces, or setenv has already copied it into an array of its own.
    environ = next.get();
    o.array = std::move(next);
    pending_.clear();
}

} // namespace pwk
