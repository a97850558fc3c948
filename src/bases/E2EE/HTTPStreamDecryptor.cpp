/*
 * Cuts received ciphertext into chunks of chunkSize_ bytes and decrypts them in order, counting up
 * from the start index. processChunk carries an incomplete chunk over in buffer_, and decryptOne
 * appends each plaintext to the result once its tag is found. The caller must run flush after the
 * last data, since a shorter final chunk is decrypted only there.
 */
#include "bases/E2EE/HTTPStreamDecryptor.h"

#include "bases/crypto/Base64.h"

namespace pwk {

HTTPStreamDecryptor::HTTPStreamDecryptor(ByteView contentKey, ByteView nonceBase,
                                         std::string filename, std::int64_t filesize,
                                         std::size_t chunkSize, TagFetcher tagFetcher,
                                         std::uint64_t startChunkIndex,
                                         std::map<std::uint64_t, Bytes> tagMap)
    : decryptor_(contentKey, nonceBase, std::move(filename), filesize), chunkSize_(chunkSize),
      fetcher_(std::move(tagFetcher)), chunkIndex_(startChunkIndex), tagMap_(std::move(tagMap)) {
    if (chunkSize_ == 0) throw ValueError("Invalid chunk size");
}

void HTTPStreamDecryptor::decryptOne(ByteView ciphertext, Bytes& out, bool final) {
    auto it = tagMap_.find(chunkIndex_);
    if (it == tagMap_.end() && fetcher_) {
        // The batch starts at the missing chunk: chunk 100 asks for 100 to 199, and if all of them
        // come back the next 99 chunks need no request.
        for (const TagEntry& entry : fetcher_(chunkIndex_, TAG_BATCH_SIZE)) {
            Bytes tag = base64Decode(entry.tag);
            if (tag.size() != E2EE_TAG_SIZE)
                throw ValueError("Invalid tag for chunk " + std::to_string(entry.chunkIndex));
            tagMap_[entry.chunkIndex] = std::move(tag);
        }
        it = tagMap_.find(chunkIndex_);
    }
    if (it == tagMap_.end())
        throw RuntimeError(
            std::string(final ? "Missing tag for final chunk " : "Missing tag for chunk ") +
            std::to_string(chunkIndex_));
    std::size_t at = out.size();
    out.resize(at + ciphertext.size());
    try {
        decryptor_.decryptChunkInto(chunkIndex_, ciphertext, it->second, out.data() + at);
    } catch (...) {
        // Cuts out back to its size before this chunk, so no unverified bytes stay in it.
        out.resize(at);
        throw;
    }
    // Indices only move forward, so a used tag is never needed again.
    tagMap_.erase(it);
    ++chunkIndex_;
}

Bytes HTTPStreamDecryptor::processChunk(ByteView data) {
    Bytes out;
    std::size_t avail = buffer_.size() - offset_;
    ByteView input = data;
    // Whole chunks straight from the input when nothing is buffered: no copy.
    if (avail > 0) {
        // With chunkSize_ 10 and 4 bytes held, need is 6: an input of 9 completes the chunk and
        // leaves 3, while an input of 5 is taken whole and waits.
        std::size_t need = chunkSize_ - avail;
        std::size_t take = std::min(need, input.size());
        buffer_.insert(buffer_.end(), input.begin(),
                       input.begin() + static_cast<std::ptrdiff_t>(take));
        input = input.subspan(take);
        if (buffer_.size() - offset_ == chunkSize_) {
            decryptOne(ByteView(buffer_.data() + offset_, chunkSize_), out, false);
            buffer_.clear();
            offset_ = 0;
        }
    }
    while (input.size() >= chunkSize_) {
        decryptOne(input.first(chunkSize_), out, false);
        input = input.subspan(chunkSize_);
    }
    // Fewer than chunkSize_ bytes are left by now, so they wait for the next call or for flush.
    buffer_.insert(buffer_.end(), input.begin(), input.end());
    return out;
}

Bytes HTTPStreamDecryptor::flush() {
    Bytes out;
    // A stream that ended on a chunk boundary leaves nothing here, so no tag is looked up.
    if (buffer_.size() > offset_) {
        decryptOne(ByteView(buffer_.data() + offset_, buffer_.size() - offset_), out, true);
        buffer_.clear();
        offset_ = 0;
    }
    return out;
}

} // namespace pwk
