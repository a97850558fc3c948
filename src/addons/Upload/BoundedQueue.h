#pragma once

// A queue between threads with a capacity, timed waits on both ends and acknowledgements:
// every item taken is acknowledged once with taskDone(), and allDone() tells when every item
// ever put has been acknowledged.
//
//   BoundedQueue<Item> q(5);
//   if (!q.pushFor(item, 1s)) ...            // full for a second
//   if (auto got = q.popFor(2s)) { use(*got); q.taskDone(); }
//
// A capacity of 0 means no limit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace pwk {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity = 0) : capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // False when there was no room within `wait`; the item is then not queued and stays with
    // the caller, who may offer it again.
    template <class Rep, class Period>
    bool pushFor(T&& item, std::chrono::duration<Rep, Period> wait) {
        std::unique_lock lock(mutex_);
        if (!notFull_.wait_for(lock, wait, [&] { return hasRoom(); })) return false;
        items_.push_back(std::move(item));
        ++unfinished_;
        notEmpty_.notify_one();
        return true;
    }

    // Queues without waiting; false when full.
    bool tryPush(T&& item) { return pushFor(std::move(item), std::chrono::seconds(0)); }
    template <class Rep, class Period>
    bool pushFor(const T& item, std::chrono::duration<Rep, Period> wait) {
        T copy = item;
        return pushFor(std::move(copy), wait);
    }
    bool tryPush(const T& item) { return pushFor(item, std::chrono::seconds(0)); }

    // The oldest item, or nothing when none came within `wait`.
    template <class Rep, class Period>
    std::optional<T> popFor(std::chrono::duration<Rep, Period> wait) {
        std::unique_lock lock(mutex_);
        if (!notEmpty_.wait_for(lock, wait, [&] { return !items_.empty(); })) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }

    // Acknowledges one item taken.
    void taskDone() {
        std::lock_guard lock(mutex_);
        if (unfinished_ > 0) --unfinished_;
        if (unfinished_ == 0) allDone_.notify_all();
    }

    // Whether every item put was acknowledged, waiting up to `wait` for it.
    template <class Rep, class Period>
    bool waitAllDoneFor(std::chrono::duration<Rep, Period> wait) {
        std::unique_lock lock(mutex_);
        return allDone_.wait_for(lock, wait, [&] { return unfinished_ == 0; });
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

private:
    bool hasRoom() const { return capacity_ == 0 || items_.size() < capacity_; }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable notFull_, notEmpty_, allDone_;
    std::deque<T> items_;
    std::size_t unfinished_ = 0;
};

} // namespace pwk
