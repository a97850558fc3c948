// Thumbnails of a shared folder under load: `pwk share` of a folder of large noisy JPEGs, run
// under an X server of its own, asked for 20 /thumb requests (distinct images) one by one and
// then 20 at once, in alternating order over the rounds. The concurrent batch must take at most
// 1.3 times the serial one, and its 95th-percentile latency at most the serial total (medians
// over the rounds). Exit 1 when a target is missed.
//
// `memory` instead makes a folder of hostile and large pictures (a 16000 x 16000 PNG of deflated
// zeros and forty 24-megapixel JPEGs) and prints, per tool, the time and the peak resident
// memory of making every thumbnail: the share answering all /thumb requests at once (its
// VmHWM), then ffmpeg and ImageMagick on the same files one at a time (their largest
// ru_maxrss). Exit 1 when the share's peak reaches 400 MB.
//
//   bench_thumbs [ROUNDS]      (default 3)
//   bench_thumbs memory

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/support/ClosedServicePort.h"
#include "addons/Preview/PreviewManifest.h"
#include "bases/Utils/Port.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A round uses 2 * BATCH images, half for each way of asking, so no image is asked for twice in a
// timing run.
constexpr int BATCH = 20;

const char* LOCAL_TUNNELS =
    R"j({"tunnels": {"local": {"name": "Local (this machine)", "enabled": true, )j"
    R"j("url": "http://127.0.0.1:{port}"}}, "settings": {"preferred_tunnel": "local", )j"
    R"j("fallback_order": ["default"]}})j";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sorts its own copy. An even count gives the upper of the two middle values, so 1, 2, 3, 4 gives
// 3; no values give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// GET `path` on the loopback `port`; the status code, or -1 when the exchange failed.
int get(int port, const std::string& path, std::size_t& bodyBytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // "Connection: close" lets the receive loop below end at end of stream. On a connection kept
    // open it would go on waiting after the reply.
    std::string request = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/8\r\n"
                          "Connection: close\r\n\r\n";
    // A partial send counts as a failed exchange; the rest is not sent in a second call.
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    std::string reply;
    char buf[65536];
    // Ends on 0 (the peer closed) and on an error alike, so a reply cut short is still parsed from
    // what arrived.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto headEnd = reply.find("\r\n\r\n");
    // The 4 is the length of the blank-line mark itself. Without that mark there is no body to
    // count.
    bodyBytes = headEnd == std::string::npos ? 0 : reply.size() - headEnd - 4;
    // In "HTTP/1.1 200 OK" the code starts at offset 9, and atoi stops at the space after it.
    return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : -1;
}

// Result of one batch: wall time and latency in seconds, and whether each reply was a 200 with a
// body. serial() leaves p95 at 0.
struct Batch {
    double total = 0;
    double p95 = 0;
    bool ok = true;
};

Batch serial(int port, const std::vector<std::string>& paths) {
    Batch b;
    auto start = Clock::now();
    for (const auto& p : paths) {
        std::size_t bytes = 0;
        // b.ok stands last so that get() still runs after a failure. Put first, it would skip the
        // remaining requests and make the total look short.
        b.ok = get(port, p, bytes) == 200 && bytes > 0 && b.ok;
    }
    b.total = seconds(Clock::now() - start);
    return b;
}

// Starts one thread per path and waits for them all. Needs at least one path, because the
// percentile index is taken from size() - 1.
Batch concurrent(int port, const std::vector<std::string>& paths) {
    Batch b;
    std::vector<double> latency(paths.size());
    // Elements are int because the threads write neighbouring ones at the same time. vector<bool>
    // packs several flags into one word, which would be a data race.
    std::vector<int> ok(paths.size());
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < paths.size(); ++i)
        threads.emplace_back([&, i] {
            std::size_t bytes = 0;
            // Started inside the thread, so a latency covers connecting, waiting and reading but
            // not the creation of the thread.
            auto t = Clock::now();
            ok[i] = get(port, paths[i], bytes) == 200 && bytes > 0;
            latency[i] = seconds(Clock::now() - t);
        });
    for (auto& t : threads)
        t.join();
    b.total = seconds(Clock::now() - start);
    std::sort(latency.begin(), latency.end());
    // Rounds to the nearest rank: 20 latencies give 0.95 * 19 + 0.5 = 18.55, index 18, the second
    // slowest; 46 give index 43.
    b.p95 = latency[static_cast<std::size_t>(0.95 * static_cast<double>(latency.size() - 1) + 0.5)];
    b.ok = std::all_of(ok.begin(), ok.end(), [](int v) { return v != 0; });
    return b;
}

