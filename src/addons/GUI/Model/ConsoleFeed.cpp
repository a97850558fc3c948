/*
 * Keeps the newest output within a line count and a byte budget on both sides of a thread
 * hand-over. In ConsoleFeed, one mutex guards the queue and its flags: claimPost raises posted_
 * and only take lowers it, so each successful claim must lead to a take or updates stop.
 * ConsoleLines has no lock and must stay on one thread.
 */
#include "addons/GUI/Model/ConsoleFeed.h"

#include <algorithm>
#include <charconv>

#include "addons/GUI/Model/WorkerLines.h"
#include "bases/Utils/Strings.h"

namespace pwk::gui {

std::size_t consoleLineLimit(const std::optional<std::string>& setting) {
    if (!setting) return DEFAULT_CONSOLE_LINES;
    std::string_view text = trimView(*setting);
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Tested before the general error, so a number too large for size_t gives the maximum. "50"
    // becomes 100, while "12x" and "-5" give the default.
    if (error == std::errc::result_out_of_range) return MAX_CONSOLE_LINES;
    if (error != std::errc() || end != text.data() + text.size()) return DEFAULT_CONSOLE_LINES;
    return std::clamp(value, MIN_CONSOLE_LINES, MAX_CONSOLE_LINES);
}

ConsoleFeed::ConsoleFeed(std::size_t maxLines, bool hideProgressLines)
    : maxLines_(std::max<std::size_t>(maxLines, 1)), hideProgress_(hideProgressLines) {}

void ConsoleFeed::add(const std::vector<std::string>& lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines) {
        LineClass c = classifyLine(line);
        if (c.isProgress) {
            progress_ = c.progress;
            if (hideProgress_) continue;
        }
        pending_.push_back(line);
        // The extra byte stands for the newline; keepLast must subtract the same amount.
        pendingBytes_ += line.size() + 1;
        keepLast();
    }
}

void ConsoleFeed::keepLast() {
    // The size test in the byte rule lets a single oversized line stay.
    while (pending_.size() > maxLines_ ||
           (pendingBytes_ > MAX_CONSOLE_BYTES && pending_.size() > 1)) {
        pendingBytes_ -= pending_.front().size() + 1;
        pending_.pop_front();
        dropped_ = true;
    }
}

bool ConsoleFeed::claimPost() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A progress value alone justifies an update, since hidden progress lines never enter the
    // queue.
    if (posted_ || (pending_.empty() && !progress_)) return false;
    posted_ = true;
    return true;
}

ConsoleUpdate ConsoleFeed::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    ConsoleUpdate update;
    update.lines.assign(std::make_move_iterator(pending_.begin()),
                        std::make_move_iterator(pending_.end()));
    update.replace = dropped_;
    update.progress = progress_;
    pending_.clear();
    pendingBytes_ = 0;
    dropped_ = false;
    progress_.reset();
    // Cleared under the same lock as the queue, so a line added afterwards can be claimed again.
    posted_ = false;
    return update;
}

std::size_t ConsoleLines::append(const std::vector<ShownLine>& lines) {
    for (const ShownLine& line : lines) {
        lines_.push_back(line);
        bytes_ += line.bytes + 1;
    }
    std::size_t cut = 0;
    while (lines_.size() > maxLines_ || (bytes_ > MAX_CONSOLE_BYTES && lines_.size() > 1)) {
        // Counts characters, not bytes, because the text control is cut by characters. With a
        // limit of 2 and lines of 3, 4 and 5 characters, the first goes and cut is 4.
        cut += lines_.front().characters + 1;
        bytes_ -= lines_.front().bytes + 1;
        lines_.pop_front();
    }
    return cut;
}

void ConsoleLines::clear() {
    lines_.clear();
    bytes_ = 0;
}

} // namespace pwk::gui
