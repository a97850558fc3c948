#include "addons/GUI/GUIPreferences.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "addons/GUI/GUIMain.h"
#include "addons/ShellIntegration/ShellIntegration.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Version.h"
#include "fixtures/CaptureLog.h"
#include "support/RunCommand.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

const char* const DEVICE_A = "0123456789abcdef0123456789abcdef";
const char* const DEVICE_B = "fedcba9876543210fedcba9876543210";

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

class GUIPreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_.path() / GUI_PREFERENCES_FILE;
        deviceId_ = DEVICE_A;
        PreferenceSeams& seams = preferenceSeams();
        seams.path = [this] { return file_; };
        seams.deviceId = [this] { return deviceId_; };
        seams.setupTor = [](bool) {
            return std::pair<std::optional<ProxyConfig>, std::optional<std::string>>();
        };
    }
    void TearDown() override {
        preferenceSeams() = PreferenceSeams();
        guiSeams() = GUISeams{};
        setPrintSink({});
        setCompatibilityChecker({});
    }

    // One whole run of the form's body, as an in-process run makes it; the driver's calls
    // and the printed lines are kept.
    int runOnce(const std::vector<std::string>& words) {
        loadKernel();
        setCompatibilityChecker([] {
            return CompatibilityAnswer{true, publicVersion(), publicVersion()};
        });
        printed_.clear();
        setPrintSink([this](std::string_view line) { printed_ += line; });
        guiSeams() = GUISeams{};
        guiSeams().applyPreferences = applyGUIPreferences;
        ShareDriverFn driver = [this](Arguments& a, const std::optional<ProxyConfig>& p) {
            ++driverCalls_;
            seen_ = a.copy();
            seenProxy_ = p;
            return 0;
        };
        driverCalls_ = 0;
        return runGUIMain(driver, GUIRunContext{words, dir_.path() / "pwk", false, true});
    }

    std::string printed_;
    int driverCalls_ = 0;
    Arguments seen_;
    std::optional<ProxyConfig> seenProxy_;

    std::string python(const std::string& script) {
        fs::path py = dir_.path() / "check.py";
        writeAll(py, script);
        auto r = test::runShell("python3 " + test::shellQuote(py.string()) + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }

    test::TempDir dir_{"pwk-guiprefs"};
    fs::path file_;
    std::string deviceId_;
};

TEST_F(GUIPreferencesTest, MissingOrBrokenFileGivesTheDefaultsInTableOrder) {
    const std::vector<std::string> keys = {"e2eeEnabled",
                                           "torPrivacyEnabled",
                                           "authEnabled",
                                           "authMode",
                                           "authUserEnc",
                                           "authPasswordEnc",
                                           "shellIntegrationEnabled",
                                           "shellIntegrationIdentity"};
    for (const char* content : {"", "{not json", "[1, 2]", "\"text\""}) {
        if (*content) writeAll(file_, content);
        Dict prefs = loadGUIPreferences();
        std::vector<std::string> seen;
        for (const auto& [key, value] : prefs)
            seen.push_back(key);
        EXPECT_EQ(seen, keys) << content;
        EXPECT_EQ(prefs.get("authMode"), Value("random")) << content;
        EXPECT_EQ(prefs.get("authEnabled"), Value(false)) << content;
        EXPECT_TRUE(prefs.get("authPasswordEnc").isNull()) << content;
    }
}

TEST_F(GUIPreferencesTest, SavedFileIsOwnersOnlyAndReadsAsPythonWritesIt) {
    // An older file, readable by everyone, with keys this program does not know.
    writeAll(file_, "{\"zeta\": {\"b\": [1, 2.5, null]}, \"e2eeEnabled\": true, "
                    "\"note\": \"caf\\u00e9 \\ud83d\\ude00 \\u4e2d\"}");
    ::chmod(file_.c_str(), 0644);
    mode_t old = ::umask(022);
    Dict prefs = loadGUIPreferences();
    prefs.set("authEnabled", true);
    saveGUIPreferences(prefs);
    ::umask(old);

    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    std::string text = readAll(file_);
    fs::path py = dir_.path() / "dump.py";
    std::string out = python("import json,sys\n"
                             "t=open(" +
                             test::shellQuote(file_.string()) +
                             ",encoding='utf-8').read()\n"
                             "sys.stdout.write(json.dumps(json.loads(t),indent=2))\n");
    EXPECT_EQ(text, out);
    // Known keys first in their order, then the unknown ones in file order.
    Dict back = parseJson(text).asDict();
    std::vector<std::string> order;
    for (const auto& [key, value] : back)
        order.push_back(key);
    ASSERT_EQ(order.size(), 10u);
    EXPECT_EQ(order[0], "e2eeEnabled");
    EXPECT_EQ(order[8], "zeta");
    EXPECT_EQ(order[9], "note");
    EXPECT_EQ(back.get("e2eeEnabled"), Value(true));
    EXPECT_EQ(back.get("authEnabled"), Value(true));
}

