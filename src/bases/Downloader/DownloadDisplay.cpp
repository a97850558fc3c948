/*
 * Routes a download's messages and progress, holding at most one progress display at a time.
 * ensure() opens or keeps it, advanceTo() and update() move it, and finish() closes and drops it.
 * While it exists, writeLine() goes through it; otherwise lines go to the logger callback or,
 * without one, to flushPrint(). The progress callback is separate: report() calls it whether or
 * not a display is shown.
 */
#include "bases/Downloader/DownloadDisplay.h"

#include "bases/Progress/Progress.h"
#include "bases/Settings/SettingsGetter.h"

namespace pwk {

namespace {

constexpr const char* PROGRESS_BAR_FORMAT =
    "{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}]{postfix}";

std::string tr(std::string_view text) { return translateText(text); }

bool cliMode() {
    try {
        return SettingsGetter::getInstance().isCLIMode();
    } catch (const std::exception&) {
        return false; // no settings in this process (tests, embedding): text lines only
    }
}

} // namespace

std::string fillText(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [k, v] : values) {
        std::string key = "{" + k + "}";
        // The search resumes after the inserted value, so a value that contains its own key does
        // not loop: {n} filled with {n} stays {n}.
        for (std::size_t pos = text.find(key); pos != std::string::npos;
             pos = text.find(key, pos + v.size()))
            text.replace(pos, key.size(), v);
    }
    return text;
}

DownloadDisplay::DownloadDisplay(LoggerCallback loggerCallback, ProgressCallback progressCallback)
    : loggerCallback_(std::move(loggerCallback)), progressCallback_(std::move(progressCallback)) {}

// Defined here because unique_ptr needs the full Progress type to delete it, and the header only
// declares it.
DownloadDisplay::~DownloadDisplay() = default;

void DownloadDisplay::log(const std::string& text) const {
    if (loggerCallback_)
        loggerCallback_(text);
    else
        flushPrint(text);
}

void DownloadDisplay::writeLine(const std::string& line) {
    if (progress_)
        progress_->write(line);
    else
        log(line);
}

void DownloadDisplay::ensure(std::int64_t size, const std::string& status, std::int64_t position) {
    if (progress_ && progressSize_ == size) {
        progress_->setDescription(status);
        advanceTo(position);
        return;
    }
    finish(false);
    ProgressOptions options;
    options.totalSize = size > 0 ? size : 0;
    // Capturing this holds because the object cannot be copied or moved and owns the display.
    options.loggerCallback = [this](const std::string& line) { log(line); };
    options.useBar = cliMode();
    if (size > 0) options.barFormat = PROGRESS_BAR_FORMAT;
    options.description = status;
    progress_ = std::make_unique<Progress>(std::move(options));
    // The size as given, not the clamped total, so a repeated -1 finds its display again.
    progressSize_ = size;
    if (position > 0) progress_->update(position);
}

void DownloadDisplay::describe(const std::string& status) {
    if (progress_) progress_->setDescription(status);
}

void DownloadDisplay::advanceTo(std::int64_t position) {
    if (progress_ && position > progress_->transferred()) progress_->update(position);
}

void DownloadDisplay::update(std::int64_t received, bool final, const std::string& postfix) {
    if (progress_) progress_->update(received, final, postfix);
}

void DownloadDisplay::finish(bool complete) {
    if (!progress_) return;
    progress_->finishBar(complete);
    progress_.reset();
}

void DownloadDisplay::showAlreadyComplete(std::int64_t size) {
    ensure(size, tr(STATUS_FILE_COMPLETE), size);
    update(size, true, tr(STATUS_HTTP_FALLBACK));
    finish(true);
    // The display is gone by now, so the line goes out as an ordinary message.
    log(tr(STATUS_FILE_COMPLETE));
}

void DownloadDisplay::report(std::int64_t received, std::int64_t size) const {
    if (progressCallback_) progressCallback_(received, size);
}

} // namespace pwk
