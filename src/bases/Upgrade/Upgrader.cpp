/*
 * Upgrades an installed executable by downloading a release's install script, running it against a
 * temporary target and copying the checked result into place. performUpgrade settles the version
 * and the release addresses, then creates one Run that passes by reference through the download,
 * script and replacement steps. Run carries the private folder, the checksums of the last ref used
 * and the flags that tell finishReplacement what has been achieved. The order matters: a file is
 * compared with signed checksums before it is used, and the old program is touched last. On
 * Windows, replacing the running program is handed to a separate updater process.
 */
#include "bases/Upgrade/Upgrader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpSession.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/ProgramInfo.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Settings/TrustSettings.h"
#include "bases/Upgrade/ExecutableReader.h"
#include "bases/Upgrade/Types.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Process.h"
#include "bases/Utils/Strings.h"
#include "bases/Utils/Version.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

// Also the limit for the checksum list, which verifiedChecksums fetches with the same cap.
constexpr std::size_t MAX_SCRIPT_BYTES = 4 * 1024 * 1024;
constexpr std::size_t MAX_UPDATER_BYTES = 256 * 1024 * 1024;
// Checked on the script's finished output before hashing, so it bounds how much
// checkProducedBinary reads from disk.
constexpr std::uintmax_t MAX_BINARY_BYTES = 2ULL * 1024 * 1024 * 1024;

// Files are read in pieces of this size: an executable is never held whole.
constexpr std::size_t COPY_PIECE_BYTES = 1024 * 1024;

// Closes a descriptor at the end of its scope.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        // A failed open is stored as -1 and must not reach close.
        if (fd >= 0) ::close(fd);
    }
    // A copy would hold the same number and close it twice, the second time perhaps hitting a
    // descriptor opened in between.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

int openForReading(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor from leaking into the install script or another child
    // process.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError("Cannot read " + path.string() + ": " + std::strerror(errno));
    return fd;
}

// Calls `piece` with each piece of the file, in order.
template <class Piece> void readInPieces(int fd, const fs::path& path, Piece piece) {
    std::vector<char> buffer(COPY_PIECE_BYTES);
    while (true) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A signal such as Ctrl+C can cut the read short before any byte arrives; that is no file
        // error, so the read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw OSError("Cannot read " + path.string() + ": " + std::strerror(errno));
        if (got == 0) return;
        // The view points into the shared buffer and holds only until the callback returns, as the
        // next read overwrites it. A piece may be shorter than the buffer.
        piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
}

std::string sha256Hex(std::string_view bytes) {
    auto digest = sha256(asBytes(bytes));
    return hexEncode(ByteView(digest.data(), digest.size()));
}

// Feeds the hash piece by piece, which gives the same digest as hashing the whole file at once, in
// the same hex form as sha256Hex. This lets checkProducedBinary compare a large executable with a
// text entry without loading it.
std::string sha256FileHex(const fs::path& path) {
    Descriptor in(openForReading(path));
    Sha256Hasher hasher;
    readInPieces(in.fd, path, [&](std::string_view piece) { hasher.update(asBytes(piece)); });
    auto digest = hasher.finish();
    return hexEncode(ByteView(digest.data(), digest.size()));
}

// Copies `from` onto `to` through a new file beside `to`, flushed and then renamed, so the
// rename never crosses file systems and a reader sees the old file or the new one whole.
void copyFileAtomic(const fs::path& from, const fs::path& to, mode_t mode) {
    Descriptor in(openForReading(from));
    // For /opt/bin/pwk this gives /opt/bin/.pwk.new-XXXXXX. mkostemp overwrites the six X's in
    // place, so the string must be writable and holds the real name only after the call.
    std::string pattern =
        (to.parent_path() / ("." + to.filename().string() + ".new-XXXXXX")).string();
    Descriptor out(::mkostemp(pattern.data(), O_CLOEXEC));
    if (out.fd < 0)
        throw OSError("Cannot create a file beside " + to.string() + ": " + std::strerror(errno));
    fs::path temporary = pattern;
    try {
        readInPieces(in.fd, from, [&](std::string_view piece) { writeAllToFd(out.fd, piece); });
        // mkostemp creates the file with mode 0600, so the final mode is set before the rename and
        // the program never appears under its real name unrunnable. The fsync comes first as well:
        // otherwise a crash could leave the new name pointing at contents that never reached the
        // disk.
        if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0)
            throw OSError("Cannot write " + temporary.string() + ": " + std::strerror(errno));
        // The rename swaps the directory entry and leaves the old file's data alone, so a program
        // still running from it goes on undisturbed.
        if (::rename(temporary.c_str(), to.c_str()) != 0)
            throw OSError("Cannot replace " + to.string() + ": " + std::strerror(errno));
    } catch (...) {
        ::unlink(temporary.c_str());
        // The message was built from errno before the unlink, so the cleanup cannot change what
        // the caller reads.
        throw;
    }
}

