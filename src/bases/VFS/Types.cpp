/*
 * Keeps two maps in step under one mutex, so threads sharing the table can go from path to id and
 * back.
 */
#include "bases/VFS/Types.h"

namespace pwk {

std::string VfsIdTable::idFor(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = pathToId_.find(path);
    if (it != pathToId_.end()) return it->second;
    // The first path named gets "1", the second "2"; both maps gain the pair under the same lock.
    std::string id = std::to_string(nextId_++);
    pathToId_.emplace(path, id);
    idToPath_.emplace(id, path);
    return id;
}

std::optional<std::string> VfsIdTable::pathFor(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = idToPath_.find(id);
    if (it == idToPath_.end()) return std::nullopt;
    return it->second;
}

std::size_t VfsIdTable::size() const {
    std::lock_guard lock(mutex_);
    return idToPath_.size();
}

} // namespace pwk
