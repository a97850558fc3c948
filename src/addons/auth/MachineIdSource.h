#pragma once

// Where the device identifier's sources are read: files under a root folder, a runner for the
// system's query commands, and the list of network hardware addresses. Tests hand in their own.
//
//   MachineIdSource source = MachineIdSource::system();
//   std::optional<std::string> id = source.readFile("/etc/machine-id");   // under root
//   std::string out = source.run({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"});

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pwk {

// The system family whose sources generateId reads.
enum class DevicePlatform { LINUX, WINDOWS, MACOS, OTHER };

// The family this program was built for.
DevicePlatform currentDevicePlatform();

class MachineIdSource {
public:
    // A command's standard output; empty when it fails or cannot be started.
    using Runner = std::function<std::string(const std::vector<std::string>& argv)>;
    // The 48-bit hardware addresses of the network interfaces, loopback left out, in a stable
    // order (interface index).
    using AddressLister = std::function<std::vector<std::uint64_t>()>;

    MachineIdSource(std::filesystem::path root, Runner runner, AddressLister addresses);

    // Root "/", commands run without a shell (their output bounded), addresses from getifaddrs.
    static MachineIdSource system();

    // The content of `absolutePath` under the root; nothing when it cannot be read.
    std::optional<std::string> readFile(const std::string& absolutePath) const;
    std::string run(const std::vector<std::string>& argv) const;
    std::vector<std::uint64_t> hardwareAddresses() const;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    Runner runner_;
    AddressLister addresses_;
};

} // namespace pwk
