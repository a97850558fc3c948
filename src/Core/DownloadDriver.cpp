#include "Core/DownloadDriver.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bases/CLI/Arguments.h"
#include "bases/CLI/CLIParser.h"
#include "bases/Downloader/LinkSupport.h"
#include "bases/Downloader/WebRTCDownloader.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Server/Types.h"
#include "bases/Utils/Console.h"
#include "Core/Application.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("Core.DownloadDriver"); }

// A download ended by Ctrl+C is not a success: the shell's code for SIGINT.
constexpr int EXIT_INTERRUPTED = 130;

// Closes the downloader on every way out, a user interrupt included.
struct ClosingDownloader {
    explicit ClosingDownloader(WebRTCDownloader::LoggerCallback sink)
        : downloader(std::move(sink)) {}
    ~ClosingDownloader() { downloader.close(); }
    WebRTCDownloader downloader;
};

// With the content on standard output, every message of the run goes to standard error, the
// failure block of sendException included; the console's own sink is back afterwards.
class MessagesToStderr {
public:
    explicit MessagesToStderr(bool active) : active_(active) {
        if (active_) setPrintSink(fdPrintSink(2));
    }
    ~MessagesToStderr() {
        if (active_) setPrintSink({});
    }
    MessagesToStderr(const MessagesToStderr&) = delete;
    MessagesToStderr& operator=(const MessagesToStderr&) = delete;

private:
    bool active_;
};

// Whether standard output is a pipe whose reading program has gone (`| head` that has read
// enough).
bool stdoutReaderGone() {
    pollfd p{1, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

} // namespace

int processDownload(Arguments& args) {
    DownloadOptions options = downloadOptionsFrom(args);
    std::optional<BasicCredentials> credentials;
    if (options.authPassword && !options.authPassword->empty())
        credentials = BasicCredentials(options.authUser, *options.authPassword);

    // A reader of standard output or of a named pipe that stops early fails the download
    // with a message instead of killing the process.
    ::signal(SIGPIPE, SIG_IGN);
    // "-o -" is standard output as much as --stdout is: no message may enter the piped data.
    const bool toStdout = options.stdoutOutput || options.output == "-";
    MessagesToStderr redirect(toStdout);
    WebRTCDownloader::LoggerCallback sink = [](const std::string& text) { flushPrint(text); };

    // A file that cannot be written is found out before the sender is asked for anything.
    if (!toStdout && options.output) {
        std::filesystem::path folder = std::filesystem::path(*options.output).parent_path();
        std::error_code ec;
        if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
            sink(formatTranslation("Cannot write {path}: the folder {folder} does not exist",
                                   fmt::arg("path", printableText(*options.output)),
                                   fmt::arg("folder", printableText(folder.string()))));
            return 1;
        }
    }

    ClosingDownloader holder(sink);
    try {
        std::optional<std::string> output =
            toStdout ? std::optional<std::string>("-") : options.output;
        std::string path =
            holder.downloader.downloadFile(options.url, output, credentials, options.resume,
                                           options.pickupCode, options.recipientPrivateKey);
        if (toStdout)
            sink(translateText("Download complete"));
        else {
            std::string text = translateText("Downloaded: {outputPath}");
            auto at = text.find("{outputPath}");
            std::string shown = printableText(path);
            sink(at == std::string::npos ? text + " " + shown : text.replace(at, 12, shown));
        }
        return 0;
    } catch (const UserInterrupt&) {
        // Here, while the redirect holds: with the content on standard output, the exit line
        // must not enter it.
        reportUserInterrupt();
        if (!toStdout)
            writeAllToFd(2, translateText("Download interrupted: run the same command with "
                                          "--resume to continue") +
                                "\n");
        return EXIT_INTERRUPTED;
    } catch (const PlainError& e) {
        // A refusal the recipient can act on (the option to give, when to try again): the
        // message alone, each of its lines cleaned of what a sender may have put in it.
        std::string_view text = e.what();
        std::string shown;
        for (std::size_t at = 0; at <= text.size();) {
            std::size_t end = std::min(text.find('\n', at), text.size());
            shown += (at ? "\n" : "") + printableText(text.substr(at, end - at));
            at = end + 1;
        }
        sink(shown);
        return 1;
    } catch (const FolderChangedException& e) {
        // Failure texts may carry what the sender wrote; none reaches the terminal raw.
        sendException(logger(),
                      printableText(e.what()) +
                          translateText("\n\nThe shared folder contents changed during the "
                                        "transfer.\nPlease contact the person who shared the "
                                        "file and ask them to share it again."));
        return 1;
    } catch (const std::exception& e) {
        if (toStdout && stdoutReaderGone()) {
            logger().debug("Download stopped: {}", e.what());
            sink(translateText("The program reading standard output closed it: the download "
                               "stopped early"));
            return 1;
        }
        sendException(logger(), translateText("Download failed: ") + printableText(e.what()));
        return 1;
    }
}

} // namespace pwk