// The version of the C library this program runs with, when it tells.
std::optional<std::string> systemGlibcVersion() {
#ifdef __GLIBC__
    if (const char* version = ::gnu_get_libc_version()) return std::string(version);
#endif
    return std::nullopt;
}

// Writes `bytes` to a new file (never one that is already there) with `mode`.
void writeNewFile(const fs::path& path, std::string_view bytes, mode_t mode) {
    // O_EXCL makes the open fail if the name exists, even as a symbolic link. The mode given here
    // is narrowed by the umask, for example 0755 to 0700 under 077, which is why fchmod sets it
    // again after the write.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) throw OSError("Cannot create " + path.string() + ": " + std::strerror(errno));
    writeAllToFd(fd, bytes);
    ::fchmod(fd, mode);
    // The result is stored rather than thrown at once, so that the descriptor is closed on the
    // failing path too.
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) throw OSError("Cannot write " + path.string());
}

// The operating system as the upgrade names it: "linux", "darwin", "windows".
std::string systemName() { return asciiLower(currentPlatformName()); }

// A folder of our own for one run, removed with everything in it at the end.
class PrivateFolder {
public:
    PrivateFolder() {
        // mkdtemp fills in the X's and creates the folder with mode 0700, so other users cannot
        // place or swap files in it.
        std::string pattern = (fs::temp_directory_path() / "pwk-upgrade-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw UpgradeError(
                formatTranslation("Cannot create a private temporary folder: {error}",
                                  fmt::arg("error", std::strerror(errno))));
        path_ = pattern;
    }
    // Chooses between three endings: keep everything, remove the whole folder, or remove all but
    // one entry. Errors of the removals go to ec and are dropped, since an exception leaving a
    // destructor would end the program.
    ~PrivateFolder() {
        std::error_code ec;
        if (keepAll_) return;
        if (keep_.empty()) {
            fs::remove_all(path_, ec);
            return;
        }
        // Paths are compared as text, not resolved, so the file given to keepOnly must have been
        // built from path() and lie directly in the folder. downloadGitHubRawFile builds its
        // result that way.
        for (const auto& entry : fs::directory_iterator(path_, ec))
            if (entry.path() != keep_) fs::remove_all(entry.path(), ec);
    }
    // Two copies would share one folder, and the first to be destroyed would delete it under the
    // other.
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const fs::path& path() const { return path_; }
    // Only this file stays at the end (with the folder that holds it).
    void keepOnly(const fs::path& file) { keep_ = file; }
    // Everything stays (the Windows updater still needs the new executable).
    void keepAll() { keepAll_ = true; }

private:
    fs::path path_;
    // Empty means that no single file was chosen, and the whole folder goes.
    fs::path keep_;
    bool keepAll_ = false;
};

// Puts the old program back through the same atomic copy as an upgrade, so a failure halfway
// leaves whatever is at `current` whole. The mask drops the file type and keeps the permission and
// special bits: 0100755 becomes 0755.
void restoreBackup(const fs::path& backup, const fs::path& current) {
    struct stat st {};
    if (::stat(backup.c_str(), &st) != 0) throw OSError("No backup at " + backup.string());
    copyFileAtomic(backup, current, st.st_mode & 07777);
}

// A copy with the mode and modification time, as a backup should be.
void copyWithMetadata(const fs::path& from, const fs::path& to) {
    // A backup left by an earlier run is overwritten, not treated as an error.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::status(from).permissions(), fs::perm_options::replace);
    // Set last, because writing the contents would move the time to now.
    fs::last_write_time(to, fs::last_write_time(from));
}

// A type of its own lets executeInstallScript tell a script that never started from one that ran
// and failed. Its handler has to stand before the one for std::exception, which would otherwise
// take it.
class ScriptStartFailure : public Error {
public:
    using Error::Error;
};

} // namespace

// The state of one upgrade, created by performUpgrade and destroyed when it returns, which also
// cleans up the folder. The steps fill it in as they succeed, so after an exception the fields
// still show how far the run came.
struct Upgrader::Run {
    PrivateFolder folder;
    // Replaced by each successful download, so the produced binary must be compared before the
    // Windows updater is fetched.
    std::map<std::string, std::string> sums; // of the ref the script came from
    std::optional<std::string> version;      // the one named, else "v" + the latest
    fs::path current;
    fs::path tempTarget;
    fs::path backup;
    // Set only after the copy is complete; a partly written backup is therefore never restored.
    bool hasBackup = false;
    // The condition for touching the target: finishReplacement ignores the temporary file while
    // this is false.
    bool verified = false;
    // Once true, the updater process owns the replacement and finishReplacement must not run.
    bool updaterStarted = false;
    // Stays at this value when no file exists yet at the target.
    mode_t currentMode = 0755;
};

Upgrader::Upgrader() : log_(getLogger("bases.Upgrade.Upgrader")) {}

