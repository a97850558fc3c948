// `pwk keygen` with the real binary: the key files, their modes and lines, checked with
// openssl and python3-cryptography; the public key in a share's key proof end to end; the
// private key shared once and deleted; the refusals.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Core/cli/CliTestSupport.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "bases/crypto/CryptoInterface.h"

namespace {

using namespace clitest;

std::string linesFor(const std::string& name) {
    return "Generated RSA-2048 keypair:\n"
           "  Private key : " +
           name + ".pwkkey\n  Public key  : " + name + ".pwkpub  ← share with sender\n";
}

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class KeygenCommand : public BinaryTest {
protected:
    // `command` run by sh in the test folder; its exit status and its standard output.
    std::pair<int, std::string> shell(const std::string& command) {
        std::string full = "cd '" + dir_.string() + "' && (" + command + ") > shell.out 2>&1";
        int status = std::system(full.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(dir_ / "shell.out")};
    }

    Outcome keygen(const std::vector<std::string>& options, const std::string& tag = "keygen") {
        std::vector<std::string> argv{BINARY.string(), "--cli", "keygen"};
        argv.insert(argv.end(), options.begin(), options.end());
        return ProgramRun(dir_, argv, tag).wait(60s);
    }
};

TEST_F(KeygenCommand, WritesThePairWithItsModesAndLines) {
    struct Case {
        std::vector<std::string> options;
        std::string name;
    };
    for (const Case& c : {Case{{}, "recipient"}, Case{{"--name", ""}, "recipient"},
                          Case{{"--name", "alice"}, "alice"}}) {
        SCOPED_TRACE(c.name);
        // The same name twice: the first pair goes first (keygen never replaces one).
        fs::remove(dir_ / (c.name + ".pwkkey"));
        fs::remove(dir_ / (c.name + ".pwkpub"));
        Outcome o = keygen(c.options);
        ASSERT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_EQ(o.out, linesFor(c.name) +
                             "Share the public key file with the sender who will use:\n"
                             "  pwk share file.bin --recipient-auth pubkey "
                             "--recipient-public-key " +
                             c.name + ".pwkpub\n");
        fs::path priv = dir_ / (c.name + ".pwkkey"), pub = dir_ / (c.name + ".pwkpub");
        EXPECT_EQ(modeOf(priv), 0600u);
        EXPECT_EQ(modeOf(pub) & 0600u, 0600u);
        EXPECT_TRUE(readFile(priv).starts_with("-----BEGIN PRIVATE KEY-----\n"));
        EXPECT_TRUE(readFile(pub).starts_with("-----BEGIN PUBLIC KEY-----\n"));

        auto [textCode, text] = shell("openssl pkey -in " + c.name + ".pwkkey -noout -text");
        EXPECT_EQ(textCode, 0) << text;
        EXPECT_TRUE(text.starts_with("Private-Key: (2048 bit, 2 primes)")) << text;
        EXPECT_NE(text.find("publicExponent: 65537 (0x10001)"), std::string::npos);
        auto [cmpCode, cmpText] =
            shell("openssl pkey -in " + c.name + ".pwkkey -pubout | cmp - " + c.name + ".pwkpub");
        EXPECT_EQ(cmpCode, 0) << cmpText;
        auto [pubCode, pubText] = shell("openssl pkey -pubin -in " + c.name + ".pwkpub -noout");
        EXPECT_EQ(pubCode, 0) << pubText;
        auto [pyCode, pyText] = shell(
            "python3 -c 'import sys; from cryptography.hazmat.primitives.serialization import "
            "load_pem_private_key as l; k = l(open(sys.argv[1], \"rb\").read(), None); "
            "print(k.key_size)' " +
            c.name + ".pwkkey");
        EXPECT_EQ(pyCode, 0) << pyText;
        EXPECT_EQ(pyText, "2048\n");
    }
    // No temporary file stays beside the keys.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alice.pwkkey", "alice.pwkpub", "home", "keygen.err",
                                               "keygen.out", "recipient.pwkkey", "recipient.pwkpub",
                                               "shell.out"}));
}

