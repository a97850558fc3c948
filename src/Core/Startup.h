#pragma once

// Bringing the process up, in a fixed order that decides which settings ".env" may change.
//
//   prepareProcessSignals();                 // Shutdown.h: first thing in main
//   startProcess(argc, argv);                // kernel, settings read at load, ".env", mode,
//                                            // certificates, settings getter and addons, hooks
//
// Settings that modules read while they load (STATIC_SERVER, TRANSFER_CHUNK_SIZE, the HTTP
// stall and TLS settings, STALL_DETECTION_SECONDS, BORE_CONTROL_IDLE_TIMEOUT, BUILTIN_TUNNEL)
// are read by loadAtStartSettings(), before ".env"; addons load, and translations start, after
// it, so their settings do see ".env".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/Settings/Types.h"

namespace pwk {

class Logger;
class SettingsGetter;
class FeatureManagerBase;

// Where the root-certificate bundle lies relative to the program folder or the executable.
inline constexpr const char* CERTIFICATE_BUNDLE_PATH = "certs/cacert.pem";
// The marker of a CMake build tree.
inline constexpr const char* BUILD_TREE_MARKER = "CMakeCache.txt";

struct ExecutionEnvironment {
    ExecutionMode mode = ExecutionMode::DEVELOPMENT;
    std::filesystem::path baseDir;
    std::filesystem::path exePath;
};

// What detection looks at, so that tests can give other answers.
struct ExecutionProbe {
    // The running executable (from /proc/self/exe).
    std::filesystem::path runningExecutable;
    std::optional<std::string> exePathEnv;      // EXE_PATH
    std::optional<std::string> launcherPathEnv; // LAUNCHER_PATH
    // The operating system's version text (uname's "version").
    std::string osVersion;
    std::function<bool(const std::filesystem::path&)> isDirectory;
    std::function<bool(const std::filesystem::path&)> isFile;

    // The values of this process.
    static ExecutionProbe current();
};

// The program folder for an executable: its own folder when that holds "static" and "locales"
// (an installed package), else the nearest ancestor that does (the source tree around a
// build folder), else the executable's folder.
std::filesystem::path baseFolderFor(const ExecutionProbe& probe);

// First match wins:
// 1. an installed package (the executable's folder holds "static" and "locales" and is no
//    build tree): EXECUTABLE, that folder, EXE_PATH or the running executable;
// 2. LAUNCHER_PATH set: EXECUTABLE, the program folder, LAUNCHER_PATH;
// 3. a portable build ("Cosmopolitan" in the system version): COSMOPOLITAN_LIBC, "/zip" when
//    it exists, else the program folder, the running executable;
// 4. DEVELOPMENT, the program folder, the running executable.
ExecutionEnvironment detectExecutionEnvironment(const ExecutionProbe& probe);
ExecutionEnvironment detectExecutionEnvironment();

// The bundle that ships with the program: under the base folder, else beside the executable
// (a build tree keeps it beside pwk while its base folder is the source tree). Nothing when
// neither exists.
std::optional<std::filesystem::path> findCertificateBundle(const std::filesystem::path& baseDir,
                                                           const std::filesystem::path& exePath);

// The settings that modules read once while loading, read now from the environment.
void loadAtStartSettings();

// ".env", the execution mode, SSL_CERT_FILE and the settings getter with its addons; returns
// the getter. Runs on the main thread before any other thread starts.
SettingsGetter& setupSettings(const Logger& logger);

// The compiled-in addons, in the table the addons manager loads from.
void registerAddons();

// Connects the lower modules to the services above them: the error block's translator and
// support link, the version check's compatibility checker and update page, and the
// command-line layer's service table.
void wireServices(SettingsGetter& settings, const std::shared_ptr<FeatureManagerBase>& features);

// Brings the process up: the locale and arguments, the program folder, the kernel and the
// settings read at load, ".env", the execution mode and the certificate bundle, the settings
// getter with its addons, translations, the services, graceful shutdown. Returns once the
// process is ready to run the command line.
void startProcess(int argc, char** argv);

} // namespace pwk
