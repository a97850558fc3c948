#pragma once

// The hand-over of a run's output from the window's reader thread to its console, and what the
// console keeps. However fast a worker writes, the window holds at most the console's last
// lines: the reader adds what it read and posts one update only when none is waiting; the
// toolkit's thread takes everything pending in one go.
//
//   ConsoleFeed feed(5000, true);
//   feed.add(lines);                                          // reader thread
//   if (feed.claimPost()) post([&] { show(feed.take()); });
//
//   ConsoleLines shown(5000);                                  // toolkit thread
//   std::size_t cut = shown.append(lengths);       // then remove `cut` characters at the front

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pwk::gui {

// How many lines the console keeps when the setting does not say.
inline constexpr std::size_t DEFAULT_CONSOLE_LINES = 5000;
// The setting of the console's length, in lines, and its bounds.
inline constexpr const char* CONSOLE_LINES_ENV = "PWK_GUI_CONSOLE_LINES";
inline constexpr std::size_t MIN_CONSOLE_LINES = 100;
inline constexpr std::size_t MAX_CONSOLE_LINES = 1000000;
// However many lines, the console and the pending output each keep at most this much text.
inline constexpr std::size_t MAX_CONSOLE_BYTES = 8 * 1024 * 1024;

// The setting's value: its number clamped to the bounds; the default when unset or no number.
std::size_t consoleLineLimit(const std::optional<std::string>& setting);

// What the console is to show next.
struct ConsoleUpdate {
    std::vector<std::string> lines; // in order, each without its newline
    // More came than the console keeps: the lines replace all it shows.
    bool replace = false;
    std::optional<int> progress; // the last progress value among them
};

// Thread-safe; add runs on the reader thread, take on the toolkit's.
class ConsoleFeed {
public:
    ConsoleFeed(std::size_t maxLines, bool hideProgressLines);

    // Adds a batch of worker lines; progress lines become the progress value (and lines,
    // unless hidden). The oldest pending lines go once more wait than the console keeps.
    void add(const std::vector<std::string>& lines);
    // True when something waits and no update is posted yet: the caller must post one now,
    // and it counts as posted.
    bool claimPost();
    // Everything pending, which leaves nothing pending and no update posted.
    ConsoleUpdate take();

private:
    void keepLast();

    const std::size_t maxLines_;
    const bool hideProgress_;
    mutable std::mutex mutex_;
    std::deque<std::string> pending_;
    std::size_t pendingBytes_ = 0;
    bool dropped_ = false;
    std::optional<int> progress_;
    bool posted_ = false;
};

// One line as the console holds it: its characters as the text control counts them (the
// newline not included), and its bytes.
struct ShownLine {
    std::size_t characters = 0;
    std::size_t bytes = 0;
};

// The toolkit side's record of the lines the console shows, so that the oldest can be cut
// from the front of the text control.
class ConsoleLines {
public:
    explicit ConsoleLines(std::size_t maxLines) : maxLines_(maxLines) {}

    // Records `lines` as appended, each with its newline, and gives how many characters must go
    // from the front so that only the last lines, within MAX_CONSOLE_BYTES, stay.
    std::size_t append(const std::vector<ShownLine>& lines);
    void clear();
    std::size_t size() const { return lines_.size(); }

private:
    const std::size_t maxLines_;
    std::deque<ShownLine> lines_;
    std::size_t bytes_ = 0;
};

} // namespace pwk::gui
