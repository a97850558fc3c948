/*
 * Turns path text into absolute, normalised and relative forms, once by POSIX rules and once by
 * Windows rules. It works on the text alone, so links are not resolved; the current and home
 * folders come from functions called whenever they are needed. Access paths are built from
 * absolutePath and mapped back by fromAccessPath, and normpath does the clean-up that lets
 * relativePath compare components one by one.
 */
#include "bases/FileSystems/PathAccess.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "bases/FileSystems/Types.h"
#include "bases/Kernel/Errors.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

std::string processCurrentDir() {
    std::vector<char> buf(4096);
    // ERANGE only means the buffer is too small, so it doubles and tries again; another error,
    // such as a deleted current folder, is thrown.
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) throwOSError(errno, ".");
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// Keeps empty pieces: "/a//b" split on "/" gives "", "a", "", "b". Callers drop the empty ones
// themselves.
std::vector<std::string> split(const std::string& s, const std::string& seps) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (seps.find(c) != std::string::npos) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

} // namespace

// An empty function falls back to the process's folder, so currentDir_ can always be called.
LocalPathAccess::LocalPathAccess(std::function<std::string()> currentDir)
    : currentDir_(currentDir ? std::move(currentDir) : processCurrentDir) {}

std::string LocalPathAccess::normpath(const std::string& path) {
    if (path.empty()) return ".";
    // Number of leading slashes to keep: exactly two stay two, while three or more collapse to
    // one.
    int initial = 0;
    if (path[0] == '/')
        initial =
            (path.size() > 1 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) ? 2 : 1;
    std::vector<std::string> comps;
    for (auto& comp : split(path, "/")) {
        if (comp.empty() || comp == ".") continue;
        // A ".." is kept when a relative path has nothing left to cancel, so "../../a" stays
        // whole. Otherwise it removes the component before it, and directly under the root it
        // vanishes: "/../a" gives "/a".
        if (comp != ".." || (initial == 0 && comps.empty()) ||
            (!comps.empty() && comps.back() == "..")) {
            comps.push_back(comp);
        } else if (!comps.empty()) {
            comps.pop_back();
        }
    }
    std::string out(initial, '/');
    for (std::size_t i = 0; i < comps.size(); ++i) {
        if (i) out += '/';
        out += comps[i];
    }
    return out.empty() ? "." : out;
}

std::string LocalPathAccess::absolutePath(const std::string& path) const {
    if (!path.empty() && path[0] == '/') return normpath(path);
    std::string cwd = currentDir_();
    return normpath(path.empty() ? cwd : cwd + "/" + path);
}

std::string LocalPathAccess::toAccessPath(const std::string& path) const {
    return absolutePath(path);
}

std::string LocalPathAccess::fromAccessPath(const std::string& path) const { return path; }

std::string LocalPathAccess::normalizePath(const std::string& path) const {
    return normpath(fromAccessPath(path));
}

// Both sides are made absolute first, so relative arguments are measured from the current folder.
// For "/a/c/d" against "/a/b" one component is shared, one ".." leaves "b", and the result is
// "../c/d".
std::string LocalPathAccess::relativePath(const std::string& path, const std::string& base) const {
    if (path.empty()) throw ValueError("no path specified");
    auto components = [&](const std::string& p) {
        std::vector<std::string> out;
        for (auto& c : split(absolutePath(normalizePath(p)), "/"))
            if (!c.empty()) out.push_back(c);
        return out;
    };
    auto b = components(base.empty() ? "." : base);
    auto p = components(path);
    std::size_t common = 0;
    while (common < b.size() && common < p.size() && b[common] == p[common])
        ++common;
    std::string out;
    for (std::size_t i = common; i < b.size(); ++i)
        out += out.empty() ? ".." : "/..";
    for (std::size_t i = common; i < p.size(); ++i) {
        if (!out.empty()) out += '/';
        out += p[i];
    }
    return out;
}

// Unlike the POSIX class there is no fallback: both functions must be callable once a path needs
// them.
WindowsLocalPathAccess::WindowsLocalPathAccess(std::function<std::string()> currentDir,
                                               std::function<std::string()> homeDir)
    : currentDir_(std::move(currentDir)), homeDir_(std::move(homeDir)) {}

std::pair<std::string, std::string> WindowsLocalPathAccess::splitDrive(const std::string& p) {
    if (p.size() >= 2) {
        // Separators are unified in a copy of equal length, so positions found in it also cut the
        // original, which keeps its own slashes.
        std::string n = p;
        for (auto& c : n)
            if (c == '/') c = '\\';
        // In "\\server\share\x" the separators found are at 8 and 14, giving "\\server\share" and
        // "\x". Three leading separators, a missing share or an empty one mean no drive.
        if (n.compare(0, 2, "\\\\") == 0 && (n.size() < 3 || n[2] != '\\')) {
            auto index = n.find('\\', 2);
            if (index == std::string::npos) return {"", p};
            auto index2 = n.find('\\', index + 1);
            if (index2 == index + 1) return {"", p};
            if (index2 == std::string::npos) index2 = p.size();
            return {p.substr(0, index2), p.substr(index2)};
        }
        if (n[1] == ':') return {p.substr(0, 2), p.substr(2)};
    }
    return {"", p};
}

