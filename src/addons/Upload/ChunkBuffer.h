#pragma once

// A chunk's bytes in memory mapped for it alone, in 2 MiB pages where the system offers them:
// a fresh 4 KiB page faults on its first touch, an 8 MiB chunk has 2,048 of them, and on a
// virtual machine those faults cost more than reading the chunk. No byte is zero-filled first.
//
//   ChunkBuffer buffer(8 << 20);
//   buffer.setSize(read(fd, buffer.data(), buffer.capacity()));
//   hash(buffer.view());

#include <cstddef>
#include <cstdint>
#include <span>

namespace pwk {

class ChunkBuffer {
public:
    ChunkBuffer() = default;
    // Throws std::bad_alloc when the memory cannot be mapped.
    explicit ChunkBuffer(std::size_t capacity);
    ~ChunkBuffer();
    ChunkBuffer(ChunkBuffer&& other) noexcept;
    ChunkBuffer& operator=(ChunkBuffer&& other) noexcept;
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }
    // The bytes in use; at most the capacity.
    void setSize(std::size_t size);
    std::span<const std::uint8_t> view() const { return {data_, size_}; }
    // The whole capacity, to be filled.
    std::span<std::uint8_t> room() { return {data_, capacity_}; }

private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t mapped_ = 0; // the length of the mapping at data_
};

} // namespace pwk