// The private key file is never opened with any other mode: the only file created under its
// folder that holds key bytes is made by mkstemp (0600) and renamed to the target.
TEST_F(KeygenCommand, PrivateKeyIsOwnerOnlyFromItsFirstByte) {
    auto [code, trace] = shell("strace -f -e trace=openat,open,creat,rename,renameat,renameat2,"
                               "chmod,fchmod -o trace.txt " +
                               BINARY.string() + " --cli keygen > /dev/null && cat trace.txt");
    ASSERT_EQ(code, 0) << trace;
    std::istringstream in(trace);
    int renames = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("recipient.pwkkey") == std::string::npos) continue;
        if (line.find("rename") != std::string::npos) {
            ++renames;
            continue;
        }
        // mkstemp's own open: O_RDWR|O_CREAT|O_EXCL, 0600, on the hidden temporary name.
        if (line.find("O_CREAT") != std::string::npos) {
            EXPECT_NE(line.find(".recipient.pwkkey."), std::string::npos) << line;
            EXPECT_NE(line.find("O_EXCL"), std::string::npos) << line;
            EXPECT_NE(line.find(", 0600)"), std::string::npos) << line;
        }
        EXPECT_EQ(line.find("chmod"), std::string::npos) << line;
    }
    EXPECT_EQ(renames, 1) << trace;
    EXPECT_EQ(modeOf(dir_ / "recipient.pwkkey"), 0600u);
}

TEST_F(KeygenCommand, KeysWorkWithOpensslOaepBothWays) {
    ASSERT_EQ(keygen({}).code, 0);
    pwk::registerCryptoBackends();
    pwk::CryptoInterface crypto;
    std::string message = "the content key, 32 bytes long!!";
    writeFile(dir_ / "plain.bin", message);

    auto [encCode, encText] = shell(
        "openssl pkeyutl -encrypt -pubin -inkey recipient.pwkpub -pkeyopt rsa_padding_mode:oaep "
        "-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -in plain.bin -out by-openssl");
    ASSERT_EQ(encCode, 0) << encText;
    std::string sealed = readFile(dir_ / "by-openssl");
    pwk::Bytes opened = crypto.decryptRSAOAEP(
        readFile(dir_ / "recipient.pwkkey"),
        pwk::ByteView(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), message);

    pwk::Bytes ours = crypto.encryptRSAOAEP(
        crypto.loadRSAPublicKeyFromPEM(readFile(dir_ / "recipient.pwkpub")), message);
    writeFile(dir_ / "by-us", std::string(ours.begin(), ours.end()));
    auto [decCode, decText] =
        shell("openssl pkeyutl -decrypt -inkey recipient.pwkkey -pkeyopt rsa_padding_mode:oaep "
              "-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -in by-us -out back.bin");
    ASSERT_EQ(decCode, 0) << decText;
    EXPECT_EQ(readFile(dir_ / "back.bin"), message);
}

TEST_F(KeygenCommand, PublicKeyPassesASharesKeyProofEndToEnd) {
    ASSERT_EQ(keygen({"--name", "bob"}).code, 0);
    std::string content(150 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31 % 256);
    writeFile(dir_ / "source.bin", content);
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    ProgramRun share(dir_,
                     shareCommand({"source.bin", "--recipient-auth", "pubkey",
                                   "--recipient-public-key", "bob.pwkpub", "--max-downloads", "1"}),
                     "share");
    std::string link = share.waitForLine("http://127.0.0.1:");
    ASSERT_FALSE(link.empty()) << share.out() << share.err();

    Outcome refused = ProgramRun(dir_, {"curl", "-s", "-w", "\n%{http_code}", link}, "curl").wait();
    EXPECT_EQ(refused.out, "Invalid or missing credentials.\n401") << refused.out;

    Outcome got = ProgramRun(dir_,
                             {BINARY.string(), "--cli", "download", link, "--recipient-private-key",
                              "bob.pwkkey", "-o", "got.bin"},
                             "download", {"DISABLE_WEBRTC=True"})
                      .wait();
    EXPECT_EQ(got.code, 0) << got.out << got.err;
    EXPECT_TRUE(readFile(dir_ / "got.bin") == content);
    EXPECT_EQ(share.wait().code, 0);
}

