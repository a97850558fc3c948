#pragma once

// Several given files and folders as one synthetic folder, so a list of paths streams as one
// archive with a flat root. The tree only maps names: every read goes to the backing file
// system. Immutable after construction, so threads may share it.
//
//   VirtualFileSystem vfs({"/x/a.txt", "/y/a.txt", "/z/photos"});
//   vfs.rootPath();                      // "/archive"
//   vfs.stat("/archive/a_1.txt");        // the status of /y/a.txt
//   vfs.open("/archive/photos/p.jpg");   // /z/photos/p.jpg

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bases/FileSystems/ExcludeFilter.h"
#include "bases/FileSystems/FileSystem.h"

namespace pwk {

class VirtualFileSystem : public FileSystem {
public:
    using EntryMap = std::map<std::string, std::string>; // top-level name -> backing path

    // Without `backingFS` the paths are made absolute and read from the local disk, which
    // applies `excludeFilter` inside the given folders. A filter that holds items also drops
    // the given paths whose own name it matches.
    explicit VirtualFileSystem(std::vector<std::string> filePaths, std::string rootName = "archive",
                               std::shared_ptr<const FileSystem> backingFS = nullptr,
                               std::shared_ptr<const ExcludeFilter> excludeFilter = nullptr);

    // The given paths that passed the filter, in the given order.
    const std::vector<std::string>& filePaths() const { return filePaths_; }
    // Directories go to the directory map; anything else (a missing path too) is a file.
    const EntryMap& fileEntries() const { return fileEntries_; }
    const EntryMap& dirEntries() const { return dirEntries_; }
    const FileSystem& backingFS() const { return *backingFS_; }

    // The name a path gets at the top level, numbered away from `taken` ("a.txt" -> "a_1.txt").
    // `counts` holds, per name as it came from a path, the number it last received.
    static std::string topLevelName(const std::string& name, std::map<std::string, int>& counts,
                                    const std::set<std::string>& taken);
    // Splits at the last "." that has something other than dots before it: ".bashrc" has no
    // extension, "pack.tar.gz" gives ("pack.tar", ".gz").
    static std::pair<std::string, std::string> splitExtension(const std::string& name);

    std::string rootName() const override { return rootName_; }
    std::string rootPath() const override { return "/" + rootName_; }
    bool rootIsDir() const override { return true; }
    // The root first (sorted names), then each folder's backing walk in name order with its
    // paths mapped below the root. Name lists are sorted copies: reordering them steers
    // nothing. Any other top gives an empty walk. A given folder that can no longer be listed
    // fails the walk with the operating-system error.
    std::unique_ptr<Walker> walk(const std::string& top) const override;
    // Throw NotFoundError "Virtual path not found: {path}" for a path that maps to nothing.
    Stat stat(const std::string& path) const override;
    std::unique_ptr<InputStream> open(const std::string& path) const override;
    std::unique_ptr<InputStream>
    openListed(const std::string& path, const std::optional<FileIdentity>& identity) const override;
    std::uint64_t getSize(const std::string& path) const override;
    bool exists(const std::string& path) const override;
    bool isFile(const std::string& path) const override;
    bool isDir(const std::string& path) const override;
    std::string joinPath(const std::string& parent, const std::string& name) const override;
    std::string relPath(const std::string& path, const std::string& base) const override;
    // No ".." or "//" processing: only the root's spellings and relative paths change.
    std::string normPath(const std::string& path) const override;
    std::string baseName(const std::string& path) const override;
    std::string dirName(const std::string& path) const override;
    std::optional<std::string> realPath(const std::string& path) const override;

    // The backing path of a virtual path, absent when it maps to nothing (the root included).
    std::optional<std::string> resolve(const std::string& path) const;

private:
    std::string rootName_;
    std::shared_ptr<const FileSystem> backingFS_;
    std::vector<std::string> filePaths_;
    EntryMap fileEntries_;
    EntryMap dirEntries_;
};

} // namespace pwk