// Tells the two portable builds apart by whether this one supports "API". The name goes into the
// install hint and, through detectVariant, into PWK_APE, so that an upgrade stays on the same
// variant.
std::string Upgrader::detectAPEVariant() {
    return SettingsGetter::getInstance().hasSupport("API") ? "pwk.com" : "pwko.com";
}

// The variant name means something only for the portable build, so a native one passes an empty
// text.
void Upgrader::showManualInstallHint(const std::string& osType) const {
    bool portable = SettingsGetter::getInstance().isRunOnCosmopolitanLibc();
    flushPrint(_("To install manually, run:"));
    flushPrint("  " + manualInstallCommand(osType, portable, portable ? detectAPEVariant() : ""));
    flushPrint("");
}

// Learns the version from where the release page redirects to, without any API or page body. It
// reads sources_, which performUpgrade fills beforehand. Failure is no exception here, since a
// caller that named a version can go on without the latest one.
std::optional<std::string> Upgrader::getLatestVersionFromGitHub() {
    HttpSession session;
    HttpRequest req;
    // Only the final address matters, so the body is not requested.
    req.method = "HEAD";
    req.url = sources_.releaseUrl;
    req.followRedirects = true;
    req.protocols = sources_.protocols;
    req.timeout = std::chrono::seconds(10);
    HttpResult r = session.perform(req);
    if (!r) {
        log_.warning("Failed to check the latest release: {}", r.message);
        return std::nullopt;
    }
    // A redirect ending in /releases/tag/v1.4.0 carries a version; one that ends on a plain list
    // of releases, as when nothing is published, does not and must not be parsed.
    if (r.response.effectiveUrl.find("/releases/tag/") == std::string::npos) {
        log_.warning("The release page did not lead to a release: {}", r.response.effectiveUrl);
        return std::nullopt;
    }
    return versionFromReleaseUrl(r.response.effectiveUrl);
}

namespace {

// The body of a 2xx reply, at most `cap` bytes; the error text otherwise.
std::pair<std::optional<std::string>, std::string>
fetch(const std::string& url, const std::string& protocols, std::size_t cap) {
    HttpSession session;
    HttpRequest req;
    req.url = url;
    req.followRedirects = true;
    req.protocols = protocols;
    req.timeout = std::chrono::seconds(30);
    std::string body;
    bool tooBig = false;
    // The size is checked before the piece is appended, so memory stays within the cap whatever
    // length the server announces. With a cap of 65536 and 60000 bytes held, a piece of 6000 is
    // refused, while one of 5536 still fits.
    req.onData = [&](const char* data, std::size_t size) {
        if (body.size() + size > cap) {
            tooBig = true;
            return false;
        }
        body.append(data, size);
        return true;
    };
    HttpResult r = session.perform(req);
    // Looked at before the transfer result, because stopping the transfer from the callback would
    // otherwise be reported as an unclear network error.
    if (tooBig) return {std::nullopt, "the file is larger than " + std::to_string(cap) + " bytes"};
    if (!r) return {std::nullopt, r.message};
    // An error page such as a 404 is a complete transfer too, and its text must not pass for the
    // file.
    if (r.response.status < 200 || r.response.status >= 300)
        return {std::nullopt, "HTTP status " + std::to_string(r.response.status)};
    return {std::move(body), ""};
}

} // namespace

// Fetches the checksum list and its separate signature from the same ref, and parses the list only
// once the signature holds. Each failure throws, so a caller that gets a map can rely on every
// entry having been signed.
std::map<std::string, std::string> Upgrader::verifiedChecksums(Run& run, const std::string& ref) {
    std::string base = std::string(DIST_RELATIVE_PATH) + "/";
    auto [sums, sumsError] = fetch(rawFileUrl(sources_.rawBase, ref, base + CHECKSUMS_NAME),
                                   sources_.protocols, MAX_SCRIPT_BYTES);
    if (!sums)
        throw UpgradeError(formatTranslation("Failed to download the release checksums: {error}",
                                             fmt::arg("error", sumsError)));
    auto [signature, sigError] =
        fetch(rawFileUrl(sources_.rawBase, ref, base + CHECKSUMS_SIGNATURE_NAME),
              sources_.protocols, 64 * 1024);
    if (!signature)
        throw UpgradeError(
            formatTranslation("Failed to download the release checksums' signature: {error}",
                              fmt::arg("error", sigError)));
    // Starts as false so that an exception during the check, for instance from a malformed
    // signature, ends in the same refusal as a wrong one.
    bool valid = false;
    try {
        // Whitespace around the signature text, such as a final newline, is trimmed. The list
        // itself is passed unchanged, because the signature covers its exact bytes.
        valid = CryptoInterface().verifySignature(*sums, trimView(*signature), sources_.publicKey);
    } catch (const std::exception& e) {
        log_.debug("Signature check failed: {}", e.what());
    }
    if (!valid)
        throw UpgradeError(_("The release checksums do not carry a valid release signature"));
    return parseChecksums(*sums);
}

