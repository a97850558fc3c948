#pragma once

// The machine's stable identifier: the hex BLAKE2b-16 of the operating system's machine
// identifier, else of a hardware address, else of a seed kept in the user's state folder.
// The source value itself never leaves this class.
//
//   std::string raw = Device::generateId();            // 32 lower-case hex digits
//   std::string publicId = Device::hash(raw);          // what the service sees
//
// Sources, first good one wins (a value counts when, trimmed and lower-cased, it is none of
// "", "to be filled by o.e.m.", the all-0 and all-f UUIDs, "null"):
//   Linux:   /etc/machine-id, /var/lib/dbus/machine-id (each only at exactly 32 characters),
//            DMI product_uuid, cpuinfo's first "Serial" line, a hardware address (rule B);
//   Windows: MachineGuid from "reg.exe query", a hardware address (rule A);
//   macOS:   ioreg's IOPlatformUUID, system_profiler's Hardware UUID, rule A.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "addons/auth/MachineIdSource.h"

namespace pwk {

// The source value as it is hashed (trimmed, lower case), or nothing when it does not count.
std::optional<std::string> acceptedSourceValue(std::string_view value);

// A hardware address that may name the machine, as 12 lower-case hex digits. Rule A refuses
// 0 and locally administered addresses (bit 1 of the first octet); rule B also multicast ones
// (bit 0), which some systems hand out as random stand-ins.
std::optional<std::string> hardwareAddressRuleA(std::uint64_t address);
std::optional<std::string> hardwareAddressRuleB(std::uint64_t address);

// Parsers of the query commands' output; nothing when it holds no identifier.
// reg.exe: the first `MachineGuid\s+REG_\w+\s+([0-9A-Fa-f\-]{32,36})`, lower-cased.
std::optional<std::string> parseRegQueryMachineGuid(std::string_view output);
// ioreg: the text in the double quotes after `IOPlatformUUID` and an equals sign.
std::optional<std::string> parseIoregPlatformUUID(std::string_view output);
// system_profiler: the first `Hardware UUID:\s*([A-Fa-f0-9\-]+)`, lower-cased.
std::optional<std::string> parseSystemProfilerUUID(std::string_view output);

class Device {
public:
    // 32 lower-case hex digits of BLAKE2b with a 16-byte digest of the UTF-8 text.
    static std::string hash(std::string_view value);

    // `method` picks the Windows source: "winreg", "external" or absent (automatic); this
    // build has no registry interface, so every choice reads the registry command.
    static std::string generateId(const std::optional<std::string>& method = std::nullopt);
    static std::string generateId(const std::optional<std::string>& method,
                                  const MachineIdSource& source, DevicePlatform platform);

    // The first good source value of the platform, before hashing; nothing without one.
    static std::optional<std::string> platformSourceValue(const MachineIdSource& source,
                                                          DevicePlatform platform);
};

} // namespace pwk
