/*
 * Checks how the program tells whether it was installed from a store, without needing a Mac or
 * Windows machine. Platform name, environment, home folder and package API are all passed in, so
 * each answer can be provoked with made-up values. The plain answer functions are tested with
 * tables first, then the detector that wraps them, with counters proving that it asks once and
 * only on the matching platform. The last test uses the real process and has a fixed answer only
 * on Linux.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "bases/Settings/StoreHelper.h"
#include "fixtures/CaptureLog.h"

namespace pwk {
namespace {

// The map is captured by value, so the returned lookup stays valid after the temporary table entry
// or argument is gone.
EnvironmentLookup envOf(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(StoreHelperTest, AppleStoreAnswers) {
    struct Case {
        const char* platform;
        std::map<std::string, std::string> env;
        const char* home;
        bool store;
    };
    // On Darwin, either a non-empty container id or a home below Library/Containers that ends in
    // Data is enough. A trailing slash does not matter, but a further folder such as Documents
    // does. The same values on Linux or Windows give false.
    const Case cases[] = {
        {"Darwin", {{"APP_SANDBOX_CONTAINER_ID", "com.example.app"}}, "/Users/u", true},
        {"Darwin", {{"APP_SANDBOX_CONTAINER_ID", ""}}, "/Users/u", false},
        {"Darwin", {}, "/Users/u/Library/Containers/x/Data", true},
        {"Darwin", {}, "/Users/u/Library/Containers/x/Data/", true},
        {"Darwin", {}, "/Users/u/Library/Containers/x/Data/Documents", false},
        {"Darwin", {}, "/Users/u/Library/Containers/x/Data/Data", true},
        {"Darwin", {}, "/Users/u/Data", false},
        {"Darwin", {}, "/Users/u", false},
        {"Darwin", {}, "", false},
        {"Linux", {{"APP_SANDBOX_CONTAINER_ID", "x"}}, "/Users/u/Library/Containers/x/Data", false},
        {"Windows",
         {{"APP_SANDBOX_CONTAINER_ID", "x"}},
         "/Users/u/Library/Containers/x/Data",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.home);
        EXPECT_EQ(appleStoreAnswer(c.platform, envOf(c.env), c.home), c.store);
    }
}

// A fake package API answering its calls in turn; `throws` makes it unreachable.
struct FakePackageApi {
    // Each entry reads as return code, length, name, in the order the calls are made.
    std::vector<PackageNameCall> answers;
    bool throws = false;
    std::vector<std::uint32_t> lengths; // the length of every call
    // The probe keeps a pointer to this object, so the fake must outlive whatever holds the probe.
    PackageNameProbe probe() {
        return [this](std::uint32_t length) {
            // Recorded before anything is thrown, so even the unreachable case shows its one call,
            // with length 0.
            lengths.push_back(length);
            if (throws) throw std::runtime_error("no kernel32");
            if (lengths.size() > answers.size()) throw std::runtime_error("unexpected call");
            return answers[lengths.size() - 1];
        };
    }
};

TEST(StoreHelperTest, WindowsPackageAnswers) {
    struct Case {
        const char* name;
        std::vector<PackageNameCall> answers;
        bool throws;
        bool packaged;
        std::optional<std::string> packageName;
        std::vector<std::uint32_t> lengths;
        const char* debugLine; // empty: none of the lines below
    };
    // The name has 20 characters; the 21 in the rows below leaves room for the terminating null.
    const std::string full = "Pwk_1.0.0.0_x64__abc";
    // The protocol in numbers: the first call passes length 0, and code 122 with length 21 leads
    // to a second call with 21, whose code 0 delivers the name. Code 15700 on the first call ends
    // it silently as not packaged. Other codes, or an exception, also mean not packaged but leave
    // a debug line.
    const Case cases[] = {
        {"not packaged", {{15700, 0, ""}}, false, false, std::nullopt, {0}, ""},
        {"odd first code",
         {{5, 0, ""}},
         false,
         false,
         std::nullopt,
         {0},
         "GetCurrentPackageFullName unexpected rc=5"},
        {"packaged", {{122, 21, ""}, {0, 21, full}}, false, true, full, {0, 21}, ""},
        {"second call fails",
         {{122, 21, ""}, {87, 21, ""}},
         false,
         false,
         std::nullopt,
         {0, 21},
         "GetCurrentPackageFullName failed on second call rc=87"},
        {"unreachable",
         {},
         true,
         false,
         std::nullopt,
         {0},
         "Failed to check Windows package status: no kernel32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePackageApi api{c.answers, c.throws, {}};
        // Must exist before the call below, or the debug line would be missed.
        testing::CaptureLog log("bases.Settings.StoreHelper");
        auto answer = windowsPackageAnswer("Windows", api.probe());
        EXPECT_EQ(answer.packaged, c.packaged);
        EXPECT_EQ(answer.packageName, c.packageName);
        EXPECT_EQ(api.lengths, c.lengths);
        std::string expected = c.debugLine;
        if (expected.empty()) {
            // front() is safe on an empty list here, because the streamed part is evaluated only
            // when the check fails.
            EXPECT_TRUE(log.messages().empty()) << log.messages().front();
        } else {
            EXPECT_TRUE(log.contains(expected)) << expected;
        }
    }
}

TEST(StoreHelperTest, DetectorAsksOnceAndOnlyOnItsPlatform) {
    for (const char* platform : {"Linux", "Darwin"}) {
        SCOPED_TRACE(platform);
        // The answers would make a package if they were asked for, so a false result together with
        // no recorded lengths shows that the API was left alone.
        FakePackageApi api{{{122, 5, ""}, {0, 5, "pkg"}}, false, {}};
        StoreDetector d(platform, envOf({}), "/home/u", api.probe());
        EXPECT_FALSE(d.isWindowsStore());
        EXPECT_FALSE(d.getPackageName());
        EXPECT_FALSE(d.isPackaged());
        EXPECT_TRUE(api.lengths.empty());
    }
    FakePackageApi api{{{122, 4, ""}, {0, 4, "pkg"}}, false, {}};
    int envReads = 0;
    StoreDetector d(
        "Windows",
        [&](const std::string&) {
            ++envReads;
            return std::optional<std::string>("x");
        },
        "/Users/u/Library/Containers/x/Data", api.probe());
    // The first question runs the probe; the later ones are answered from the kept result. A third
    // call would find no prepared answer and throw.
    EXPECT_EQ(d.getPackageName(), "pkg");
    EXPECT_TRUE(d.isWindowsStore());
    EXPECT_TRUE(d.isPackaged());
    EXPECT_FALSE(d.isAppleStore());
    EXPECT_EQ(api.lengths.size(), 2u); // one probe (two calls) for the whole life
    // The home folder and variable would both pass for an Apple sandbox, yet on Windows the
    // environment is not even looked at.
    EXPECT_EQ(envReads, 0);

    int reads = 0;
    // No package API is handed over, as Darwin has no use for one.
    StoreDetector mac("Darwin",
                      [&](const std::string&) {
                          ++reads;
                          return std::optional<std::string>("sandbox");
                      },
                      "/Users/u", {});
    EXPECT_TRUE(mac.isAppleStore());
    EXPECT_TRUE(mac.isPackaged());
    EXPECT_TRUE(mac.isAppleStore());
    // Three questions, one read: the Apple answer is kept as well.
    EXPECT_EQ(reads, 1);
}

TEST(StoreHelperTest, RunningProcessOnLinuxIsNoStoreInstall) {
#if defined(__linux__)
    testing::CaptureLog log("bases.Settings.StoreHelper");
    EXPECT_FALSE(StoreHelper::isAppleStore());
    EXPECT_FALSE(StoreHelper::isWindowsStore());
    EXPECT_FALSE(StoreHelper::isPackaged());
    EXPECT_FALSE(StoreHelper::getPackageName());
    EXPECT_TRUE(log.messages().empty()); // the package API was not tried
#else
    // Elsewhere the result depends on how the test program itself was installed or started.
    GTEST_SKIP() << "only Linux has a known answer here";
#endif
}

} // namespace
} // namespace pwk