TEST_F(GUIPreferencesTest, FailedSaveLeavesTheFileAsItWas) {
    // A disk that fills up half-way: the file-size limit makes every write past it fail.
    Dict prefs = loadGUIPreferences();
    prefs.set("authUserEnc", _encryptAuthValue(std::string("alice")));
    saveGUIPreferences(prefs);
    std::string before = readAll(file_);
    ASSERT_FALSE(before.empty());

    prefs.set("padding", std::string(64 * 1024, 'x'));
    testing::CaptureLog log("addons.GUI.GUIPreferences");
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    saveGUIPreferences(prefs);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_TRUE(log.contains("Failed to save GUI preferences: "));
    EXPECT_EQ(readAll(file_), before);
    EXPECT_EQ(_decryptAuthValue(loadGUIPreferences().get("authUserEnc")), "alice");
    // Nothing of the failed attempt stays beside the file.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir_.path()))
        entries += e.path().filename() != "check.py";
    EXPECT_EQ(entries, 1u);
}

TEST_F(GUIPreferencesTest, EncryptedValuesMatchAnIndependentImplementation) {
    Value ours = _encryptAuthValue(std::string("s3cr\xc3\xa9t pw"));
    ASSERT_TRUE(ours.isDict());
    std::string oursJson = toJson(ours, JSON_COMPACT_ASCII);
    const std::string helper =
        "import base64,json,os,sys\n"
        "from cryptography.hazmat.primitives.hashes import SHA256\n"
        "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "def key(d): return HKDF(SHA256(),32,None,b'parcelwick-gui-auth-preferences')"
        ".derive(d.encode())\n";
    std::string plain = python(helper + "v=json.loads(" + test::shellQuote(oursJson) +
                               ")\n"
                               "n=base64.b64decode(v['nonce']); assert len(n)==12\n"
                               "sys.stdout.write(AESGCM(key('" +
                               DEVICE_A +
                               "')).decrypt(n,base64.b64decode(v['ciphertext']),None)"
                               ".decode())\n");
    EXPECT_EQ(plain, "s3cr\xc3\xa9t pw");

    std::string theirs = python(helper +
                                "n=os.urandom(12)\n"
                                "c=AESGCM(key('" +
                                DEVICE_A +
                                "')).encrypt(n,'密碼 pw'.encode(),None)\n"
                                "sys.stdout.write(json.dumps({'nonce':base64.b64encode(n)"
                                ".decode(),'ciphertext':base64.b64encode(c).decode()}))\n");
    Value payload = parseJson(theirs);
    EXPECT_EQ(_decryptAuthValue(payload), "密碼 pw");

    // Another device: absent, with the warning, never an exception.
    deviceId_ = DEVICE_B;
    testing::CaptureLog log("addons.GUI.GUIPreferences");
    EXPECT_EQ(_decryptAuthValue(payload), std::nullopt);
    EXPECT_TRUE(log.contains("Failed to decrypt auth preference: "));
}

