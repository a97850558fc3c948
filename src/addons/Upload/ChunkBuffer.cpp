/*
 * Reserves address space with mmap, cuts it down to a range that starts on a 2 MiB boundary, and
 * hands that range from object to object by move. A buffer owns its mapping through the pair data_
 * and mapped_, which change together, so release() unmaps exactly what the constructor kept.
 */
#include "addons/Upload/ChunkBuffer.h"

#include <sys/mman.h>

#include <new>
#include <stdexcept>
#include <utility>

namespace pwk {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

std::size_t roundUp(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

} // namespace

ChunkBuffer::ChunkBuffer(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) return;
    // Mapped one huge page longer, then trimmed to an aligned start: only whole aligned huge
    // pages inside a mapping can be huge.
    const std::size_t length = roundUp(capacity, HUGE_PAGE);
    // For 5 MiB, length is 6 MiB and 8 MiB are mapped. If the mapping starts 1 MiB past a
    // boundary, head is 1 MiB, and 1 MiB goes at each end.
    void* p = ::mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<std::uint8_t*>(p);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t head = roundUp(address, HUGE_PAGE) - address;
    // munmap rejects a zero length, hence the test. The tail needs none, because head is always
    // smaller than HUGE_PAGE.
    if (head > 0) ::munmap(start, head);
    ::munmap(start + head + length, HUGE_PAGE - head);
    data_ = start + head;
    mapped_ = length;
#ifdef MADV_HUGEPAGE
    // Only advice: where huge pages are off the buffer works in small ones.
    ::madvise(data_, mapped_, MADV_HUGEPAGE);
#endif
}

ChunkBuffer::~ChunkBuffer() { release(); }

ChunkBuffer::ChunkBuffer(ChunkBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)), mapped_(std::exchange(other.mapped_, 0)) {}

ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&& other) noexcept {
    if (this != &other) {
        // The old mapping must go before its address is overwritten, or it would leak.
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void ChunkBuffer::setSize(std::size_t size) {
    if (size > capacity_) throw std::length_error("chunk larger than its buffer");
    size_ = size;
}

void ChunkBuffer::release() noexcept {
    if (data_) ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = capacity_ = mapped_ = 0;
}

} // namespace pwk
