// The push upload of 1 GiB of random bytes against the service stand-in, next to curl.
//
// - Throughput: chunk bytes over the span from the first chunk's start to the last chunk's end,
//   both taken from the stand-in's log. The curl peer, one curl process, PUTs the very chunk
//   files and headers of an earlier upload (checksums known beforehand), without Expect, with
//   as many transfers at once as the program has workers (--parallel --parallel-max N), to the
//   same stand-in. Target: at least 0.8 × curl, plain and encrypted.
// - Ceiling: the transfer checksum's BLAKE2b runs on one thread over every byte sent, so each
//   round also times one core hashing 1 GiB in chunk-sized pieces, beside the upload's speed.
// - Memory: the peak RSS of the uploading process, at most (queue + workers + 1) × chunk plus
//   64 MiB.
// - Resume: an upload killed (SIGKILL) halfway, then resumed. The first chunk of the resumed
//   run must leave within 2 s of its start, and the chunks sent twice may add up to at most
//   workers × chunk.
//
// Medians over the rounds (at least 3); uploads and curl runs alternate which goes first.
// Every upload runs in a process of its own (this program, started again with --upload).
// Exit 1 when a target is missed, 2 when a run failed.
//
//   bench_upload [ROUNDS] [PARTS]     PARTS: a comma list of plain, e2ee, resume (default all)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "addons/API/DefaultAPIHandler.h"
#include "addons/API/DeviceAPIHandler.h"
#include "addons/API/ServiceStandin.h"
#include "addons/Upload/PushUpload.h"
#include "addons/Upload/UploadAddon.h"
#include "addons/Upload/UploadErrors.h"
#include "bases/Checksum/Blake2.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/Utils/Json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using pwk::Dict;
using pwk::Value;

constexpr std::uint64_t MiB = 1048576;
constexpr std::uint64_t CONTENT_SIZE = 1024 * MiB;
constexpr const char* SESSION_TOKEN = "bench-session";
constexpr const char* KEY_VARIABLE = "PWK_BENCH_DEVICE_KEY";

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// --- the uploading process ------------------------------------------------------------------

// One upload through PushUpload: `new` tells and sends, `resume` goes on from the state on
// disk. Its last stdout line is "chunk=C workers=W queue=Q"; exit 0 on success.
int uploadProcess(int argc, char** argv) {
    if (argc < 7) return 64;
    const std::string base = argv[2], kind = argv[3], source = argv[4], uid = argv[5];
    const bool e2ee = std::string(argv[6]) == "1";
    const char* key = std::getenv(KEY_VARIABLE);
    if (!key) return 64;
    pwk::UploadAddon::load();
    pwk::registerCryptoBackends();
    auto crypto = std::make_shared<pwk::CryptoInterface>();
    pwk::UploadServices u;
    u.deviceAPIHandler = std::make_shared<pwk::DeviceAPIHandler>(
        base, SESSION_TOKEN, "bench-device", key, crypto,
        static_cast<std::int64_t>(wallSeconds()));
    u.apiHandler = std::make_shared<pwk::DefaultAPIHandler>(base);
    u.sleeper = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    u.print = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
    u.copyToClipboard = [](const std::string&) {};
    u.settings = pwk::UploadAddon::load();
    pwk::PushUpload push("SN-bench", e2ee, std::move(u), pwk::PushUploadSettings::fromEnvironment(),
                         pwk::DeviceKeyAccess{key, crypto});
    try {
        Dict options;
        if (kind == "resume") {
            options = push.resume({source, std::nullopt, nullptr, std::nullopt, {}});
        } else {
            pwk::BaseUpload::TellArgs tell;
            tell.uid = uid;
            tell.filePath = source;
            tell.t = "6 hours";
            pwk::ServiceReply told = push.tell(tell);
            if (!told.success) return 3;
            options = told.body.asDict();
        }
        options.set("filePath", source);
        const std::uint64_t chunk = push.chunkSize().value_or(0);
        auto [workers, queue] =
            push.workersAndQueue(chunk, pwk::BaseUpload::_calculateChunks(CONTENT_SIZE, chunk));
        std::printf("chunk=%llu workers=%lld queue=%lld\n", static_cast<unsigned long long>(chunk),
                    static_cast<long long>(workers), static_cast<long long>(queue));
        std::fflush(stdout);
        pwk::UploadResult r = push.execute(options);
        if (!r.success) {
            std::fprintf(stderr, "upload failed: %s\n", r.message.value_or("").c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "upload failed: %s\n", e.what());
        return 1;
    }
    return 0;
}

// --- the measuring process ------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    fs::path out;
};

