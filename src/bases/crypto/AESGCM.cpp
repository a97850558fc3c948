/*
 * Encrypts and decrypts messages with AES-GCM through OpenSSL's EVP calls. AESGCMCipher holds a
 * shared, unchanging key, and its encrypt and decrypt build a short-lived AESGCMContext for each
 * message. A context loads the key once, then takes every message through a fixed order: begin
 * sets nonce and direction, update takes the associated data, update takes the text, and a final
 * call makes or checks the tag. Each message changes the context, so one context must not work on
 * two messages at the same time.
 */
#include "bases/crypto/AESGCM.h"

#include <climits>
#include <cstring>

#include "bases/crypto/Digest.h"
#include "bases/crypto/OpenSSLSupport.h"

namespace pwk {

// Shared by a cipher, its copies and the contexts made from it; the key bytes are wiped when the
// last of them goes.
struct AESGCMCipher::Key {
    Bytes bytes;
    const EVP_CIPHER* cipher = nullptr;
    ~Key() { secureCleanse(bytes); }
};

AESGCMCipher::AESGCMCipher(ByteView key) {
    auto k = std::make_shared<Key>();
    k->cipher = ossl::aesGcm(key.size());
    k->bytes.assign(key.begin(), key.end());
    key_ = std::move(k);
}

std::size_t AESGCMCipher::keySize() const { return key_->bytes.size(); }

Bytes AESGCMCipher::encrypt(ByteView nonce, ByteView plaintext, ByteView aad) const {
    AESGCMContext ctx(*this);
    Bytes out(plaintext.size() + AESGCM_TAG_SIZE);
    ctx.encrypt(nonce, aad, plaintext, out.data(), out.data() + plaintext.size());
    return out;
}

Bytes AESGCMCipher::decrypt(ByteView nonce, ByteView ciphertextWithTag, ByteView aad) const {
    // Tested before the subtraction, which would wrap round for shorter input. Exactly 16 bytes is
    // allowed: n is then 0 and the tag covers the associated data alone.
    if (ciphertextWithTag.size() < AESGCM_TAG_SIZE) throw InvalidTagError();
    std::size_t n = ciphertextWithTag.size() - AESGCM_TAG_SIZE;
    AESGCMContext ctx(*this);
    Bytes out(n);
    ctx.decrypt(nonce, aad, ciphertextWithTag.first(n), ciphertextWithTag.subspan(n), out.data());
    return out;
}

void AESGCMContext::CtxFree::operator()(evp_cipher_ctx_st* c) const noexcept {
    EVP_CIPHER_CTX_free(c);
}

AESGCMContext::AESGCMContext(const AESGCMCipher& cipher)
    : ctx_(EVP_CIPHER_CTX_new()), key_(cipher.key_) {
    if (!ctx_) ossl::fail<RuntimeError>("EVP_CIPHER_CTX_new failed");
    // Loads the key without a nonce. The direction 1 is provisional, since begin passes the real
    // one for each message.
    if (EVP_CipherInit_ex2(ctx_.get(), key_->cipher, key_->bytes.data(), nullptr, 1, nullptr) != 1)
        ossl::fail<RuntimeError>("AES-GCM key setup failed");
}

AESGCMContext::~AESGCMContext() = default;
AESGCMContext::AESGCMContext(AESGCMContext&&) noexcept = default;
AESGCMContext& AESGCMContext::operator=(AESGCMContext&&) noexcept = default;

void AESGCMContext::begin(ByteView nonce, int encrypt) {
    // OpenSSL reads exactly the IV length from the pointer, so a short nonce must not reach it.
    if (nonce.size() != AESGCM_NONCE_SIZE) throw ValueError("Nonce must be 12 bytes");
    // Null cipher and key keep the ones already loaded, so the key setup is not repeated.
    if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), encrypt, nullptr) != 1)
        ossl::fail<RuntimeError>("AES-GCM nonce setup failed");
}

void AESGCMContext::update(ByteView in, std::uint8_t* out) {
    // EVP lengths are int, so input goes in pieces of at most 1 GiB: 2.5 GiB takes three calls.
    // GCM puts out as many bytes as it takes in, so done is the offset on both sides. A null out
    // marks the input as associated data.
    constexpr std::size_t STEP = std::size_t(1) << 30;
    std::size_t done = 0;
    while (done < in.size()) {
        std::size_t n = std::min(STEP, in.size() - done);
        int outLen = 0;
        if (EVP_CipherUpdate(ctx_.get(), out ? out + done : nullptr, &outLen, in.data() + done,
                             static_cast<int>(n)) != 1)
            ossl::fail<RuntimeError>("AES-GCM update failed");
        done += n;
    }
}

void AESGCMContext::encrypt(ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out,
                            std::uint8_t* tag) {
    begin(nonce, 1);
    if (!aad.empty()) update(aad, nullptr);
    update(in, out);
    int finalLen = 0;
    if (EVP_CipherFinal_ex(ctx_.get(), out + in.size(), &finalLen) != 1)
        ossl::fail<RuntimeError>("AES-GCM final failed");
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, int(AESGCM_TAG_SIZE), tag) != 1)
        ossl::fail<RuntimeError>("AES-GCM tag read failed");
}

void AESGCMContext::decrypt(ByteView nonce, ByteView aad, ByteView in, ByteView tag,
                            std::uint8_t* out) {
    if (tag.size() != AESGCM_TAG_SIZE) throw InvalidTagError();
    begin(nonce, 0);
    if (!aad.empty()) update(aad, nullptr);
    update(in, out);
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, int(AESGCM_TAG_SIZE),
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        ossl::fail<RuntimeError>("AES-GCM tag setup failed");
    int finalLen = 0;
    if (EVP_CipherFinal_ex(ctx_.get(), out + in.size(), &finalLen) <= 0) {
        // The text was written to out before the tag could be checked, so it must not survive a
        // mismatch.
        secureCleanse(out, in.size());
        ossl::takeErrors();
        throw InvalidTagError();
    }
}

} // namespace pwk
