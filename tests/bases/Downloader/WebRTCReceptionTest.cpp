/*
 * Drives a WebRTCReception by direct calls, without a network: bytes, text messages and connection
 * states are handed in, and the file, the final state and the hook calls are checked. Receiving
 * builds the reception and records what its hooks report, Keys makes matching encrypted frames and
 * decryptor settings, and feedCut delivers bytes in uneven pieces. Time is passed in as an
 * argument too, so the wait for missing bytes is tested without sleeping. A reception starts out
 * running and ends complete or failed; the tests also feed it after that point to see that the end
 * is final.
 */
#include <gtest/gtest.h>

#include <random>

#include "bases/Checksum/Blake2.h"
#include "bases/Downloader/DownloaderTestSupport.h"
#include "bases/Downloader/WebRTCReception.h"
#include "bases/E2EE/WebRTCStreamHandler.h"
#include "bases/crypto/Digest.h"

namespace pwk::downloadertest {
namespace {

using namespace std::chrono_literals;

// 256 KiB. The 1000000 bytes used below make three full chunks and a last one of 213568.
constexpr std::size_t CHUNK = 262144;

// The view owns nothing, so the string has to outlive it; a temporary string lasts just to the end
// of the full expression.
ByteView view(const std::string& s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A reception into a file of the workspace, with what its hooks saw.
struct Receiving {
    // The hooks capture this, so a Receiving has to stay where it was built. The setup is taken by
    // value and moved on because it owns its decryptor.
    Receiving(const Workspace& w, ReceptionSetup setup) {
        path = w.out("got.bin");
        setup.outputPath = path.string();
        ReceptionHooks hooks;
        hooks.writeLine = [this](const std::string& l) { lines.push_back(l); };
        hooks.onProgress = [this](std::int64_t n, bool) { progress.push_back(n); };
        hooks.sendStart = [this] { ++starts; };
        hooks.requestChannelClose = [this] { ++closes; };
        hooks.onComplete = [this] { ++completions; };
        reception = std::make_unique<WebRTCReception>(std::move(setup), std::move(hooks));
        reception->channelArrived();
    }
    // The state is checked first because rethrowing an empty exception pointer is undefined. The
    // marker text makes a comparison fail readably when the reception did not fail.
    std::string failure() const {
        if (reception->state() != WebRTCReception::State::Failed) return "<not failed>";
        try {
            std::rethrow_exception(reception->error());
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    std::string written() const { return readFile(path); }

    fs::path path;
    std::vector<std::string> lines;
    std::vector<std::int64_t> progress;
    int starts = 0, closes = 0, completions = 0;
    // Declared last and so destroyed first: the hooks inside it write to the members above.
    std::unique_ptr<WebRTCReception> reception;
};

struct Keys {
    Keys() {
        registerCryptoBackends();
        key = randomBytes(32);
        nonceBase = randomBytes(12);
    }
    // Frames of the content's chunks `indices`, each encrypted under its own index.
    std::string frames(const std::string& content, const std::vector<std::uint64_t>& indices) {
        std::string out;
        // A new encryptor for each index lets the list skip or repeat chunks, which one running
        // encryptor would number in sequence.
        for (std::uint64_t i : indices) {
            WebRTCStreamEncryptor enc(key, nonceBase, "data.bin", std::int64_t(content.size()),
                                      CHUNK, i);
            // Index 3 of 1000000 bytes starts at 786432 and takes the remaining 213568. An index
            // has to lie within the content, or the subtraction below wraps around.
            std::size_t at = i * CHUNK;
            Bytes f =
                enc.processChunk(view(content).subspan(at, std::min(CHUNK, content.size() - at)));
            out.append(f.begin(), f.end());
        }
        return out;
    }
    ReceptionSetup setup(const std::string& content, std::int64_t position = 0) {
        ReceptionSetup s;
        // Key, nonce base, name, size and chunk size are the same as in frames(), so that a
        // refusal comes from the order of the frames and not from a mismatch.
        s.decryptor = std::make_unique<WebRTCStreamDecryptor>(key, nonceBase, "data.bin",
                                                              std::int64_t(content.size()), CHUNK);
        s.chunkSize = CHUNK;
        s.position = position;
        s.size = std::int64_t(content.size());
        s.checkSize = true;
        return s;
    }
    Bytes key, nonceBase;
};

// Feeds the bytes in pieces cut at random places, as the stack hands them over.
void feedCut(WebRTCReception& r, const std::string& bytes, unsigned seed) {
    // The fixed seed gives the same cuts on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Pieces are 1 to 70000 bytes long, so a full 262144-byte chunk needs at least four of
        // them and a piece may span the border of two frames.
        std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + rng() % 70000);
        r.handleBinary(view(bytes).subspan(at, n));
        at += n;
    }
}

TEST(WebRTCReception, EncryptedFramesMustRunOneByOneFromThePosition) {
    Workspace w(1000000);
    const std::string& content = w.content; // chunks 0..3
    struct Case {
        const char* name;
        std::int64_t position;
        std::vector<std::uint64_t> sent;
        bool passes;
        std::size_t writtenChunks; // chunks in the file past the position when it fails
    };
    // The expected index starts at position / CHUNK, so 524288 gives 2. In 0, 2, 3 frame 2 arrives
    // where 1 is due, with one chunk written; in 0, 1, 1 the repeat arrives where 2 is due, with
    // two written.
    const std::vector<Case> cases = {
        {"in order", 0, {0, 1, 2, 3}, true, 0},
        {"a dropped frame", 0, {0, 2, 3}, false, 1},
        {"a replayed frame", 0, {0, 1, 1}, false, 2},
        {"resume from chunk 2", 524288, {2, 3}, true, 0},
        {"resume starting past it", 524288, {3}, false, 0},
    };
    Keys keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A resumed row needs the earlier bytes on disk. A row from position 0 finds the file of
        // the row before it and has to start it anew.
        if (c.position > 0) writeFile(w.out("got.bin"), content.substr(0, std::size_t(c.position)));
        Receiving r(w, keys.setup(content, c.position));
        feedCut(*r.reception, keys.frames(content, c.sent), 7);
        // A failing row has already ended by now, so EOF is sent only to a reception that still
        // runs.
        if (r.reception->state() == WebRTCReception::State::Running) r.reception->handleText("EOF");
        if (c.passes) {
            EXPECT_EQ(r.reception->state(), WebRTCReception::State::Complete) << r.failure();
            EXPECT_TRUE(r.written() == content);
            EXPECT_EQ(r.completions, 1);
        } else {
            EXPECT_NE(r.failure().find("Unexpected chunk index"), std::string::npos) << r.failure();
            // Nothing of the out-of-place frame reached the file.
            std::size_t good = std::size_t(c.position) + c.writtenChunks * CHUNK;
            EXPECT_TRUE(r.written() == content.substr(0, good)) << r.written().size();
            EXPECT_EQ(r.completions, 0);
        }
    }
}

TEST(WebRTCReception, PlainContentEndsOnlyWhenItIsWhole) {
    Workspace w(1000000);
    struct Case {
        const char* name;
        std::size_t delivered;
        std::int64_t size;
        const char* failure; // nullptr: completes
    };
    const std::vector<Case> cases = {
        {"whole", 1000000, 1000000, nullptr},
        {"ended early", 600000, 1000000, "Download incomplete: 600000 != 1000000 bytes"},
        {"size unknown", 600000, -1, nullptr},
        {"empty share", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceptionSetup setup;
        setup.size = c.size;
        // With size -1 or 0 there is no count to compare, so EOF alone completes the transfer.
        setup.checkSize = c.size > 0;
        setup.checksumAlgorithm = "blake2b";
        Receiving r(w, std::move(setup));
        feedCut(*r.reception, w.content.substr(0, c.delivered), 11);
        r.reception->handleText("EOF");
        // What is missing may still come for a while; then the transfer ends as it stands.
        r.reception->expireTail(std::chrono::steady_clock::now());
        // At the present moment the wait is not over: with 400000 bytes missing, the reception
        // still runs after EOF.
        if (c.failure) {
            EXPECT_EQ(r.reception->state(), WebRTCReception::State::Running);
        }
        // An hour ahead is past the wait. For the rows that have already completed, this call must
        // change nothing.
        r.reception->expireTail(std::chrono::steady_clock::now() + 1h);
        // An empty share still leaves a file, of zero bytes.
        EXPECT_TRUE(fs::exists(r.path));
        EXPECT_TRUE(r.written() == w.content.substr(0, c.delivered));
        if (c.failure) {
            EXPECT_EQ(r.failure(), c.failure);
            EXPECT_EQ(r.completions, 0);
            continue;
        }
        ASSERT_EQ(r.reception->state(), WebRTCReception::State::Complete) << r.failure();
        EXPECT_EQ(r.completions, 1);
        EXPECT_EQ(r.reception->bytesReceived(), std::int64_t(c.delivered));
        EXPECT_EQ(r.reception->checksum()->finalDigest(),
                  blake2bHex(view(w.content.substr(0, c.delivered))));
        EXPECT_EQ(r.lines, std::vector<std::string>{"File transfer completed"});
    }
    {
        SCOPED_TRACE("the end of the last message after EOF");
        ReceptionSetup setup;
        setup.size = 1000000;
        setup.checkSize = true;
        Receiving r(w, std::move(setup));
        feedCut(*r.reception, w.content.substr(0, 852736), 5);
        r.reception->handleText("EOF");
        // EOF came with 147264 bytes outstanding. The last of them completes the transfer, with no
        // second EOF.
        EXPECT_EQ(r.completions, 0);
        feedCut(*r.reception, w.content.substr(852736), 6);
        EXPECT_EQ(r.reception->state(), WebRTCReception::State::Complete) << r.failure();
        EXPECT_EQ(r.completions, 1);
        EXPECT_TRUE(r.written() == w.content);
    }
}

TEST(WebRTCReception, SenderErrorsBrokenConnectionsAndTheStallTest) {
    Workspace w(300000);
    struct Case {
        const char* name;
        std::function<void(Receiving&)> act;
        std::string failure;
        std::vector<std::string> lines;
    };
    // Sender errors are also written as a line for the user; the connection endings report through
    // the exception alone. A queued status error takes the place of the general connection
    // message.
    const std::vector<Case> cases = {
        {"ERROR",
         [](Receiving& r) { r.reception->handleText("ERROR"); },
         "Server reported error during transfer",
         {"Server reported error during transfer"}},
        {"ERROR:STALE",
         [](Receiving& r) { r.reception->handleText("ERROR:STALE"); },
         "Server error: STALE",
         {"Server connection error: STALE"}},
        {"connection failed",
         [](Receiving& r) { r.reception->connectionStateChanged("failed"); },
         "WebRTC connection failed before download completed",
         {}},
        {"disconnected with a status error queued",
         [](Receiving& r) {
             r.reception->connectionStateChanged(
                 "disconnected", std::make_exception_ptr(FolderChangedException("changed")));
         },
         "changed",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiving r(w, {});
        r.reception->handleBinary(view(w.content).first(1000));
        r.reception->connectionStateChanged("connecting"); // not an end
        c.act(r);
        EXPECT_EQ(r.failure(), c.failure);
        EXPECT_EQ(r.lines, c.lines);
        // What comes after the end is ignored.
        r.reception->handleBinary(view(w.content).subspan(1000, 1000));
        r.reception->handleText("EOF");
        // The second 1000 bytes came after the end, so the file keeps its first 1000.
        EXPECT_EQ(r.written().size(), 1000u);
        EXPECT_EQ(r.completions, 0);
    }
    {
        SCOPED_TRACE("stall test");
        ReceptionSetup setup;
        setup.stallAfterBytes = 100000;
        Receiving r(w, std::move(setup));
        // The limit is compared after a whole piece is written: 65536 is below 100000, the second
        // piece brings 131072 and ends the transfer there. The later pieces are ignored, and the
        // close is asked for once.
        for (std::size_t at = 0; at < 300000; at += 65536)
            r.reception->handleBinary(
                view(w.content).subspan(at, std::min<std::size_t>(65536, 300000 - at)));
        EXPECT_EQ(r.failure(), "Debug: Simulated network stall at 131072 bytes");
        EXPECT_EQ(r.closes, 1);
        EXPECT_EQ(r.written().size(), 131072u);
    }
    {
        SCOPED_TRACE("START once; our own close after the end");
        Receiving r(w, {});
        r.reception->channelOpened();
        r.reception->channelOpened();
        EXPECT_EQ(r.starts, 1);
        // PONG neither ends nor fails the transfer, and a channel closed after completion does not
        // turn success into failure.
        r.reception->handleText("PONG");
        r.reception->handleText("EOF");
        r.reception->connectionStateChanged("closed");
        EXPECT_EQ(r.reception->state(), WebRTCReception::State::Complete);
    }
}

} // namespace
} // namespace pwk::downloadertest
