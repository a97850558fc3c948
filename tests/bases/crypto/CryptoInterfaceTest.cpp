#include <gtest/gtest.h>
#include <openssl/err.h>

#include <nlohmann/json.hpp>

#include "bases/Kernel/Logging.h"
#include "bases/Kernel/NameRegistry.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"
#include "bases/crypto/ProcessHelper.h"

namespace pwk {
namespace {

using json = nlohmann::json;
using testing::ScratchDir;

const std::string ORACLE = std::string("python3 ") + PWK_FIXTURES_DIR + "/crypto/crypto_oracle.py";

class CryptoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { registerCryptoBackends(); }

    json oracle(const json& request) {
        auto r = dir.run(ORACLE, request.dump());
        EXPECT_EQ(r.exitCode, 0) << dir.stderrText();
        return json::parse(r.out.empty() ? "{}" : r.out);
    }
    // Runs a shell command in the scratch folder and expects it to succeed.
    std::string sh(const std::string& command, std::string_view input = {}) {
        auto r = dir.run(command, input);
        EXPECT_EQ(r.exitCode, 0) << command << "\n" << dir.stderrText();
        return r.out;
    }
    void writePubPem(const std::string& pubB64, const std::string& name) {
        dir.write(name + ".der", base64Decode(pubB64));
        sh("openssl pkey -pubin -inform DER -in " + name + ".der -out " + name + ".pem");
    }

    ScratchDir dir;
    CryptoInterface crypto;
};

Bytes hex(std::string_view h) { return hexDecode(h); }
std::string hex(ByteView b) { return hexEncode(b); }

// The OpenSSL error queue must be empty after every call, failed or not.
void expectCleanErrorQueue() { EXPECT_EQ(ERR_peek_error(), 0u); }

TEST(Base64Test, StrictCodec) {
    EXPECT_EQ(base64Encode(std::string_view("")), "");
    EXPECT_EQ(base64Encode(std::string_view("a")), "YQ==");
    EXPECT_EQ(base64Encode(std::string_view("ab")), "YWI=");
    EXPECT_EQ(base64Encode(std::string_view("abc")), "YWJj");
    EXPECT_EQ(base64Encode(hex("fbff")), "+/8=");
    EXPECT_EQ(base64UrlEncodeNoPad(hex("fbff")), "-_8");
    for (auto [text, plain] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"YWJjZA==", "abcd"}}) {
        Bytes b = base64Decode(text);
        EXPECT_EQ(std::string(b.begin(), b.end()), plain) << text;
    }
    for (const char* bad :
         {"Y*WJj", "YQ==YQ==", "YQ", "YQ=", "Y===", "=YQ=", "YW Jj", "YWJj\n", "-_8=", "YQ=A"}) {
        EXPECT_THROW(base64Decode(bad), ValueError) << bad;
    }
}

TEST_F(CryptoTest, RegistryChoosesTheOpenSSLBackend) {
    EXPECT_EQ(crypto.getBackendName(), "openssl");
    EXPECT_EQ(crypto.getName(), "openssl");
    EXPECT_THROW(CryptoInterface(std::vector<std::string>{}), RuntimeError);
    try {
        CryptoInterface none(std::vector<std::string>{"bases.crypto.MbedTLSBackend"});
        FAIL() << "a missing back end loaded";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "No crypto backend available");
    }
}

TEST_F(CryptoTest, ECKeyEncodings) {
    ECKeyPair pair = crypto.generateKeyPair();
    Bytes pub = base64Decode(pair.publicKeyB64);
    Bytes priv = base64Decode(pair.privateKeyB64);
    ASSERT_EQ(pub.size(), 120u);
    EXPECT_EQ(hex(ByteView(pub).first(24)), "3076301006072a8648ce3d020106052b8104002203620004");
    ASSERT_EQ(priv.size(), 185u); // PKCS#8; SEC1 would be 167
    EXPECT_EQ(hex(ByteView(priv).first(33)),
              "3081b6020100301006072a8648ce3d020106052b8104002204819e30819b020101");
    EXPECT_EQ(crypto.derivePublicKeyFromPrivate(pair.privateKeyB64), pair.publicKeyB64);

    json loaded = oracle({{"op", "load-keys"},
                          {"privateKey", pair.privateKeyB64},
                          {"publicKey", pair.publicKeyB64}});
    EXPECT_EQ(loaded["curve"], "secp384r1");
    EXPECT_EQ(loaded["match"], true);

    dir.write("priv.der", priv);
    std::string parsed = sh("openssl asn1parse -inform DER -in priv.der");
    EXPECT_NE(parsed.find("INTEGER           :00"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":id-ecPublicKey"), std::string::npos);
    EXPECT_NE(parsed.find(":secp384r1"), std::string::npos);

    // Keys written by the other library are read here.
    json theirs = oracle({{"op", "ecdsa-sign"}, {"message", "x"}});
    EXPECT_EQ(crypto.derivePublicKeyFromPrivate(theirs["privateKey"].get<std::string>()),
              theirs["publicKey"].get<std::string>());
    expectCleanErrorQueue();
}

