#pragma once

// The progress of one transfer or scan: a terminal bar in command-line mode, or timed text
// lines ("Progress: 5M/10M (50.00%), 2M/sec") handed to a callback.
//
//   Progress progress({.totalSize = size, .useBar = settings.isCLIMode()});
//   for (...) progress.update(sent);          // the absolute count, once per chunk
//   progress.finishBar();                     // the destructor closes it where it stands
//
// A text line is due on `forceLog`, at every exact multiple of 5 MiB (0 included), and after
// `logInterval` seconds. A display failure never stops a transfer: the bar is dropped and text
// lines follow. Counts are signed, so a count that goes down does not print a huge speed.
// One thread drives a Progress; it holds no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bases/Progress/SizeFormattedBar.h"
#include "bases/Progress/Types.h"

namespace pwk {

struct ProgressOptions {
    std::int64_t totalSize = 0; // 0 for a transfer without a fixed size
    // The count the transfer starts at (a resumed download): shown, never counted as speed.
    std::int64_t initial = 0;
    SizeFormatter sizeFormatter; // default defaultSizeFormat
    // Receives text lines; default: printed on standard output.
    std::function<void(const std::string&)> loggerCallback;
    double logInterval = 2.0;
    bool useBar = false;
    std::string barFormat;   // default: chosen by the total and the terminal width
    std::string description; // default: the translated "Progress"
    bool leave = true;
    Clocks clocks;                // default Clocks::system()
    int fd = 2;                   // the bar's terminal
    std::function<int()> columns; // default terminalColumns(fd)
};

class Progress {
public:
    // In bar mode the bar is opened at once.
    explicit Progress(ProgressOptions options = {});
    ~Progress();

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Sets the absolute count and refreshes the display; see the class comment for text lines.
    // In bar mode the bar closes when the count reaches the total or on `forceFinish`.
    void update(std::int64_t bytesTransferred, bool forceLog = false,
                std::string_view extraText = {}, bool forceFinish = false);
    // The bar's description or postfix ("k=v, k=v"); bar mode only.
    void setDescription(std::string description);
    void setPostfix(const std::vector<std::pair<std::string, std::string>>& values);
    // A line above the bar in bar mode; otherwise the callback's.
    void write(const std::string& text);

    // transferred x 100 / total; 0 without a total.
    double getPercentage() const;
    // Bytes per second since the last text line; 0 when no time has passed.
    double getSpeed() const;
    double getElapsedTime() const;
    // Seconds left at the average speed so far; infinite without a total, before the first
    // byte, or when no time has passed.
    double getRemainingTime() const;
    // "{speed}/sec", or "0/sec" when the speed is not above 0 (translated).
    std::string getFormattedSpeed() const;

    // Closes the bar (advanced to the total when `complete`); later calls do nothing.
    void finishBar(bool complete = true);

    std::int64_t transferred() const { return transferred_; }
    bool usingBar() const { return useBar_; }
    // The open bar, if any.
    const SizeFormattedBar* bar() const { return bar_.get(); }

private:
    void openBar();
    void barFailed(const std::exception& e);
    void writeTextLine(double now, std::string_view extraText);
    std::string formatSize(double size) const { return options_.sizeFormatter(size); }

    ProgressOptions options_;
    bool useBar_ = false;
    std::unique_ptr<SizeFormattedBar> bar_;
    std::int64_t transferred_ = 0;
    double startTime_ = 0;
    double lastLogTime_ = 0;
    std::int64_t lastLogBytes_ = 0;
};

// A bar over `total` bytes with the description (default the translated "Progress") and the
// formatter; the remaining options as given.
std::unique_ptr<SizeFormattedBar> createProgressBar(std::int64_t total,
                                                    std::string description = {},
                                                    SizeFormatter sizeFormatter = {},
                                                    BarOptions options = {});

} // namespace pwk
