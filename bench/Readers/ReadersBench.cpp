// Reader throughput and memory: a full pass over a 4 GiB sparse file, two such passes at once,
// and standard input in both modes fed from memory. Fails (exit 1) when the peak resident size
// after the file passes reaches 32 MiB, because a pass must not hold more than a chunk or two.
//
//   bench_readers [sizeGiB=4] [chunkKiB=1024]

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bases/Readers/SourceReader.h"
#include "bases/Readers/StdinSourceReader.h"

using namespace pwk;

namespace {

double peakRssMiB() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::uint64_t drain(ChunkStream& pass) {
    Bytes chunk;
    std::uint64_t total = 0;
    while (pass.nextInto(chunk))
        total += chunk.size();
    return total;
}

void report(const char* what, std::uint64_t bytes, std::chrono::steady_clock::duration d) {
    double s = std::chrono::duration<double>(d).count();
    std::printf("%-34s %8.2f GiB in %6.2f s = %8.1f MiB/s, peak RSS %.1f MiB\n", what,
                static_cast<double>(bytes) / (1 << 30), s,
                static_cast<double>(bytes) / (1 << 20) / s, peakRssMiB());
}

// Endless zeros in reads of up to 64 KiB, like a pipe, up to `limit` bytes.
class ZeroInput : public StdinInput {
public:
    explicit ZeroInput(std::uint64_t limit) : left_(limit) {}
    std::size_t readSome(std::uint8_t* buffer, std::size_t n) override {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({n, 65536, left_}));
        std::fill_n(buffer, take, 0);
        left_ -= take;
        return take;
    }

private:
    std::uint64_t left_;
};

} // namespace

int main(int argc, char** argv) {
    std::uint64_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
    std::size_t chunk = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024) * 1024;
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/pwk_bench_sparse.bin";
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(gib << 30)) != 0) {
        std::perror("sparse file");
        return 2;
    }
    ::close(fd);

    auto reader = SourceReader::build(path);
    auto t0 = std::chrono::steady_clock::now();
    std::uint64_t n = drain(*reader->iterChunks(chunk, 0));
    report("file, one pass", n, std::chrono::steady_clock::now() - t0);

    t0 = std::chrono::steady_clock::now();
    std::uint64_t a = 0, b = 0;
    std::thread ta([&] { a = drain(*reader->iterChunks(chunk, 0)); });
    std::thread tb([&] { b = drain(*reader->iterChunks(chunk, 12345)); });
    ta.join();
    tb.join();
    report("file, two concurrent passes", a + b, std::chrono::steady_clock::now() - t0);
    ::unlink(path.c_str());
    double filePeak = peakRssMiB();
    std::printf("peak RSS after the file passes: %.1f MiB (limit 32)\n", filePeak);

    const std::uint64_t stdinBytes = std::uint64_t{1} << 30;
    {
        StdinSourceReader handoff("-", FileNameArg{}, false,
                                  std::make_shared<ZeroInput>(stdinBytes));
        t0 = std::chrono::steady_clock::now();
        n = drain(*handoff.iterChunks(chunk, 0));
        report("stdin, hand-off window 32 MiB", n, std::chrono::steady_clock::now() - t0);
    }
    {
        StdinSourceReader cached("-", FileNameArg{}, true, std::make_shared<ZeroInput>(stdinBytes));
        t0 = std::chrono::steady_clock::now();
        std::uint64_t first = 0, follower = 0;
        auto pass = cached.iterChunks(chunk, 0);
        std::thread tf([&] { first = drain(*pass); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        follower = drain(*cached.iterChunks(chunk, 0));
        tf.join();
        report("stdin, cache + one follower", first + follower,
               std::chrono::steady_clock::now() - t0);
    }
    // The stdin figures include the 32 MiB window, so only the file passes are held to the limit.
    return filePeak < 32.0 ? 0 : 1;
}
