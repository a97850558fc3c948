#include "bases/Kernel/Singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/NameRegistry.h"

namespace pwk {
namespace {

struct Configured : Singleton<Configured> {
    std::string root;
    int initializations = 0;
    void initialize(std::string r = "default") {
        root = std::move(r);
        ++initializations;
    }
};

struct Base : Singleton<Base> {
    virtual ~Base() = default;
};

struct Counted : Singleton<Counted> {
    static std::atomic<int> made;
    Counted() { ++made; }
    void initialize() {}
};
std::atomic<int> Counted::made{0};

// Initialising one singleton makes another: the creation lock must not be held.
struct Outer : Singleton<Outer> {
    Configured* inner = nullptr;
    void initialize() { inner = &Configured::instance("from-outer"); }
};

TEST(SingletonTest, FirstConstructionArgumentsWin) {
    auto& first = Configured::instance("/first");
    auto& second = Configured::instance("/second");
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first.root, "/first");
    EXPECT_EQ(first.initializations, 1);
    EXPECT_EQ(&Configured::getInstance(), &first);
    EXPECT_EQ(&Outer::getInstance().inner->root, &first.root);
}

TEST(SingletonTest, ConcurrentFirstUseCreatesOnce) {
    std::vector<std::thread> threads;
    std::vector<Counted*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = &Counted::getInstance(); });
    for (auto& t : threads)
        t.join();
    for (auto* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(Counted::made.load(), 1);
}

TEST(SingletonTest, PeekNeverCreates) {
    struct Never : Singleton<Never> {};
    EXPECT_EQ(Never::peek(), nullptr);
    EXPECT_NE(&Base::getInstance(), nullptr);
    EXPECT_EQ(Base::peek(), &Base::getInstance());
}

TEST(NameRegistryTest, ResolvesModulesAndMembers) {
    NameRegistry registry;
    registry.registerMember("bases.crypto.Backend", Value("backend"));
    EXPECT_EQ(registry.resolve("bases.crypto.Backend").asString(), "backend");
    registry.registerModule("crypto");
    EXPECT_EQ(registry.resolve("crypto").asString(), "crypto");
    EXPECT_THROW(registry.resolve("nowhere.Thing"), ImportError);
    try {
        registry.resolve("bases.crypto.Missing");
        FAIL();
    } catch (const ImportError& e) {
        EXPECT_STREQ(e.what(), "Unable to import 'bases.crypto.Missing'.");
    }
}

} // namespace
} // namespace pwk

namespace pwk {
namespace {

// A service whose initialisation reaches back to itself, as the settings getter does through
// the addons it loads.
struct Reentrant : Singleton<Reentrant> {
    Reentrant* seenInside = nullptr;
    void initialize() { seenInside = &Reentrant::getInstance(); }
};

// A slow initialisation: other threads must wait for it to finish, not see a half-made object.
struct Slow : Singleton<Slow> {
    std::atomic<bool> ready{false};
    void initialize() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ready = true;
    }
};

TEST(SingletonTest, InitializeMayAskForItsOwnInstance) {
    auto& r = Reentrant::getInstance();
    EXPECT_EQ(r.seenInside, &r);
}

TEST(SingletonTest, OtherThreadsWaitForInitialization) {
    std::vector<std::thread> threads;
    std::atomic<int> notReady{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (!Slow::getInstance().ready) ++notReady;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(notReady.load(), 0);
}

} // namespace
} // namespace pwk
