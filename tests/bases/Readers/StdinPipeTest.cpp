/*
 * Runs the standard input reader on real pipes. Each test starts this same program again as a
 * child at the end of a shell pipeline, passing the folder, the mode and the break point in
 * environment variables. The child reads its own standard input through StdinSourceReader and
 * saves the bytes of its passes as files in that folder. Once the pipeline has ended, the parent
 * compares those files with the source using cmp and tail.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "ReaderTestUtil.h"
#include "bases/Readers/StdinSourceReader.h"
#include "support/ChildScenario.h"
#include "support/Sizes.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

using test::MiB;

void save(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The limit is checked before each pull and the last chunk is kept whole, so the result can exceed
// it: with limit 1000000 and a full 1 MiB chunk it holds 1048576 bytes. Callers go on from the
// returned size, not from the limit.
Bytes drainAll(ChunkStream& pass, std::size_t chunk, std::optional<std::size_t> limit = {}) {
    Bytes out, c;
    while ((!limit || out.size() < *limit) && pass.nextInto(c))
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

// The child side: reads the process's real standard input and writes each pass to a file of
// PWK_STDIN_CHILD_DIR, for the parent test to compare with outside tools.
void realStandardInput() {
    const char* dir = std::getenv("PWK_STDIN_CHILD_DIR");
    std::string mode = std::getenv("PWK_STDIN_CHILD_MODE");
    std::string out(dir);
    if (mode == "cache") {
        StdinSourceReader r("-");
        auto first = r.iterChunks(MiB, 0);
        Bytes a, b;
        std::thread ta([&] { a = drainAll(*first, MiB); });
        // Gives the first pass a head start, so the second one begins at 0 while the input may
        // already be partly consumed.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_TRUE(r.canResumeFrom(0));
        std::thread tb([&] { b = drainAll(*r.iterChunks(65536, 0), 65536); });
        ta.join();
        tb.join();
        save(out + "/pass0.bin", a);
        save(out + "/pass1.bin", b);
        save(out + "/pass2.bin", drainAll(*r.iterChunks(100000, 5000000), 100000));
        // Starts 7 bytes past the end and must save an empty file. The size can be asked for here
        // because both passes have already drained the input.
        save(out + "/pass3.bin",
             drainAll(*r.iterChunks(100000, static_cast<std::int64_t>(*r.size()) + 7), 100000));
        std::ofstream(out + "/size.txt") << *r.size();
    } else {
        // Hand-off: the first transfer breaks after `breakAt` bytes and continues on a new pass.
        StdinSourceReader r("-", FileNameArg{}, false);
        std::size_t breakAt = std::stoul(std::getenv("PWK_STDIN_CHILD_BREAK"));
        auto first = r.iterChunks(MiB, 0);
        Bytes got = drainAll(*first, MiB, breakAt);
        std::ofstream(out + "/reached.txt") << got.size();
        // One byte further back than 32 MiB before the reached position; after 40 MiB that is
        // offset 8388607.
        std::ofstream(out + "/below8.txt")
            << r.canResumeFrom(static_cast<std::int64_t>(got.size()) - 32 * MiB - 1);
        // Continues at exactly the byte count received, so the two parts joined must equal the
        // source without gap or repeat.
        auto resumed = r.iterChunks(MiB, static_cast<std::int64_t>(got.size()));
        Bytes rest = drainAll(*resumed, MiB);
        got.insert(got.end(), rest.begin(), rest.end());
        save(out + "/handoff.bin", got);
        // After the takeover the old pass must throw; if it went on reading, it would take bytes
        // from the new one.
        EXPECT_THROW(drainAll(*first, MiB), StdinHandoffTakenOver);
    }
}

// The test exists only in the child that the tests below start.
[[maybe_unused]] const bool stdinChild = test::registerChildTest(
    "StdinChildTest", "RealStandardInput", "PWK_STDIN_CHILD_DIR", realStandardInput);

// Returns the raw wait status of std::system, in which exit code 1 appears as 256; a grep that
// finds nothing therefore gives 256.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// readlink adds no terminating zero, so the string is built from the returned length.
std::string self() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// The assignments stand before the program, so they apply to the child alone. TMPDIR points into
// the test folder so that the parent can look for a leftover cache file there. As the child comes
// last in the pipeline, its exit code is the one the shell reports.
std::string childCommand(const test::TempDir& t, const std::string& mode,
                         const std::string& extra) {
    return "PWK_STDIN_CHILD_DIR='" + t.str() + "' PWK_STDIN_CHILD_MODE=" + mode + " " + extra +
           " TMPDIR='" + t.str() + "' '" + self() +
           "' --gtest_filter=StdinChildTest.RealStandardInput > '" + t.str() + "/child.log' 2>&1";
}

TEST(StdinPipeTest, CachePassesOverABurstyPipeMatchTheSource) {
    test::TempDir t;
    ASSERT_EQ(sh("head -c 9000000 /dev/urandom > '" + t / "src.bin" + "'"), 0);
    ASSERT_EQ(sh("python3 '" + std::string(PWK_FIXTURES_DIR) + "/burst_writer.py' '" +
                 t / "src.bin" + "' 3 | " + childCommand(t, "cache", "")),
              0)
        << std::ifstream(t / "child.log").rdbuf();
    EXPECT_EQ(sh("cmp '" + t / "src.bin" + "' '" + t / "pass0.bin" + "'"), 0);
    EXPECT_EQ(sh("cmp '" + t / "src.bin" + "' '" + t / "pass1.bin" + "'"), 0);
    // tail counts bytes from 1, so +5000001 matches the pass that started at offset 5000000.
    EXPECT_EQ(sh("tail -c +5000001 '" + t / "src.bin" + "' | cmp - '" + t / "pass2.bin" + "'"), 0);
    EXPECT_EQ(sh("test ! -s '" + t / "pass3.bin" + "'"), 0);
    std::string size;
    std::ifstream(t / "size.txt") >> size;
    EXPECT_EQ(size, "9000000");
    // The child removed its cache file when its reader went away.
    EXPECT_EQ(sh("ls '" + t.str() + "' | grep -q stdin_cache_"), 256);
}

TEST(StdinPipeTest, HandoffOverARealPipeAfter40MiB) {
    test::TempDir t;
    // tee keeps a copy of the random bytes as they pass, since they cannot be produced a second
    // time for the comparison.
    ASSERT_EQ(sh("head -c 48M /dev/urandom | tee '" + t / "src.bin" + "' | " +
                 childCommand(t, "handoff", "PWK_STDIN_CHILD_BREAK=41943040")),
              0)
        << std::ifstream(t / "child.log").rdbuf();
    EXPECT_EQ(sh("cmp '" + t / "src.bin" + "' '" + t / "handoff.bin" + "'"), 0);
    std::string below;
    std::ifstream(t / "below8.txt") >> below;
    EXPECT_EQ(below, "0"); // just below the 32 MiB window is refused
    // With a window of 0, resuming exactly where the first pass stopped must still work.
    ASSERT_EQ(sh("head -c 3M /dev/urandom | tee '" + t / "src0.bin" + "' | " +
                 childCommand(t, "handoff",
                              "READER_STDIN_HANDOFF_WINDOW_MB=0 PWK_STDIN_CHILD_BREAK=1000000")),
              0)
        << std::ifstream(t / "child.log").rdbuf();
    EXPECT_EQ(sh("cmp '" + t / "src0.bin" + "' '" + t / "handoff.bin" + "'"), 0);
}

} // namespace
} // namespace pwk
