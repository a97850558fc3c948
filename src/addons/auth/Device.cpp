/*
 * Turns whatever identifies the machine into a hashed id. A platform function tries its sources in
 * a fixed order, passing command output through a parser and candidate text through one shared
 * acceptance test, and hardware addresses through bit rules instead. The first value to pass is
 * hashed; when none does, a stored seed takes its place, and random bytes if that fails too. The
 * order matters: changing it, or the normalisation before hashing, can give existing machines a
 * new id.
 */
#include "addons/auth/Device.h"

#include <array>
#include <regex>

#include "addons/auth/DeviceSeed.h"
#include "bases/Checksum/Blake2.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace {

Logger& log() { return getLogger("addons.auth.Device"); }

// Compared with text that is already lower-cased, so entries must be lower case to match.
constexpr std::array<std::string_view, 4> REFUSED = {
    "to be filled by o.e.m.", "00000000-0000-0000-0000-000000000000",
    "ffffffff-ffff-ffff-ffff-ffffffffffff", "null"};

constexpr std::size_t MACHINE_ID_LENGTH = 32;

std::optional<std::string> firstGroup(std::string_view text, const std::regex& pattern) {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(text.begin(), text.end(), m, pattern)) return std::nullopt;
    return asciiLower(m[1].str());
}

// The first address that passes wins, so the id depends on the order in which the source lists
// them.
std::optional<std::string> hardwareAddress(const MachineIdSource& source, bool ruleB) {
    for (std::uint64_t address : source.hardwareAddresses()) {
        auto hex = ruleB ? hardwareAddressRuleB(address) : hardwareAddressRuleA(address);
        if (hex) return hex;
    }
    return std::nullopt;
}

std::optional<std::string> linuxSource(const MachineIdSource& source) {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        auto content = source.readFile(file);
        if (content) {
            auto value = acceptedSourceValue(*content);
            // The length test turns away "uninitialized", which systemd may leave in the file
            // early in boot: 13 characters, not 32. The next file is then tried.
            if (value && value->size() == MACHINE_ID_LENGTH) return value;
        }
        log().debug("No usable machine identifier in {}", file);
    }
    if (auto uuid = source.readFile("/sys/devices/virtual/dmi/id/product_uuid")) {
        if (auto value = acceptedSourceValue(*uuid)) return value;
    }
    log().debug("No usable DMI product UUID");
    if (auto cpuinfo = source.readFile("/proc/cpuinfo")) {
        std::string_view text = *cpuinfo;
        while (!text.empty()) {
            // On a last line without a line end, nl is npos: substr then takes the whole rest, and
            // text is emptied so the loop ends.
            std::size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            if (line.substr(0, 6) != "Serial") continue;
            std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                if (auto value = acceptedSourceValue(line.substr(colon + 1))) return value;
            }
            // Later Serial lines aren't looked at, even when the first held no usable value.
            break;
        }
    }
    log().debug("No usable CPU serial number");
    if (auto mac = hardwareAddress(source, true)) return mac;
    log().debug("No usable hardware address");
    return std::nullopt;
}

std::optional<std::string> windowsSource(const MachineIdSource& source) {
    std::string out =
        source.run({"reg.exe", "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
    if (auto guid = parseRegQueryMachineGuid(out)) {
        if (auto value = acceptedSourceValue(*guid)) return value;
    }
    return hardwareAddress(source, false);
}

std::optional<std::string> macSource(const MachineIdSource& source) {
    if (auto uuid = parseIoregPlatformUUID(
            source.run({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}))) {
        if (auto value = acceptedSourceValue(*uuid)) return value;
    }
    if (auto uuid = parseSystemProfilerUUID(
            source.run({"/usr/sbin/system_profiler", "SPHardwareDataType"}))) {
        if (auto value = acceptedSourceValue(*uuid)) return value;
    }
    return hardwareAddress(source, false);
}

} // namespace

std::optional<std::string> acceptedSourceValue(std::string_view value) {
    // A trailing line end or different letter case doesn't change the result, and so not the id.
    std::string v = asciiLower(trimView(value));
    if (v.empty()) return std::nullopt;
    for (std::string_view refused : REFUSED)
        if (v == refused) return std::nullopt;
    return v;
}

std::optional<std::string> hardwareAddressRuleA(std::uint64_t address) {
    address &= 0xffffffffffffULL;
    // After the mask to 48 bits this is the first octet. 0x001a2b3c4d5e gives 0x00 and passes,
    // with its leading zeros kept by the format; 0x021a2b3c4d5e gives 0x02 and is refused.
    unsigned first = static_cast<unsigned>(address >> 40);
    if (address == 0 || (first & 0x02)) return std::nullopt;
    return fmt::format("{:012x}", address);
}

std::optional<std::string> hardwareAddressRuleB(std::uint64_t address) {
    // The address isn't masked yet, hence the 0xff. 0x011a2b3c4d5e gives 0x01 and is refused here,
    // though rule A alone would let it pass.
    unsigned first = static_cast<unsigned>((address >> 40) & 0xff);
    if (first & 0x01) return std::nullopt;
    return hardwareAddressRuleA(address);
}

std::optional<std::string> parseRegQueryMachineGuid(std::string_view output) {
    static const std::regex pattern(R"(MachineGuid\s+REG_\w+\s+([0-9A-Fa-f\-]{32,36}))");
    return firstGroup(output, pattern);
}

std::optional<std::string> parseIoregPlatformUUID(std::string_view output) {
    std::size_t key = output.find("IOPlatformUUID");
    if (key == std::string_view::npos) return std::nullopt;
    // Each search starts from the previous find, so the quote closing the key is skipped:
    // "IOPlatformUUID" = "AB-12" yields ab-12.
    std::size_t eq = output.find('=', key);
    if (eq == std::string_view::npos) return std::nullopt;
    std::size_t open = output.find('"', eq);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = output.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return asciiLower(output.substr(open + 1, close - open - 1));
}

std::optional<std::string> parseSystemProfilerUUID(std::string_view output) {
    static const std::regex pattern(R"(Hardware UUID:\s*([A-Fa-f0-9\-]+))");
    return firstGroup(output, pattern);
}

std::string Device::hash(std::string_view value) { return blake2bHex(asBytes(value), 16); }

std::optional<std::string> Device::platformSourceValue(const MachineIdSource& source,
                                                       DevicePlatform platform) {
    switch (platform) {
    case DevicePlatform::LINUX:
        return linuxSource(source);
    case DevicePlatform::WINDOWS:
        return windowsSource(source);
    case DevicePlatform::MACOS:
        return macSource(source);
    case DevicePlatform::OTHER:
        break;
    }
    return std::nullopt;
}

std::string Device::generateId(const std::optional<std::string>& method) {
    return generateId(method, MachineIdSource::system(), currentDevicePlatform());
}

std::string Device::generateId(const std::optional<std::string>&, const MachineIdSource& source,
                               DevicePlatform platform) {
    if (auto value = platformSourceValue(source, platform)) return hash(*value);

    log().debug("[DEVICE] No platform-specific ID found, using persistent seed fallback");
    // A path named by the user may lie in a shared folder, so an existing folder keeps its mode
    // there; the default folder is restricted.
    bool named = !getEnv("DEVICE_SEED_PATH", "").empty();
    if (auto seed = readOrCreateDeviceSeed(deviceSeedPath(platform), !named)) return hash(*seed);
    log().debug("[DEVICE] Persistent seed fallback failed, using random UUID");
    // Nothing stores these bytes, so the id differs on the next call.
    return hash(hexEncode(randomBytes(16)));
}

} // namespace pwk