// Tries the candidate refs in order and takes the first that has the file. Only a failed fetch
// moves on to the next ref; a bad signature or checksum throws and ends the search, so a rejected
// file is not quietly swapped for one from elsewhere.
fs::path Upgrader::downloadGitHubRawFile(Run& run, const std::string& relativePath,
                                         const std::string& description,
                                         const std::string& fileName) {
    std::string lastError;
    for (const auto& ref : getGitHubRawRefs(run.version)) {
        std::string url = rawFileUrl(sources_.rawBase, ref, relativePath);
        flushPrint(formatTranslation("Downloading {description} from: {url}",
                                     fmt::arg("description", description), fmt::arg("url", url)));
        auto [body, error] =
            fetch(url, sources_.protocols,
                  fileName == WINDOWS_UPDATER_NAME ? MAX_UPDATER_BYTES : MAX_SCRIPT_BYTES);
        if (!body) {
            lastError = error;
            log_.debug("{} not at {}: {}", description, url, error);
            continue;
        }
        // The checksums of the same ref vouch for the file; a file that fails them is never
        // written where it could run.
        run.sums = verifiedChecksums(run, ref);
        // The checksum list is looked up by bare file name, so the folder part of the repository
        // path is dropped.
        std::string name = fs::path(relativePath).filename().string();
        if (!checksumMatches(run.sums, name, sha256Hex(*body)))
            throw UpgradeError(formatTranslation("{name} does not match its published checksum",
                                                 fmt::arg("name", name)));
        fs::path destination = run.folder.path() / fileName;
        writeNewFile(destination, *body, 0755);
        flushPrint(formatTranslation("{description} downloaded successfully",
                                     fmt::arg("description", description)));
        flushPrint("");
        return destination;
    }
    // Reached only when no ref delivered the file; the text is the failure of the last one tried.
    throw UpgradeError(formatTranslation("Failed to download {description}: {error}",
                                         fmt::arg("description", description),
                                         fmt::arg("error", lastError)));
}

fs::path Upgrader::downloadInstallScript(Run& run, const std::string& osType) {
    std::string name = osType == "windows" ? "install.ps1" : "install.sh";
    return downloadGitHubRawFile(run, std::string(DIST_RELATIVE_PATH) + "/" + name,
                                 _("install script"), name);
}

fs::path Upgrader::downloadWindowsUpdater(Run& run) {
    // A path set here takes the place of the download, and an empty value counts as unset. In that
    // case run.sums keeps the script's checksums.
    if (auto local = trustSetting("PWK_UPDATER_PATH"); local && !local->empty()) return *local;
    return downloadGitHubRawFile(run, WINDOWS_UPDATER_RELATIVE_PATH, _("Windows updater"),
                                 WINDOWS_UPDATER_NAME);
}

