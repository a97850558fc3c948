/*
 * Supplies a random text kept in a file, for machines without a usable identifier of their own.
 * The path is worked out first from the environment and platform; the folder is then prepared, an
 * existing file read and checked, and a new seed written if there is no usable one. A folder or
 * write error gives an empty result, so the caller needs a further fallback.
 */
#include "addons/auth/DeviceSeed.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "addons/auth/Device.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

Logger& log() { return getLogger("addons.auth.Device"); }

constexpr std::size_t SEED_BYTES = 32;
constexpr std::size_t MAX_SEED_FILE = 4096;

std::string homeFolder() {
    std::string home = getEnv("HOME", "");
    if (!home.empty()) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

fs::path expandUser(const std::string& path) {
    if (path == "~") return homeFolder();
    // substr(2) drops the slash too: an absolute right-hand path would replace the home folder in
    // the join. "~/s" becomes s in the home folder, while "~name/s" stays as it is.
    if (path.rfind("~/", 0) == 0) return fs::path(homeFolder()) / path.substr(2);
    return path;
}

std::optional<std::string> readSeedFile(const fs::path& path) {
    // O_NOFOLLOW refuses a link at the final name, and O_NONBLOCK keeps a FIFO without a writer
    // from hanging the open; fstat then turns it away.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Full reads of 512 bytes stop at 4608, the first total above 4096, which bounds memory
        // for a huge file.
        if (out.size() > MAX_SEED_FILE) break;
    }
    ::close(fd);
    return out;
}

// Creates `folder` and its missing parents, and gives each folder it made (or the folder
// itself when `restrictFolder`) the mode 0700. Folders that were there keep their mode.
void makeSeedFolder(const fs::path& folder, bool restrictFolder) {
    // Collected before creation, since afterwards new folders look like old ones. With only /h
    // present, /h/a/b gives /h/a/b and /h/a.
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        if (fs::exists(p, ec) || p == p.parent_path()) break;
        missing.push_back(p);
    }
    fs::create_directories(folder);
    if (!fs::is_directory(folder)) throw OSError("not a folder: " + folder.string());
    for (const fs::path& made : missing)
        ::chmod(made.c_str(), 0700);
    if (restrictFolder) ::chmod(folder.c_str(), 0700);
}

bool writeSeed(const fs::path& path, const std::string& seed) {
    // The temporary file sits in the same folder because rename() replaces the target in one step
    // only within a file system.
    fs::path tmp = path;
    tmp += ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str()); // a stale one of an earlier process with this number
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log().debug("Cannot create {}: {}", tmp.string(), std::strerror(errno));
        return false;
    }
    // The umask can clear bits of the mode given to open(), so it is set again exactly.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < seed.size()) {
        ssize_t n = ::write(fd, seed.data() + done, seed.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // ok stands last so that fsync and close run even after a failed write; syncing before the
    // rename keeps the new name from pointing at unsaved data.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        log().debug("Cannot write the device seed {}: {}", path.string(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    ::chmod(path.c_str(), 0600);
    return true;
}

} // namespace

fs::path deviceSeedPath(DevicePlatform platform) {
    std::string named = getEnv("DEVICE_SEED_PATH", "");
    if (!named.empty()) return expandUser(named);
    std::string ns = getEnv("DEVICE_SEED_NAMESPACE", DEFAULT_DEVICE_SEED_NAMESPACE);
    if (ns.empty()) ns = DEFAULT_DEVICE_SEED_NAMESPACE;
    fs::path state;
    if (platform == DevicePlatform::WINDOWS) {
        std::string local = getEnv("LOCALAPPDATA", "");
        if (local.empty()) local = getEnv("APPDATA", "");
        state = local.empty() ? fs::path(homeFolder()) / "AppData" / "Local" : fs::path(local);
    } else if (platform == DevicePlatform::MACOS) {
        state = fs::path(homeFolder()) / "Library" / "Application Support";
    } else {
        std::string xdg = getEnv("XDG_STATE_HOME", "");
        state = xdg.empty() ? fs::path(homeFolder()) / ".local" / "state" : fs::path(xdg);
    }
    return state / ns / DEVICE_SEED_FILENAME;
}

std::optional<std::string> readOrCreateDeviceSeed(const fs::path& path, bool defaultFolder) {
    fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    try {
        makeSeedFolder(folder, defaultFolder);
    } catch (const std::exception& e) {
        log().debug("Cannot create the device seed folder {}: {}", folder.string(), e.what());
        return std::nullopt;
    }
    if (auto content = readSeedFile(path)) {
        if (auto value = acceptedSourceValue(*content)) return value;
        log().debug("Device seed {} is not usable, recreating it", path.string());
    }
    std::string seed = hexEncode(randomBytes(SEED_BYTES));
    // An unsaved seed isn't returned, as the id made from it would change at the next start.
    if (!writeSeed(path, seed)) return std::nullopt;
    return seed;
}

} // namespace pwk
