/*
 * Carries out the CryptoBackend operations with OpenSSL. Elliptic curve keys arrive as Base64 DER,
 * RSA keys as PEM or key objects; helpers decode them and check their type, and the methods
 * combine these helpers and return Base64 text, bytes or key objects. Key and context objects from
 * OpenSSL sit in owning wrappers, so an exception at a later step still frees them. The code after
 * each ossl::fail call relies on that call not returning.
 */
#include "bases/crypto/CryptographyBackend.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "bases/Kernel/Logging.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"
#include "bases/crypto/OpenSSLSupport.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.crypto.CryptographyBackend");
    return l;
}

constexpr const char* EC_CURVE = "P-384";
// The same curve under the name that EVP_PKEY_get_group_name reports, which differs from the one
// used to generate keys.
constexpr const char* EC_GROUP_NAME = "secp384r1";
// ECDH yields the x coordinate of a curve point: 384 / 8 = 48 bytes.
constexpr std::size_t EC_SECRET_SIZE = 48;
// 23 bytes of DER framing and identifiers plus the 97-byte uncompressed point (1 + 48 + 48).
constexpr std::size_t P384_SPKI_SIZE = 120;
constexpr std::string_view ECIES_INFO = "ecies-encryption";

// A "secret" of OpenSSL's own (DER buffer, derived bytes) is wiped before it is released.
struct CleanBytes {
    // Fill this from a temporary or with std::move; copying a named Bytes in would leave an
    // unwiped original behind.
    Bytes b;
    ~CleanBytes() { secureCleanse(b); }
};

ossl::PKey keygenEC() {
    ossl::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", EC_CURVE));
    if (!key) ossl::fail<RuntimeError>("P-384 key generation failed");
    return key;
}

// Tests the algorithm and not the curve, so a key on any EC curve passes; encryptWithPublicKey
// tests the curve itself.
void requireType(EVP_PKEY* key, const char* type, const char* what) {
    if (!EVP_PKEY_is_a(key, type)) {
        ERR_clear_error();
        throw ValueError(std::string(what) + " is not an " + type + " key");
    }
}

ossl::PKey loadPrivateDer(std::string_view privateKeyB64) {
    Bytes der = base64Decode(privateKeyB64);
    CleanBytes wipe{std::move(der)};
    // d2i functions advance the pointer they are given, so they get a separate variable.
    const unsigned char* p = wipe.b.data();
    // Reads both PKCS#8 and the SEC1 form; we always write PKCS#8.
    ossl::PKey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(wipe.b.size())));
    if (!key) ossl::fail("Could not deserialize key data: invalid private key");
    requireType(key.get(), "EC", "Private key");
    return key;
}

ossl::PKey loadPublicDer(std::string_view publicKeyB64) {
    Bytes der = base64Decode(publicKeyB64);
    const unsigned char* p = der.data();
    ossl::PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    // After a good read p stands just past the key structure, so any other position means extra
    // bytes, and the input is refused.
    if (!key || p != der.data() + der.size())
        ossl::fail("Could not deserialize key data: invalid public key");
    requireType(key.get(), "EC", "Public key");
    return key;
}

Bytes spkiDer(EVP_PKEY* key) {
    // Starting from null makes i2d_PUBKEY allocate the buffer, which must then be released with
    // OPENSSL_free.
    unsigned char* buf = nullptr;
    int n = i2d_PUBKEY(key, &buf);
    if (n <= 0) ossl::fail<RuntimeError>("Public key encoding failed");
    Bytes out(buf, buf + n);
    OPENSSL_free(buf);
    return out;
}

Bytes pkcs8Der(EVP_PKEY* key) {
    // i2d_PrivateKey would write SEC1; the stored format is PKCS#8 PrivateKeyInfo.
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    // A null cipher and password leave the key unencrypted, so the caller has to wipe the returned
    // bytes.
    if (!bio || i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        ossl::fail<RuntimeError>("Private key encoding failed");
    return ossl::bioBytes(bio.get());
}

std::string pemOf(EVP_PKEY* key, bool isPrivate) {
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    int ok = 0;
    if (bio) {
        ok = isPrivate ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                       nullptr)
                       : PEM_write_bio_PUBKEY(bio.get(), key);
    }
    if (ok != 1) ossl::fail<RuntimeError>("PEM encoding failed");
    Bytes b = ossl::bioBytes(bio.get());
    std::string out(b.begin(), b.end());
    // b is an extra copy that may hold a private key; the returned string is the caller's to
    // protect.
    secureCleanse(b);
    return out;
}