TEST_F(GUIPreferencesTest, ValuesThatAreNotWholeDecryptToAbsentQuietly) {
    Value good = _encryptAuthValue(std::string("pwk"));
    Value again = _encryptAuthValue(std::string("pwk"));
    EXPECT_NE(good.asDict().get("nonce"), again.asDict().get("nonce"));
    EXPECT_NE(good.asDict().get("ciphertext"), again.asDict().get("ciphertext"));
    EXPECT_EQ(_decryptAuthValue(again), "pwk");

    testing::CaptureLog log("addons.GUI.GUIPreferences");
    Dict noNonce = good.asDict();
    noNonce.set("nonce", "");
    Dict noCipher = good.asDict();
    noCipher.set("ciphertext", "");
    for (const Value& v : {Value(), Value(Dict{}), Value("text"), Value(noNonce), Value(noCipher),
                           Value(Dict{{"nonce", good.asDict().get("nonce")}})})
        EXPECT_EQ(_decryptAuthValue(v), std::nullopt) << toJson(v, JSON_COMPACT_ASCII);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(_encryptAuthValue(std::nullopt).isNull());

    // Without a device identifier nothing is encrypted, and the user is told by the log.
    deviceId_ = "";
    EXPECT_TRUE(_encryptAuthValue(std::string("pwk")).isNull());
    EXPECT_TRUE(log.contains("Failed to encrypt auth preference: "));
    EXPECT_THROW(_deriveAuthSecretKey(), RuntimeError);
}

TEST_F(GUIPreferencesTest, RandomPasswordsAreSixteenUrlSafeCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string pw = _generateRandomPassword();
        ASSERT_EQ(pw.size(), 16u) << pw;
        for (char c : pw)
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << pw;
        seen.insert(pw);
    }
    EXPECT_EQ(seen.size(), 200u);
}

struct RunCase {
    const char* name;
    std::string prefs; // JSON laid over the defaults
    bool torFound;
    bool starts;
    const char* printed; // a line the run prints, or ""
};

TEST_F(GUIPreferencesTest, RunsGetTheProtectionAskedForOrDoNotStart) {
    // A fixed password stored on another machine: it cannot be decrypted here.
    deviceId_ = DEVICE_B;
    const std::string foreign =
        toJson(_encryptAuthValue(std::string("elsewhere")), JSON_COMPACT_ASCII);
    deviceId_ = DEVICE_A;
    const std::vector<RunCase> cases = {
        {"e2ee", R"({"e2eeEnabled": true})", false, true, ""},
        {"random", R"({"authEnabled": true})", false, true, ""},
        {"fixed",
         R"({"authEnabled": true, "authMode": "fixed", "authPasswordEnc": )" +
             toJson(_encryptAuthValue(std::string("open sesame")), JSON_COMPACT_ASCII) + "}",
         false, true, ""},
        {"fixed undecryptable",
         R"({"authEnabled": true, "authMode": "fixed", "authPasswordEnc": )" + foreign + "}", false,
         false,
         "Password protection is on, but its password cannot be read on this computer, so "
         "nothing is shared."},
        {"tor absent", R"({"torPrivacyEnabled": true})", false, false,
         "Tor privacy mode enabled but Tor not running"},
        {"tor found", R"({"torPrivacyEnabled": true})", true, true, ""},
    };
    fs::path shared = dir_.write("a.bin", "a");
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(file_, c.prefs);
        ProxyConfig tor;
        tor.type = "socks5";
        tor.host = "127.0.0.1";
        tor.port = 9150;
        preferenceSeams().setupTor = [&](bool verify) {
            EXPECT_FALSE(verify);
            using R = std::pair<std::optional<ProxyConfig>, std::optional<std::string>>;
            return c.torFound ? R(tor, std::string("socks5://127.0.0.1:9150")) : R();
        };
        int code = runOnce({shared.string(), "--no-upload"});
        EXPECT_EQ(code, c.starts ? 0 : 1) << printed_;
        EXPECT_EQ(driverCalls_, c.starts ? 1 : 0);
        if (*c.printed) {
            EXPECT_NE(printed_.find(c.printed), std::string::npos) << printed_;
        }
        EXPECT_EQ(printed_.find("Continuing in normal mode"), std::string::npos) << printed_;
        EXPECT_EQ(printed_.find("continuing without it"), std::string::npos) << printed_;
        if (!c.starts) continue;
        const std::string name = c.name;
        EXPECT_EQ(seen_.flag("e2ee"), name == "e2ee");
        EXPECT_EQ(seen_.flag("forceRelay"), name == "tor found");
        if (name == "random" || name == "fixed") {
            EXPECT_EQ(seen_.str("authUser"), "pwk");
            auto pw = seen_.str("authPassword");
            ASSERT_TRUE(pw);
            if (name == "fixed") {
                EXPECT_EQ(*pw, "open sesame");
            } else {
                EXPECT_EQ(pw->size(), 16u);
            }
            // Copy Password finds the run's password in the file.
            EXPECT_EQ(_decryptAuthValue(loadGUIPreferences().get("authPasswordEnc")), *pw);
        } else {
            EXPECT_FALSE(seen_.str("authPassword"));
        }
        if (name == "tor found") {
            ASSERT_TRUE(seenProxy_);
            EXPECT_EQ(seenProxy_->port, 9150);
        }
    }
}