namespace {

// The variant that PWK_UPGRADE_VARIANT names for another binary, or nothing (the lines that say
// why have been printed).
std::optional<VariantChoice> variantFromSetting(const std::string& targetBinary) {
    // What the running build knows about itself says nothing about another binary, so the user
    // must name the variant. An empty result is not an exception: runInstallSteps turns it into
    // false and no script is run.
    auto variant = trustSetting("PWK_UPGRADE_VARIANT");
    if (!variant || variant->empty()) {
        flushPrint(_("Error: PWK_UPGRADE_VARIANT is required when upgrading a different binary"));
        flushPrint("");
        flushPrint(_("Supported formats:"));
        flushPrint(_("  APE variants: pwk.com, pwko.com"));
        flushPrint(_("  Windows: windows"));
        flushPrint(_("  Linux: linux-2.39, linux-2.28 (glibc version)"));
        flushPrint(_("  macOS: darwin"));
        flushPrint("");
        flushPrint(
            formatTranslation("Example: PWK_UPGRADE_VARIANT=pwk.com pwk --cli upgrade {path}",
                              fmt::arg("path", targetBinary)));
        return std::nullopt;
    }
    flushPrint(
        formatTranslation("Using PWK_UPGRADE_VARIANT: {variant}", fmt::arg("variant", *variant)));
    VariantChoice choice = parseVariantChoice(*variant);
    if (!choice.known) {
        flushPrint(
            formatTranslation("Error: Unknown variant '{variant}'", fmt::arg("variant", *variant)));
        flushPrint(
            _("Supported formats: pwk.com, pwko.com, windows, linux-2.39, linux-2.28, darwin"));
        return std::nullopt;
    }
    flushPrint(choice.message);
    return choice;
}

// The variant of the running build, read from the executable `current` it replaces.
VariantChoice detectVariant(const fs::path& current, const std::string& osType) {
    VariantChoice choice;
    // Asked first because the portable build is the same file on each system; the glibc and
    // architecture checks below make sense only for a native executable.
    if (SettingsGetter::getInstance().isRunOnCosmopolitanLibc()) {
        choice.variant = "com";
        choice.ape = Upgrader::detectAPEVariant();
        flushPrint(
            formatTranslation("Detected APE variant ({variant}), will replace with same variant",
                              fmt::arg("variant", *choice.ape)));
        return choice;
    }
    choice.variant = "native";
    choice.os = osType;
    if (osType == "linux") {
        // The version read from the file is shown to the user and proves that the file could be
        // read; it does not choose the build, which depends on the system's own C library.
        auto need = detectGlibcVersion(current);
        if (!need) throw UpgradeError(_("Failed to detect glibc version from binary"));
        flushPrint(formatTranslation("Detected native variant with glibc {version}",
                                     fmt::arg("version", *need)));
        // The release publishes two Linux builds; the script is told the one it would
        // fetch itself on this system, and the checksum is that build's.
        choice.glibc = linuxReleaseGlibc(systemGlibcVersion());
        flushPrint(formatTranslation("Release build for this system: {name}",
                                     fmt::arg("name", releaseBinaryName(choice))));
    } else if (osType == "darwin") {
        choice.arch = detectDarwinArch(current);
        // Without the architecture there is no telling which macOS build to request or which
        // checksum to expect, so the upgrade stops before the script runs.
        if (!choice.arch) throw UpgradeError(_("Failed to detect architecture from binary"));
        flushPrint(formatTranslation("Detected macOS native variant ({arch})",
                                     fmt::arg("arch", *choice.arch)));
    } else {
        flushPrint(_("Detected native variant, will replace with same variant"));
    }
    return choice;
}

using ScriptEnvironment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Builds the changes to the script's environment: a value sets a variable, nullopt takes it out.
// PWK_TARGET names the temporary file and not the real program, so the script's output can be
// checked before it replaces anything.
ScriptEnvironment scriptEnvironment(const fs::path& tempTarget, const std::string& version,
                                    const VariantChoice& choice) {
    ScriptEnvironment env{
        {"PWK_VERSION", version},
        {"PWK_TARGET", tempTarget.string()},
        {"PWK_UPGRADE", "true"},
        // An install script has no use for these: it fetches with its own trust store and
        // never shares anything.
        {"SSL_CERT_FILE", std::nullopt},
        {"SSL_CERT_DIR", std::nullopt},
        {"REQUESTS_CA_BUNDLE", std::nullopt},
        {"CURL_CA_BUNDLE", std::nullopt},
        {"PWK_AUTH_PASSWORD", std::nullopt},
    };
    env.emplace_back("PWK_VARIANT", choice.variant);
    // Only the fields that belong to the variant are passed on. A portable choice gives
    // PWK_VARIANT=com and PWK_APE=pwk.com, with no PWK_GLIBC or PWK_ARCH.
    if (choice.ape) env.emplace_back("PWK_APE", *choice.ape);
    if (choice.glibc) env.emplace_back("PWK_GLIBC", *choice.glibc);
    if (choice.arch) env.emplace_back("PWK_ARCH", *choice.arch);
    return env;
}

// Runs the install script to its end, its output shown line by line; UpgradeError when it
// fails, passes its time limit or Ctrl+C ends it.
void runInstallScript(const fs::path& script, const std::string& osType, ScriptEnvironment env) {
    flushPrint("");
    flushPrint(_("Executing install script..."));
    flushPrint("");
    ProcessOptions options;
    options.argv = osType == "windows"
                       ? powershellCommand(script.string(),
                                           SettingsGetter::getInstance().isRunOnCosmopolitanLibc(),
                                           getEnvRaw("SYSTEMROOT"))
                       : std::vector<std::string>{"bash", script.string()};
    options.stdoutMode = StdioMode::PIPE;
    // Errors share the output pipe, which keeps the lines in order and leaves one pipe to drain.
    // With a second pipe left unread, the script could block once it filled up.
    options.stderrMode = StdioMode::STDOUT;
    options.envChanges = std::move(env);
    // Its own group, so that ending it ends what it started (a download) as well.
    options.newProcessGroup = true;
    // Optional so that only the start lies inside the try block, while the process object outlives
    // it.
    std::optional<ChildProcess> child;
    try {
        child.emplace(std::move(options));
    } catch (const std::exception& e) {
        throw ScriptStartFailure(e.what());
    }
    const int limit = scriptTimeoutSeconds(getEnvRaw(SCRIPT_TIMEOUT_ENV));
    // The steady clock is not moved by changes to the system time, which could otherwise cut the
    // limit short or stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    // Asks the whole group to stop, allows it 3 seconds, then kills it and waits up to 10 more to
    // collect the script. The last signal is needed because the script itself may exit on SIGTERM
    // while a download it started lives on.
    auto endScript = [&] {
        child->signalGroup(SIGTERM);
        if (!child->wait(std::chrono::seconds(3))) child->signalGroup(SIGKILL);
        child->wait(std::chrono::seconds(10));
        child->signalGroup(SIGKILL); // whatever it started and left behind
    };
    std::optional<int> code;
    // No wait inside the loop lasts longer than 200 milliseconds, so Ctrl+C and the deadline are
    // noticed about five times a second even when the script prints nothing.
    while (!code) {
        if (Interrupt::requested()) {
            endScript();
            throw UpgradeError(_("The upgrade was interrupted; the install script was ended"));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            endScript();
            throw UpgradeError(
                formatTranslation("The install script did not finish within {seconds} seconds",
                                  fmt::arg("seconds", limit)));
        }
        // The output is read to its end before the exit code is asked for. Waiting first could
        // lose the last lines, or hang on a script that is blocked writing to a full pipe.
        if (!child->atEnd()) {
            // No line within the time is normal and simply starts another round.
            if (auto line = child->readLine(std::chrono::milliseconds(200), 64 * 1024))
                flushPrint(scriptOutputLine(*line));
        } else {
            // The pipe can close a little before the process exits, so an empty result here also
            // means to go round again.
            code = child->wait(std::chrono::milliseconds(200));
        }
    }
    if (*code != 0)
        throw UpgradeError(formatTranslation("Install script failed with exit code {code}",
                                             fmt::arg("code", *code)));
}

// The binary the script wrote must be there, of a sane size, and the published build of the
// chosen variant.
void checkProducedBinary(const fs::path& tempTarget, const std::map<std::string, std::string>& sums,
                         const VariantChoice& choice) {
    std::error_code ec;
    // A missing file, a folder and an empty file all come out as size 0 and fail the same way.
    // Exit code 0 alone does not prove that the script wrote anything.
    std::uintmax_t size = fs::is_regular_file(tempTarget, ec) ? fs::file_size(tempTarget, ec) : 0;
    if (ec || size == 0)
        throw UpgradeError(formatTranslation(
            "Install script completed, but upgraded binary was not created: {path}",
            fmt::arg("path", tempTarget.string())));
    // Tested before the hash, so an oversized file is refused without being read. Exactly 2 GiB
    // still passes.
    if (size > MAX_BINARY_BYTES)
        throw UpgradeError(formatTranslation("The upgraded binary is too large: {path}",
                                             fmt::arg("path", tempTarget.string())));
    // The expected name comes from the chosen variant, so an intact build of another variant is
    // refused as well.
    std::string name = releaseBinaryName(choice);
    if (!checksumMatches(sums, name, sha256FileHex(tempTarget)))
        throw UpgradeError(
            formatTranslation("The upgraded binary does not match the published checksum of {name}",
                              fmt::arg("name", name)));
}

} // namespace

