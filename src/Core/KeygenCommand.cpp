#include "Core/KeygenCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "bases/CLI/ArgumentParser.h"
#include "bases/CLI/Arguments.h"
#include "bases/CLI/CLIParser.h"
#include "bases/CLI/Processing.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/EventService.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Server/Types.h"
#include "bases/Settings/FileOps.h"
#include "bases/Utils/Console.h"
#include "bases/crypto/CryptoInterface.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

Logger& logger() { return getLogger("Core.KeygenCommand"); }

[[noreturn]] void failWrite(const fs::path& path, int code) {
    std::string text =
        "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": '" + path.string() + "'";
    if (code == EACCES || code == EPERM) throw PermissionError(text);
    if (code == EISDIR) throw IsADirectoryError(text);
    throw OSError(text);
}

// Writes `text` as the new file `target`, never replacing one, so the key file never has another
// mode or a partial content. False, with nothing written, when `target` exists.
bool createFile(const fs::path& target, const std::string& text, mode_t mode) {
    try {
        return createFileAtomic(target, text, mode);
    } catch (const FileWriteError& e) {
        failWrite(target, e.errnum());
    }
}

bool pathTaken(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

int refuseExisting(const std::string& shown) {
    flushPrint(formatTranslation("{path} already exists: choose another --name or move it away",
                                 fmt::arg("path", shown)));
    return 1;
}

// Removes the shared private key after its first completed download. Completions arrive on
// connection threads and the WebRTC loop thread, so two may run at once.
void subscribeKeyDeleter(const std::string& shown, const fs::path& absolute) {
    auto lock = std::make_shared<std::mutex>();
    auto deleter = makeObserver([lock, shown, absolute](const Payload&) {
        std::lock_guard<std::mutex> guard(*lock);
        std::error_code ec;
        if (fs::remove(absolute, ec)) {
            flushPrint(formatTranslation("Private key deleted: {path}", fmt::arg("path", shown)));
            return;
        }
        std::string reason = ec ? ec.message() : std::string(std::strerror(ENOENT));
        logger().warning("Failed to delete private key {}: {}", shown, reason);
    });
    PWKEvent::downloadCompleted.subscribe(deleter);
    PWKEvent::webrtcTransferCompleted.subscribe(deleter);
}

// Turns the keygen record into a share of the private key file: the share command's defaults,
// one download, and the keygen's own JSON file and recipient options.
std::optional<int> prepareKeyShare(Arguments& args, const ArgumentParser* shareSubparser,
                                   const std::string& shown, const fs::path& absolute) {
    if (!shareSubparser) throw RuntimeError("keygen --share needs the share command's parser");
    Arguments kept;
    for (const char* name : {"json", "recipientAuth", "pickupCode", "recipientPublicKey",
                             "recipientEmail", "recipientOTPAPIBase"})
        kept.set(name, args.get(name));

    // An absolute path can only be read as a path, whatever the name begins with.
    Arguments share = shareSubparser->parseArgs({absolute.string()});
    for (const auto& [name, value] : *share.dict())
        args.set(name, value);
    args.set("maxDownloads", Value(std::int64_t{1}));
    for (const auto& [name, value] : *kept.dict())
        args.set(name, value);

    if (auto code = validateShareArguments(args)) return code;

    subscribeKeyDeleter(shown, absolute);
    flushPrint(_("Sharing private key (download once, then auto-deleted)."));
    auto mode = args.str("recipientAuth");
    flushPrint(!mode || mode->empty()
                   ? _("Tip: use --recipient-auth pickup or --recipient-auth pubkey to restrict "
                       "who can download.\n")
                   : std::string());
    return std::nullopt;
}

} // namespace

std::optional<int> handleKeygenCommand(Arguments& args, const ArgumentParser* shareSubparser) {
    std::string name = args.strOr("keypairName", "recipient");
    if (name.empty()) name = "recipient";
    std::string privateName = name + PRIVATE_KEY_EXTENSION;
    std::string publicName = name + PUBLIC_KEY_EXTENSION;

    // A key pair may already be in use: one that exists is never replaced.
    for (const std::string& taken : {privateName, publicName})
        if (pathTaken(taken)) return refuseExisting(taken);

    CryptoInterface crypto;
    RSAKeyPair pair = crypto.generateRSAKeyPair(2048);
    if (!createFile(privateName, crypto.serializeRSAPrivateKeyPKCS8(pair.privateKey), 0600))
        return refuseExisting(privateName);
    mode_t mask = ::umask(0);
    ::umask(mask);
    bool created = false;
    try {
        created =
            createFile(publicName, crypto.serializeRSAPublicKey(pair.publicKey), 0644 & ~mask);
    } catch (...) {
        ::unlink(privateName.c_str()); // half a pair is of no use to anyone
        throw;
    }
    if (!created) {
        ::unlink(privateName.c_str());
        return refuseExisting(publicName);
    }

    flushPrint(_("Generated RSA-2048 keypair:"));
    flushPrint(formatTranslation("  Private key : {path}", fmt::arg("path", privateName)));
    flushPrint(formatTranslation("  Public key  : {path}  ← share with sender",
                                 fmt::arg("path", publicName)));
    if (!args.flag("keypairShare")) {
        flushPrint(_("Share the public key file with the sender who will use:"));
        flushPrint(formatTranslation(
            "  pwk share file.bin --recipient-auth pubkey --recipient-public-key {pub}",
            fmt::arg("pub", publicName)));
        return 0;
    }
    return prepareKeyShare(args, shareSubparser, privateName, fs::absolute(privateName));
}

} // namespace pwk