// A running `pwk share FOLDER` under an X server of its own, in `dir`.
struct Share {
    pid_t pid = -1;
    int port = 0;
    std::string uid;
    // The child made itself leader of a new process group, so the negative pid signals the wrapper
    // and the processes it started that stayed in the group. Resetting pid makes a second call do
    // nothing.
    void stop() {
        if (pid > 0) {
            ::kill(-pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// Forks the share with `dir` as its current directory and polls its output for the link. An empty
// uid in the result means no link came in time; the caller must still call stop().
Share startShare(const fs::path& dir, const std::string& folder,
                 const std::vector<std::string>& extraEnv = {}) {
    Share share;
    share.port = pwk::getAvailablePort();
    // freopen in the child flushes the child's copy of our buffer, so lines still pending here
    // would be printed twice.
    std::fflush(stdout);
    fs::path out = dir / "share.out";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // `folder` is a relative name, resolved from here.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        std::freopen(out.c_str(), "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::vector<std::string> env{"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin",
                                     "WEBRTC_STUN_SERVER=", "WEBRTC_LOCAL_ADDRESS=127.0.0.1",
                                     pwk::test::LOCAL_PAGE_SCRIPTS};
        pwk::test::addClosedServiceEnv(env);
        // Appended last, so an extra entry replaces an earlier one of the same name when putenv
        // runs over the list.
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // putenv keeps the pointer instead of copying, so each string is put on the heap and left
        // there until exec replaces the process.
        for (const auto& e : env)
            ::putenv(const_cast<char*>((new std::string(e))->c_str()));
        std::string xvfb = std::string(PWK_SOURCE_DIR) + "/tests/support/with-xvfb";
        std::string pwk = std::string(PWK_BINARY_DIR) + "/pwk";
        std::string p = std::to_string(share.port);
        ::execlp("python3", "python3", xvfb.c_str(), pwk.c_str(), "--cli", "share", folder.c_str(),
                 "--force-relay", "--port", p.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    share.pid = pid;
    // Up to 600 waits of 100 ms, about a minute.
    for (int i = 0; i < 600 && share.uid.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Opened afresh on each try and read from the top. While the child has not created the
        // file yet, the read just finds no lines.
        std::ifstream in(out);
        std::string line;
        // What follows this prefix on the link's line is the uid that every /thumb path starts
        // with.
        std::string prefix = "http://127.0.0.1:" + std::to_string(share.port) + "/";
        while (std::getline(in, line))
            if (line.rfind(prefix, 0) == 0) share.uid = line.substr(prefix.size());
    }
    return share;
}

// Writes an 8-bit grey image. A row has w + 1 bytes because PNG puts a filter byte before the
// pixels, so about 256 MB of zeros shrink to a few hundred kilobytes.
const char* PNG_BOMB = R"py(
import struct, sys, zlib
w = h = 16000
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
z = zlib.compressobj(9)
row = b"\0" * (w + 1)
data = b"".join(z.compress(row) for _ in range(h)) + z.flush()
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))
)py";

// Peak resident memory of `pid` in KiB (VmHWM), -1 when unknown.
long peakKiB(pid_t pid) {
    // Has to be read while the process is still running; its memory figures are gone once it has
    // exited.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // stol skips the padding before the number and stops at the unit behind it.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Runs `argv` to its end (stdio on /dev/null); its exit status and its ru_maxrss in KiB.
std::pair<int, long> runMeasured(const std::vector<std::string>& argv) {
    std::fflush(stdout); // the child would write our buffered lines again
    pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // wait4 fills in the usage of this one child. getrusage(RUSAGE_CHILDREN) would give the
    // largest of all children so far, so a small tool run after a big one would show the wrong
    // peak.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // Death by a signal becomes 128 plus its number, as in a shell: signal 9 gives 137, which the
    // caller counts as a failure like any nonzero code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss};
}

// Takes the number of failures but prints the number made. An unknown peak of -1 shows as -0.0 MB.
void printRow(const char* tool, double seconds, long peakKiB, int failed, int total) {
    std::printf("| %-44s | %7.2f s | %8.1f MB | %d of %d |\n", tool, seconds,
                static_cast<double>(peakKiB) / 1024.0, total - failed, total);
}

// Returns the exit code: 0 when the target is met, 1 when it is missed, 2 when the pictures or the
// share could not be set up.
int memoryRow() {
    // The pid keeps simultaneous runs apart, and remove_all clears what an earlier process with
    // the same pid may have left.
    fs::path dir = fs::temp_directory_path() / ("pwk-bench-thumbs-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "big");
    fs::create_directories(dir / "home");
    std::ofstream(dir / "tunnels.json") << LOCAL_TUNNELS;
    std::ofstream(dir / "bomb.py") << PNG_BOMB;
    std::vector<std::string> files{"big/bomb.png"};
    std::printf("making a 16000x16000 PNG and forty 6000x4000 JPEGs...\n");
    bool made =
        std::system(("cd " + dir.string() + " && python3 bomb.py big/bomb.png").c_str()) == 0 &&
        std::system(("ffmpeg -loglevel error -y -f lavfi -i color=gray:s=6000x4000 "
                     "-vf noise=alls=20:allf=u -frames:v 1 -q:v 3 " +
                     (dir / "big/photo0.jpg").string())
                        .c_str()) == 0;
    if (!made) {
        std::fprintf(stderr, "could not make the pictures\n");
        fs::remove_all(dir);
        return 2;
    }
    files.push_back("big/photo0.jpg");
    // Copying one picture is far quicker than encoding forty. The names differ, so each copy has
    // its own hash in the request.
    for (int i = 1; i < 40; ++i) {
        std::string name = "big/photo" + std::to_string(i) + ".jpg";
        fs::copy_file(dir / "big/photo0.jpg", dir / name);
        files.push_back(name);
    }

    // The 64 lies above the 46 requests that go out at once below.
    Share share = startShare(dir, "big", {"PREVIEW_THUMB_QUEUE=64"});
    if (share.uid.empty()) {
        std::fprintf(stderr, "the share printed no link\n");
        share.stop();
        fs::remove_all(dir);
        return 2;
    }
    long pwkPeak = -1;
    pid_t pwk = -1;
    // share.pid is the Python wrapper, whose memory is of no interest, so its direct child named
    // exactly pwk is looked up. If none is found, pwk stays -1 and the run ends as a miss.
    if (FILE* p = ::popen(("pgrep -P " + std::to_string(share.pid) + " -x pwk").c_str(), "r")) {
        char buf[32] = {0};
        if (std::fgets(buf, sizeof buf, p)) pwk = static_cast<pid_t>(std::atoi(buf));
        ::pclose(p);
    }
    std::vector<std::string> paths;
    for (const auto& f : files)
        paths.push_back("/" + share.uid + "/thumb?hash=" + pwk::entryHash(f));
    // 41 files plus these 5 make the 46 in the table header. The first request for the PNG has no
    // w, and these ask for 401 to 405.
    for (int w = 1; w < 6; ++w) // six sizes of the bomb in all
        paths.push_back(paths.front() + "&w=" + std::to_string(400 + w));
    Batch b = concurrent(share.port, paths);
    // Read before stop(), while /proc still has the process. The high-water mark covers its whole
    // life, so nothing needs to sample it during the batch.
    pwkPeak = pwk > 0 ? peakKiB(pwk) : -1;
    share.stop();

    std::printf("| %-44s | %9s | %11s | %s |\n", "tool (46 thumbnails: 6 of the PNG, 40 JPEGs)",
                "time", "peak RSS", "made");
    // Batch keeps a single flag for all requests, so one failure is shown as 0 of 46 made.
    printRow("pwk share, all /thumb at once (VmHWM)", b.total, pwkPeak,
             b.ok ? 0 : static_cast<int>(paths.size()), static_cast<int>(paths.size()));
    for (int tool = 0; tool < 2; ++tool) {
        long peak = 0;
        int failed = 0;
        auto start = Clock::now();
        std::vector<std::string> each = files;
        // The PNG is repeated five times to give each tool the same 46 jobs as the share, here at
        // one size.
        for (int w = 1; w < 6; ++w)
            each.push_back(files.front());
        for (const auto& f : each) {
            std::string in = (dir / f).string(), out = (dir / "out.jpg").string();
            std::vector<std::string> argv =
                tool == 0 ? std::vector<std::string>{"ffmpeg",
                                                     "-loglevel",
                                                     "error",
                                                     "-y",
                                                     "-i",
                                                     in,
                                                     "-frames:v",
                                                     "1",
                                                     "-vf",
                                                     "scale=420:320:force_original_aspect_ratio="
                                                     "decrease",
                                                     out}
                          : std::vector<std::string>{"convert", in, "-thumbnail", "420x320", out};
            auto [code, rss] = runMeasured(argv);
            failed += code != 0;
            // The largest single process is the peak, not the sum, because the tools run one after
            // the other.
            peak = std::max(peak, rss);
        }
        printRow(tool == 0 ? "ffmpeg, one file at a time (largest ru_maxrss)"
                           : "ImageMagick convert, one at a time (largest)",
                 seconds(Clock::now() - start), peak, failed, static_cast<int>(each.size()));
    }
    fs::remove_all(dir);
    // The limit is in KiB, 409600. An unknown peak of -1 is ruled out first, since it would
    // otherwise pass as a tiny one.
    bool ok = pwkPeak > 0 && pwkPeak < 400 * 1024 && b.ok;
    std::printf("pwk peak %s 400 MB%s\n", ok ? "below" : "NOT below",
                b.ok ? "" : ", requests failed");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "memory") return memoryRow();
    // atoi gives 0 for text that is no number, which max turns into one round.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    fs::path dir = fs::temp_directory_path() / ("pwk-bench-thumbs-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "album");
    fs::create_directories(dir / "home");
    std::ofstream(dir / "tunnels.json") << LOCAL_TUNNELS;

    // The default of 3 rounds needs 3 * 2 * 20 = 120 images.
    int images = rounds * 2 * BATCH;
    std::printf("making %d images of 2400x1800...\n", images);
    // The seed changes with i, so the pictures differ in content as well as in name.
    for (int i = 0; i < images; ++i) {
        std::string command = "ffmpeg -loglevel error -y -f lavfi -i color=gray:s=2400x1800 -vf "
                              "noise=alls=60:allf=u:all_seed=" +
                              std::to_string(i + 1) + " -frames:v 1 -q:v 3 " +
                              (dir / "album").string() + "/img" + std::to_string(i) + ".jpg";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg failed\n");
            return 2;
        }
    }

    Share share = startShare(dir, "album");
    int port = share.port;
    std::string uid = share.uid;
    // Shared by the early exit and the normal end. The share is stopped before its folder is
    // deleted.
    auto stop = [&] {
        share.stop();
        fs::remove_all(dir);
    };
    if (uid.empty()) {
        std::fprintf(stderr, "the share printed no link\n");
        stop();
        return 2;
    }

    std::vector<double> serialTotals, concurrentTotals, p95s;
    bool allOk = true;
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::string> first, second;
        for (int k = 0; k < BATCH; ++k) {
            // The hashed path includes the shared folder's own name, album/.
            auto path = [&](int n) {
                return "/" + uid +
                       "/thumb?hash=" + pwk::entryHash("album/img" + std::to_string(n) + ".jpg");
            };
            // Round 1, for example, takes images 40 to 59 for the first batch and 60 to 79 for the
            // second.
            first.push_back(path(r * 2 * BATCH + k));
            second.push_back(path(r * 2 * BATCH + BATCH + k));
        }
        Batch s, c;
        // The order swaps each round so that warming up or a drifting machine load does not favour
        // the same side each time.
        if (r % 2 == 0) {
            s = serial(port, first);
            c = concurrent(port, second);
        } else {
            c = concurrent(port, first);
            s = serial(port, second);
        }
        allOk = allOk && s.ok && c.ok;
        serialTotals.push_back(s.total);
        concurrentTotals.push_back(c.total);
        p95s.push_back(c.p95);
        std::printf("round %d: serial %.3f s, concurrent %.3f s (p95 %.3f s)%s\n", r + 1, s.total,
                    c.total, c.p95, s.ok && c.ok ? "" : "  [failed requests]");
    }
    stop();

    double ms = median(serialTotals), mc = median(concurrentTotals), mp = median(p95s);
    // A serial median of 2.0 s allows the concurrent batch up to 2.6 s.
    bool ratioOk = mc <= 1.3 * ms;
    // Asks that nearly every client in the crowd be served within the time the whole batch takes
    // one by one.
    bool p95Ok = mp <= ms;
    std::printf("median serial %.3f s, concurrent %.3f s (%.2fx, target <= 1.30x) %s\n", ms, mc,
                ms > 0 ? mc / ms : 0.0, ratioOk ? "ok" : "MISSED");
    std::printf("median concurrent p95 %.3f s (target <= serial total %.3f s) %s\n", mp, ms,
                p95Ok ? "ok" : "MISSED");
    if (!allOk) std::printf("some requests failed\n");
    // Failed requests fail the run even when both times are on target, because quick errors would
    // look like good speed.
    return ratioOk && p95Ok && allOk ? 0 : 1;
}