void Upgrader::prepareTarget(Run& run, const std::optional<std::string>& targetBinary,
                             bool useUpdater) {
    if (targetBinary) {
        // Symbolic links are resolved so that the final rename replaces the real file and not the
        // link that leads to it. The weak form also accepts a path whose last part does not exist
        // yet.
        run.current = fs::weakly_canonical(fs::absolute(*targetBinary));
    } else {
        SettingsGetter& settings = SettingsGetter::getInstance();
        auto exe = settings.exePath() ? settings.exePath() : executablePath();
        if (!exe) throw UpgradeError(_("Cannot tell where the running executable is"));
        run.current = fs::weakly_canonical(fs::absolute(*exe));
    }
    // The extension is kept, as Windows goes by it: process 4321 upgrading pwk.exe gets
    // pwk_upgrade_4321.exe.
    run.tempTarget = run.folder.path() / ("pwk_upgrade_" + std::to_string(::getpid()) +
                                          run.current.extension().string());
    flushPrint(
        formatTranslation("Target executable: {path}", fmt::arg("path", run.current.string())));

    std::error_code ec;
    // There is nothing to save when the target is new, and with the updater this process leaves
    // the program alone.
    if (useUpdater || !fs::exists(run.current, ec)) return;
    struct stat st {};
    if (::stat(run.current.c_str(), &st) == 0) run.currentMode = st.st_mode & 07777;
    // Added after the full name, so pwk.com is saved as pwk.com.old in the same folder.
    run.backup = run.current.string() + ".old";
    try {
        copyWithMetadata(run.current, run.backup);
        run.hasBackup = true;
    } catch (const std::exception& e) {
        // Not fatal: the program is replaced by an atomic rename, so it stays whole up to that
        // moment even without a backup.
        log_.warning("Could not backup target file: {}", e.what());
    }
}

// Windows does not let a running executable be overwritten, so a second program gets this
// process's id, the new file and the target, and does the swap later.
void Upgrader::startWindowsUpdater(Run& run) {
    fs::path updater = downloadWindowsUpdater(run);
    auto argv = windowsUpdaterArguments(updater.string(), static_cast<long>(::getpid()),
                                        run.tempTarget.string(), run.current.string());
#ifdef _WIN32
    launchDetached(argv);
#else
    (void)argv;
    throw UpgradeError(_("The Windows updater can only be started on Windows"));
#endif
    // Set only after the launch. If the download or the launch throws, the flag stays false and
    // executeInstallScript still goes through finishReplacement.
    run.updaterStarted = true;
    run.folder.keepAll();
    flushPrint(_("Windows updater started. The upgrade will be applied after this process exits."));
    flushPrint("");
}

