#pragma once

// A file or folder that another run of the program serves over the VFS protocol, read as a
// FileSystem. Paths are slash-separated and rooted at "/", the served root.
//
//   HTTPFileSystem fs("vfs://127.0.0.1:41234");   // PWK_VFS_AUTH_* supply credentials
//   for (auto w = fs.walk("/"); auto* e = w->next();) ...
//   auto in = fs.open("/photos/a.jpg");
//
// Paths and statuses are cached the first time they are met and never refreshed. Every open
// file holds a connection of its own, leased from a pool of idle keep-alive connections.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bases/FileSystems/ExcludeFilter.h"
#include "bases/FileSystems/FileSystem.h"
#include "bases/FileSystems/VfsHttpSession.h"

namespace pwk {

// One entry of a remote listing.
struct VfsEntry {
    std::string id;
    std::string name;
    Stat stat;
};

class HTTPFileSystem : public FileSystem {
public:
    // ValueError "Invalid vfs URI: {vfsUri}" without host and port; the server's /meta is
    // fetched here, so connection and authentication failures surface at construction.
    explicit HTTPFileSystem(const std::string& vfsUri, double timeout = 30.0,
                            std::shared_ptr<const ExcludeFilter> excludeFilter = nullptr);

    // The address as this file system reads it, without fetching anything.
    static vfs::Endpoint parseUri(const std::string& vfsUri, double timeout = 30.0);

    std::string rootName() const override { return rootName_; }
    std::string rootPath() const override { return "/"; }
    bool rootIsDir() const override { return rootIsDir_; }
    // Enters each folder id once (a listing that names one again gets a warning, and the folder
    // stays empty); RuntimeError past 1024 levels.
    std::unique_ptr<Walker> walk(const std::string& top) const override;
    Stat stat(const std::string& path) const override;
    std::unique_ptr<InputStream> open(const std::string& path) const override;
    bool exists(const std::string& path) const override;
    bool isFile(const std::string& path) const override;
    bool isDir(const std::string& path) const override;
    std::uint64_t getSize(const std::string& path) const override;
    std::string joinPath(const std::string& parent, const std::string& name) const override;
    std::string relPath(const std::string& path, const std::string& base) const override;
    std::string normPath(const std::string& path) const override;
    std::string baseName(const std::string& path) const override;
    std::string dirName(const std::string& path) const override;
    // Always absent: nothing of a remote folder is on this machine's disk.
    std::optional<std::string> realPath(const std::string& path) const override;

    const std::string& rootId() const { return rootId_; }
    const vfs::HttpSessionPool& sessions() const { return *pool_; }
    const std::shared_ptr<const ExcludeFilter>& excludeFilter() const { return filter_; }

    // The server's listing of a directory id, names checked. A file whose size is not a whole
    // number of bytes from 0 to 2^62 is refused (PlainError naming it below `dirPath`).
    std::vector<VfsEntry> listById(const std::string& id, const std::string& dirPath = "/") const;
    std::string idForPath(const std::string& path) const;
    // The same size check as listById; `path` names the entry in the refusal (else the id).
    Stat statById(const std::string& id, const std::string& path = "") const;
    // Remembers a path's id and, when known, its status (the walk fills both caches).
    void remember(const std::string& path, const std::string& id,
                  const std::optional<Stat>& stat) const;

private:
    // A path as refusals name it: the root by its name.
    std::string messagePath(const std::string& path) const;

    std::shared_ptr<vfs::HttpSessionPool> pool_;
    std::shared_ptr<const ExcludeFilter> filter_;
    std::string rootName_;
    std::string rootId_;
    bool rootIsDir_ = true;
    mutable std::mutex cacheMutex_;
    mutable std::map<std::string, std::string> pathToId_;
    mutable std::map<std::string, Stat> statCache_;
};

// Whether a name sent by a server may become a path component or an archive name: not empty,
// not "." or "..", without "/" or NUL.
bool isSafeRemoteName(const std::string& name);

} // namespace pwk