TEST_F(KeygenCommand, ShareServesThePrivateKeyOnceThenDeletesItAndEnds) {
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string keyFile;
    };
    // A name that begins with "-" must still be shared as the key file, not read as an option.
    const std::vector<Case> cases{
        {"default name", {}, "recipient.pwkkey"},
        {"dash name with --json", {"--name=-x", "--json", "out.json"}, "-x.pwkkey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{BINARY.string(), "--cli", "keygen", "--share"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        std::string tag = "keyshare" + std::to_string(&c - cases.data());
        ProgramRun run(dir_, argv, tag, {"DISABLE_WEBRTC=True"});
        std::string link = run.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << run.out() << run.err();
        std::string out = run.out();
        std::string name = c.keyFile.substr(0, c.keyFile.size() - 7);
        EXPECT_TRUE(out.starts_with(linesFor(name) +
                                    "Sharing private key (download once, then auto-deleted).\n"
                                    "Tip: use --recipient-auth pickup or --recipient-auth pubkey "
                                    "to restrict who can download.\n\n"))
            << out;
        std::string key = readFile(dir_ / c.keyFile);
        ASSERT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n"));

        Outcome got = ProgramRun(dir_, {"curl", "-fsS", "-o", "got.pwkkey", link}, "curl").wait();
        EXPECT_EQ(got.code, 0) << got.err;
        EXPECT_EQ(readFile(dir_ / "got.pwkkey"), key);
        Outcome o = run.wait();
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        EXPECT_NE(o.out.find("Private key deleted: " + c.keyFile + "\n"), std::string::npos)
            << o.out;
        EXPECT_FALSE(fs::exists(dir_ / c.keyFile));
        EXPECT_TRUE(fs::exists(dir_ / (name + ".pwkpub")));
        Outcome again =
            ProgramRun(dir_, {"curl", "-fsS", "-o", "again.pwkkey", link}, "again").wait();
        EXPECT_NE(again.code, 0);

        if (c.options.size() > 1) {
            pwk::Dict json = pwk::parseJson(readFile(dir_ / "out.json")).asDict();
            EXPECT_EQ(json.at("file").asString(), (dir_ / c.keyFile).string());
        }
    }
}