TEST_F(GUIPreferencesTest, ArgumentsFileProxyBeatsTor) {
    writeAll(file_, R"({"torPrivacyEnabled": true})");
    ProxyConfig tor;
    tor.type = "socks5";
    tor.host = "127.0.0.1";
    tor.port = 9150;
    preferenceSeams().setupTor = [&](bool) {
        return std::pair<std::optional<ProxyConfig>, std::optional<std::string>>(tor, "x");
    };
    ProxyConfig own;
    own.type = "http";
    own.host = "127.0.0.1";
    own.port = 3128;
    std::optional<ProxyConfig> proxy = own;
    Arguments args;
    ASSERT_TRUE(applyGUIPreferences(args, proxy));
    EXPECT_EQ(proxy, own);
    EXPECT_EQ(args.get("forceRelay"), Value(true));
}

// An integration whose status names this executable's identity, as the platform ones do.
class FakeIntegration : public ShellIntegration {
public:
    struct State {
        bool supported = true;
        bool enabled = false;
        std::optional<IntegrationIdentity> identity;
        bool failInstall = false;
        int installs = 0;
    };
    explicit FakeIntegration(State& s) : s_(s) {}
    bool supported() const override { return s_.supported; }
    IntegrationStatus status() const override {
        IntegrationStatus st;
        st.supported = s_.supported;
        st.enabled = s_.enabled;
        if (!s_.supported) st.reason = "no desktop here";
        if (s_.supported) st.identity = s_.identity;
        return st;
    }
    IntegrationStatus setEnabled(bool enabled) override {
        if (s_.failInstall) throw ShellIntegrationError("cannot write entries");
        ++s_.installs;
        s_.enabled = enabled;
        s_.identity = IntegrationIdentity{MODE_LINUX, "/opt/new/pwk"};
        return status();
    }

private:
    State& s_;
};

TEST_F(GUIPreferencesTest, ReconcileMatchesTheEntriesToThisExecutable) {
    const std::string moved =
        R"({"shellIntegrationEnabled": true, "shellIntegrationIdentity": {"mode": "linux-open-with", "target": "/opt/old/pwk"}})";
    const std::string current =
        R"({"shellIntegrationEnabled": true, "shellIntegrationIdentity": {"mode": "linux-open-with", "target": "/opt/new/./pwk"}})";
    struct Case {
        const char* name;
        std::string prefs;
        FakeIntegration::State state;
        int installs;
        bool storedEnabled;
        const char* storedTarget; // "" for null
        const char* logLine;
    };
    auto state = [](bool supported, bool enabled, std::optional<IntegrationIdentity> identity,
                    bool failInstall) {
        FakeIntegration::State st;
        st.supported = supported;
        st.enabled = enabled;
        st.identity = std::move(identity);
        st.failInstall = failInstall;
        return st;
    };
    std::vector<Case> cases = {
        {"off", R"({"shellIntegrationEnabled": false})", state(true, false, {}, false), 0, false,
         "", ""},
        {"unsupported", moved, state(false, false, {}, false), 0, false, "",
         "Disabled OS context menu preference on unsupported build: no desktop here"},
        {"same", current, state(true, true, IntegrationIdentity{MODE_LINUX, "/opt/new/pwk"}, false),
         0, true, "/opt/new/./pwk", ""},
        {"moved", moved, state(true, true, IntegrationIdentity{MODE_LINUX, "/opt/new/pwk"}, false),
         1, true, "/opt/new/pwk", "Reconciled OS context menu integration with current executable"},
        {"missing", current, state(true, false, {}, false), 1, true, "/opt/new/pwk",
         "Reconciled OS context menu integration with current executable"},
        {"fails", moved, state(true, false, {}, true), 0, false, "",
         "Failed to reconcile OS context menu integration: cannot write entries"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(file_, c.prefs);
        preferenceSeams().buildIntegration = [&c] {
            return std::unique_ptr<ShellIntegration>(new FakeIntegration(c.state));
        };
        testing::CaptureLog log("addons.GUI.GUIPreferences");
        Dict after = reconcileShellIntegrationPreference();
        EXPECT_EQ(c.state.installs, c.installs);
        Dict stored = loadGUIPreferences();
        EXPECT_EQ(stored, after);
        EXPECT_EQ(stored.get("shellIntegrationEnabled"), Value(c.storedEnabled));
        Value identity = stored.get("shellIntegrationIdentity");
        if (*c.storedTarget) {
            ASSERT_TRUE(identity.isDict());
            EXPECT_EQ(identity.asDict().get("target"), Value(c.storedTarget));
        } else if (std::string(c.name) != "off") {
            EXPECT_TRUE(identity.isNull());
        }
        if (*c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine));
        }
    }
}

