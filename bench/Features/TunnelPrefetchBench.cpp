// The time from `pwk share` to its printed link when the service is slow: the version document,
// the tunnel list and the tunnel token each delayed by 300 ms, against the same run without
// delays. The prefetch overlaps them, so the extra time should stay near the longest chain of
// requests that depend on each other: the list then the token (600 ms) on a first run, the
// token alone (300 ms) with a fresh remembered domain; well below the sums (900 and 600 ms).
//
//   bench_tunnel_prefetch [rounds]     (at least 3, alternating delayed and plain runs)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "addons/API/ServiceStandin.h"
#include "bases/Utils/Clock.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "fixtures/FixtureProcess.h"
#include "support/ClosedServicePort.h"

namespace fs = std::filesystem;
using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;
using pwk::testing::testCa;

namespace {

// Seconds from the start of `pwk share` to its https link on standard output; -1 without one
// within 60 s. The program is killed afterwards.
double secondsToLink(const fs::path& dir, const std::vector<std::string>& env) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 2);
        ::close(out[0]);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        std::vector<std::string> args{
            (fs::path(PWK_BINARY_DIR) / "pwk").string(), "--cli", "share", "source.bin", "--port",
            std::to_string(pwk::getAvailablePort())};
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> e = env;
        for (auto& s : e)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    double seconds = -1;
    char buf[4096];
    while (true) {
        pollfd p{out[0], POLLIN, 0};
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed > std::chrono::seconds(60) || ::poll(&p, 1, 100) < 0) break;
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.find("https://") != std::string::npos &&
            text.find('\n', text.find("https://")) != std::string::npos) {
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            break;
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 3;
    pwk::test::setClosedServiceEnv();
    pwk::test::ServiceStandin service;
    FixtureProcess bore{{"python3", fixturePath("tunnel/bore_server.py"), "--cert",
                         testCa().path("domains.pem"), "--key", testCa().path("domains.key"),
                         "--tokens", "test-token"}};
    fs::path root = service.dir().path() / "bench";

    struct Case {
        const char* name;
        bool cached;
        double chain; // the longest dependent chain of delayed requests, seconds
        double sum;   // all delayed requests one after the other
    };
    const Case cases[] = {{"first run", false, 0.6, 0.9}, {"fresh cached domain", true, 0.3, 0.6}};
    int run = 0;
    bool allMet = true;
    for (const Case& c : cases) {
        std::vector<double> plain, delayed;
        for (int r = 0; r < rounds * 2; ++r) {
            bool slow = r % 2 == 1;
            double delay = slow ? 0.3 : 0.0;
            // One reply each per run: the version document, the list (first runs only) and the
            // token.
            service.script(
                {{"path", "/version"},
                 {"times", 1},
                 {"delay", delay},
                 {"json", pwk::parseJson(R"({"version": "0.0.1", "minimum": "0.0.0"})")}});
            if (!c.cached)
                service.script({{"path", "/api/tunnels"},
                                {"times", 1},
                                {"delay", delay},
                                {"json", pwk::parseJson(R"([{"domain": "one.test"}])")}});
            service.script({{"path", "/api/tunnel/token"},
                            {"times", 1},
                            {"delay", delay},
                            {"json", pwk::parseJson(R"({"token": "test-token"})")}});
            fs::path dir = root / ("run" + std::to_string(run++));
            fs::create_directories(dir / "home" / ".parcelwick" / "cache");
            std::ofstream(dir / "source.bin") << std::string(100000, 'x');
            if (c.cached)
                std::ofstream(dir / "home" / ".parcelwick" / "cache" / "tunnel_prefetch.json")
                    << "{\"domain\": \"one.test\", \"domainSelectedAt\": "
                    << std::to_string(pwk::wallClockSeconds()) << "}";
            std::vector<std::string> env{"HOME=" + (dir / "home").string(),
                                         "PATH=/usr/bin:/bin",
                                         "WEBRTC_STUN_SERVER=",
                                         "WEBRTC_LOCAL_ADDRESS=127.0.0.1",
                                         "FILESHARE_TEST=" + service.base(),
                                         "ONLY_BUILTIN_TUNNEL=",
                                         "PWK_CA_BUNDLE=" + testCa().path("ca.pem"),
                                         "PWK_TEST_CONNECT_MAP=0.one.test:443=127.0.0.1:" +
                                             std::to_string(bore.port())};
            double s = secondsToLink(dir, env);
            if (s < 0) {
                std::printf("%s: no link (round %d)\n", c.name, r);
                return 1;
            }
            (slow ? delayed : plain).push_back(s);
        }
        double extra = median(delayed) - median(plain);
        double ratio = extra / c.chain;
        allMet = allMet && ratio <= 1.25;
        std::printf("%s: plain %.3f s, delayed %.3f s, extra %.3f s, of the sum %.0f ms %.2f, "
                    "ratio %.2f (target <= 1.25)\n",
                    c.name, median(plain), median(delayed), extra, c.sum * 1000, extra / c.sum,
                    ratio);
    }
    return allMet ? 0 : 2;
}
