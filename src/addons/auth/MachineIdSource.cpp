/*
 * Collects the raw inputs for a device identifier: small files, the output of query commands and
 * the hardware addresses of network interfaces. A MachineIdSource holds a root folder and two
 * callables; system() fills them with the real root and the two helpers in this file, while a
 * caller can pass its own. A file that cannot be opened or read, a failed command or an absent
 * callable gives an empty result, so callers test for emptiness.
 */
#include "addons/auth/MachineIdSource.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/if_packet.h>
#endif

#include <algorithm>
#include <chrono>
#include <map>

#include "bases/Utils/Process.h"

namespace pwk {

namespace {

// Machine identifiers are short; anything longer is not one.
constexpr std::size_t MAX_SOURCE_FILE = 64 * 1024;
constexpr std::size_t MAX_COMMAND_OUTPUT = 1024 * 1024;
constexpr auto COMMAND_TIMEOUT = std::chrono::seconds(10);

std::string runCommand(const std::vector<std::string>& argv) {
    try {
        ProcessOptions options;
        options.argv = argv;
        options.stdoutMode = StdioMode::PIPE;
        options.stderrMode = StdioMode::DEVNULL;
        ChildProcess child(std::move(options));
        std::string out = child.readAll(COMMAND_TIMEOUT);
        // Longer output is cut at the cap, not rejected.
        if (out.size() > MAX_COMMAND_OUTPUT) out.resize(MAX_COMMAND_OUTPUT);
        auto status = child.wait(std::chrono::seconds(1));
        // A missing status means the child had not ended within the extra second; its output is
        // dropped like that of a failed command.
        if (!status || *status != 0) return {};
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::uint64_t> listHardwareAddresses() {
    std::vector<std::uint64_t> out;
#if defined(__linux__)
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    // Keyed by interface index, so the result comes out in index order whatever order getifaddrs
    // uses; a repeated index keeps its first address.
    std::map<int, std::uint64_t> byIndex;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
        if (a->ifa_flags & IFF_LOOPBACK) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen != 6) continue;
        // The first byte ends up highest: 02:00:00:00:00:01 becomes 0x020000000001.
        std::uint64_t mac = 0;
        for (int i = 0; i < 6; ++i)
            mac = (mac << 8) | ll->sll_addr[i];
        byIndex.emplace(ll->sll_ifindex, mac);
    }
    ::freeifaddrs(list);
    for (const auto& [index, mac] : byIndex)
        out.push_back(mac);
#endif
    return out;
}

} // namespace

DevicePlatform currentDevicePlatform() {
#if defined(_WIN32)
    return DevicePlatform::WINDOWS;
#elif defined(__APPLE__)
    return DevicePlatform::MACOS;
#elif defined(__linux__)
    return DevicePlatform::LINUX;
#else
    return DevicePlatform::OTHER;
#endif
}

MachineIdSource::MachineIdSource(std::filesystem::path root, Runner runner,
                                 AddressLister addresses)
    : root_(std::move(root)), runner_(std::move(runner)), addresses_(std::move(addresses)) {}

MachineIdSource MachineIdSource::system() {
    return MachineIdSource("/", runCommand, listHardwareAddresses);
}

std::optional<std::string> MachineIdSource::readFile(const std::string& absolutePath) const {
    // relative_path() strips the leading "/"; joining an absolute path would replace root_ instead
    // of extending it.
    std::filesystem::path path = root_ / std::filesystem::path(absolutePath).relative_path();
    // O_NONBLOCK keeps open() from waiting for a writer if the path is a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Tested after the append, so the result can pass the cap by one buffer: at most 65536 +
        // 4096 bytes.
        if (out.size() > MAX_SOURCE_FILE) break;
    }
    ::close(fd);
    return out;
}

std::string MachineIdSource::run(const std::vector<std::string>& argv) const {
    return runner_ ? runner_(argv) : std::string();
}

std::vector<std::uint64_t> MachineIdSource::hardwareAddresses() const {
    return addresses_ ? addresses_() : std::vector<std::uint64_t>{};
}

} // namespace pwk