TEST_F(CryptoTest, ECDSAAgainstPythonAndOpenSSL) {
    ECKeyPair pair = crypto.generateKeyPair();
    const std::string message = "GET /api/v1/device\n1734000000\nnaïve ✓";
    std::string sig = crypto.signMessage(message, pair.privateKeyB64);
    EXPECT_LE(base64Decode(sig).size(), 104u);
    EXPECT_EQ(base64Decode(sig)[0], 0x30); // DER SEQUENCE, not raw r||s

    json verdicts = oracle(json::array({{{"op", "ecdsa-verify"},
                                         {"publicKey", pair.publicKeyB64},
                                         {"signature", sig},
                                         {"message", message}},
                                        {{"op", "ecdsa-verify"},
                                         {"publicKey", pair.publicKeyB64},
                                         {"signature", sig},
                                         {"message", message + "!"}}}));
    ASSERT_EQ(verdicts.size(), 2u);
    EXPECT_EQ(verdicts[0]["valid"], true);
    EXPECT_EQ(verdicts[1]["valid"], false);

    writePubPem(pair.publicKeyB64, "pub");
    dir.write("msg", message);
    dir.write("sig.der", base64Decode(sig));
    sh("openssl dgst -sha256 -verify pub.pem -signature sig.der msg");

    // Signed there, verified here.
    json theirs = oracle({{"op", "ecdsa-sign"}, {"message", message}});
    EXPECT_TRUE(crypto.verifySignature(message, theirs["signature"].get<std::string>(),
                                       theirs["publicKey"].get<std::string>()));
    dir.write("priv.der", base64Decode(pair.privateKeyB64));
    sh("openssl pkey -inform DER -in priv.der -out priv.pem && "
       "openssl dgst -sha256 -sign priv.pem -out osig.der msg");
    std::string osig = base64Encode(dir.readBytes("osig.der"));
    EXPECT_TRUE(crypto.verifySignature(message, osig, pair.publicKeyB64));

    // A wrong or malformed signature is false, with an error line; a malformed key or Base64
    // raises.
    struct Capture : LogHandler {
        std::vector<std::string> lines;
        void emit(const LogRecord& record, const std::string&) override {
            if (record.level == LogLevel::ERROR) lines.push_back(record.message);
        }
    };
    auto capture = std::make_shared<Capture>();
    getLogger("bases.crypto.CryptographyBackend").addHandler(capture);
    EXPECT_FALSE(crypto.verifySignature("other message", sig, pair.publicKeyB64));
    ASSERT_EQ(capture->lines.size(), 1u);
    EXPECT_EQ(capture->lines[0].rfind("verifySignature failed: ", 0), 0u) << capture->lines[0];
    Bytes flipped = base64Decode(sig);
    flipped[flipped.size() - 1] ^= 1;
    EXPECT_FALSE(crypto.verifySignature(message, base64Encode(flipped), pair.publicKeyB64));
    EXPECT_FALSE(
        crypto.verifySignature(message, base64Encode(std::string_view("junk")), pair.publicKeyB64));
    expectCleanErrorQueue();
    EXPECT_THROW(crypto.verifySignature(message, "not base64!", pair.publicKeyB64), ValueError);
    EXPECT_THROW(crypto.verifySignature(message, sig, base64Encode(std::string_view("key"))),
                 ValueError);
    EXPECT_THROW(crypto.signMessage(message, base64Encode(std::string_view("key"))), ValueError);
    expectCleanErrorQueue();
}