TEST(GUIPreferencesWorker, AWorkerStartReinstallsEntriesMadeForAnotherCopy) {
    test::TempDir dir("pwk-guiprefs-worker");
    fs::path home = dir.path() / "home";
    fs::create_directories(home);
    fs::path prefs = dir.path() / GUI_PREFERENCES_FILE;
    writeAll(prefs, R"({"shellIntegrationEnabled": true, "shellIntegrationIdentity": )"
                    R"({"mode": "linux-open-with", "target": "/opt/old/pwk"}})");
    fs::path exe = fs::path(PWK_BINARY_DIR) / "pwk";
    std::string command =
        "cd " + test::shellQuote(dir.path().string()) +
        " && env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + test::shellQuote(home.string()) +
        " XDG_DATA_HOME=" + test::shellQuote((home / "data").string()) + " GUI_WORKER=1 " +
        test::shellQuote(exe.string()) + " --ignore-gui " +
        test::shellQuote((dir.path() / "missing").string()) + " --no-upload >/dev/null 2>&1";
    test::runShell(command);
    Value stored = parseJson(readAll(prefs));
    ASSERT_TRUE(stored.isDict());
    EXPECT_EQ(stored.asDict().get("shellIntegrationEnabled"), Value(true));
    Value identity = stored.asDict().get("shellIntegrationIdentity");
    ASSERT_TRUE(identity.isDict()) << readAll(prefs);
    EXPECT_EQ(identity.asDict().get("mode"), Value(MODE_LINUX));
    EXPECT_EQ(fs::path(identity.asDict().get("target").asString()), fs::canonical(exe));
    std::string entry = readAll(home / "data" / "applications" / "parcelwick-share.desktop");
    EXPECT_NE(entry.find(fs::canonical(exe).string()), std::string::npos) << entry;
}

TEST(GUIPreferencesWorker, OnlyTheFirstStartTurnsErrorReportingOn) {
    test::TempDir dir("pwk-guiprefs-reporting");
    fs::path home = dir.path() / "home";
    fs::create_directories(home);
    const std::string dsn = "http://k@127.0.0.1:9/0";
    fs::path exe = fs::path(PWK_BINARY_DIR) / "pwk";
    auto start = [&] {
        test::runShell("cd " + test::shellQuote(dir.path().string()) +
                       " && env -u DISPLAY -u WAYLAND_DISPLAY -u SENTRY_DSN HOME=" +
                       test::shellQuote(home.string()) + " PWK_REPORTING_DSN=" + dsn +
                       " GUI_WORKER=1 " + test::shellQuote(exe.string()) + " --ignore-gui " +
                       test::shellQuote((dir.path() / "missing").string()) +
                       " --no-upload >/dev/null 2>&1");
    };
    fs::path secret = home / ".parcelwick" / ".secret";
    start();
    Value stored = parseJson(readAll(secret));
    ASSERT_TRUE(stored.isDict()) << readAll(secret);
    EXPECT_EQ(stored.asDict().get("SENTRY_DSN"), Value(dsn));
    // Switched off: the file stays without it, and later starts leave it so.
    writeAll(secret, "{}");
    start();
    start();
    EXPECT_EQ(parseJson(readAll(secret)), Value(Dict{}));
}

} // namespace
} // namespace pwk
