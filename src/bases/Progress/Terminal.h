#pragma once

// The console as the progress bar sees it: column widths of texts and the terminal's size.

#include <mutex>
#include <string>
#include <string_view>

namespace pwk {

// The columns a UTF-8 text takes on a terminal: East Asian wide characters take two,
// combining marks none, everything else one. Invalid bytes count one column each.
int displayWidth(std::string_view utf8);

// The longest prefix of `utf8` that fits in `columns`, never splitting a character.
std::string truncateToWidth(std::string_view utf8, int columns);

// The column count of the terminal on `fd`: its window size, else a positive COLUMNS, else 80.
// A reported width of 0 counts as unknown.
int terminalColumns(int fd);

// Every write of a progress display goes under this one lock, so bars and the lines printed
// above them do not interleave.
std::mutex& terminalWriteLock();

// Writes all of `text` to `fd`; throws OSError when the write fails.
void writeAll(int fd, std::string_view text);

} // namespace pwk