// Starts this program as an uploading process; its stdout and stderr go to files in `logs`.
Child startUpload(const std::string& self, const std::string& base, const std::string& kind,
                  const fs::path& source, const std::string& uid, bool e2ee, const fs::path& logs) {
    Child c;
    c.out = logs / (uid + "-" + kind + ".out");
    const fs::path err = logs / (uid + "-" + kind + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args{self, "--upload", base, kind, source.string(), uid,
                                  e2ee ? "1" : "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&c.pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return c;
}

double cpuSeconds(const rusage& usage) {
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Finished {
    int status = -1;
    double peakMiB = 0;
    double cpu = 0; // user + system seconds
    std::uint64_t chunk = 0;
    std::int64_t workers = 0, queue = 0;
};

Finished finish(const Child& c) {
    Finished f;
    int status = 0;
    rusage usage{};
    if (c.pid <= 0 || ::wait4(c.pid, &status, 0, &usage) != c.pid) return f;
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    f.cpu = cpuSeconds(usage);
    std::ifstream in(c.out);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long chunk = 0;
        long long workers = 0, queue = 0;
        if (std::sscanf(line.c_str(), "chunk=%llu workers=%lld queue=%lld", &chunk, &workers,
                        &queue) == 3) {
            f.chunk = chunk;
            f.workers = workers;
            f.queue = queue;
        }
    }
    return f;
}

// The chunk requests of `uid` in the stand-in's log, from `since` (Unix seconds) on.
struct ChunkLine {
    std::int64_t index = 0;
    double t0 = 0, t1 = 0;
    std::uint64_t length = 0;
    std::int64_t status = 0;
    Dict headers;
};

std::vector<ChunkLine> chunkLines(pwk::test::ServiceStandin& service, const std::string& uid,
                                  double since = 0) {
    std::vector<ChunkLine> found;
    const std::string needle = "\"uid\": " + pwk::toJson(Value(uid), pwk::JSON_COMPACT_UTF8);
    for (const auto& line : service.process().lines()) {
        if (line.find(needle) == std::string::npos) continue;
        Value v = pwk::parseJson(line);
        const Dict& d = v.asDict();
        ChunkLine c;
        c.t0 = d.at("t0").asDouble();
        if (c.t0 < since) continue;
        c.index = std::atoll(d.at("index").asString().c_str());
        c.t1 = d.at("t1").asDouble();
        c.length = static_cast<std::uint64_t>(d.at("length").asInt());
        c.status = d.at("status").asInt();
        c.headers = d.at("headers").asDict();
        found.push_back(std::move(c));
    }
    return found;
}

struct Span {
    double bytesPerSecond = 0; // 0 unless every expected chunk was stored
    double inFlight = 0;       // mean number of chunk requests under way at the stand-in
    double meanChunkSeconds = 0;
    std::size_t stored = 0;
};

// Bytes over the span from the first chunk's start to the last chunk's end.
Span spanOf(const std::vector<ChunkLine>& lines, std::size_t expected) {
    std::map<std::int64_t, std::uint64_t> stored;
    double first = 1e300, last = 0, busy = 0;
    for (const auto& c : lines) {
        first = std::min(first, c.t0);
        last = std::max(last, c.t1);
        busy += c.t1 - c.t0;
        if (c.status == 200) stored[c.index] = c.length;
    }
    Span s;
    s.stored = stored.size();
    if (stored.size() != expected || last <= first) return s;
    std::uint64_t bytes = 0;
    for (const auto& [index, length] : stored) bytes += length;
    s.bytesPerSecond = static_cast<double>(bytes) / (last - first);
    s.inFlight = busy / (last - first);
    s.meanChunkSeconds = busy / static_cast<double>(lines.size());
    return s;
}

// The span of `uid`'s chunks once all `expected` are in the log (a line is written after its
// reply went out, so the last ones may trail the client by a moment).
Span measure(pwk::test::ServiceStandin& service, const std::string& uid, std::size_t expected) {
    Span s;
    for (int i = 0; i < 100; ++i) {
        s = spanOf(chunkLines(service, uid), expected);
        if (s.stored >= expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return s;
}

// What the curl peer sends: for every index its chunk file and the headers the program sent.
struct Replay {
    std::vector<fs::path> files;
    std::vector<std::vector<std::string>> headers;
    std::string url;
};

Replay replayOf(pwk::test::ServiceStandin& service, const std::string& uid,
                const fs::path& keep) {
    Replay r;
    r.url = service.base() + "/upload";
    std::map<std::int64_t, Dict> byIndex;
    for (auto& c : chunkLines(service, uid))
        if (c.status == 200) byIndex[c.index] = c.headers;
    fs::create_directories(keep);
    for (auto& [index, headers] : byIndex) {
        const fs::path file = keep / (std::to_string(index) + ".bin");
        fs::rename(service.store() / uid / (std::to_string(index) + ".bin"), file);
        r.files.push_back(file);
        std::vector<std::string> lines;
        for (const auto& [name, value] : headers) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            // Those curl writes itself, and the one it must leave out.
            if (lower == "host" || lower == "content-length" || lower == "user-agent" ||
                lower == "accept" || lower == "expect")
                continue;
            lines.push_back(name + ": " + value.asString());
        }
        lines.push_back("Expect:");
        r.headers.push_back(std::move(lines));
    }
    return r;
}

// A curl config file's quoted value.
std::string configQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// PUTs every chunk file with one curl process, `parallel` transfers at a time (as many as the
// program's workers), from a config file that names each chunk's URL, file and headers; the
// uid header names `uid`. False when a PUT failed. `cpu` gets curl's user + system seconds.
bool curlPeer(const Replay& r, const std::string& uid, std::int64_t parallel,
              const fs::path& configFile, double& cpu) {
    {
        std::ofstream config(configFile, std::ios::trunc);
        for (std::size_t i = 0; i < r.files.size(); ++i) {
            if (i > 0) config << "next\n";
            config << "url = " << configQuoted(r.url) << "\n"
                   << "upload-file = " << configQuoted(r.files[i].string()) << "\n"
                   << "output = \"/dev/null\"\nhttp1.1\nfail\nsilent\nshow-error\n"
                   << "noproxy = \"*\"\n";
            for (std::string h : r.headers[i]) {
                if (h.rfind("X-Upload-UID:", 0) == 0) h = "X-Upload-UID: " + uid;
                config << "header = " << configQuoted(h) << "\n";
            }
        }
        if (!config) return false;
    }
    // Silent on the command line too: in parallel mode the progress meter is the run's own.
    std::vector<std::string> args{"curl", "-sS", "--parallel", "--parallel-max",
                                  std::to_string(parallel), "--config", configFile.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = 0;
    rusage usage{};
    const bool ok = posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0 &&
                    ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    cpu = cpuSeconds(usage);
    return ok;
}

void dropStored(pwk::test::ServiceStandin& service, const std::string& uid) {
    std::error_code ec;
    fs::remove_all(service.store() / uid, ec);
    fs::remove(service.store() / (uid + ".bin"), ec);
}

void makeSource(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(20261217);
    std::vector<std::uint64_t> block(MiB / 8);
    for (std::uint64_t i = 0; i < CONTENT_SIZE / MiB; ++i) {
        for (auto& w : block) w = gen();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(MiB));
    }
}

// Whether `python` has the crc32c module.
bool hasCrc32c(const std::string& python) {
    return std::system((python + " -c 'import crc32c' >/dev/null 2>&1").c_str()) == 0;
}

// The stand-in checks every chunk's CRC-32C; without the crc32c module it does so in pure
// Python, a few MB/s, which would be the limit of both sides. The python3 on PATH is used
// when it has the module, else the system's (where the distribution's package lands).
bool chooseStandinPython() {
    if (hasCrc32c("python3")) return true;
    if (!hasCrc32c("/usr/bin/python3")) {
        std::printf("no python3 with the crc32c module (scripts/install-deps): the stand-in's "
                    "pure-Python CRC-32C would limit both sides\n");
        return false;
    }
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ("/usr/bin:" + std::string(path ? path : "/bin")).c_str(), 1);
    std::printf("the stand-in runs on /usr/bin/python3 (the python3 on PATH lacks crc32c)\n");
    return true;
}

double mibPerSecond(double bytesPerSecond) { return bytesPerSecond / static_cast<double>(MiB); }

// Bytes per second of one thread hashing CONTENT_SIZE bytes in `chunk`-sized pieces, as the
// upload's hashing thread does.
double hashCeiling(std::uint64_t chunk) {
    std::vector<std::uint8_t> piece(chunk);
    std::mt19937_64 gen(7);
    for (auto& b : piece) b = static_cast<std::uint8_t>(gen());
    const auto start = std::chrono::steady_clock::now();
    pwk::Blake2bHasher hasher;
    for (std::uint64_t done = 0; done < CONTENT_SIZE; done += chunk) hasher.update(piece);
    (void)hasher.digest();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(CONTENT_SIZE) / seconds;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--upload") return uploadProcess(argc, argv);
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 3;
    const std::string parts = argc > 2 ? argv[2] : "plain,e2ee,resume";
    auto wanted = [&](const std::string& part) {
        return ("," + parts + ",").find("," + part + ",") != std::string::npos;
    };
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::printf("load average at start: %s\n", loadAverage().c_str());
    if (!chooseStandinPython()) return 2;

    pwk::test::ServiceStandin service;
    pwk::registerCryptoBackends();
    pwk::CryptoInterface crypto;
    pwk::ECKeyPair pair = crypto.generateKeyPair();
    service.control("POST", "device",
                    Dict{{"token", SESSION_TOKEN}, {"publicKey", pair.publicKeyB64}});
    ::setenv(KEY_VARIABLE, pair.privateKeyB64.c_str(), 1);

    const fs::path dir = service.dir().path();
    const fs::path source = dir / "source.bin";
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    std::printf("making 1 GiB of random bytes...\n");
    std::fflush(stdout);
    makeSource(source);

    int failures = 0;
    std::uint64_t runChunk = 0;
    std::int64_t runWorkers = 0;
    std::vector<double> peaks;
    double memoryTarget = 0;
    auto upload = [&](const std::string& kind, const std::string& uid, bool e2ee) {
        Finished f = finish(startUpload(self, service.base(), kind, source, uid, e2ee, logs));
        if (f.status != 0) {
            std::printf("upload %s (%s) failed with %d; see %s\n", uid.c_str(), kind.c_str(),
                        f.status, logs.c_str());
            ++failures;
        }
        peaks.push_back(f.peakMiB);
        if (f.chunk > 0) {
            const double target =
                static_cast<double>(f.queue + f.workers + 1) * static_cast<double>(f.chunk) /
                    static_cast<double>(MiB) +
                64;
            memoryTarget = memoryTarget > 0 ? std::min(memoryTarget, target) : target;
        }
        return f;
    };

    // --- throughput, plain and encrypted ---
    bool throughputMet = true;
    for (bool e2ee : {false, true}) {
        const char* mode = e2ee ? "e2ee" : "plain";
        if (!wanted(mode)) continue;
        // A first upload, not measured, gives the curl peer its chunk files and headers.
        const std::string warm = std::string("warm-") + mode;
        Finished first = upload("new", warm, e2ee);
        if (first.status != 0 || first.chunk == 0) break;
        runChunk = first.chunk;
        runWorkers = first.workers;
        const std::size_t chunks = static_cast<std::size_t>(CONTENT_SIZE / first.chunk);
        Replay replay = replayOf(service, warm, dir / (std::string("chunks-") + mode));
        dropStored(service, warm);
        if (replay.files.size() != chunks) {
            std::printf("%s: the first upload stored %zu of %zu chunks\n", mode,
                        replay.files.size(), chunks);
            ++failures;
            break;
        }
        std::vector<double> ours, theirs, ceilings, pairs;
        for (int r = 0; r < rounds; ++r) {
            const std::string uid = std::string(mode) + "-" + std::to_string(r);
            const std::string peer = "curl-" + uid;
            Span a, b;
            double peak = 0, ourCpu = 0, theirCpu = 0;
            auto runOurs = [&] {
                Finished f = upload("new", uid, e2ee);
                peak = f.peakMiB;
                ourCpu = f.cpu;
                a = measure(service, uid, chunks);
                dropStored(service, uid);
            };
            auto runTheirs = [&] {
                if (!curlPeer(replay, peer, first.workers, dir / "curl.config", theirCpu)) {
                    std::printf("%s: a curl PUT failed\n", peer.c_str());
                    ++failures;
                }
                b = measure(service, peer, chunks);
                dropStored(service, peer);
            };
            if (r % 2 == 0) {
                runOurs();
                runTheirs();
            } else {
                runTheirs();
                runOurs();
            }
            const double ceiling = hashCeiling(first.chunk);
            std::printf("%s round %d: upload %.1f MiB/s (%.1f in flight, %.3f s a chunk, peak RSS "
                        "%.0f MiB, CPU %.2f s), curl %.1f MiB/s (%.1f in flight, %.3f s a chunk, "
                        "CPU %.2f s), BLAKE2b one core %.1f MiB/s; load %s\n",
                        mode, r + 1, mibPerSecond(a.bytesPerSecond), a.inFlight,
                        a.meanChunkSeconds, peak, ourCpu, mibPerSecond(b.bytesPerSecond),
                        b.inFlight, b.meanChunkSeconds, theirCpu, mibPerSecond(ceiling),
                        loadAverage().c_str());
            std::fflush(stdout);
            ours.push_back(a.bytesPerSecond);
            theirs.push_back(b.bytesPerSecond);
            // Each round's two runs are neighbours in time: their ratio is the one a drifting
            // load moves least.
            if (b.bytesPerSecond > 0) pairs.push_back(a.bytesPerSecond / b.bytesPerSecond);
            ceilings.push_back(ceiling);
        }
        const double mo = median(ours), mt = median(theirs), mc = median(ceilings);
        const bool met = mt > 0 && mo >= 0.8 * mt;
        throughputMet = throughputMet && met;
        std::printf("%s: median upload %.1f MiB/s, curl %.1f MiB/s, ratio %.2f (target >= 0.80, "
                    "%d workers) %s; median of the rounds' ratios %.2f; BLAKE2b one core %.1f "
                    "MiB/s, upload at %.2f of it\n",
                    mode, mibPerSecond(mo), mibPerSecond(mt), mt > 0 ? mo / mt : 0.0,
                    static_cast<int>(first.workers), met ? "ok" : "MISSED", median(pairs),
                    mibPerSecond(mc), mc > 0 ? mo / mc : 0.0);
        std::fflush(stdout);
    }

    // --- resume after a kill halfway ---
    std::vector<double> firstChunkDelays, resent;
    std::uint64_t resentLimit = 0;
    for (int r = 0; r < rounds && failures == 0 && wanted("resume"); ++r) {
        if (runChunk == 0) {
            std::printf("resume: needs the chunk size of a throughput part\n");
            ++failures;
            break;
        }
        const std::string uid = "resume-" + std::to_string(r);
        Child c = startUpload(self, service.base(), "new", source, uid, false, logs);
        const std::size_t total = static_cast<std::size_t>(CONTENT_SIZE / runChunk);
        for (int i = 0; i < 6000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::size_t stored = 0;
            for (const auto& l : chunkLines(service, uid)) stored += l.status == 200;
            if (stored >= total / 2) break;
        }
        ::kill(c.pid, SIGKILL);
        Finished killed = finish(c);
        const double started = wallSeconds();
        Finished f = upload("resume", uid, false);
        std::vector<ChunkLine> after = chunkLines(service, uid, started);
        double firstStart = 1e300;
        for (const auto& l : after) firstStart = std::min(firstStart, l.t0);
        const double delay = after.empty() ? 1e9 : firstStart - started;
        Value records = service.control("GET", "chunks");
        const Value* mine = records.asDict().at("chunks").asDict().find(uid);
        std::uint64_t twice = 0;
        if (mine)
            for (const auto& [index, rec] : mine->asDict()) {
                const std::int64_t sends = rec.asDict().at("sends").asInt();
                if (sends > 1)
                    twice += static_cast<std::uint64_t>(sends - 1) *
                             static_cast<std::uint64_t>(rec.asDict().at("size").asInt());
            }
        std::error_code ec;
        const bool whole = fs::file_size(service.store() / (uid + ".bin"), ec) == CONTENT_SIZE;
        if (!whole && f.status == 0) {
            std::printf("%s: the assembled file is not whole\n", uid.c_str());
            ++failures;
        }
        resentLimit = static_cast<std::uint64_t>(runWorkers) * runChunk;
        std::printf("resume round %d: first chunk after %.3f s, re-sent %.1f MiB (killed with "
                    "%d, peak RSS %.0f MiB; load %s)\n",
                    r + 1, delay, static_cast<double>(twice) / static_cast<double>(MiB),
                    killed.status, f.peakMiB, loadAverage().c_str());
        std::fflush(stdout);
        firstChunkDelays.push_back(delay);
        resent.push_back(static_cast<double>(twice));
        dropStored(service, uid);
    }
    bool resumeMet = !wanted("resume");
    if (!firstChunkDelays.empty()) {
        const double d = median(firstChunkDelays), s = median(resent);
        resumeMet = d <= 2.0 && s <= static_cast<double>(resentLimit);
        std::printf("resume: median first chunk after %.3f s (target <= 2 s), re-sent %.1f MiB "
                    "(target <= %.0f MiB) %s\n",
                    d, s / static_cast<double>(MiB),
                    static_cast<double>(resentLimit) / static_cast<double>(MiB),
                    resumeMet ? "ok" : "MISSED");
    }

    const double peak = peaks.empty() ? 0 : *std::max_element(peaks.begin(), peaks.end());
    const bool memoryMet = peak > 0 && peak <= memoryTarget;
    std::printf("memory: peak RSS %.1f MiB at most, median %.1f MiB (target <= %.0f MiB) %s\n",
                peak, median(peaks), memoryTarget, memoryMet ? "ok" : "MISSED");
    std::printf("load average at end: %s\n", loadAverage().c_str());
    if (failures > 0) return 2;
    return throughputMet && memoryMet && resumeMet ? 0 : 1;
}
