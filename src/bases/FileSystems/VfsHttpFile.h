#pragma once

// A remote file of a VFS server as a seekable byte stream. It is read in range windows of
// HTTP_READ_CHUNK bytes, each fetched whole on the connection the file holds while open.

#include <cstdint>
#include <cstdio>
#include <string>

#include "bases/FileSystems/Types.h"
#include "bases/FileSystems/VfsHttpSession.h"

namespace pwk::vfs {

class HttpFile : public InputStream {
public:
    HttpFile(HttpSessionPool::Lease session, std::string id, std::uint64_t size);

    // Fills `buffer` as far as the file goes; 0 at the end. Connection failures and answers
    // that do not fit the window asked for throw RuntimeError.
    std::size_t read(std::uint8_t* buffer, std::size_t n) override;
    void seek(std::uint64_t offset) override { seek(static_cast<std::int64_t>(offset), SEEK_SET); }
    // From the start, the current position or the end; the result is kept within 0..size.
    // ValueError "Invalid whence" for any other `whence`.
    std::uint64_t seek(std::int64_t offset, int whence);
    std::uint64_t tell() const override { return pos_; }
    std::uint64_t size() const { return size_; }

    // The connection this file reads on.
    HttpSession& session() { return *session_; }

private:
    void fetchWindow();

    HttpSessionPool::Lease session_;
    std::string id_;
    std::string path_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    std::string window_; // bytes from windowStart_
    std::uint64_t windowStart_ = 0;
};

} // namespace pwk::vfs
