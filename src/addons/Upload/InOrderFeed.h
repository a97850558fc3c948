#pragma once

// Items numbered 1, 2, 3, ... handed on by many threads in any order and taken by one thread in
// their numbers' order, at most `window` numbers ahead of the one taken next:
//
//   InOrderFeed<Chunk> feed(4);
//   feed.push(3, c3);          // from a worker; waits while 3 >= next + window
//   auto c = feed.pop();       // from the reader: item 1, then 2, ...; nothing once stopped
//   feed.stop();               // wakes every wait, for good
//
// The item taken next is always accepted, so a waiting pusher can never hold up the rest.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace pwk {

template <class T>
class InOrderFeed {
public:
    explicit InOrderFeed(std::size_t window) : window_(window == 0 ? 1 : window) {}
    InOrderFeed(const InOrderFeed&) = delete;
    InOrderFeed& operator=(const InOrderFeed&) = delete;

    // False once stopped (the item is dropped) or for a number already taken or given.
    bool push(std::uint64_t number, T item) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return stopped_ || number < next_ + window_; });
        if (stopped_ || number < next_ || items_.count(number) > 0) return false;
        items_.emplace(number, std::move(item));
        if (number == next_) ready_.notify_one();
        return true;
    }

    // The item numbered next, waiting for it; nothing once stopped.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopped_ || items_.count(next_) > 0; });
        if (stopped_) return std::nullopt;
        auto it = items_.find(next_);
        T item = std::move(it->second);
        items_.erase(it);
        ++next_;
        room_.notify_all();
        return item;
    }

    // Drops the items held; they are destroyed outside the lock.
    void stop() {
        std::map<std::uint64_t, T> dropped;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            dropped.swap(items_);
        }
        room_.notify_all();
        ready_.notify_all();
    }

    std::uint64_t next() const {
        std::lock_guard lock(mutex_);
        return next_;
    }

private:
    const std::size_t window_;
    mutable std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::map<std::uint64_t, T> items_;
    std::uint64_t next_ = 1;
    bool stopped_ = false;
};

} // namespace pwk