// Replaces OpenSSL's default callback, which would ask for a password on the terminal. Returning 0
// supplies no password characters.
int refusePassword(char*, int, int, void*) { return 0; }

// PEM of any standard RSA structure: SubjectPublicKeyInfo and PKCS#1 for public keys,
// PKCS#8 and the traditional form for private keys. An encrypted PEM fails: no prompt.
ossl::PKey decodeRSAPem(std::string_view pem, int selection, const char* what) {
    // The decoder context keeps the address of raw and fills it during OSSL_DECODER_from_data, so
    // raw has to stay in scope until then.
    EVP_PKEY* raw = nullptr;
    ossl::DecoderCtx dctx(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", selection, nullptr, nullptr));
    if (!dctx) ossl::fail<RuntimeError>("OpenSSL decoder unavailable");
    OSSL_DECODER_CTX_set_pem_password_cb(dctx.get(), refusePassword, nullptr);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(pem.data());
    // The decoder moves data and reduces len as it reads, so both are local copies and pem stays
    // as it was.
    std::size_t len = pem.size();
    int ok = OSSL_DECODER_from_data(dctx.get(), &data, &len);
    // Ownership is taken before ok is tested, so a key left behind by a failed decode is freed as
    // well.
    ossl::PKey key(raw);
    if (ok != 1 || !key)
        ossl::fail(std::string("Could not deserialize key data: ") + what +
                   " is not a valid unencrypted RSA PEM key");
    requireType(key.get(), "RSA", what);
    // The decoder tries several formats and can leave errors queued even when one succeeds; they
    // would otherwise turn up in the report of a later, unrelated failure.
    ERR_clear_error();
    return key;
}

// Prepares encryption and decryption alike, so both sides agree on padding and digests. The init
// call has to come first, because the RSA settings apply to an operation already chosen.
ossl::PKeyCtx oaepCtx(EVP_PKEY* key, bool encrypt) {
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) ossl::fail<RuntimeError>("EVP_PKEY_CTX_new failed");
    int ok = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    // OpenSSL's OAEP default digest is SHA-1: both digests are set explicitly.
    if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), ossl::sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), ossl::sha256()) != 1)
        ossl::fail("RSA-OAEP setup failed");
    return ctx;
}

Bytes ecdsaSign(EVP_PKEY* key, ByteView message) {
    ossl::MdCtx md(EVP_MD_CTX_new());
    // The first EVP_DigestSign call has a null buffer and only reports the largest possible size,
    // 104 bytes for P-384. DER integers vary in length, so the real signature can be shorter; the
    // second call updates len and the buffer is cut to it.
    std::size_t len = 0;
    if (!md ||
        EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size()) != 1)
        ossl::fail<RuntimeError>("Signing failed");
    Bytes sig(len);
    if (EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1)
        ossl::fail<RuntimeError>("Signing failed");
    sig.resize(len);
    return sig;
}

// 1 valid, 0 not valid (the queue is cleared either way).
bool ecdsaVerify(EVP_PKEY* key, ByteView message, ByteView signature) {
    ossl::MdCtx md(EVP_MD_CTX_new());
    if (!md ||
        EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1)
        ossl::fail<RuntimeError>("Verification setup failed");
    // The result is 0 for a mismatch and can be negative for a signature that is not proper DER.
    // Both count as not valid, so damaged signature bytes give false and no exception.
    int r = EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                             message.size());
    ERR_clear_error();
    return r == 1;
}

} // namespace

