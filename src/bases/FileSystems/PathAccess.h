#pragma once

// How the local file system turns user-visible paths into the paths it hands the operating
// system. The POSIX form is the identity plus normalisation; the Windows form reaches the disk
// through verbatim ("\\?\") paths so long paths and network shares work.

#include <functional>
#include <memory>
#include <string>

namespace pwk {

class PathAccess {
public:
    virtual ~PathAccess() = default;
    virtual std::string absolutePath(const std::string& path) const = 0;
    virtual std::string toAccessPath(const std::string& path) const = 0;
    virtual std::string fromAccessPath(const std::string& path) const = 0;
    virtual std::string normalizePath(const std::string& path) const = 0;
    // Empty text when the two are the same place.
    virtual std::string relativePath(const std::string& path, const std::string& base) const = 0;
};

class LocalPathAccess : public PathAccess {
public:
    // `currentDir` stands in for the process's current folder (tests).
    explicit LocalPathAccess(std::function<std::string()> currentDir = {});

    std::string absolutePath(const std::string& path) const override;
    std::string toAccessPath(const std::string& path) const override;
    std::string fromAccessPath(const std::string& path) const override;
    std::string normalizePath(const std::string& path) const override;
    std::string relativePath(const std::string& path, const std::string& base) const override;

    // Lexical normalisation: "" gives ".", "a/b/.." gives "a", "//x" keeps both slashes.
    static std::string normpath(const std::string& path);

private:
    std::function<std::string()> currentDir_;
};

// Pure text functions, so they run (and are tested) on every system.
class WindowsLocalPathAccess : public PathAccess {
public:
    WindowsLocalPathAccess(std::function<std::string()> currentDir,
                           std::function<std::string()> homeDir);

    std::string absolutePath(const std::string& path) const override;
    std::string toAccessPath(const std::string& path) const override;
    std::string fromAccessPath(const std::string& path) const override;
    std::string normalizePath(const std::string& path) const override;
    // Throws ValueError "path is on mount 'C:', start on mount 'D:'" across drives.
    std::string relativePath(const std::string& path, const std::string& base) const override;

    static std::string normpath(const std::string& path);
    // Drive ("C:" or "\\server\share") and the rest.
    static std::pair<std::string, std::string> splitDrive(const std::string& path);

private:
    std::function<std::string()> currentDir_;
    std::function<std::string()> homeDir_;
};

// The adapter of the running system.
std::unique_ptr<PathAccess> createPathAccess();

} // namespace pwk
