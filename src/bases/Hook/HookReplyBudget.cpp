/*
 * Limits the memory that reply bodies hold together. A ReplyBuffer reserves address space for its
 * full capacity, then asks the budget for more bytes as append fills it, and gives all of them
 * back when destroyed. take and giveBack meet on one mutex and condition variable, so a buffer
 * that ends can wake one that waits.
 */
#include "bases/Hook/HookReplyBudget.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "bases/Http/Types.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"

namespace pwk {
namespace {

constexpr std::int64_t DEFAULT_BUDGET_MB = 64;
// Far beyond any machine this runs on, and small enough that the byte count cannot overflow.
constexpr std::int64_t LARGEST_BUDGET_MB = 1024 * 1024;

} // namespace

std::size_t HookReplyBudget::limitFromEnvironment() {
    std::int64_t mb = DEFAULT_BUDGET_MB;
    if (auto raw = getEnvRaw("PWK_HOOK_REPLY_BUDGET_MB")) {
        // A value that is no whole number yields -1, which fails the range check and leads to the
        // warning.
        std::int64_t value = getEnv("PWK_HOOK_REPLY_BUDGET_MB", std::int64_t{-1});
        if (value >= 1 && value <= LARGEST_BUDGET_MB)
            mb = value;
        else
            getLogger("bases.Hook.HookReplyBudget")
                .warning("PWK_HOOK_REPLY_BUDGET_MB must be a whole number from 1 to {}, got "
                         "'{}'; using {}.",
                         LARGEST_BUDGET_MB, http::escapeForLog(*raw), DEFAULT_BUDGET_MB);
    }
    return static_cast<std::size_t>(mb) * 1024 * 1024;
}

HookReplyBudget& HookReplyBudget::shared() {
    static auto* budget = new HookReplyBudget(limitFromEnvironment());
    return *budget;
}

bool HookReplyBudget::take(std::size_t bytes, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // Such a request could not fit even with nothing held, so it fails at once instead of using up
    // the wait.
    if (bytes > limit_) return false;
    if (!returned_.wait_for(lock, wait, [&] { return held_ + bytes <= limit_; })) return false;
    held_ += bytes;
    return true;
}

void HookReplyBudget::giveBack(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        // Clamped so that the unsigned count cannot wrap below zero.
        held_ -= std::min(bytes, held_);
    }
    returned_.notify_all();
}

std::size_t HookReplyBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

ReplyBuffer::ReplyBuffer(HookReplyBudget& budget, std::size_t capacity)
    : budget_(budget), capacity_(capacity) {
    if (capacity_ == 0) return;
    // Address space only: a page costs memory once it is written.
    void* mapped = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(mapped);
}

ReplyBuffer::~ReplyBuffer() {
    // Unmapped first, so the budget does not promise memory that is still in use.
    if (data_) ::munmap(data_, capacity_);
    budget_.giveBack(granted_);
}

ReplyBuffer::Append ReplyBuffer::append(const char* data, std::size_t size,
                                        std::chrono::milliseconds wait) {
    if (size == 0) return Append::OK;
    // Written as a subtraction because size_ + size could overflow; size_ never exceeds capacity_.
    if (size > capacity_ - size_) return Append::TOO_LARGE;
    if (size_ + size > granted_) {
        std::size_t needed = size_ + size - granted_;
        // With a 16 MiB capacity, a first append of 100 bytes takes 1 MiB, while one of 3 MiB
        // takes 3 MiB at once. The last step shrinks to what the capacity leaves.
        std::size_t step = std::min(std::max(needed, STEP), capacity_ - granted_);
        if (!budget_.take(step, wait)) return Append::NO_BUDGET;
        granted_ += step;
    }
    std::memcpy(data_ + size_, data, size);
    size_ += size;
    return Append::OK;
}

} // namespace pwk