std::string WindowsLocalPathAccess::normpath(const std::string& input) {
    if (input.starts_with("\\\\.\\") || input.starts_with("\\\\?\\")) return input;
    std::string path = input;
    for (auto& c : path)
        if (c == '/') c = '\\';
    auto [prefix, rest] = splitDrive(path);
    // The root separator moves into the prefix, whose last character then tells a rooted path from
    // a drive-relative one such as "C:a".
    if (!rest.empty() && rest[0] == '\\') {
        prefix += '\\';
        rest.erase(0, rest.find_first_not_of('\\') == std::string::npos
                          ? rest.size()
                          : rest.find_first_not_of('\\'));
    }
    std::vector<std::string> comps;
    for (auto& comp : split(rest, "\\")) {
        if (comp.empty() || comp == ".") continue;
        // Above a root ".." is dropped, so "C:\..\a" gives "C:\a"; without a root it is kept, so
        // "C:..\a" is unchanged.
        if (comp == "..") {
            if (!comps.empty() && comps.back() != "..")
                comps.pop_back();
            else if (comps.empty() && !prefix.empty() && prefix.back() == '\\')
                continue;
            else
                comps.push_back(comp);
        } else {
            comps.push_back(comp);
        }
    }
    if (prefix.empty() && comps.empty()) comps.push_back(".");
    std::string out = prefix;
    for (std::size_t i = 0; i < comps.size(); ++i) {
        if (i) out += '\\';
        out += comps[i];
    }
    return out;
}

std::string WindowsLocalPathAccess::absolutePath(const std::string& input) const {
    std::string path = input;
    // Only a bare "~" or one followed by a separator means the home folder; "~name" is an ordinary
    // name.
    if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '\\' || path[1] == '/'))
        path = homeDir_() + path.substr(1);
    // A verbatim prefix is removed before normalising: "\\?\C:\a\..\b" gives "C:\b". A "\\.\" path
    // comes back unchanged.
    if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) return normalizePath(path);
    std::string head = path.substr(0, 3);
    for (auto& c : head)
        if (c == '/') c = '\\';
    bool isAbs = (!head.empty() && head[0] == '\\') || head.compare(1, 2, ":\\") == 0;
    if (isAbs) return normpath(path);
    return normpath(currentDir_() + "\\" + path);
}

std::string WindowsLocalPathAccess::toAccessPath(const std::string& path) const {
    std::string abs = absolutePath(path);
    // Must come before the share test, which these prefixes would also match.
    if (abs.starts_with("\\\\?\\") || abs.starts_with("\\\\.\\")) return abs;
    if (abs.starts_with("\\\\")) return "\\\\?\\UNC\\" + abs.substr(abs.find_first_not_of('\\'));
    return "\\\\?\\" + abs;
}

std::string WindowsLocalPathAccess::fromAccessPath(const std::string& path) const {
    // Tested before the shorter prefix it contains; otherwise "\\?\UNC\server\share" would become
    // "UNC\server\share".
    if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + path.substr(8);
    if (path.starts_with("\\\\?\\")) return path.substr(4);
    return path;
}

std::string WindowsLocalPathAccess::normalizePath(const std::string& path) const {
    return normpath(fromAccessPath(path));
}

// Neither argument is made absolute here, so a relative path against a base with a drive throws.
// Case is ignored in the comparison, but the result keeps the spelling of `path`: "C:\A\b" against
// "c:\a\c" gives "..\b".
std::string WindowsLocalPathAccess::relativePath(const std::string& path,
                                                 const std::string& base) const {
    auto [pathDrive, pathRest] = splitDrive(normalizePath(path));
    auto [baseDrive, baseRest] = splitDrive(normalizePath(base));
    if (!asciiEqualsIgnoreCase(pathDrive, baseDrive))
        throw ValueError("path is on mount '" + pathDrive + "', start on mount '" + baseDrive +
                         "'");
    auto components = [](const std::string& s) {
        std::vector<std::string> out;
        for (auto& c : split(s, "\\/"))
            if (!c.empty() && c != ".") out.push_back(c);
        return out;
    };
    auto p = components(pathRest);
    auto b = components(baseRest);
    std::size_t common = 0;
    while (common < b.size() && common < p.size() && asciiEqualsIgnoreCase(b[common], p[common]))
        ++common;
    std::vector<std::string> rel;
    for (std::size_t i = common; i < b.size(); ++i)
        rel.emplace_back("..");
    for (std::size_t i = common; i < p.size(); ++i)
        rel.push_back(p[i]);
    std::string out;
    for (std::size_t i = 0; i < rel.size(); ++i) {
        if (i) out += '\\';
        out += rel[i];
    }
    return out;
}

std::unique_ptr<PathAccess> createPathAccess() {
#ifdef _WIN32
    return std::make_unique<WindowsLocalPathAccess>(processCurrentDir, [] {
        // Looked up at each expansion; when unset, "~\x" becomes "\x".
        const char* home = std::getenv("USERPROFILE");
        return std::string(home ? home : "");
    });
#else
    return std::make_unique<LocalPathAccess>();
#endif
}

} // namespace pwk