// Prepares the target, chooses the variant, runs the script and checks its output, in that order.
// It does not replace the program itself; the caller does that from the flags in run, whether this
// returns or throws.
bool Upgrader::runInstallSteps(Run& run, const fs::path& script, const std::string& version,
                               const std::string& osType,
                               const std::optional<std::string>& targetBinary) {
    // A named binary is not the one running, so even on Windows it can be replaced directly.
    bool useUpdater = osType == "windows" && !targetBinary;
    prepareTarget(run, targetBinary, useUpdater);
    std::optional<VariantChoice> choice =
        targetBinary ? variantFromSetting(*targetBinary) : detectVariant(run.current, osType);
    if (!choice) return false;
    runInstallScript(script, osType, scriptEnvironment(run.tempTarget, version, *choice));
    checkProducedBinary(run.tempTarget, run.sums, *choice);
    run.verified = true;
    // Has to follow the check above, since fetching the updater overwrites run.sums.
    if (useUpdater) startWindowsUpdater(run);
    return true;
}

// Puts the checked binary in place or the backup back, and runs after failed steps as well as good
// ones. The returned text covers only a failed replacement; trouble with the backup is logged.
std::optional<std::string> Upgrader::finishReplacement(Run& run) {
    std::optional<std::string> failure;
    std::error_code ec;
    // Assumes the worst: the backup goes back unless the copy below succeeds, which includes runs
    // where the script failed.
    bool restore = run.hasBackup;
    // The mode passed below is the old one plus read and execute for the owner: 0755 stays as it
    // is, and 0644 becomes 0744.
    if (run.verified && fs::exists(run.tempTarget, ec)) {
        try {
            // The program keeps its mode; its owner can always run it.
            copyFileAtomic(run.tempTarget, run.current, run.currentMode | S_IRUSR | S_IXUSR);
            restore = false;
        } catch (const std::exception& e) {
            log_.error("Failed to move upgrade file: {}", e.what());
            failure = e.what();
        }
    }
    if (restore) {
        try {
            restoreBackup(run.backup, run.current);
        } catch (const std::exception& e) {
            // The backup is then the only whole copy of the old program: it stays.
            log_.error("Could not restore the backup {}: {}", run.backup.string(), e.what());
            // Returning here skips the removal of the backup below.
            return failure;
        }
    }
    // The program in place is the new one or the restored old one: no backup is left beside it.
    if (run.hasBackup && !fs::remove(run.backup, ec) && ec)
        log_.warning("Could not remove the backup {}: {}", run.backup.string(), ec.message());
    // A file that was never created is no error here.
    fs::remove(run.tempTarget, ec);
    return failure;
}

// Acts as the cleanup bracket around runInstallSteps. Any exception is held in `pending` until the
// program has been replaced or restored, and only then thrown as one kind of error with a readable
// message.
bool Upgrader::executeInstallScript(Run& run, const fs::path& script, const std::string& version,
                                    const std::string& osType,
                                    const std::optional<std::string>& targetBinary) {
    std::optional<UpgradeError> pending;
    bool result = false;
    try {
        result = runInstallSteps(run, script, version, osType, targetBinary);
    } catch (const ScriptStartFailure& e) {
        pending.emplace(formatTranslation("Failed to execute install script: {error}",
                                          fmt::arg("error", e.what())));
    } catch (const std::exception& e) {
        pending.emplace(formatTranslation("Unexpected error during installation: {error}",
                                          fmt::arg("error", e.what())));
    }
    if (!run.updaterStarted) {
        auto failure = finishReplacement(run);
        // An earlier error is the cause and is kept; the replacement failure is reported only when
        // nothing went wrong before it.
        if (failure && !pending)
            pending.emplace(
                formatTranslation("Failed to replace binary with upgraded version: {error}",
                                  fmt::arg("error", *failure)));
    }
    if (pending) throw *pending;
    return result;
}

