#pragma once

// AES-GCM with 12-byte nonces and 16-byte tags appended to the ciphertext.
//
//   AESGCMCipher cipher(key);                       // immutable, shareable across threads
//   Bytes sealed = cipher.encrypt(nonce, data, aad);  // ciphertext || tag
//
//   AESGCMContext ctx(cipher);                      // one per stream and thread: keyed once,
//   ctx.encrypt(nonce, aad, chunk, out, tag);       // each message only sets its nonce

#include <memory>

#include "bases/crypto/Types.h"

struct evp_cipher_ctx_st;

namespace pwk {

class AESGCMCipher {
public:
    // A 16-, 24- or 32-byte key; any other length is a ValueError.
    explicit AESGCMCipher(ByteView key);

    std::size_t keySize() const;

    Bytes encrypt(ByteView nonce, ByteView plaintext, ByteView aad = {}) const;
    // Raises InvalidTagError for a wrong key, nonce, tag or associated data, and for input
    // shorter than a tag.
    Bytes decrypt(ByteView nonce, ByteView ciphertextWithTag, ByteView aad = {}) const;

private:
    friend class AESGCMContext;
    struct Key;
    std::shared_ptr<const Key> key_;
};

class AESGCMContext {
public:
    explicit AESGCMContext(const AESGCMCipher& cipher);
    ~AESGCMContext();
    AESGCMContext(AESGCMContext&&) noexcept;
    AESGCMContext& operator=(AESGCMContext&&) noexcept;

    // Writes in.size() bytes to `out` (which may be in.data()) and the tag to `tag`.
    void encrypt(ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out, std::uint8_t* tag);
    // Writes in.size() bytes to `out`, which the caller must not release unless this returns:
    // on an InvalidTagError the output is wiped.
    void decrypt(ByteView nonce, ByteView aad, ByteView in, ByteView tag, std::uint8_t* out);

private:
    void begin(ByteView nonce, int encrypt);
    void update(ByteView in, std::uint8_t* out);

    struct CtxFree {
        void operator()(evp_cipher_ctx_st* c) const noexcept;
    };
    std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
    std::shared_ptr<const AESGCMCipher::Key> key_;
};

} // namespace pwk
