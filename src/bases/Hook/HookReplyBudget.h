#pragma once

// What relayed hook replies may hold in memory at once, across every connection of the
// process, and the buffer that holds one of them. A hook host that answers endless bodies to
// many recipients at once must not take the share's memory: each reply grows only by steps
// that the budget grants, a step that does not come within a short wait fails the reply, and
// the buffer's pages go back to the system the moment the reply has been written.
//
//   ReplyBuffer body(HookReplyBudget::shared(), 16 << 20);
//   switch (body.append(data, size, 2s)) { case ReplyBuffer::Append::NO_BUDGET: ... }
//   exchange.write(body.view());

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace pwk {

class HookReplyBudget {
public:
    explicit HookReplyBudget(std::size_t limit) : limit_(limit) {}

    // The process's budget, of limitFromEnvironment() bytes, read on first use.
    static HookReplyBudget& shared();
    // PWK_HOOK_REPLY_BUDGET_MB MiB; 64 MiB when it is unset or not a whole number from 1 to
    // 1048576 (with a warning).
    static std::size_t limitFromEnvironment();

    // Takes `bytes` when they fit beside what others hold, waiting up to `wait` for them to
    // give some back; false when they did not come.
    bool take(std::size_t bytes, std::chrono::milliseconds wait);
    void giveBack(std::size_t bytes);

    std::size_t limit() const { return limit_; }
    std::size_t held() const;

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable returned_;
    std::size_t held_ = 0;
};

// One reply body in pages mapped for it alone, up to `capacity` bytes, taken from the budget
// a step at a time. Unmapped (and the budget given back) on destruction, so its memory never
// lingers in the allocator's free lists.
class ReplyBuffer {
public:
    static constexpr std::size_t STEP = 1024 * 1024;

    ReplyBuffer(HookReplyBudget& budget, std::size_t capacity);
    ~ReplyBuffer();
    ReplyBuffer(const ReplyBuffer&) = delete;
    ReplyBuffer& operator=(const ReplyBuffer&) = delete;

    enum class Append { OK, TOO_LARGE, NO_BUDGET };
    // Adds bytes; TOO_LARGE past the capacity, NO_BUDGET when the next step did not come
    // within `wait`. Nothing is added on failure.
    Append append(const char* data, std::size_t size, std::chrono::milliseconds wait);

    char* data() { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data_, size_}; }

private:
    HookReplyBudget& budget_;
    const std::size_t capacity_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t granted_ = 0;
};

} // namespace pwk
