#pragma once

// Small types of the VFS server: its constants and the table that names paths by ids.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pwk {

// Largest single write of file bytes.
inline constexpr std::size_t VFS_CHUNK_SIZE = 262144;
inline constexpr const char* DEFAULT_VFS_HOST = "127.0.0.1";
inline constexpr std::uint16_t DEFAULT_VFS_PORT = 0; // any free port

// Ids are decimal texts handed out from 1 in the order paths are first named; a path keeps its
// id for the life of the table and ids are never reused.
class VfsIdTable {
public:
    // The path's id, giving it the next one when it has none yet.
    std::string idFor(const std::string& path);
    std::optional<std::string> pathFor(const std::string& id) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> idToPath_;
    std::map<std::string, std::string> pathToId_;
    std::uint64_t nextId_ = 1;
};

} // namespace pwk
