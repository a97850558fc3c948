/*
 * Checks how secrets are looked up, cached and written back to a JSON file, using a temporary
 * folder tree in place of the real home. A lookup tries values already cached, then a non-empty
 * environment variable, then the file, which is loaded on first use. Tests that need to see
 * changed file contents therefore build a new SecretGetter instead of reusing one. The rest covers
 * the file's mode and layout, unusable files, what may reach the log, and use from several
 * threads.
 */
#include "bases/Settings/SecretGetter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "bases/Kernel/Errors.h"
#include "bases/Settings/SettingsTestSupport.h"
#include "bases/Settings/StorageLocator.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using test::countOf;
using test::LogCapture;
using test::readText;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::writeText;

class SecretGetterTest : public ::testing::Test {
protected:
    // root_ is declared first because the other members are built from its path. The comma
    // expression creates the work folder before the guard is given it, as a process cannot change
    // into a folder that does not exist. Clearing the storage variable keeps a value set on the
    // developer's machine from redirecting the locator.
    SecretGetterTest()
        : noOverride_(StorageLocator::STORAGE_ENV, std::nullopt),
          cwdGuard_((fs::create_directories(root_.path() / "work"), root_.path() / "work")),
          locator_(StorageLocator::Folders{root_.path() / "home" / ".parcelwick",
                                           root_.path() / "home" / ".config" / "parcelwick",
                                           root_.path() / "program"}) {}

    fs::path homeSecret() const { return root_.path() / "home" / ".parcelwick" / ".secret"; }

    TempDir root_;
    ScopedEnv noOverride_;
    ScopedCwd cwdGuard_;
    StorageLocator locator_;
};

TEST_F(SecretGetterTest, NonEmptyEnvironmentWinsAndEmptyFallsThroughToTheFile) {
    writeText(homeSecret(), R"({"PWK_T_KEY": "from-file"})");
    {
        ScopedEnv env("PWK_T_KEY", "from-env");
        SecretGetter secrets(locator_);
        EXPECT_EQ(secrets.get("PWK_T_KEY"), "from-env");
    }
    {
        ScopedEnv env("PWK_T_KEY", "");
        SecretGetter secrets(locator_);
        EXPECT_EQ(secrets.get("PWK_T_KEY"), "from-file");
    }
    SecretGetter secrets(locator_);
    EXPECT_EQ(secrets.get("PWK_T_MISSING"), std::nullopt);
}

TEST_F(SecretGetterTest, FileIsReadOnceAndOnlyNonEmptyValuesAreCached) {
    writeText(homeSecret(), R"({"A": "first", "E": ""})");
    SecretGetter secrets(locator_);
    EXPECT_EQ(secrets.get("A"), "first");
    EXPECT_EQ(secrets.get("E"), "");

    // Another process edits the file: not seen in this run.
    writeText(homeSecret(), R"({"A": "second", "B": "late"})");
    EXPECT_EQ(secrets.get("A"), "first");
    EXPECT_EQ(secrets.get("B"), std::nullopt);

    // The empty value was not cached, so a later environment value is seen; the cached one
    // keeps winning over the environment.
    ScopedEnv e("E", "now-set");
    ScopedEnv a("A", "env-a");
    EXPECT_EQ(secrets.get("E"), "now-set");
    EXPECT_EQ(secrets.get("A"), "first");
}

