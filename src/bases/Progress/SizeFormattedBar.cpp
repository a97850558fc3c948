/*
 * Draws a one-line progress bar by rewriting the same terminal line. Count changes go through
 * `update`, which passes to `draw` only once the redraw interval is over; `draw` smooths the
 * speed, takes a snapshot of the state and hands it to `renderBar`, which is free of bar state and
 * returns the finished line. `close` draws a last time with the average speed and shuts the bar,
 * after which nothing redraws it. Lines printed through `write` and the bar itself reach the
 * terminal under the shared write lock.
 */
#include "bases/Progress/SizeFormattedBar.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "bases/I18n/I18nManager.h"
#include "bases/Progress/Terminal.h"

namespace pwk {

namespace {

// Weight of the newest redraw interval in the moving averages; the older history keeps the other
// 0.7.
constexpr double SMOOTHING = 0.3;

// Eighths of a cell, for a bar that grows smoothly.
constexpr const char* BLOCKS[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
constexpr const char* FULL_BLOCK = "█";

// Gives exactly `width` columns, or nothing when no room is left. For fraction 0.53 and width 10,
// cells is 5.3: five full blocks, then int(0.3 * 8) = 2 eighths as "▎", then four spaces.
std::string barText(double fraction, int width) {
    if (width <= 0) return {};
    // A count past the total would otherwise draw more cells than `width` and make the padding
    // below negative.
    fraction = std::clamp(fraction, 0.0, 1.0);
    double cells = fraction * width;
    int full = static_cast<int>(cells);
    int eighths = static_cast<int>((cells - full) * 8);
    std::string out;
    for (int i = 0; i < full; ++i)
        out += FULL_BLOCK;
    int used = full;
    // Zero eighths must be skipped: BLOCKS[0] is empty, so counting it as a used cell would leave
    // the bar one column short.
    if (full < width && eighths > 0) {
        out += BLOCKS[eighths];
        ++used;
    }
    out.append(static_cast<std::size_t>(width - used), ' ');
    return out;
}

std::string formatSegment(std::string_view segment, const BarSnapshot& s, const std::string& nFmt,
                          const std::string& totalFmt, const std::string& remaining,
                          const std::string& rateFmt, double percentage) {
    // The layout is known only at run time, hence fmt::runtime. Each part of the layout is offered
    // all fields, and fmt ignores named arguments that a part doesn't use. `{bar}` is not among
    // them, so a second `{bar}` in a layout throws.
    return fmt::format(
        fmt::runtime(segment), fmt::arg("desc", s.description), fmt::arg("percentage", percentage),
        fmt::arg("n_fmt", nFmt), fmt::arg("total_fmt", totalFmt),
        fmt::arg("elapsed", formatInterval(s.elapsed)), fmt::arg("remaining", remaining),
        fmt::arg("rate_fmt", rateFmt), fmt::arg("postfix", s.postfix), fmt::arg("n", s.n),
        fmt::arg("total", s.total.value_or(0)));
}

double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// For 3725 seconds, h is 1, m is 62 % 60 = 2 and s is 5, which gives "1:02:05". Fractions of a
// second are cut off, not rounded.
std::string formatInterval(double seconds) {
    // Casting NaN, infinity or a value out of range to an integer is undefined, so the first two
    // become zero here, as does a negative time.
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    auto total = static_cast<std::int64_t>(seconds);
    std::int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
    if (h > 0) return fmt::format("{}:{:02d}:{:02d}", h, m, s);
    return fmt::format("{:02d}:{:02d}", m, s);
}

std::string renderBar(std::string_view barFormat, const BarSnapshot& s,
                      const SizeFormatter& sizeFormatter, int columns) {
    const SizeFormatter& format = sizeFormatter ? sizeFormatter : SizeFormatter(defaultSizeFormat);
    // A total of 0 is handled like an absent one, which keeps the divisions below away from zero
    // and shows "?" for the total.
    bool known = s.total && *s.total > 0;
    double percentage =
        known ? static_cast<double>(s.n) * 100.0 / static_cast<double>(*s.total) : 0.0;
    std::string nFmt = format(static_cast<double>(s.n));
    std::string totalFmt = known ? format(static_cast<double>(*s.total)) : "?";
    std::string remaining = "?";
    if (known && s.rate > 0) {
        // A count past the total leaves zero seconds, not a negative time. With 300 bytes left at
        // 100 bytes per second this is 3, shown as "00:03".
        double left = std::max<double>(0.0, static_cast<double>(*s.total - s.n)) / s.rate;
        // A tiny rate can push the quotient to infinity; the text then stays "?".
        if (std::isfinite(left)) remaining = formatInterval(left);
    }
    std::string rateFmt =
        s.rate > 0 ? formatTranslation("{speed}/sec", fmt::arg("speed", format(std::trunc(s.rate))))
                   : _("0/sec");

    // The layout is split around `{bar}` because the bar's width is known only after the text on
    // both sides has been filled in and measured.
    std::size_t at = barFormat.find("{bar}");
    std::string left =
        formatSegment(barFormat.substr(0, at), s, nFmt, totalFmt, remaining, rateFmt, percentage);
    // A layout without a bar was formatted whole above, since substr(0, npos) takes everything.
    if (at == std::string_view::npos) return truncateToWidth(left, columns);
    // 5 is the length of "{bar}".
    std::string right =
        formatSegment(barFormat.substr(at + 5), s, nFmt, totalFmt, remaining, rateFmt, percentage);
    // With 79 columns, 20 on the left and 30 on the right, the bar gets 29. When the texts alone
    // fill the line the result is zero or negative, barText returns nothing and the final cut does
    // the rest.
    int barWidth = columns - displayWidth(left) - displayWidth(right);
    double fraction = known ? static_cast<double>(s.n) / static_cast<double>(*s.total) : 0.0;
    return truncateToWidth(left + barText(fraction, barWidth) + right, columns);
}

// Fills each missing option first, so that later code can call the clock, the formatter and the
// column function without checking them.
SizeFormattedBar::SizeFormattedBar(BarOptions options) : options_(std::move(options)) {
    if (!options_.sizeFormatter) options_.sizeFormatter = defaultSizeFormat;
    if (options_.barFormat.empty()) options_.barFormat = BAR_FORMAT_DEFAULT;
    if (!options_.clock) options_.clock = steadySeconds;
    if (!options_.columns) {
        int fd = options_.fd;
        options_.columns = [fd] { return terminalColumns(fd); };
    }
    n_ = lastDrawN_ = options_.initial;
    // Start and last redraw share one clock reading, so the first draw sees no time passed, takes
    // no speed sample and shows a rate of zero.
    start_ = lastDraw_ = options_.clock();
    draw(start_);
}

SizeFormattedBar::~SizeFormattedBar() {
    try {
        close();
    } catch (...) {
        // A terminal that went away at exit is not worth an abort.
    }
}

// Leaves `elapsed` and `rate` at zero for the caller to set, because `draw` shows the smoothed
// speed and `close` the average.
BarSnapshot SizeFormattedBar::snapshot() const {
    BarSnapshot s;
    s.description = options_.description;
    s.n = n_;
    s.total = options_.total;
    s.postfix = postfix_;
    return s;
}

// Bytes and seconds are smoothed apart and divided afterwards, so a long interval weighs more than
// a short one. After 100 bytes in 1 s, then 200 bytes in 1 s, the averages are 0.3 * 200 + 0.7 *
// 100 = 130 bytes and 1 s, so 130 bytes per second is shown.
void SizeFormattedBar::draw(double now) {
    double dt = now - lastDraw_;
    double dn = static_cast<double>(n_ - lastDrawN_);
    if (dt > 0) {
        // The first sample is taken as it is; blending it with the initial zero would make the
        // speed start too low.
        emaBytes_ = haveRate_ ? SMOOTHING * dn + (1 - SMOOTHING) * emaBytes_ : dn;
        emaSeconds_ = haveRate_ ? SMOOTHING * dt + (1 - SMOOTHING) * emaSeconds_ : dt;
        haveRate_ = true;
    }
    BarSnapshot s = snapshot();
    s.elapsed = now - start_;
    s.rate = haveRate_ && emaSeconds_ > 0 ? emaBytes_ / emaSeconds_ : 0;
    // One column stays free: a line that fills the last column wraps on some terminals, and
    // every later "\r" redraw would then leave a stale line behind.
    int columns = std::max(1, options_.columns() - 1);
    // "\r" goes back to the line start, and "\x1b[K" erases what a longer earlier line left to the
    // right.
    std::string line =
        "\r" + renderBar(options_.barFormat, s, options_.sizeFormatter, columns) + "\x1b[K";
    {
        // Rendering, which calls the caller's functions, is finished before the lock is taken;
        // only the write holds it.
        std::lock_guard<std::mutex> lock(terminalWriteLock());
        writeAll(options_.fd, line);
    }
    lastDraw_ = now;
    lastDrawN_ = n_;
}

// The count moves on even when no redraw is due; the next draw picks up the bytes through the
// difference to `lastDrawN_`.
void SizeFormattedBar::update(std::int64_t delta) {
    if (closed_) return;
    n_ += delta;
    double now = options_.clock();
    if (now - lastDraw_ >= options_.minInterval) draw(now);
}

void SizeFormattedBar::setCount(std::int64_t n) {
    if (closed_) return;
    // The difference is negative when `n` is below the current count, so the count can also go
    // back.
    update(n - n_);
}

void SizeFormattedBar::setDescription(std::string description) {
    options_.description = std::move(description);
    refresh();
}

// Without `refreshNow` the new text waits for the next redraw, which saves a write when an update
// follows anyway.
void SizeFormattedBar::setPostfix(std::string postfix, bool refreshNow) {
    postfix_ = std::move(postfix);
    if (refreshNow) refresh();
}

// On an open bar the text overwrites the erased bar line, and the bar is drawn again on the line
// below. A closed bar has no line to erase, so the text is written plainly.
void SizeFormattedBar::write(std::string_view text) {
    if (closed_) {
        std::lock_guard<std::mutex> lock(terminalWriteLock());
        writeAll(options_.fd, std::string(text) + "\n");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(terminalWriteLock());
        writeAll(options_.fd, "\r\x1b[K" + std::string(text) + "\n");
    }
    // Must stay outside the block above: `draw` takes the same non-recursive lock, and holding it
    // here would deadlock.
    refresh();
}

void SizeFormattedBar::refresh() {
    if (closed_) return;
    draw(options_.clock());
}

void SizeFormattedBar::close() {
    if (closed_) return;
    // Set before anything that can throw, so the destructor doesn't try again after a failed final
    // write.
    closed_ = true;
    // The final line shows the speed of the whole run rather than the last moments.
    double now = options_.clock();
    BarSnapshot s = snapshot();
    s.elapsed = now - start_;
    // The starting count is left out: from 100 to 600 bytes in 5 s is 100 bytes per second, not
    // 120.
    s.rate = s.elapsed > 0 ? static_cast<double>(n_ - options_.initial) / s.elapsed : 0;
    int columns = std::max(1, options_.columns() - 1);
    std::string text =
        options_.leave
            ? "\r" + renderBar(options_.barFormat, s, options_.sizeFormatter, columns) + "\x1b[K\n"
            : std::string("\r\x1b[K");
    std::lock_guard<std::mutex> lock(terminalWriteLock());
    writeAll(options_.fd, text);
}

} // namespace pwk
