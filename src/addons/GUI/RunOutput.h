#pragma once

// The output of one in-process run as the window reads it: text written by any thread is cut
// into lines (each with its "\n"), the unfinished rest is handed over at flush, and one end
// marker closes the output.
//
//   RunOutput out;
//   out.write("a\nb");          // queues "a\n"; "b" waits for its line end
//   out.end();                  // flushes "b", then the end marker
//   while (!out.ended()) for (auto& item : out.take(100ms)) show(item);

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pwk {

class RunOutput {
public:
    // Appends `text`; every complete line is queued with its line end.
    void write(std::string_view text);
    // Queues the unfinished rest without a line end.
    void flush();
    // Flushes, then queues the end marker; later calls and writes change nothing.
    void end();

    // The items that arrive within `timeout` of the call, at most `maxItems`; stops at the end
    // marker, which is taken but not returned.
    std::vector<std::string> take(std::chrono::milliseconds timeout, std::size_t maxItems = 512);
    // Whether the end marker has been taken.
    bool ended() const;

private:
    void flushLocked();

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> items_;
    std::string partial_;
    bool endQueued_ = false;
    bool endTaken_ = false;
};

} // namespace pwk
