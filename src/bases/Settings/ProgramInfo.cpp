/*
 * Answers questions about the running process from the operating system, and lets the entry point
 * override two answers, the program folder and the arguments. Both overrides sit in one shared
 * state behind one mutex, and lookups return copies, so callers hold no reference into it. The
 * program folder is searched for once and then kept, while arguments that were not set are read
 * anew on each call. A setter therefore has to run before the readers that depend on it.
 */
#include "bases/Settings/ProgramInfo.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "bases/Utils/Env.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

struct ProgramState {
    std::mutex mutex;
    std::optional<fs::path> programFolder;
    std::optional<std::vector<std::string>> arguments;
};

// Allocated once and never freed, so the mutex stays usable by code that runs during static
// destruction.
ProgramState& state() {
    static auto* s = new ProgramState();
    return *s;
}

bool isDir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::optional<std::string> passwdHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A user without an entry is reported as success with a null found, hence the separate test.
    // pw_dir points into buf, so the text is copied out before buf goes away.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_dir) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

} // namespace

std::string currentPlatformName() {
#if defined(_WIN32)
    return "Windows";
#elif defined(__APPLE__)
    return "Darwin";
#else
    return "Linux";
#endif
}

fs::path resolveHomeFolder(const std::optional<std::string>& homeEnv,
                           const std::optional<std::string>& passwdHomeDir) {
    if (homeEnv && !homeEnv->empty()) return fs::path(*homeEnv);
    if (passwdHomeDir && !passwdHomeDir->empty()) return fs::path(*passwdHomeDir);
    return fs::path("/");
}

fs::path homeFolder() {
    auto env = getEnvRaw("HOME");
    // Returning here spares the password lookup when HOME is usable.
    if (env && !env->empty()) return fs::path(*env);
    return resolveHomeFolder(env, passwdHome());
}

std::optional<fs::path> executablePath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

fs::path findProgramFolder(const fs::path& exeFolder) {
    // With both folders in /src, a start at /src/build/bin tries that, then /src/build, then
    // returns /src. The root is its own parent, which ends the climb.
    for (fs::path p = exeFolder;; p = p.parent_path()) {
        if (isDir(p / "static") && isDir(p / "locales")) return p;
        if (p == p.parent_path() || p.empty()) break;
    }
    return exeFolder;
}

fs::path programFolder() {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!s.programFolder) {
        fs::path exeFolder;
        if (auto exe = executablePath()) {
            exeFolder = exe->parent_path();
        } else {
            std::error_code ec;
            exeFolder = fs::current_path(ec);
            if (ec) exeFolder = ".";
        }
        s.programFolder = findProgramFolder(exeFolder);
    }
    return *s.programFolder;
}

void setProgramFolder(fs::path folder) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.programFolder = std::move(folder);
}

std::vector<std::string> processArguments() {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.arguments) return *s.arguments;
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < all.size()) {
        // Each argument ends with a NUL, so "app" and "--cli" give two entries and start then
        // equals the size, adding no empty third. Two NULs in a row keep an empty argument.
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

void setProcessArguments(std::vector<std::string> arguments) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.arguments = std::move(arguments);
}

} // namespace pwk
