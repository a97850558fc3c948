/*
 * Packs chunks into encrypted frames and opens them again. E2EEFramer writes magic, version, index
 * and length, then has GCM fill in tag and ciphertext; E2EEUnframer checks those fields and
 * decrypts under the index it reads. Both must be built with the same key, nonce base, file name
 * and size, because these are not carried in the frame. Each object reuses its GCM context and its
 * aad_ buffer from call to call, so two threads must not use one object at once.
 */
#include "bases/E2EE/E2EEFramer.h"

#include "bases/E2EE/StreamEncryptor.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace {

std::string textAADPrefix(const std::string& filename, std::int64_t filesize) {
    return filename + "|" + std::to_string(filesize) + "|";
}

// The returned view points into `aad` and is valid only until that string changes; the caller's
// buffer is reused to spare building a new string for each chunk.
ByteView textAAD(std::string& aad, const std::string& prefix, std::uint64_t chunkIndex) {
    aad.assign(prefix);
    aad.append(std::to_string(chunkIndex));
    return asBytes(aad);
}

} // namespace

E2EEFramer::E2EEFramer(ByteView contentKey, ByteView nonceBase, std::size_t chunkSize,
                       std::string filename, std::int64_t filesize)
    : gcm_(makeContentContext(contentKey)), prefix_(streamNoncePrefix(nonceBase)),
      chunkSize_(chunkSize), aadPrefix_(textAADPrefix(filename, filesize)) {
    // The frame's length field has 32 bits; this limit, with the size check in packFrameInto,
    // keeps the cast there from cutting off a length.
    if (chunkSize_ == 0 || chunkSize_ > 0xFFFFFFFFull) throw ValueError("Invalid chunk size");
}

Bytes E2EEFramer::packFrame(std::uint64_t chunkIndex, ByteView plaintext) {
    Bytes out;
    packFrameInto(chunkIndex, plaintext, out);
    return out;
}

void E2EEFramer::packFrameInto(std::uint64_t chunkIndex, ByteView plaintext, Bytes& out) {
    if (plaintext.size() > chunkSize_)
        throw ValueError("Chunk of " + std::to_string(plaintext.size()) +
                         " bytes exceeds the chunk size " + std::to_string(chunkSize_));
    // Built before `out` grows, so an index out of range throws with `out` untouched.
    E2EENonce nonce = buildNonce(prefix_, chunkIndex);
    std::size_t at = out.size();
    out.resize(at + FRAME_HEADER_SIZE + plaintext.size());
    // Taken after the resize, which may move the buffer; for the same reason `plaintext` must not
    // point into `out`. Index is at offset 3, length at 11, tag at 15 and ciphertext at 31, so 5
    // bytes of plaintext append 36.
    std::uint8_t* h = out.data() + at;
    h[0] = FRAME_MAGIC_0;
    h[1] = FRAME_MAGIC_1;
    h[2] = FRAME_VERSION;
    putBE64(h + 3, chunkIndex);
    putBE32(h + 11, static_cast<std::uint32_t>(plaintext.size()));
    try {
        gcm_.encrypt(nonce, textAAD(aad_, aadPrefix_, chunkIndex), plaintext, h + FRAME_HEADER_SIZE,
                     h + 15);
    } catch (...) {
        // Removes the half-built frame, so that earlier frames in `out` stay usable.
        out.resize(at);
        throw;
    }
}

E2EEUnframer::E2EEUnframer(ByteView contentKey, ByteView nonceBase, std::string filename,
                           std::int64_t filesize)
    : gcm_(makeContentContext(contentKey)), prefix_(streamNoncePrefix(nonceBase)),
      aadPrefix_(textAADPrefix(filename, filesize)) {}

void E2EEUnframer::checkHeader(ByteView frame) {
    if (frame.size() < FRAME_HEADER_SIZE)
        throw ValueError("Frame too short: " + std::to_string(frame.size()) + " < " +
                         std::to_string(FRAME_HEADER_SIZE));
    if (frame[0] != FRAME_MAGIC_0 || frame[1] != FRAME_MAGIC_1)
        throw ValueError("Invalid magic bytes: " + hexEncode(frame.first(2)));
    if (frame[2] != FRAME_VERSION) throw ValueError("Invalid version: " + std::to_string(frame[2]));
}

std::pair<std::uint64_t, Bytes> E2EEUnframer::unpackFrame(ByteView frame) {
    Bytes out;
    std::uint64_t index = unpackFrameInto(frame, out);
    return {index, std::move(out)};
}

std::uint64_t E2EEUnframer::unpackFrameInto(ByteView frame, Bytes& out) {
    checkHeader(frame);
    // The index travels in the clear, but it feeds both nonce and associated data, so an altered
    // one makes the tag check fail.
    std::uint64_t index = getBE64(frame.data() + 3);
    std::size_t length = getBE32(frame.data() + 11);
    std::size_t expected = FRAME_HEADER_SIZE + length;
    if (frame.size() < expected)
        throw ValueError("Frame incomplete: expected " + std::to_string(expected) + ", got " +
                         std::to_string(frame.size()));
    // Bytes past the frame would otherwise be dropped without a word.
    if (frame.size() > expected)
        throw ValueError("Frame too long: expected " + std::to_string(expected) + ", got " +
                         std::to_string(frame.size()));
    E2EENonce nonce = buildNonce(prefix_, index);
    std::size_t at = out.size();
    out.resize(at + length);
    try {
        gcm_.decrypt(nonce, textAAD(aad_, aadPrefix_, index), frame.subspan(FRAME_HEADER_SIZE),
                     frame.subspan(15, E2EE_TAG_SIZE), out.data() + at);
    } catch (...) {
        // Takes back the space added for the plaintext, so a caller does not find unauthenticated
        // bytes appended to `out`.
        out.resize(at);
        throw;
    }
    return index;
}

} // namespace pwk
