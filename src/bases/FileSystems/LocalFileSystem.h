#pragma once

// The local disk as a FileSystem. Paths are user-visible absolute paths; the path adapter
// maps them to the form handed to the operating system.

#include <ctime>
#include <memory>
#include <string>

#include "bases/FileSystems/ExcludeFilter.h"
#include "bases/FileSystems/FileSystem.h"
#include "bases/FileSystems/PathAccess.h"

namespace pwk {

class LocalFileSystem : public FileSystem {
public:
    explicit LocalFileSystem(const std::string& root,
                             std::shared_ptr<const ExcludeFilter> excludeFilter = nullptr,
                             std::shared_ptr<const PathAccess> pathAccess = nullptr);

    const std::string& root() const { return root_; }
    const std::shared_ptr<const ExcludeFilter>& excludeFilter() const { return filter_; }
    const PathAccess& pathAccess() const { return *access_; }

    // "folder" for a root without a name ("/").
    std::string rootName() const override;
    std::string rootPath() const override { return root_; }
    bool rootIsDir() const override;
    // Fails with the operating-system error when `top` cannot be listed; unreadable
    // sub-directories are skipped with a warning. Links to directories are listed, not entered.
    std::unique_ptr<Walker> walk(const std::string& top) const override;
    Stat stat(const std::string& path) const override;
    std::unique_ptr<InputStream> open(const std::string& path) const override;
    std::unique_ptr<InputStream>
    openListed(const std::string& path, const std::optional<FileIdentity>& identity) const override;
    bool exists(const std::string& path) const override;
    bool isFile(const std::string& path) const override;
    bool isDir(const std::string& path) const override;
    std::uint64_t getSize(const std::string& path) const override;
    std::string joinPath(const std::string& parent, const std::string& name) const override;
    std::string relPath(const std::string& path, const std::string& base) const override;
    std::string normPath(const std::string& path) const override;
    std::string baseName(const std::string& path) const override;
    std::string dirName(const std::string& path) const override;
    // The operating system's limit on a path handed to it.
    std::size_t pathLimit() const override;
    // Through folder descriptors, one level open at a time; names the exclude filter matches
    // are neither counted nor entered, links are counted and not entered. Absent when the tree
    // moved during the count or nests past 65536 levels.
    std::optional<std::uint64_t> countBelow(const std::string& parent,
                                            const std::string& name) const override;
    // Absolute and user-visible; links are not resolved.
    std::optional<std::string> realPath(const std::string& path) const override;

private:
    std::shared_ptr<const PathAccess> access_;
    std::string root_;
    std::shared_ptr<const ExcludeFilter> filter_;
};

// Opens a local file for reading; used by the readers for cache files too.
std::unique_ptr<InputStream> openLocalFile(const std::string& path);

// Modification time as the platform reports it to scripts: seconds plus nanoseconds * 1e-9.
double mtimeSeconds(const struct ::timespec& ts);

} // namespace pwk
