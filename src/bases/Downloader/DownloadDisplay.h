#pragma once

// Owns what one downloader shows: its message lines, the one progress display of the running
// transfer, and the caller's progress callback.
//
//   DownloadDisplay display(lines, {});
//   display.ensure(size, translateText(DownloadDisplay::STATUS_HTTP_DOWNLOAD), position);
//   display.update(received, false, translateText(DownloadDisplay::STATUS_HTTP_FALLBACK));
//   display.finish(true);

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bases/Utils/Console.h"

namespace pwk {

class Progress;

// Fills "{name}" fields of a (translated) text.
std::string fillText(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& values);

class DownloadDisplay {
public:
    using LoggerCallback = std::function<void(const std::string&)>;
    using ProgressCallback = std::function<void(std::int64_t received, std::int64_t size)>;

    // Status texts of the progress display (translated when shown).
    static constexpr const char* STATUS_CONNECTING = N_("Connecting to server");
    static constexpr const char* STATUS_REQUESTING = N_("Requesting connection");
    static constexpr const char* STATUS_SETUP_WEBRTC = N_("Setting up WebRTC");
    static constexpr const char* STATUS_ESTABLISHING = N_("Establishing connection");
    static constexpr const char* STATUS_NEGOTIATING = N_("Negotiating connection");
    static constexpr const char* STATUS_WAITING_CHANNEL = N_("Waiting for data channel");
    static constexpr const char* STATUS_DOWNLOADING = N_("Downloading");
    static constexpr const char* STATUS_HTTP_DOWNLOAD = N_("HTTP download");
    static constexpr const char* STATUS_HTTP_FALLBACK = N_("HTTP fallback");
    static constexpr const char* STATUS_FILE_COMPLETE = N_("File already downloaded");
    static constexpr const char* STATUS_METADATA = N_("Getting file metadata");

    DownloadDisplay(LoggerCallback loggerCallback, ProgressCallback progressCallback);
    ~DownloadDisplay();
    DownloadDisplay(const DownloadDisplay&) = delete;
    DownloadDisplay& operator=(const DownloadDisplay&) = delete;

    void log(const std::string& text) const;
    // Above the display while one shows, else a message line.
    void writeLine(const std::string& line);

    // Shows a display for `size` from `position`; one already shown for this size is kept
    // and only takes the status and a position further on, one of another size is finished.
    void ensure(std::int64_t size, const std::string& status, std::int64_t position);
    bool shown() const { return progress_ != nullptr; }
    // These change the display shown and do nothing without one.
    void describe(const std::string& status);
    void advanceTo(std::int64_t position); // only forward
    void update(std::int64_t received, bool final, const std::string& postfix);
    void finish(bool complete);
    // The display of a file found complete: full, finished, and its line.
    void showAlreadyComplete(std::int64_t size);

    // To the caller's progress callback, when it gave one.
    void report(std::int64_t received, std::int64_t size) const;

private:
    LoggerCallback loggerCallback_;
    ProgressCallback progressCallback_;
    std::unique_ptr<Progress> progress_;
    std::int64_t progressSize_ = 0;
};

} // namespace pwk