// HKDF in two steps: prk = HMAC(salt, keyMaterial), then blocks T(n) = HMAC(prk, T(n-1) || info ||
// n), joined and cut to length. A length of 40 takes two rounds, using 32 bytes and then 8; a
// length of 0 gives an empty result.
Bytes hkdfSha256(ByteView keyMaterial, std::size_t length, ByteView info,
                 std::optional<ByteView> salt) {
    constexpr std::size_t HASH = 32;
    // The counter is one byte and starts at 1, so 255 blocks, or 8160 bytes, are the most there
    // can be. At that length it wraps to 0 only after the last block, when the loop is already
    // done.
    if (length > 255 * HASH)
        throw ValueError("Cannot derive keys larger than " + std::to_string(255 * HASH) +
                         " octets.");
    std::array<std::uint8_t, HASH> zeros{};
    // An empty salt is treated like an absent one. HMAC fills short keys with zeros, so both give
    // the same prk.
    ByteView saltBytes = salt && !salt->empty() ? *salt : ByteView(zeros);
    Sha256Digest prk = hmacSha256(saltBytes, keyMaterial);
    Bytes out;
    out.reserve(length);
    Bytes block;
    Sha256Digest t{};
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        block.clear();
        // The first block has no predecessor; putting in the zeros that t starts with would change
        // every derived key.
        if (counter > 1) block.insert(block.end(), t.begin(), t.end());
        block.insert(block.end(), info.begin(), info.end());
        block.push_back(counter);
        t = hmacSha256(prk, block);
        std::size_t take = std::min(HASH, length - out.size());
        out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
    }
    secureCleanse(prk.data(), prk.size());
    secureCleanse(t.data(), t.size());
    secureCleanse(block);
    return out;
}

std::string CryptographyBackend::getName() const { return NAME; }

ECKeyPair CryptographyBackend::generateKeyPair() const {
    ossl::PKey key = keygenEC();
    CleanBytes priv{pkcs8Der(key.get())};
    return {base64Encode(priv.b), base64Encode(spkiDer(key.get()))};
}

std::string CryptographyBackend::signMessage(std::string_view message,
                                             std::string_view privateKeyB64) const {
    ossl::PKey key = loadPrivateDer(privateKeyB64);
    return base64Encode(ecdsaSign(key.get(), asBytes(message)));
}

bool CryptographyBackend::verifySignature(std::string_view message, std::string_view signatureB64,
                                          std::string_view publicKeyB64) const {
    Bytes sig = base64Decode(signatureB64);
    ossl::PKey key = loadPublicDer(publicKeyB64);
    if (ecdsaVerify(key.get(), asBytes(message), sig)) return true;
    log().error("verifySignature failed: {}", "the signature does not match the message and key");
    return false;
}

std::string CryptographyBackend::encryptData(ByteView data, std::string_view keyB64) const {
    CleanBytes key{base64Decode(keyB64)};
    // Longer keys are cut to their first 32 bytes, so a 48-byte key works as AES-256. decryptData
    // must cut in the same way or it could not read the result.
    if (key.b.size() > 32) key.b.resize(32);
    const EVP_CIPHER* cipher = ossl::aesCbc(key.b.size());
    // Room for the IV, the data and up to one block of padding; the surplus is cut off below.
    Bytes out(16 + data.size() + 16);
    // A fresh IV makes equal plaintexts encrypt differently. It goes in front, where decryptData
    // looks for it.
    fillRandom(out.data(), 16);
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.b.data(), out.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + 16, &n1, data.data(),
                          static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + 16 + n1, &n2) != 1)
        ossl::fail<RuntimeError>("AES-CBC encryption failed");
    // 20 bytes of data give n1 = 16 and n2 = 16, so 48 of the 52 bytes are kept and the Base64
    // text has 64 characters.
    out.resize(16 + static_cast<std::size_t>(n1 + n2));
    return base64Encode(out);
}

std::string CryptographyBackend::decryptData(std::string_view encryptedB64,
                                             std::string_view keyB64) const {
    CleanBytes key{base64Decode(keyB64)};
    if (key.b.size() > 32) key.b.resize(32);
    const EVP_CIPHER* cipher = ossl::aesCbc(key.b.size());
    Bytes data = base64Decode(encryptedB64);
    // PKCS#7 adds at least one byte, so even empty data fills a block: the shortest valid input is
    // 16 + 16 = 32 bytes. The size test comes first, which keeps the subtraction from wrapping.
    if (data.size() < 32 || (data.size() - 16) % 16 != 0)
        throw ValueError("Invalid ciphertext: expected a 16-byte IV and whole 16-byte blocks");
    // EVP_DecryptUpdate may need one block more than its input. The input is data.size() - 16
    // bytes, so data.size() is just enough.
    CleanBytes plain{Bytes(data.size())};
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, key.b.data(), data.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.b.data(), &n1, data.data() + 16,
                          static_cast<int>(data.size() - 16)) != 1)
        ossl::fail<RuntimeError>("AES-CBC decryption failed");
    // The last block is held back until here, where its padding is checked and removed: 48 bytes
    // of data holding 20 bytes of text give n1 = 16 and n2 = 4.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.b.data() + n1, &n2) != 1) {
        ossl::takeErrors();
        throw ValueError("Invalid padding: wrong key or damaged ciphertext");
    }
    ByteView text(plain.b.data(), static_cast<std::size_t>(n1 + n2));
    // A wrong key can by chance end in valid padding, so the text is tested as well before it is
    // returned.
    if (!isValidUtf8(asText(text))) throw ValueError("Decrypted data is not valid UTF-8 text");
    return std::string(asText(text));
}