TEST_F(SecretGetterTest, AddCreatesTheFileForItsOwnerOnlyAndKeepsMemberOrder) {
    // With a umask of 0 nothing is masked off, so the 0600 checked below has to come from the mode
    // the code itself asks for.
    mode_t old = ::umask(0);
    SecretGetter secrets(locator_);
    secrets.add("SENTRY_DSN", "https://k@h/1");
    ::umask(old);

    struct stat st {};
    ASSERT_EQ(::stat(homeSecret().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readText(homeSecret()), "{\n  \"SENTRY_DSN\": \"https://k@h/1\"\n}");

    secrets.add("OTHER", "caf\xc3\xa9");
    // Changing an existing key keeps its place: SENTRY_DSN stays ahead of OTHER although it was
    // written last.
    secrets.add("SENTRY_DSN", "https://k@h/2");
    EXPECT_EQ(readText(homeSecret()),
              "{\n  \"SENTRY_DSN\": \"https://k@h/2\",\n  \"OTHER\": \"caf\\u00e9\"\n}");
    EXPECT_EQ(secrets.get("SENTRY_DSN"), "https://k@h/2");

    secrets.remove("SENTRY_DSN");
    secrets.remove("OTHER");
    // Removing the last member leaves an empty object; the file itself stays.
    EXPECT_EQ(readText(homeSecret()), "{}");
    EXPECT_EQ(secrets.get("OTHER"), std::nullopt);
    EXPECT_TRUE(fs::exists(homeSecret()));
}

TEST_F(SecretGetterTest, ExistingFileIsRewrittenInPlace) {
    // A mode other than the 0600 given to new files shows whether a rewrite keeps what the user
    // had set.
    writeText(homeSecret(), R"({"KEEP": "1"})");
    ::chmod(homeSecret().c_str(), 0640);
    struct stat before {};
    ASSERT_EQ(::stat(homeSecret().c_str(), &before), 0);

    SecretGetter secrets(locator_);
    secrets.add("NEW", "2");
    struct stat after {};
    ASSERT_EQ(::stat(homeSecret().c_str(), &after), 0);
    // The same inode means the file was written in place. Writing a temporary file and renaming it
    // over this one would give a new inode and lose the mode and any hard links.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    EXPECT_EQ(readText(homeSecret()), "{\n  \"KEEP\": \"1\",\n  \"NEW\": \"2\"\n}");
}

TEST_F(SecretGetterTest, RemoveNeverCreatesTheFileAndLeavesTheEnvironmentAlone) {
    ScopedEnv env("PWK_T_ENV_ONLY", "env-value");
    SecretGetter secrets(locator_);
    // The name exists only in the environment, so there is nothing to take out of the file and no
    // reason to create one.
    secrets.remove("PWK_T_ENV_ONLY");
    EXPECT_FALSE(fs::exists(homeSecret()));
    EXPECT_EQ(secrets.get("PWK_T_ENV_ONLY"), "env-value");
}

TEST_F(SecretGetterTest, UnusableFilesCountAsEmptyWithTheLoadWarning) {
    struct Case {
        const char* what;
        const char* content;
    };
    const Case cases[] = {{"invalid JSON", "{not json"},
                          {"array at the top", R"(["A"])"},
                          {"text at the top", R"("A")"}};
    // Each text is either broken JSON or valid JSON whose top level is not an object. Both must
    // log the warning once and still log the "Loaded" line, and lookups then behave as if the file
    // were empty.
    for (const Case& c : cases) {
        writeText(homeSecret(), c.content);
        SecretGetter secrets(locator_);
        LogCapture logs;
        EXPECT_EQ(secrets.get("A"), std::nullopt) << c.what;
        const std::string& text = logs.text();
        EXPECT_EQ(
            countOf(text, "[WARNING] bases.Settings.SecretGetter: Failed to load secret file " +
                              homeSecret().string() + ": "),
            1u)
            << c.what << "\n"
            << text;
        EXPECT_EQ(countOf(text, "[INFO] bases.Settings.SecretGetter: Loaded secret file " +
                                    homeSecret().string() + "\n"),
                  1u)
            << c.what << "\n"
            << text;
        // The next add rewrites the file with only the program's secrets.
        secrets.add("B", "b");
        EXPECT_EQ(readText(homeSecret()), "{\n  \"B\": \"b\"\n}") << c.what;
    }

    // A folder where the file should be: the read fails, same path.
    fs::remove(homeSecret());
    fs::create_directories(homeSecret());
    SecretGetter secrets(locator_);
    LogCapture logs;
    EXPECT_EQ(secrets.get("A"), std::nullopt);
    EXPECT_NE(logs.text().find("Failed to load secret file"), std::string::npos);
}

TEST_F(SecretGetterTest, MissingFileIsSilentAndValuesAreNeverLogged) {
    {
        SecretGetter secrets(locator_);
        LogCapture logs;
        EXPECT_EQ(secrets.get("A"), std::nullopt);
        EXPECT_EQ(logs.text(), "");
    }
    writeText(homeSecret(), R"({"SENTRY_DSN": "https://s3cr3t-key@host/9"})");
    SecretGetter secrets(locator_);
    LogCapture logs;
    EXPECT_EQ(secrets.get("SENTRY_DSN"), "https://s3cr3t-key@host/9");
    // Adding and removing are covered as well as loading, so the search for the marker text below
    // spans every operation that handles a value here.
    secrets.add("X", "another-s3cr3t");
    secrets.remove("X");
    EXPECT_NE(logs.text().find("Loaded secret file"), std::string::npos);
    EXPECT_EQ(logs.text().find("s3cr3t"), std::string::npos) << logs.text();
}

TEST_F(SecretGetterTest, PathFollowsTheLocator) {
    SecretGetter secrets(locator_);
    EXPECT_EQ(secrets.getPath(), homeSecret());
    // A .secret in the working folder takes precedence over the one at home. getPath() looks again
    // on each call, so the same object switches as soon as the file appears.
    writeText(root_.path() / "work" / ".secret", R"({"A": "current"})");
    EXPECT_EQ(secrets.getPath(), root_.path() / "work" / ".secret");
    EXPECT_EQ(secrets.get("A"), "current");

    // A write failure reaches the caller.
    SecretGetter blocked(locator_);
    // Swapping the file for a folder of the same name makes opening it for writing fail, even for
    // a user whom file modes would not stop.
    fs::remove(root_.path() / "work" / ".secret");
    fs::create_directories(root_.path() / "work" / ".secret");
    EXPECT_THROW(blocked.add("A", "b"), OSError);
}

TEST_F(SecretGetterTest, ConcurrentReadersAndWritersAgree) {
    SecretGetter secrets(locator_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread owns one key, so it must read back exactly what it just added, while all
        // eight rewrite the same file.
        threads.emplace_back([&secrets, t] {
            std::string key = "K" + std::to_string(t);
            for (int i = 0; i < 20; ++i) {
                secrets.add(key, std::to_string(i));
                EXPECT_EQ(secrets.get(key), std::to_string(i));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // A new getter has no cached values, so it proves that the file holds all eight keys. Each
    // must be "19", the last i of its loop; a lost update would leave an older number or no key.
    SecretGetter fresh(locator_);
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(fresh.get("K" + std::to_string(t)), "19");
}

} // namespace
} // namespace pwk