TEST_F(CryptoTest, VoucherSignedByOpenSSL) {
    ECKeyPair endorse = crypto.generateKeyPair();
    dir.write("endorse.der", base64Decode(endorse.privateKeyB64));
    sh("openssl pkey -inform DER -in endorse.der -out endorse.pem");
    const std::string token = "session-token-123", serverKey = "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE";
    sh("printf '%s%s' '" + token + "' '" + serverKey +
       "' | openssl dgst -sha256 -binary > d.bin && "
       "openssl dgst -sha256 -sign endorse.pem -out v.der d.bin");
    Bytes voucher = dir.readBytes("v.der");
    EXPECT_TRUE(
        crypto.verifyVoucher(token, serverKey, base64Encode(voucher), endorse.publicKeyB64));
    voucher[voucher.size() / 2] ^= 0x01;
    EXPECT_THROW(
        crypto.verifyVoucher(token, serverKey, base64Encode(voucher), endorse.publicKeyB64),
        InvalidSignatureError);
    EXPECT_THROW(crypto.verifyVoucher(token + "x", serverKey, base64Encode(dir.readBytes("v.der")),
                                      endorse.publicKeyB64),
                 InvalidSignatureError);
    expectCleanErrorQueue();
}

TEST_F(CryptoTest, ECIESOpenedByPython) {
    ECKeyPair service = crypto.generateKeyPair();
    const std::vector<std::string> inputs{std::string(), "authorization payload {\"a\":1}",
                                          std::string(5000, 'z')};
    json batch = json::array();
    for (const std::string& data : inputs) {
        std::string sealed = crypto.encryptWithPublicKey(data, service.publicKeyB64);
        Bytes raw = base64Decode(sealed);
        EXPECT_EQ(raw.size(), 148 + data.size());
        // The first 120 bytes are a P-384 public key.
        EXPECT_EQ(hex(ByteView(raw).first(24)), "3076301006072a8648ce3d020106052b8104002203620004");
        batch.push_back(
            {{"op", "ecies-open"}, {"privateKey", service.privateKeyB64}, {"message", sealed}});
    }
    json opened = oracle(batch);
    ASSERT_EQ(opened.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(opened[i]["plaintext"], hex(asBytes(inputs[i])));
    // Two messages to one key never share an ephemeral key or nonce.
    EXPECT_NE(crypto.encryptWithPublicKey(std::string_view("x"), service.publicKeyB64),
              crypto.encryptWithPublicKey(std::string_view("x"), service.publicKeyB64));

    // A P-256 key must be refused, not "work" with a curve the service cannot open.
    sh("openssl ecparam -name prime256v1 -genkey -noout -out p256.pem && "
       "openssl pkey -in p256.pem -pubout -outform DER -out p256.der");
    EXPECT_THROW(
        crypto.encryptWithPublicKey(std::string_view("x"), base64Encode(dir.readBytes("p256.der"))),
        ValueError);
    expectCleanErrorQueue();
}

TEST_F(CryptoTest, HKDFVectorsAndOracles) {
    // RFC 5869 case 1.
    EXPECT_EQ(
        hex(crypto.deriveKey(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), 42,
                             hex("f0f1f2f3f4f5f6f7f8f9"), hex("000102030405060708090a0b0c"))),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // RFC 5869 case 3: no salt, no info.
    EXPECT_EQ(
        hex(crypto.deriveKey(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), 42)),
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    const std::string abc = "4af82925ee74ef036c1ff38ef311f5d553a2f8f6b07f3e320f70e3adaa757521";
    EXPECT_EQ(hex(crypto.deriveKey(std::string_view("abc"))), abc);
    EXPECT_EQ(hex(crypto.deriveKey(asBytes("abc"), 32, {}, Bytes(32, 0))), abc);
    EXPECT_EQ(crypto.deriveKey(std::string_view("abc"), 16).size(), 16u);
    EXPECT_EQ(crypto.deriveKey(std::string_view(""), 32).size(), 32u);
    EXPECT_EQ(crypto.deriveKey(Bytes{}, 8160).size(), 8160u);
    EXPECT_THROW(crypto.deriveKey(Bytes{}, 8161), ValueError);

    struct Case {
        std::string key, salt, info;
        std::size_t length;
    };
    json pyBatch = json::array();
    std::vector<std::string> expected;
    for (const Case& c : std::vector<Case>{{"00", "", "", 32},
                                           {"616263", "73616c74", "696e666f", 64},
                                           {"ffff", "", "652d636f6d6d6974", 1},
                                           {std::string(200, 'a'), "0102", "", 100},
                                           {"", "", "", 32}}) {
        Bytes got =
            crypto.deriveKey(hex(c.key), c.length, hex(c.info),
                             c.salt.empty() ? std::nullopt : std::optional<ByteView>(hex(c.salt)));
        json req = {{"op", "hkdf"}, {"key", c.key}, {"length", c.length}, {"info", c.info}};
        if (!c.salt.empty()) req["salt"] = c.salt;
        pyBatch.push_back(req);
        expected.push_back(hex(got));
        if (c.key.empty()) continue; // the command line refuses an empty key
        std::string cmd = "openssl kdf -keylen " + std::to_string(c.length) +
                          " -kdfopt digest:SHA256 -kdfopt hexkey:" + c.key;
        if (!c.salt.empty()) cmd += " -kdfopt hexsalt:" + c.salt;
        if (!c.info.empty()) cmd += " -kdfopt hexinfo:" + c.info;
        std::string out = sh(cmd + " HKDF | tr -d ':\\n' | tr A-F a-f");
        EXPECT_EQ(out, hex(got)) << cmd;
    }
    json replies = oracle(pyBatch);
    ASSERT_EQ(replies.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(replies[i]["okm"], expected[i]);
}

TEST_F(CryptoTest, AESGCMAgainstPython) {
    struct Case {
        Bytes key, nonce, aad, data, ours;
    };
    std::vector<Case> cases;
    json batch = json::array();
    for (std::size_t keyLen : {16u, 24u, 32u}) {
        for (std::string aad : {std::string(), std::string("associated")}) {
            Case c{randomBytes(keyLen),
                   randomBytes(12),
                   Bytes(aad.begin(), aad.end()),
                   randomBytes(1000 + keyLen),
                   {}};
            AESGCMResult r = crypto.encryptAESGCM(c.key, c.data, ByteView(c.nonce), c.aad);
            EXPECT_EQ(r.nonce, c.nonce);
            ASSERT_EQ(r.ciphertext.size(), c.data.size() + 16);
            c.ours = r.ciphertext;
            json req = {{"key", hex(c.key)}, {"nonce", hex(c.nonce)}};
            if (!aad.empty()) req["aad"] = hex(c.aad);
            req["op"] = "gcm-decrypt";
            req["data"] = hex(c.ours);
            batch.push_back(req);
            req["op"] = "gcm-encrypt";
            req["data"] = hex(c.data);
            batch.push_back(req);
            cases.push_back(std::move(c));
        }
    }
    json replies = oracle(batch);
    ASSERT_EQ(replies.size(), 2 * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(replies[2 * i]["plaintext"], hex(c.data)) << i;
        Bytes theirs = hex(replies[2 * i + 1]["sealed"].get<std::string>());
        EXPECT_EQ(theirs, c.ours) << i;
        AESGCMCipher cipher = crypto.createAESGCM(c.key);
        EXPECT_EQ(crypto.decryptAESGCM(cipher, c.nonce, theirs, c.aad), c.data);
    }
}

TEST_F(CryptoTest, AESGCMRejectsEveryTamperedInput) {
    Bytes key = randomBytes(32), nonce = randomBytes(12);
    AESGCMCipher cipher = crypto.createAESGCM(key);
    Bytes aad = {1, 2, 3};
    Bytes sealed =
        crypto.encryptAESGCM(cipher, asBytes("secret data"), ByteView(nonce), aad).ciphertext;
    ASSERT_EQ(crypto.decryptAESGCM(cipher, nonce, sealed, aad),
              Bytes(asBytes("secret data").begin(), asBytes("secret data").end()));
    Bytes wrongKey = key;
    wrongKey[0] ^= 1;
    Bytes wrongNonce = nonce;
    wrongNonce[11] ^= 1;
    Bytes wrongTag = sealed;
    wrongTag.back() ^= 1;
    Bytes wrongCt = sealed;
    wrongCt[0] ^= 1;
    EXPECT_THROW(crypto.decryptAESGCM(wrongKey, nonce, sealed, aad), InvalidTagError);
    EXPECT_THROW(crypto.decryptAESGCM(cipher, wrongNonce, sealed, aad), InvalidTagError);
    EXPECT_THROW(crypto.decryptAESGCM(cipher, nonce, wrongTag, aad), InvalidTagError);
    EXPECT_THROW(crypto.decryptAESGCM(cipher, nonce, wrongCt, aad), InvalidTagError);
    EXPECT_THROW(crypto.decryptAESGCM(cipher, nonce, sealed, Bytes{1, 2}), InvalidTagError);
    EXPECT_THROW(crypto.decryptAESGCM(cipher, nonce, sealed), InvalidTagError);
    EXPECT_THROW(crypto.decryptAESGCM(cipher, nonce, ByteView(sealed).first(15), aad),
                 InvalidTagError);
    expectCleanErrorQueue();
    // Nonces other than 12 bytes and keys other than 16/24/32 bytes are refused up front.
    EXPECT_THROW(crypto.encryptAESGCM(cipher, asBytes("x"), ByteView(nonce).first(8)), ValueError);
    EXPECT_THROW(crypto.decryptAESGCM(cipher, Bytes(16), sealed), ValueError);
    EXPECT_THROW(crypto.createAESGCM(Bytes(31)), ValueError);
    // Explicit nonce: deterministic; absent: fresh.
    EXPECT_EQ(crypto.encryptAESGCM(cipher, asBytes("m"), ByteView(nonce)).ciphertext,
              crypto.encryptAESGCM(cipher, asBytes("m"), ByteView(nonce)).ciphertext);
    auto a = crypto.encryptAESGCM(cipher, asBytes("m")),
         b = crypto.encryptAESGCM(cipher, asBytes("m"));
    EXPECT_EQ(a.nonce.size(), 12u);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_EQ(crypto.decryptAESGCM(cipher, a.nonce, a.ciphertext), Bytes{'m'});
}

TEST_F(CryptoTest, AESCBCAgainstOpenSSL) {
    Bytes key = randomBytes(32);
    std::string keyB64 = base64Encode(key);
    for (std::string text : {std::string(), std::string("0123456789abcdef"),
                             std::string("hello, wörld"), std::string(100, 'q')}) {
        std::string sealed = crypto.encryptData(text, keyB64);
        Bytes raw = base64Decode(sealed);
        ASSERT_GE(raw.size(), 32u);
        EXPECT_EQ((raw.size() - 16) % 16, 0u);
        if (text.size() == 16) {
            EXPECT_EQ(raw.size(), 16u + 32u); // one whole padding block
        }
        dir.write("ct", ByteView(raw).subspan(16));
        EXPECT_EQ(sh("openssl enc -d -aes-256-cbc -K " + hex(key) + " -iv " +
                     hex(ByteView(raw).first(16)) + " -in ct"),
                  text);
        EXPECT_EQ(crypto.decryptData(sealed, keyB64), text);
    }
    // Encrypted there, decrypted here.
    Bytes iv = randomBytes(16);
    sh("printf 'from openssl' | openssl enc -aes-256-cbc -K " + hex(key) + " -iv " + hex(iv) +
       " -out oct");
    Bytes theirs = iv;
    Bytes oct = dir.readBytes("oct");
    theirs.insert(theirs.end(), oct.begin(), oct.end());
    EXPECT_EQ(crypto.decryptData(base64Encode(theirs), keyB64), "from openssl");

    // Bad padding, a wrong key, a ragged length and non-UTF-8 text are value errors.
    Bytes wrongKey = key;
    wrongKey[0] ^= 0x80;
    std::string sealed = crypto.encryptData(std::string_view("some secret text"), keyB64);
    EXPECT_THROW(crypto.decryptData(sealed, base64Encode(wrongKey)), ValueError);
    for (const char* lastByte : {"000", "021"}) {
        sh("printf '0123456789abcde\\" + std::string(lastByte) +
           "' | openssl enc -aes-256-cbc -nopad -K " + hex(key) + " -iv " + hex(iv) + " -out np");
        Bytes np = iv;
        Bytes body = dir.readBytes("np");
        np.insert(np.end(), body.begin(), body.end());
        EXPECT_THROW(crypto.decryptData(base64Encode(np), keyB64), ValueError) << lastByte;
    }
    EXPECT_THROW(crypto.decryptData(base64Encode(randomBytes(20)), keyB64), ValueError);
    EXPECT_THROW(crypto.decryptData(base64Encode(randomBytes(16)), keyB64), ValueError);
    sh("printf '\\377\\376' | openssl enc -aes-256-cbc -K " + hex(key) + " -iv " + hex(iv) +
       " -out bin");
    Bytes bin = iv;
    Bytes binBody = dir.readBytes("bin");
    bin.insert(bin.end(), binBody.begin(), binBody.end());
    EXPECT_THROW(crypto.decryptData(base64Encode(bin), keyB64), ValueError);
    expectCleanErrorQueue();
}

TEST_F(CryptoTest, RSAPemFormatsAndOAEPBothWays) {
    RSAKeyPair pair = crypto.generateRSAKeyPair();
    std::string pubPem = crypto.serializeRSAPublicKey(pair.publicKey);
    std::string privPem = crypto.serializeRSAPrivateKeyPKCS8(pair.privateKey);
    EXPECT_EQ(pubPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(privPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(pubPem.substr(27).find('\n'), 64u); // 64-column lines
    dir.write("pub.pem", pubPem);
    dir.write("priv.pem", privPem);
    EXPECT_NE(sh("openssl rsa -in priv.pem -noout -text").find("65537"), std::string::npos);

    const std::string oaep = " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
                             "-pkeyopt rsa_mgf1_md:sha256";
    Bytes secret = randomBytes(32);
    Bytes ct = crypto.encryptRSAOAEP(crypto.loadRSAPublicKeyFromPEM(pubPem), secret);
    ASSERT_EQ(ct.size(), 256u);
    dir.write("ct", ct);
    EXPECT_EQ(sh("openssl pkeyutl -decrypt -inkey priv.pem -in ct" + oaep +
                 " | od -An -tx1 | tr -d ' \\n'"),
              hex(secret));
    EXPECT_EQ(
        oracle({{"op", "rsa-decrypt"}, {"privateKeyPem", privPem}, {"data", hex(ct)}})["plaintext"],
        hex(secret));

    dir.write("plain", secret);
    sh("openssl pkeyutl -encrypt -pubin -inkey pub.pem -in plain -out oct" + oaep);
    EXPECT_EQ(crypto.decryptRSAOAEP(pair.privateKey, dir.readBytes("oct")), secret);
    EXPECT_EQ(crypto.decryptRSAOAEP(privPem, dir.readBytes("oct")), secret);
    Bytes pyCt = hex(
        oracle(
            {{"op", "rsa-encrypt"}, {"publicKeyPem", pubPem}, {"data", hex(secret)}})["ciphertext"]
            .get<std::string>());
    EXPECT_EQ(crypto.decryptRSAOAEP(privPem, pyCt), secret);

    // OAEP with the SHA-1 default must not open: the digest settings are really applied.
    sh("openssl pkeyutl -encrypt -pubin -inkey pub.pem -in plain -out sha1ct "
       "-pkeyopt rsa_padding_mode:oaep");
    EXPECT_THROW(crypto.decryptRSAOAEP(pair.privateKey, dir.readBytes("sha1ct")), ValueError);
    // A ciphertext for another key, a damaged one, and plaintext limits.
    RSAKeyPair other = crypto.generateRSAKeyPair();
    EXPECT_THROW(crypto.decryptRSAOAEP(other.privateKey, ct), ValueError);
    ct[10] ^= 1;
    EXPECT_THROW(crypto.decryptRSAOAEP(pair.privateKey, ct), ValueError);
    EXPECT_EQ(crypto.encryptRSAOAEP(pair.publicKey, Bytes(190, 7)).size(), 256u);
    EXPECT_THROW(crypto.encryptRSAOAEP(pair.publicKey, Bytes(191, 7)), ValueError);
    expectCleanErrorQueue();
}

TEST_F(CryptoTest, RSAInteropWithWebCrypto) {
    RSAKeyPair pair = crypto.generateRSAKeyPair();
    dir.write("pub.pem", crypto.serializeRSAPublicKey(pair.publicKey));
    dir.write("priv.pem", crypto.serializeRSAPrivateKeyPKCS8(pair.privateKey));
    const std::string script =
        std::string("node ") + PWK_FIXTURES_DIR + "/crypto/webcrypto_rsa.mjs ";
    Bytes secret = randomBytes(32);
    dir.write("ct", crypto.encryptRSAOAEP(pair.publicKey, secret));
    EXPECT_EQ(sh(script + "decrypt priv.pem ct"), hex(secret) + "\n");
    std::string theirs = sh(script + "encrypt pub.pem " + hex(secret));
    ASSERT_FALSE(theirs.empty());
    theirs.pop_back();
    EXPECT_EQ(crypto.decryptRSAOAEP(pair.privateKey, hex(theirs)), secret);
}

TEST_F(CryptoTest, RSAPemLoadingAcceptsStandardFormsOnly) {
    sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem 2>/dev/null && "
       "openssl rsa -in k.pem -RSAPublicKey_out -out pkcs1pub.pem && "
       "openssl rsa -in k.pem -traditional -out trad.pem && "
       "openssl pkey -in k.pem -pubout -out spki.pem && "
       "openssl pkey -in k.pem -aes256 -passout pass:pw -out enc.pem && "
       "openssl ecparam -name secp384r1 -genkey -noout -out ec.pem && "
       "openssl pkey -in ec.pem -pubout -out ecpub.pem");
    EXPECT_NE(dir.read("pkcs1pub.pem").find("BEGIN RSA PUBLIC KEY"), std::string::npos);
    RSAPublicKey fromPkcs1 = crypto.loadRSAPublicKeyFromPEM(dir.read("pkcs1pub.pem"));
    RSAPublicKey fromSpki = crypto.loadRSAPublicKeyFromPEM(dir.read("spki.pem"));
    EXPECT_EQ(crypto.serializeRSAPublicKey(fromPkcs1), dir.read("spki.pem"));
    Bytes secret = randomBytes(16);
    EXPECT_EQ(crypto.decryptRSAOAEP(dir.read("trad.pem"), crypto.encryptRSAOAEP(fromSpki, secret)),
              secret);
    EXPECT_THROW(
        crypto.decryptRSAOAEP(dir.read("enc.pem"), crypto.encryptRSAOAEP(fromSpki, secret)),
        ValueError);
    EXPECT_THROW(crypto.loadRSAPublicKeyFromPEM(dir.read("ecpub.pem")), ValueError);
    EXPECT_THROW(crypto.loadRSAPublicKeyFromPEM(
                     "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
                 ValueError);
    EXPECT_THROW(crypto.loadRSAPublicKeyFromPEM(""), ValueError);
    EXPECT_THROW(crypto.decryptRSAOAEP(dir.read("ec.pem"), Bytes(256)), ValueError);
    expectCleanErrorQueue();
}

TEST_F(CryptoTest, DigestHelpers) {
    EXPECT_EQ(hex(sha256(asBytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 case 2.
    EXPECT_EQ(hex(hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    dir.write("msg", std::string_view("message"));
    std::string out =
        sh("openssl mac -digest SHA256 -macopt hexkey:00ff -in msg HMAC | tr A-F a-f");
    EXPECT_EQ(out.substr(0, 64), hex(hmacSha256(hex("00ff"), asBytes("message"))));
    EXPECT_TRUE(constantTimeEqual(hex("0102"), hex("0102")));
    EXPECT_FALSE(constantTimeEqual(hex("0102"), hex("0103")));
    EXPECT_FALSE(constantTimeEqual(hex("0102"), hex("01")));
}

TEST_F(CryptoTest, Blake2b512InPiecesEqualsTheWholeAndEndsOnce) {
    // RFC 7693, appendix A.
    const std::string abc = "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
    Blake2b512Hasher whole;
    whole.update(asBytes("abc"));
    EXPECT_EQ(hex(whole.finish()), abc);

    Blake2b512Hasher pieces;
    pieces.update(asBytes("a"));
    pieces.update(ByteView());
    pieces.update(asBytes("bc"));
    EXPECT_EQ(hex(pieces.finish()), abc);
    EXPECT_THROW(pieces.update(asBytes("d")), RuntimeError);
    EXPECT_THROW(pieces.finish(), RuntimeError);
    expectCleanErrorQueue();
}

} // namespace
} // namespace pwk
