/*
 * Exercises the credential store against real files in a temporary folder: what a save writes,
 * what a load gives back, and how each refusal is reported. The fixture makes new keys and a new
 * folder for each test, and save() fills the store with them. Tests then read or alter the JSON
 * behind the store's back through fileObject() and writeObject(), and load again. The sealing key
 * comes from the raw device id and the e-mail, so a load succeeds only with the pair used to save.
 * Refusals are told apart by the captured log lines.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "addons/auth/CredentialStore.h"
#include "bases/Kernel/Errors.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"
#include "fixtures/CaptureLog.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

using test::modeOf;
using test::readAll;

class CredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerCryptoBackends();
        crypto = std::make_shared<CryptoInterface>();
        keys = crypto->generateKeyPair();
        // Only the public half is kept, because the store just records the server's key.
        server = crypto->generateKeyPair().publicKeyB64;
    }
    // The raw id goes into the key derivation, while "pub-id" is the value sealed inside and
    // returned later as deviceId.
    bool save(CredentialStore& store, const std::string& email = "a@b.test") {
        return store.saveCredentials(rawId, "pub-id", email, keys.privateKeyB64,
                                     keys.publicKeyB64, "acct-1", server);
    }
    Dict fileObject() { return parseJson(readAll(dir.path() / ".credential")).asDict(); }
    void writeObject(const Dict& d) { dir.write(".credential", toJson(d, JSON_INDENT2_ASCII)); }

    test::TempDir dir{"pwk-cred"};
    std::shared_ptr<CryptoInterface> crypto;
    ECKeyPair keys;
    std::string server;
    // The "another machine" case uses an id of the same 32-character length, so its refusal comes
    // from the derived key and not from the id's shape.
    std::string rawId = "0123456789abcdef0123456789abcdef";
};

TEST_F(CredentialStoreTest, SaveAndUpdateWriteWholePrivateFiles) {
    // Under this mask a plainly created file would get 0666 & ~022 = 0644, so the 0600 found below
    // must be set by the store itself.
    mode_t old = ::umask(022);
    // An older file readable by others is replaced by a private one.
    dir.write(".credential", "{}");
    ::chmod((dir.path() / ".credential").c_str(), 0644);
    CredentialStore store(crypto, dir.path());
    ASSERT_TRUE(save(store));
    EXPECT_EQ(modeOf(dir.path() / ".credential"), 0600u);

    std::string text = readAll(dir.path() / ".credential");
    Dict file = fileObject();
    std::vector<std::string> names;
    for (const auto& [k, v] : file)
        names.push_back(k);
    // Compared as a list, so the order of the keys in the file is fixed too, not just their
    // presence.
    EXPECT_EQ(names, (std::vector<std::string>{"nonce", "serverPublicKey", "email", "ciphertext",
                                               "version"}));
    // Serialising the parsed object again must give the same bytes, which pins the indentation and
    // escaping of the file.
    EXPECT_EQ(text, toJson(file, JSON_INDENT2_ASCII));
    EXPECT_EQ(file.at("version"), Value(1));
    EXPECT_EQ(base64Decode(file.at("nonce").asString()).size(), 12u);

    std::string newKey = crypto->generateKeyPair().publicKeyB64;
    ASSERT_TRUE(store.updateServerPublicKey(rawId, "a@b.test", newKey));
    EXPECT_EQ(modeOf(dir.path() / ".credential"), 0600u);
    Dict updated = fileObject();
    // The server key lies outside the sealed part, so changing it must leave nonce and ciphertext
    // as they were.
    EXPECT_EQ(updated.at("nonce"), file.at("nonce"));
    EXPECT_EQ(updated.at("ciphertext"), file.at("ciphertext"));
    EXPECT_EQ(updated.at("serverPublicKey"), Value(newKey));

    auto creds = store.loadCredentials(rawId, "a@b.test");
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->at("clientPrivateKey"), Value(keys.privateKeyB64));
    EXPECT_EQ(creds->at("clientPublicKey"), Value(keys.publicKeyB64));
    EXPECT_EQ(creds->at("deviceId"), Value("pub-id"));
    EXPECT_EQ(creds->at("serialNumber"), Value("acct-1"));
    EXPECT_EQ(creds->at("serverPublicKey"), Value(newKey));
    // Requires six fractional digits and a numeric UTC offset; a "Z" suffix or milliseconds would
    // fail.
    EXPECT_TRUE(std::regex_match(creds->at("createdAt").asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")))
        << creds->at("createdAt").asString();
    // A temporary file that outlived the save or the update would show up here.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), ".credential") << "left behind: " << entry.path();
    ::umask(old);
}

TEST_F(CredentialStoreTest, AWriteCutShortLeavesTheOldFileReadable) {
    CredentialStore store(crypto, dir.path());
    ASSERT_TRUE(save(store));
    std::string before = readAll(dir.path() / ".credential");

    // The child may write no file beyond 64 bytes: the new file fails part-way, as on a full
    // disk, before it could replace the old one.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit binds the child alone. With SIGXFSZ ignored first, a write past byte 64
        // returns an error instead of killing the process, so save() gets to report it.
        rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The different e-mail would make a replaced file visible to the parent. Leaving through
        // _exit() runs no destructors, so the child's copy of the fixture cannot touch the folder
        // still being checked.
        bool saved = save(store, "c@d.test");
        ::_exit(saved ? 10 : 20);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by a signal is ruled out first, as the exit code has meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 20) << "the cut write must report failure";
    EXPECT_EQ(readAll(dir.path() / ".credential"), before);
    EXPECT_TRUE(store.loadCredentials(rawId, "a@b.test"));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), ".credential") << "left behind: " << entry.path();
}

TEST_F(CredentialStoreTest, LoadRefusesInOrderWithItsLine) {
    CredentialStore store(crypto, dir.path());
    ASSERT_TRUE(save(store));
    const Dict good = fileObject();
    Bytes key = store.deriveKey(rawId, "a@b.test");
    // Seals any plaintext under the right key and stores the matching nonce, so decryption
    // succeeds and the refusal must come from the check of the decrypted content.
    auto sealedWith = [&](const std::string& plaintext) {
        Dict d = good;
        AESGCMResult box = crypto->encryptAESGCM(ByteView(key), std::string_view(plaintext));
        d.set("nonce", Value(base64Encode(box.nonce)));
        d.set("ciphertext", Value(base64Encode(box.ciphertext)));
        return d;
    };
    auto with = [&](const char* name, Value v) {
        Dict d = good;
        d.set(name, std::move(v));
        return d;
    };
    auto without = [&](const char* name) {
        Dict d = good;
        d.erase(name);
        return d;
    };
    // Carries two faults at once, a foreign e-mail and an undecryptable body. Getting only the
    // e-mail line proves that check comes first.
    Dict otherMailBadSeal = with("email", Value("x@y.test"));
    otherMailBadSeal.set("ciphertext", Value(base64Encode(std::string_view("garbage........."))));

    struct Case {
        const char* name;
        std::optional<Dict> file; // absent: no file
        std::string deviceId;
        std::string line; // absent line: loads
    };
    // The version is compared by value but not across types: 1.0 loads, while the text "1" is
    // refused even though its log line reads like the supported number.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, rawId, "[CREDENTIAL] No credential file found"},
        {"missing key", without("nonce"), rawId,
         "[CREDENTIAL] [ERROR] Invalid credential file format"},
        {"version 2", with("version", Value(2)), rawId,
         "[CREDENTIAL] [ERROR] Unsupported credential file version: 2"},
        {"version as text", with("version", Value("1")), rawId,
         "[CREDENTIAL] [ERROR] Unsupported credential file version: 1"},
        {"version 1.0 is version 1", with("version", Value(1.0)), rawId, ""},
        {"other e-mail, checked before decryption", otherMailBadSeal, rawId,
         "[CREDENTIAL] [ERROR] Email mismatch - credential file is for different email"},
        {"another machine", good, "ffffffffffffffffffffffffffffffff",
         "[CREDENTIAL] [ERROR] AES-GCM decryption failed"},
        {"changed ciphertext", with("ciphertext", Value(base64Encode(std::string_view(
                                                         std::string(80, 'x'))))),
         rawId, "[CREDENTIAL] [ERROR] AES-GCM decryption failed"},
        {"nonce not base64", with("nonce", Value("***")), rawId,
         "[CREDENTIAL] [ERROR] AES-GCM decryption failed"},
        {"sealed data lacks a key",
         sealedWith(R"({"clientPrivateKey":"k","clientPublicKey":"p","deviceId":"d"})"), rawId,
         "[CREDENTIAL] [ERROR] Invalid credential data format"},
        {"sealed data not an object", sealedWith("[1,2]"), rawId,
         "[CREDENTIAL] [ERROR] Invalid credential data format"},
    };
    for (const auto& c : cases) {
        // Clears the previous case's file, which the "no file" case depends on.
        fs::remove(dir.path() / ".credential");
        if (c.file) writeObject(*c.file);
        testing::CaptureLog log("addons.auth");
        auto loaded = store.loadCredentials(c.deviceId, "a@b.test");
        if (c.line.empty()) {
            EXPECT_TRUE(loaded) << c.name;
            EXPECT_TRUE(log.messages().empty()) << c.name;
        } else {
            EXPECT_FALSE(loaded) << c.name;
            // Comparing the whole list demands exactly one line, so a refusal may not go on to log
            // a later check as well.
            EXPECT_EQ(log.messages(), std::vector<std::string>{c.line}) << c.name;
        }
    }

    // Text that is not JSON at all throws, unlike the well-formed but unacceptable files above,
    // which return empty and log.
    dir.write(".credential", "{\"nonce\": ");
    EXPECT_THROW(store.loadCredentials(rawId, "a@b.test"), ValueError);
}

TEST_F(CredentialStoreTest, InfoDeleteAndServerKeyUpdateRefusals) {
    // Neither folder level exists yet; constructing the store creates both.
    CredentialStore store(crypto, dir.path() / "sub" / "dir");
    EXPECT_TRUE(fs::is_directory(dir.path() / "sub" / "dir"));
    EXPECT_FALSE(store.hasCredentials());
    EXPECT_FALSE(store.getCredentialInfo());
    // Deleting when there is nothing to delete counts as success.
    EXPECT_TRUE(store.deleteCredentials());
    {
        testing::CaptureLog log("addons.auth");
        EXPECT_FALSE(store.updateServerPublicKey(rawId, "a@b.test", "k"));
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"[CREDENTIAL] [ERROR] No credential file found"});
    }
    ASSERT_TRUE(save(store));
    // Takes neither device id nor e-mail, so it can report only what the file holds unsealed.
    auto info = store.getCredentialInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("email"), Value("a@b.test"));
    EXPECT_EQ(info->at("serverPublicKey"), Value(server));
    EXPECT_EQ(info->at("hasCredentials"), Value(true));
    EXPECT_EQ(info->at("filePath"), Value((dir.path() / "sub" / "dir" / ".credential").string()));

    std::string before = readAll(store.credentialFilePath());
    {
        testing::CaptureLog log("addons.auth");
        EXPECT_FALSE(store.updateServerPublicKey(rawId, "x@y.test", "k"));
        EXPECT_TRUE(log.contains("[CREDENTIAL] [ERROR] Email mismatch during server key update"));
        // The e-mail matches here, so the update gets as far as trial decryption, where the wrong
        // device id fails. Both refusals must leave the file's bytes alone.
        EXPECT_FALSE(store.updateServerPublicKey(std::string(32, 'f'), "a@b.test", "k"));
        EXPECT_TRUE(log.contains(
            "[CREDENTIAL] [ERROR] Cannot decrypt credentials - invalid deviceId/email"));
    }
    EXPECT_EQ(readAll(store.credentialFilePath()), before);

    // A store on an existing file uses that file.
    CredentialStore byPath(crypto, std::nullopt, store.credentialFilePath());
    EXPECT_TRUE(byPath.loadCredentials(rawId, "a@b.test"));
    EXPECT_TRUE(store.deleteCredentials());
    EXPECT_FALSE(store.hasCredentials());
    // With neither a folder nor a file path there is nowhere to store anything, so construction
    // throws.
    EXPECT_THROW(CredentialStore(crypto, std::nullopt), ValueError);
}

// A file cannot take the place of a directory, so the save must return false rather than throw,
// and leave the folder standing.
TEST_F(CredentialStoreTest, AFolderInThePlaceOfTheFileFailsTheSave) {
    fs::create_directory(dir.path() / ".credential");
    CredentialStore store(crypto, dir.path());
    testing::CaptureLog log("addons.auth");
    EXPECT_FALSE(save(store));
    EXPECT_TRUE(fs::is_directory(dir.path() / ".credential"));
}

} // namespace
} // namespace pwk
