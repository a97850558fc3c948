#pragma once

// A terminal progress bar whose sizes and speed are short size texts ("5M", "2M/sec").
//
//   SizeFormattedBar bar({.total = size, .description = "Progress", .barFormat = BAR_FORMAT_FULL});
//   bar.update(chunk.size());   // redrawn at most every 0.1 s
//   bar.close();                // last redraw; the line stays when `leave` is set
//
// The bar is drawn on one line of the terminal on `fd` (standard error by default, since
// standard output may carry data) and never wider than the terminal, which is measured at each
// redraw so the bar follows resizes. Widths count columns, not bytes. Not thread-safe: one
// thread drives a bar; writes of all bars share one process-wide lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bases/Progress/Types.h"

namespace pwk {

struct BarOptions {
    std::optional<std::int64_t> total; // absent for a transfer without a known size
    std::int64_t initial = 0;          // the starting count, left out of every speed
    std::string description;
    SizeFormatter sizeFormatter; // default defaultSizeFormat
    bool leave = true;           // keep the finished bar on screen
    std::string barFormat;       // default BAR_FORMAT_DEFAULT
    int fd = 2;
    std::function<int()> columns;  // default terminalColumns(fd)
    std::function<double()> clock; // monotonic seconds; default the steady clock
    double minInterval = 0.1;      // seconds between redraws
};

// What one redraw shows.
struct BarSnapshot {
    std::string description;
    std::int64_t n = 0;
    std::optional<std::int64_t> total;
    double elapsed = 0; // seconds
    double rate = 0;    // bytes per second
    std::string postfix;
};

// "MM:SS" below an hour, "H:MM:SS" from an hour on.
std::string formatInterval(double seconds);

// One line of the bar for `columns` terminal columns: the layout's fields filled in, `{bar}`
// taking the width left over, the whole cut to the width. Throws fmt::format_error for a
// layout with unknown fields.
std::string renderBar(std::string_view barFormat, const BarSnapshot& snapshot,
                      const SizeFormatter& sizeFormatter, int columns);

class SizeFormattedBar {
public:
    // Draws the bar at once; throws for a layout that cannot be rendered or a failed write.
    explicit SizeFormattedBar(BarOptions options);
    // Closes the bar when still open; never throws.
    ~SizeFormattedBar();

    SizeFormattedBar(const SizeFormattedBar&) = delete;
    SizeFormattedBar& operator=(const SizeFormattedBar&) = delete;

    // Advances the count by `delta` bytes and redraws when the redraw interval has passed.
    void update(std::int64_t delta);
    // Sets the count.
    void setCount(std::int64_t n);
    void setDescription(std::string description);
    void setPostfix(std::string postfix, bool refresh = true);
    // Prints a line above the bar without breaking it.
    void write(std::string_view text);
    // Redraws now.
    void refresh();
    // The last redraw, then a line end (`leave`) or a cleared line. Later calls do nothing.
    void close();
    // Marks the bar closed without writing, for a terminal that failed.
    void abandon() { closed_ = true; }

    std::int64_t count() const { return n_; }
    const std::optional<std::int64_t>& total() const { return options_.total; }
    const std::string& barFormat() const { return options_.barFormat; }
    bool closed() const { return closed_; }

private:
    BarSnapshot snapshot() const;
    void draw(double now);

    BarOptions options_;
    std::int64_t n_ = 0;
    std::string postfix_;
    double start_ = 0;
    double lastDraw_ = 0;
    std::int64_t lastDrawN_ = 0;
    // Smoothed bytes and seconds between redraws; their ratio is the speed shown.
    double emaBytes_ = 0;
    double emaSeconds_ = 0;
    bool haveRate_ = false;
    bool closed_ = false;
};

} // namespace pwk