// Works in two stages: first the checks that can end the upgrade without touching the disk, then
// the run inside a private folder. Failures are reported to the user and returned as false, with a
// hint for manual installation in most cases.
bool Upgrader::performUpgrade(const std::optional<std::string>& targetVersion,
                              const std::optional<std::string>& targetBinary, bool force,
                              const std::optional<std::string>& osType) {
    flushPrint(
        formatTranslation("Current version: v{version}", fmt::arg("version", publicVersion())));
    flushPrint("");
    SettingsGetter& settings = SettingsGetter::getInstance();
    // A program run from source has no executable of its own to replace, but it may still upgrade
    // a named one.
    if (targetBinary) {
        flushPrint(formatTranslation("Development mode: upgrading target binary {path}",
                                     fmt::arg("path", *targetBinary)));
        flushPrint("");
    } else if (settings.isRunOnDevelopment()) {
        flushPrint(_("Cannot upgrade when running from source"));
        flushPrint(
            _("Tip: Use 'upgrade <binary_path>' to upgrade a specific binary in development mode"));
        return false;
    }
    std::string os = osType ? *osType : systemName();
    std::optional<std::string> wanted = targetVersion;
    // A blank version counts as none and means the latest.
    if (wanted && trimView(*wanted).empty()) wanted.reset();

    // Nothing is asked of the network before the version text and the release addresses pass.
    std::optional<std::string> latest;
    try {
        // The text later becomes part of download addresses and of the script's environment, so it
        // is checked before either is built.
        if (wanted) validateVersionText(*wanted);
        // Must come before the version lookup, which reads its address and allowed protocols from
        // sources_.
        sources_ = resolveUpgradeSources(
            trustSetting("PWK_UPGRADE_RELEASE_URL"), trustSetting("PWK_UPGRADE_RAW_BASE"),
            trustSetting("PWK_UPGRADE_PUBLIC_KEY"), PWK_BUILTIN_UPGRADE_RELEASE_URL,
            PWK_BUILTIN_UPGRADE_RAW_BASE, PWK_BUILTIN_UPGRADE_PUBLIC_KEY);
        latest = getLatestVersionFromGitHub();
    } catch (const UpgradeUnavailable& e) {
        flushPrint(e.what());
        flushPrint("");
        showManualInstallHint(os);
        return false;
    } catch (const UpgradeError& e) {
        sendException(log_, e);
        showManualInstallHint(os);
        return false;
    }

    if (!latest) {
        // Without a latest release there is nothing to install unless the user named a version.
        if (!wanted) {
            sendException(log_, _("Could not determine latest version from GitHub"));
            showManualInstallHint(os);
            return false;
        }
        log_.warning(
            "{}",
            _("Could not check latest version from GitHub, proceeding with specified version"));
    } else {
        flushPrint(
            formatTranslation("Latest version available: {version}", fmt::arg("version", *latest)));
        flushPrint("");
        // Forcing skips the comparison, which allows a reinstall of the same version or a step
        // back.
        if (!force) {
            int cmp = compareVersions(publicVersion(), *latest);
            if (cmp == 0) {
                flushPrint(_("✓ You are already running the latest version!"));
                return false;
            }
            if (cmp > 0) {
                flushPrint(formatTranslation(
                    "✓ You are running a newer version ({current}) than the latest "
                    "release ({latest})!",
                    fmt::arg("current", publicVersion()), fmt::arg("latest", *latest)));
                return false;
            }
        }
    }
    // A named version is used as typed, while the latest comes without its prefix: 1.4.0 becomes
    // v1.4.0.
    std::string version = wanted ? *wanted : "v" + *latest;
    flushPrint(formatTranslation("Upgrading to {version}...", fmt::arg("version", version)));
    flushPrint("");

    // A caller can pass any text as osType, and systemName may give others; past this point the
    // code knows only these three.
    if (os != "windows" && os != "linux" && os != "darwin") {
        sendException(log_, UpgradeError(formatTranslation("Unsupported operating system: {os}",
                                                           fmt::arg("os", os))));
        showManualInstallHint(os);
        return false;
    }
    flushPrint(formatTranslation("Platform: {os}", fmt::arg("os", os)));
    flushPrint("");

    bool success = false;
    // Optional so that a failure to create the folder is caught by the try block below, while the
    // run still exists after it, when the script may have to be kept.
    std::optional<Run> run;
    fs::path script;
    try {
        run.emplace();
        run->version = version;
        script = downloadInstallScript(*run, os);
        success = executeInstallScript(*run, script, version, os, targetBinary);
        if (success) {
            flushPrint("");
            if (os == "windows" && !targetBinary)
                flushPrint(formatTranslation(
                    "✓ Upgrade prepared for {version}. It will finish after this process exits.",
                    fmt::arg("version", version)));
            else
                flushPrint(formatTranslation("✓ Successfully upgraded to {version}!",
                                             fmt::arg("version", version)));
            flushPrint("");
        }
    } catch (const std::exception& e) {
        sendException(log_, e);
    }
    // Covers both an exception and a plain false, such as a missing variant setting.
    if (!success) {
        showManualInstallHint(os);
        // An empty script path means that the download failed and there is nothing to keep. The
        // choice must be made before this function returns, because the folder is removed when run
        // is destroyed.
        if (run && !script.empty() && log_.isEnabledFor(LogLevel::DEBUG)) {
            run->folder.keepOnly(script);
            log_.debug("Install script execute failed, keep script in {}", script.string());
        }
    }
    return success;
}

bool performUpgrade(const std::optional<std::string>& targetVersion,
                    const std::optional<std::string>& targetBinary) {
    return Upgrader().performUpgrade(targetVersion, targetBinary);
}

} // namespace pwk