bool CryptographyBackend::verifyVoucher(std::string_view sessionToken,
                                        std::string_view serverPublicKey,
                                        std::string_view voucherB64,
                                        std::string_view endorsementPublicKeyB64) const {
    // The two texts are joined as given, with nothing between them and no Base64 decoding, so the
    // signer has to build the same byte string.
    std::string joined;
    joined.reserve(sessionToken.size() + serverPublicKey.size());
    joined.append(sessionToken).append(serverPublicKey);
    Sha256Digest digest = sha256(asBytes(joined));
    ossl::PKey key = loadPublicDer(endorsementPublicKeyB64);
    Bytes voucher = base64Decode(voucherB64);
    // The digest is the message: the signature scheme hashes it once more.
    if (!ecdsaVerify(key.get(), digest, voucher)) throw InvalidSignatureError();
    return true;
}

std::string CryptographyBackend::encryptWithPublicKey(ByteView data, std::string_view publicKeyB64,
                                                      std::optional<std::string_view>) const {
    ossl::PKey peer = loadPublicDer(publicKeyB64);
    char group[64] = {};
    std::size_t groupLen = 0;
    // Key agreement needs both keys on one curve, and loadPublicDer accepts any EC key, so the
    // curve is tested before a P-384 partner is made.
    if (EVP_PKEY_get_group_name(peer.get(), group, sizeof(group), &groupLen) != 1 ||
        std::string_view(group, groupLen) != EC_GROUP_NAME) {
        ERR_clear_error();
        throw ValueError("ECIES needs a P-384 public key");
    }
    // The ephemeral key is made on P-384 itself, never from the peer's parameters.
    ossl::PKey eph = keygenEC();
    // Combines the ephemeral private key with the peer's public key. The receiver reaches the same
    // secret from its own private key and the ephemeral public key sent in the message.
    ossl::PKeyCtx dctx(EVP_PKEY_CTX_new_from_pkey(nullptr, eph.get(), nullptr));
    CleanBytes secret{Bytes(EC_SECRET_SIZE)};
    std::size_t secretLen = secret.b.size();
    if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(dctx.get(), secret.b.data(), &secretLen) != 1 ||
        secretLen != EC_SECRET_SIZE)
        ossl::fail("ECDH key agreement failed");
    // The receiver must repeat the same info text, default salt and length; 32 bytes select
    // AES-256.
    CleanBytes aesKey{hkdfSha256(secret.b, 32, asBytes(ECIES_INFO), std::nullopt)};
    Bytes nonce = randomBytes(AESGCM_NONCE_SIZE);
    Bytes sealed = AESGCMCipher(aesKey.b).encrypt(nonce, data);
    Bytes message = spkiDer(eph.get());
    // The message has no length fields, so it can be split only at fixed offsets: the nonce at 120
    // and the ciphertext at 132. For 100 bytes of data it is 120 + 12 + 100 + 16 = 248 bytes, or
    // 332 Base64 characters.
    if (message.size() != P384_SPKI_SIZE) throw RuntimeError("Unexpected ephemeral key encoding");
    message.insert(message.end(), nonce.begin(), nonce.end());
    message.insert(message.end(), sealed.begin(), sealed.end());
    return base64Encode(message);
}

Bytes CryptographyBackend::deriveKey(ByteView keyMaterial, std::size_t length, ByteView info,
                                     std::optional<ByteView> salt) const {
    return hkdfSha256(keyMaterial, length, info, salt);
}

AESGCMResult CryptographyBackend::encryptAESGCM(const AESGCMCipher& cipher, ByteView plaintext,
                                                std::optional<ByteView> nonce, ByteView aad) const {
    AESGCMResult r;
    // A nonce from the caller is copied without a length test here; AESGCMContext::begin refuses
    // anything but 12 bytes.
    r.nonce = nonce ? Bytes(nonce->begin(), nonce->end()) : randomBytes(AESGCM_NONCE_SIZE);
    r.ciphertext = cipher.encrypt(r.nonce, plaintext, aad);
    return r;
}

