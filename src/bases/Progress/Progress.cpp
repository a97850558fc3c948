/*
 * Keeps the absolute byte count of one operation and shows it on a terminal bar or as text lines
 * through a callback. The constructor fills in missing options and opens the bar if asked;
 * update() then advances the bar, or writes a line when one is due. useBar_ and bar_ together
 * choose the path. An exception caught while drawing goes to barFailed(), which clears both, so
 * text takes over. finishBar() removes the bar but leaves useBar_ set, so a normally closed bar is
 * not followed by timed text lines.
 */
#include "bases/Progress/Progress.h"

#include <exception>
#include <limits>

#include <fmt/format.h>

#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Progress/Terminal.h"
#include "bases/Utils/Console.h"

namespace pwk {

namespace {

constexpr std::int64_t LOG_STEP = 5242880; // a line at every 5 MiB

Logger& logger() {
    static Logger& log = getLogger("bases.Progress.Progress");
    return log;
}

void printLine(const std::string& line) { flushPrint(line); }

} // namespace

// The defaults must be in place before openBar(), which reads the formatter, clock and width
// function and may report a failure through loggerCallback.
Progress::Progress(ProgressOptions options) : options_(std::move(options)) {
    if (!options_.sizeFormatter) options_.sizeFormatter = defaultSizeFormat;
    if (!options_.loggerCallback) options_.loggerCallback = printLine;
    if (!options_.clocks.steady) options_.clocks = Clocks::system();
    if (options_.description.empty()) options_.description = _("Progress");
    if (!options_.columns) {
        // The descriptor is captured by value because the function is also copied into the bar's
        // options and so must not refer back to this object.
        int fd = options_.fd;
        options_.columns = [fd] { return terminalColumns(fd); };
    }
    startTime_ = lastLogTime_ = options_.clocks.steady();
    // Both counts begin at the resumed position, so bytes from an earlier run do not enter the
    // first speed figure.
    transferred_ = lastLogBytes_ = options_.initial;
    useBar_ = options_.useBar;
    if (useBar_) openBar();
}

Progress::~Progress() {
    try {
        // A transfer that ends here without reaching its total failed or was cut: the bar
        // stays where it got to.
        finishBar(false);
    } catch (...) {
        // finishBar already swallows display failures; nothing may escape a destructor.
    }
}

void Progress::openBar() {
    BarOptions bar;
    // Without a positive total the bar's total stays unset, which selects the unknown-size layout
    // below whatever the terminal width.
    if (options_.totalSize > 0) bar.total = options_.totalSize;
    bar.initial = options_.initial;
    bar.description = options_.description;
    bar.sizeFormatter = options_.sizeFormatter;
    bar.leave = options_.leave;
    bar.fd = options_.fd;
    bar.columns = options_.columns;
    bar.clock = options_.clocks.steady;
    bar.barFormat = options_.barFormat;
    try {
        // A layout given by the caller is kept. The width is queried inside the try block, so a
        // failure there also leads to the plain bar.
        if (bar.barFormat.empty()) {
            bool compact = options_.columns() < PROGRESS_BAR_COMPACT_THRESHOLD;
            bar.barFormat = !bar.total ? BAR_FORMAT_UNKNOWN_SIZE
                            : compact  ? BAR_FORMAT_COMPACT
                                       : BAR_FORMAT_FULL;
        }
        // Passed as a copy, since the debug line and the fallback below still need these options
        // if construction throws.
        bar_ = std::make_unique<SizeFormattedBar>(bar);
        return;
    } catch (const std::exception& e) {
        logger().debug("Cannot open the progress bar with layout '{}': {}", bar.barFormat,
                       e.what());
    }
    // A layout that cannot be drawn: the plain bar.
    try {
        bar.barFormat = BAR_FORMAT_DEFAULT;
        bar_ = std::make_unique<SizeFormattedBar>(bar);
    } catch (const std::exception& e) {
        barFailed(e);
    }
}

// Ends bar mode for the rest of this object's life, as nothing sets useBar_ again after the
// constructor.
void Progress::barFailed(const std::exception& e) {
    options_.loggerCallback(formatTranslation("Progress bar error: {e}", fmt::arg("e", e.what())));
    useBar_ = false;
    // The bar is broken; drop it without another write.
    if (bar_) {
        bar_->abandon();
        bar_.reset();
    }
}

void Progress::update(std::int64_t bytesTransferred, bool forceLog, std::string_view extraText,
                      bool forceFinish) {
    std::int64_t previous = transferred_;
    transferred_ = bytesTransferred;
    double now = options_.clocks.steady();

    if (useBar_ && bar_) {
        try {
            bar_->setPostfix(extraText.empty() ? std::string() : " " + std::string(extraText),
                             false);
            // The bar takes increments, so the absolute count is turned into a difference: going
            // from 300 to 500 advances it by 200.
            if (bytesTransferred > previous) bar_->update(bytesTransferred - previous);
            // A forced finish fills a bar that has a total, even when the count is short of it,
            // because finishBar() defaults to complete.
            if (forceFinish || (options_.totalSize > 0 && bytesTransferred >= options_.totalSize)) {
                finishBar();
            }
        } catch (const std::exception& e) {
            barFailed(e);
        }
    }

    // The size test needs an exact multiple: 10485760 is due at once, while a count that steps
    // over it waits for the interval or forceLog.
    bool due =
        forceLog || bytesTransferred % LOG_STEP == 0 || now - lastLogTime_ >= options_.logInterval;
    // useBar_ is read again here because barFailed() may just have cleared it; a due line then
    // appears in the same call that lost the bar.
    if (due && !useBar_) writeTextLine(now, extraText);
}

void Progress::writeTextLine(double now, std::string_view extraText) {
    double seconds = now - lastLogTime_;
    // The speed covers the time since the previous line: 5242880 more bytes in 2 seconds give
    // 2621440 per second. With no time elapsed it is 0, which avoids a division by zero.
    double speed = seconds > 0 ? static_cast<double>(transferred_ - lastLogBytes_) / seconds : 0.0;
    bool known = options_.totalSize > 0;
    std::string line = formatTranslation(
        "Progress: {sizeDisplay}/{totalDisplay} ({percentage:.2f}%), {speedDisplay}/sec",
        fmt::arg("sizeDisplay", formatSize(static_cast<double>(transferred_))),
        fmt::arg("totalDisplay",
                 known ? formatSize(static_cast<double>(options_.totalSize)) : "Unknown"),
        fmt::arg("percentage", getPercentage()),
        fmt::arg("speedDisplay",
                 formatSize(static_cast<double>(static_cast<std::int64_t>(speed)))));
    if (!extraText.empty()) line += ", " + std::string(extraText);
    options_.loggerCallback(line);
    // Starts the next measuring window, which getSpeed() shares.
    lastLogTime_ = now;
    lastLogBytes_ = transferred_;
}

void Progress::setDescription(std::string description) {
    options_.description = description;
    if (!useBar_ || !bar_) return;
    try {
        bar_->setDescription(std::move(description));
    } catch (const std::exception& e) {
        barFailed(e);
    }
}

void Progress::setPostfix(const std::vector<std::pair<std::string, std::string>>& values) {
    if (!useBar_ || !bar_) return;
    std::string text;
    for (const auto& [key, value] : values) {
        // The first pair gets a leading space and later ones a comma, giving " a=1, b=2".
        text += (text.empty() ? " " : ", ") + key + "=" + value;
    }
    try {
        bar_->setPostfix(std::move(text));
    } catch (const std::exception& e) {
        barFailed(e);
    }
}

void Progress::write(const std::string& text) {
    if (useBar_ && bar_) {
        try {
            bar_->write(text);
            // Returns only after the bar took the text; if the bar throws, the same text goes to
            // the callback below and is not lost.
            return;
        } catch (const std::exception& e) {
            barFailed(e);
        }
    }
    options_.loggerCallback(text);
}

double Progress::getPercentage() const {
    if (options_.totalSize <= 0) return 0.0;
    // There is no upper limit, so a count beyond the total gives more than 100.
    return static_cast<double>(transferred_) * 100.0 / static_cast<double>(options_.totalSize);
}

// The window moves when a text line is written. In bar mode none is, so the result is the average
// since construction.
double Progress::getSpeed() const {
    double seconds = options_.clocks.steady() - lastLogTime_;
    if (seconds <= 0) return 0.0;
    return static_cast<double>(transferred_ - lastLogBytes_) / seconds;
}

double Progress::getElapsedTime() const { return options_.clocks.steady() - startTime_; }

double Progress::getRemainingTime() const {
    double elapsed = getElapsedTime();
    // Resumed bytes are left out of the average. With a total of 100, a start at 40 and a count of
    // 60 after 10 seconds, 20 bytes moved at 2 per second, so the remaining 40 take 20 seconds.
    std::int64_t moved = transferred_ - options_.initial;
    if (options_.totalSize <= 0 || moved <= 0 || elapsed <= 0) {
        return std::numeric_limits<double>::infinity();
    }
    double average = static_cast<double>(moved) / elapsed;
    return static_cast<double>(options_.totalSize - transferred_) / average;
}

std::string Progress::getFormattedSpeed() const {
    double speed = getSpeed();
    if (speed <= 0) return _("0/sec");
    return formatTranslation("{speed}/sec", fmt::arg("speed", formatSize(speed)));
}

void Progress::finishBar(bool complete) {
    if (!useBar_ || !bar_) return;
    // Taking the bar out of the member first makes later calls, including the destructor's, return
    // early, and the bar is destroyed here even if closing it throws.
    auto bar = std::move(bar_);
    try {
        // A bar without a total has nothing to be filled to and closes at its current count.
        if (complete && bar->total()) bar->setCount(*bar->total());
        bar->close();
    } catch (const std::exception& e) {
        logger().debug("Exception during progress bar cleanup: {}", e.what());
    }
}

std::unique_ptr<SizeFormattedBar> createProgressBar(std::int64_t total, std::string description,
                                                    SizeFormatter sizeFormatter,
                                                    BarOptions options) {
    // The separate arguments take precedence over the same fields in options. An empty formatter
    // leaves the one in options, but an empty description is replaced by the translated default
    // even if options has one.
    options.total = total;
    options.description = description.empty() ? _("Progress") : std::move(description);
    if (sizeFormatter) options.sizeFormatter = std::move(sizeFormatter);
    return std::make_unique<SizeFormattedBar>(std::move(options));
}

} // namespace pwk