// The download command saves a shared private key owner-only, as keygen wrote it, under the
// sender's name and under a name of the recipient's choosing alike.
TEST_F(KeygenCommand, ADownloadedPrivateKeyIsOwnerOnly) {
    writeFile(dir_ / "tunnels.json", LOCAL_TUNNELS);
    for (const std::vector<std::string>& output :
         {std::vector<std::string>{}, std::vector<std::string>{"-o", "mine.pwkkey"}}) {
        const std::string saved = output.empty() ? "recipient.pwkkey" : "mine.pwkkey";
        SCOPED_TRACE(saved);
        fs::remove(dir_ / "recipient.pwkkey");
        fs::remove(dir_ / "recipient.pwkpub");
        ProgramRun run(dir_, {BINARY.string(), "--cli", "keygen", "--share"}, "share-" + saved,
                       {"DISABLE_WEBRTC=True"});
        std::string link = run.waitForLine("http://127.0.0.1:");
        ASSERT_FALSE(link.empty()) << run.out() << run.err();
        std::string key = readFile(dir_ / "recipient.pwkkey");
        const fs::path inbox = dir_ / "inbox";
        fs::remove_all(inbox);
        fs::create_directories(inbox);
        std::vector<std::string> argv{BINARY.string(), "--cli", "download", link};
        argv.insert(argv.end(), output.begin(), output.end());
        Outcome got = ProgramRun(inbox, argv, "get-" + saved, {"DISABLE_WEBRTC=True"}).wait();
        EXPECT_EQ(got.code, 0) << got.out << got.err;
        EXPECT_EQ(readFile(inbox / saved), key);
        EXPECT_EQ(fs::status(inbox / saved).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(run.wait().code, 0);
    }
}

// A key pair may already be handed out: a second run with the same name, or a name whose
// private or public file alone exists (a dangling link included), writes nothing and says why.
TEST_F(KeygenCommand, NeverReplacesAKeyFile) {
    ASSERT_EQ(keygen({"--name", "bob"}).code, 0);
    std::string priv = readFile(dir_ / "bob.pwkkey"), pub = readFile(dir_ / "bob.pwkpub");
    writeFile(dir_ / "carol.pwkpub", "carol's public key\n");
    fs::create_symlink("nowhere", dir_ / "dave.pwkkey");
    struct Case {
        std::string name, taken;
    };
    for (const Case& c : {Case{"bob", "bob.pwkkey"}, Case{"carol", "carol.pwkpub"},
                          Case{"dave", "dave.pwkkey"}}) {
        SCOPED_TRACE(c.name);
        for (const auto& options : {std::vector<std::string>{"--name", c.name},
                                    std::vector<std::string>{"--name", c.name, "--share"}}) {
            Outcome again = keygen(options, "again");
            EXPECT_EQ(again.code, 1) << again.out << again.err;
            EXPECT_EQ(again.out,
                      c.taken + " already exists: choose another --name or move it away\n");
        }
    }
    EXPECT_EQ(readFile(dir_ / "bob.pwkkey"), priv);
    EXPECT_EQ(readFile(dir_ / "bob.pwkpub"), pub);
    EXPECT_EQ(readFile(dir_ / "carol.pwkpub"), "carol's public key\n");
    EXPECT_FALSE(fs::exists(dir_ / "carol.pwkkey"));
    EXPECT_FALSE(fs::exists(dir_ / "dave.pwkpub"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "dave.pwkkey"));
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST_F(KeygenCommand, RefusalsExitOne) {
    // Validation of the share options fails after the files are written: both stay.
    Outcome bad = keygen({"--share", "--pickup-code", "12345"});
    EXPECT_EQ(bad.code, 1) << bad.out << bad.err;
    EXPECT_NE(bad.out.find("Error: --pickup-code must be exactly 6 digits\n"), std::string::npos)
        << bad.out;
    EXPECT_EQ(bad.out.find("Sharing private key"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir_ / "recipient.pwkkey"));
    EXPECT_TRUE(fs::exists(dir_ / "recipient.pwkpub"));

    // A key file that cannot be written (its folder is a file): the error block, exit 1.
    writeFile(dir_ / "blocked", "a file\n");
    Outcome blocked = keygen({"--name", "blocked/key"}, "blocked");
    EXPECT_EQ(blocked.code, 1) << blocked.out << blocked.err;
    EXPECT_NE(blocked.out.find("Oops, something went wrong: "), std::string::npos) << blocked.out;
    EXPECT_EQ(blocked.out.find("Generated RSA-2048 keypair:"), std::string::npos);
    EXPECT_EQ(readFile(dir_ / "blocked"), "a file\n");

    // A folder the user may not write to: permission denied ends with 1 and no message.
    if (fs::exists("/usr/bin/setpriv")) {
        Outcome denied = ProgramRun(dir_,
                                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     BINARY.string(), "--cli", "keygen", "--name", "denied"},
                                    "denied")
                             .wait(60s);
        EXPECT_EQ(denied.code, 1) << denied.out << denied.err;
        EXPECT_EQ(denied.out, "");
        EXPECT_EQ(denied.err.find("Oops"), std::string::npos) << denied.err;
        EXPECT_FALSE(fs::exists(dir_ / "denied.pwkkey"));
    }

    Outcome usage = keygen({"--name"}, "usage");
    EXPECT_EQ(usage.code, 2) << usage.out << usage.err;
}

} // namespace