Bytes CryptographyBackend::decryptAESGCM(const AESGCMCipher& cipher, ByteView nonce,
                                         ByteView ciphertextWithTag, ByteView aad) const {
    return cipher.decrypt(nonce, ciphertextWithTag, aad);
}

std::string CryptographyBackend::derivePublicKeyFromPrivate(std::string_view privateKeyB64) const {
    ossl::PKey key = loadPrivateDer(privateKeyB64);
    return base64Encode(spkiDer(key.get()));
}

RSAPublicKey CryptographyBackend::loadRSAPublicKeyFromPEM(std::string_view pem) const {
    return RSAPublicKey(ossl::share(decodeRSAPem(pem, EVP_PKEY_PUBLIC_KEY, "Public key")));
}

Bytes CryptographyBackend::encryptRSAOAEP(const RSAPublicKey& publicKey, ByteView plaintext) const {
    if (!publicKey) throw ValueError("No RSA public key given");
    requireType(publicKey.get(), "RSA", "Public key");
    ossl::PKeyCtx ctx = oaepCtx(publicKey.get(), true);
    // A null output buffer asks for the size first, which for OAEP is that of the modulus: 256
    // bytes for a 2048-bit key. Input that is too long shows up in the second call.
    std::size_t len = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plaintext.data(), plaintext.size()) != 1)
        ossl::fail("RSA-OAEP encryption failed");
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plaintext.data(), plaintext.size()) != 1)
        ossl::fail("Encryption failed: data too long for the RSA key");
    out.resize(len);
    return out;
}

AESGCMCipher CryptographyBackend::createAESGCM(ByteView key) const { return AESGCMCipher(key); }

RSAKeyPair CryptographyBackend::generateRSAKeyPair(int keySize) const {
    // Also stops negative sizes, which would become huge in the cast below.
    if (keySize < 1024) throw ValueError("key_size must be at least 1024-bits.");
    // EVP_PKEY_Q_keygen is variadic and reads a size_t for RSA. An int passed without the cast
    // would not be converted, and the call would be undefined.
    ossl::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(keySize)));
    if (!key) ossl::fail<RuntimeError>("RSA key generation failed");
    RSAPrivateKey priv(ossl::share(std::move(key)));
    return {priv, priv.publicKey()};
}

std::string CryptographyBackend::serializeRSAPublicKey(const RSAPublicKey& publicKey) const {
    if (!publicKey) throw ValueError("No RSA public key given");
    return pemOf(publicKey.get(), false);
}

Bytes CryptographyBackend::decryptRSAOAEP(const RSAPrivateKey& privateKey,
                                          ByteView ciphertext) const {
    if (!privateKey) throw ValueError("No RSA private key given");
    requireType(privateKey.get(), "RSA", "Private key");
    ossl::PKeyCtx ctx = oaepCtx(privateKey.get(), false);
    std::size_t len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, ciphertext.data(), ciphertext.size()) != 1)
        ossl::fail("Decryption failed");
    // The first call gives an upper bound, while the second sets len to the real plaintext length.
    // Only that part is copied out, and the whole buffer is wiped on return.
    CleanBytes out{Bytes(len)};
    if (EVP_PKEY_decrypt(ctx.get(), out.b.data(), &len, ciphertext.data(), ciphertext.size()) != 1)
        ossl::fail("Decryption failed");
    return Bytes(out.b.begin(), out.b.begin() + static_cast<std::ptrdiff_t>(len));
}

Bytes CryptographyBackend::decryptRSAOAEP(std::string_view privateKeyPEM,
                                          ByteView ciphertext) const {
    // Asks for a full key pair, so a PEM holding just a public key does not pass as a private key.
    RSAPrivateKey key(ossl::share(decodeRSAPem(privateKeyPEM, EVP_PKEY_KEYPAIR, "Private key")));
    return decryptRSAOAEP(key, ciphertext);
}

std::string
CryptographyBackend::serializeRSAPrivateKeyPKCS8(const RSAPrivateKey& privateKey) const {
    if (!privateKey) throw ValueError("No RSA private key given");
    return pemOf(privateKey.get(), true);
}

// The modulus length, which is also the length of an OAEP ciphertext: 256 for a 2048-bit key. An
// object without a key gives 0.
std::size_t RSAPublicKey::sizeBytes() const {
    return key_ ? static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())) : 0;
}

} // namespace pwk
