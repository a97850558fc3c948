#pragma once

// The interface every content source reads through: the local disk, a remote folder over the
// VFS protocol, or a synthetic folder made of several paths. Paths are texts in the
// implementation's own namespace.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bases/FileSystems/Types.h"

namespace pwk {

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Display name of the root (ZIP root folder's name and default download name).
    virtual std::string rootName() const = 0;
    virtual std::string rootPath() const = 0;
    virtual bool rootIsDir() const = 0;
    // Top-down walk; see Walker.
    virtual std::unique_ptr<Walker> walk(const std::string& top) const = 0;
    virtual Stat stat(const std::string& path) const = 0;
    virtual std::unique_ptr<InputStream> open(const std::string& path) const = 0;
    // Opens the file a listing found, refusing anything else: with an identity, a name that
    // was no link then is not followed through one now, and the file must be the same one
    // (FileReplacedError otherwise). File systems without identities open as `open` does.
    virtual std::unique_ptr<InputStream>
    openListed(const std::string& path, const std::optional<FileIdentity>& identity) const {
        (void)identity;
        return open(path);
    }
    virtual bool exists(const std::string& path) const = 0;
    virtual bool isFile(const std::string& path) const = 0;
    virtual bool isDir(const std::string& path) const = 0;
    virtual std::uint64_t getSize(const std::string& path) const = 0;
    virtual std::string joinPath(const std::string& parent, const std::string& name) const = 0;
    // Empty text when the two are equal.
    virtual std::string relPath(const std::string& path, const std::string& base) const = 0;
    virtual std::string normPath(const std::string& path) const = 0;
    virtual std::string baseName(const std::string& path) const = 0;
    virtual std::string dirName(const std::string& path) const = 0;
    // The longest path (in bytes) the file system can open; longer ones cannot be listed or read.
    virtual std::size_t pathLimit() const { return SIZE_MAX; }
    // How many entries lie below the folder `name` of the listed folder `parent`, at any depth,
    // as a walk would list them, found without whole paths so a folder past pathLimit() still
    // counts. Absent when the file system cannot tell.
    virtual std::optional<std::uint64_t> countBelow(const std::string& parent,
                                                    const std::string& name) const {
        (void)parent;
        (void)name;
        return std::nullopt;
    }
    // Operating-system path for direct access by other components, absent when none exists.
    virtual std::optional<std::string> realPath(const std::string& path) const = 0;
};

} // namespace pwk
