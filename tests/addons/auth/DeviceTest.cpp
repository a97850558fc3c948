/*
 * Checks how a device identifier is derived: from the platform's files, command output and network
 * addresses where one of them gives a usable value, and otherwise from a seed kept in a file.
 * FakeMachine supplies those inputs, so the expected values do not depend on the computer running
 * the tests. The DeviceId tests cover the order of sources and the values refused. The DeviceSeed
 * tests hand in an empty FakeMachine, which leaves generateId with the seed, and then inspect the
 * seed file, its mode and its folders. The seed's place comes from environment variables, so these
 * tests set them through ScopedEnv before the first call.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "addons/auth/Device.h"
#include "addons/auth/DeviceSeed.h"
#include "bases/Utils/Strings.h"
#include "support/ScopedEnv.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

using test::modeOf;
using test::readAll;

// A machine made of files under a folder, canned command output and listed addresses; the
// commands it was asked to run are recorded.
struct FakeMachine {
    test::TempDir root{"pwk-device"};
    std::map<std::string, std::string> outputs; // argv[0] -> stdout
    std::vector<std::uint64_t> addresses;
    std::vector<std::vector<std::string>> ran;

    void file(const std::string& absolute, const std::string& content) {
        // The leading slash is cut, so "/etc/machine-id" becomes "etc/machine-id" and lands under
        // the temporary root instead of naming the real file.
        root.write(absolute.substr(1), content);
    }
    // Both callbacks hold a pointer to this object, so the FakeMachine must outlive the source it
    // returns. They read outputs and addresses when called, and every source made from one machine
    // adds to the same ran list.
    MachineIdSource source() {
        return MachineIdSource(
            root.path(),
            [this](const std::vector<std::string>& argv) {
                ran.push_back(argv);
                auto it = outputs.find(argv[0]);
                // A command with no canned output gives an empty string, which is how the tests
                // model a tool that yields nothing.
                return it == outputs.end() ? std::string() : it->second;
            },
            [this] { return addresses; });
    }
};

// Exactly 32 characters and mixed case, so one character more or less tests the length rule and
// the upper-case half shows whether lower-casing happened.
const std::string ID32 = "0123456789abcdef0123456789ABCDEF";

TEST(DeviceId, HashIsBlake2b16OfTheText) {
    // The digest is 16 bytes, written as 32 lower-case hex digits. Fixed values matter because a
    // changed hash would give existing devices new identifiers.
    EXPECT_EQ(Device::hash("abc"), "cf4ab791c62b8d2b2109c90275287816");
    EXPECT_EQ(Device::hash(""), "cae66941d9efbd404e4d88758ea67670");
}

TEST(DeviceId, LinuxSourcesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::uint64_t> addresses;
        std::optional<std::string> expected; // the source value hashed; absent: none
    };
    const std::string uuid = "4C4C4544-0042-3510-8052-B4C04F4E3132";
    // Each row leaves out or spoils the earlier sources so that the next one has to answer:
    // machine-id, the dbus copy, the DMI UUID, the CPU serial, then an address under rule B. In
    // the CPU row the first Serial line wins over the later "Serial : 2". In the rule B row 0 is
    // refused, 0x01 in the first byte marks multicast, 0x02 marks a local address, and
    // 001122334455 is the first with neither bit.
    const std::vector<Case> cases = {
        {"machine-id, trimmed and lower-cased", {{"/etc/machine-id", " " + ID32 + "\n"}}, {},
         asciiLower(ID32)},
        {"33 characters fall through to dbus",
         {{"/etc/machine-id", ID32 + "0"}, {"/var/lib/dbus/machine-id", std::string(32, 'b')}},
         {}, std::string(32, 'b')},
        {"31 characters fall through to DMI",
         {{"/etc/machine-id", ID32.substr(1)}, {"/sys/devices/virtual/dmi/id/product_uuid", uuid}},
         {}, "4c4c4544-0042-3510-8052-b4c04f4e3132"},
        {"refused DMI values fall through to the CPU serial",
         {{"/sys/devices/virtual/dmi/id/product_uuid", "To Be Filled By O.E.M.\n"},
          {"/proc/cpuinfo", "processor\t: 0\nSerial\t\t: 00000000ABCDEF12\nSerial : 2\n"}},
         {}, "00000000abcdef12"},
        {"the all-zero UUID and null are refused",
         {{"/sys/devices/virtual/dmi/id/product_uuid", "00000000-0000-0000-0000-000000000000"},
          {"/proc/cpuinfo", "Serial : null\n"}},
         {0x0c1b2c3d4e5fULL}, "0c1b2c3d4e5f"},
        {"rule B: multicast and local addresses skipped", {},
         {0, 0x010000000001ULL, 0x020000000001ULL, 0x001122334455ULL}, "001122334455"},
        {"nothing usable", {{"/etc/machine-id", ""}}, {0x030000000000ULL}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh machine for each row, so files written for one case cannot answer for the next.
        FakeMachine m;
        for (const auto& [path, content] : c.files)
            m.file(path, content);
        m.addresses = c.addresses;
        EXPECT_EQ(Device::platformSourceValue(m.source(), DevicePlatform::LINUX), c.expected)
            << c.name;
        // With no source value generateId would go on to the stored seed, which has no hash known
        // in advance and would touch the seed path of the real environment.
        if (c.expected) {
            EXPECT_EQ(Device::generateId(std::nullopt, m.source(), DevicePlatform::LINUX),
                      Device::hash(*c.expected))
                << c.name;
        }
        // Linux lookups read files and addresses and start no command; the list covers both calls
        // above.
        EXPECT_TRUE(m.ran.empty()) << c.name;
    }
}

TEST(DeviceId, HardwareAddressRules) {
    struct Case {
        std::uint64_t address;
        bool ruleA, ruleB;
    };
    // Rule A refuses zero and a first byte with bit 0x02 set; rule B refuses bit 0x01 as well. So
    // 0x01 passes A alone, 0x03 fails both because it holds the local bit, and 0xfc (binary
    // 11111100) passes both since its two lowest bits are clear.
    for (const auto& c : std::vector<Case>{{0, false, false},
                                           {0x020000000001ULL, false, false},
                                           {0x010000000001ULL, true, false},
                                           {0x030000000001ULL, false, false},
                                           {0x001122334455ULL, true, true},
                                           {0xfc0000000000ULL, true, true}}) {
        EXPECT_EQ(hardwareAddressRuleA(c.address).has_value(), c.ruleA) << std::hex << c.address;
        EXPECT_EQ(hardwareAddressRuleB(c.address).has_value(), c.ruleB) << std::hex << c.address;
    }
    // The text has twelve lower-case digits, so the leading zero byte must be kept.
    EXPECT_EQ(hardwareAddressRuleA(0x00aabbccddeeULL), "00aabbccddee");
}

TEST(DeviceId, WindowsAndMacCommandsAndParsers) {
    const std::string reg = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
                            "    MachineGuid    REG_SZ    6F9619FF-8B86-D011-B42D-00C04FC964FF\r\n";
    const std::string ioreg = "+-o Mac  <class IOPlatformExpertDevice>\n"
                              "    \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
                              "    \"IOPlatformUUID\" = \"A1B2C3D4-0000-1111-2222-333344445555\"\n";
    const std::string profiler = "Hardware:\n    Hardware UUID: 9E8D7C6B-1111-2222-3333-444455556666\n";

    EXPECT_EQ(parseRegQueryMachineGuid(reg), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    // The name and type are there but the value is not shaped like a GUID, so the parser gives
    // nothing rather than "1234".
    EXPECT_EQ(parseRegQueryMachineGuid("MachineGuid REG_SZ 1234"), std::nullopt);
    EXPECT_EQ(parseIoregPlatformUUID(ioreg), "a1b2c3d4-0000-1111-2222-333344445555");
    EXPECT_EQ(parseIoregPlatformUUID("\"IOPlatformUUID\" = unquoted"), std::nullopt);
    EXPECT_EQ(parseSystemProfilerUUID(profiler), "9e8d7c6b-1111-2222-3333-444455556666");

    FakeMachine win;
    win.outputs["reg.exe"] = reg;
    EXPECT_EQ(Device::platformSourceValue(win.source(), DevicePlatform::WINDOWS),
              "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    // Stops the test before ran[0] is read from an empty list. It also has to come before the
    // generateId call below, which queries the same machine again and lengthens the list.
    ASSERT_EQ(win.ran.size(), 1u);
    EXPECT_EQ(win.ran[0], (std::vector<std::string>{"reg.exe", "query",
                                                    "HKLM\\SOFTWARE\\Microsoft\\Cryptography",
                                                    "/v", "MachineGuid"}));
    // Same MachineGuid, same identifier; without it rule A, which takes a multicast address.
    FakeMachine twin;
    twin.outputs["reg.exe"] = reg;
    // One call passes no first argument and the other "external", yet the results agree: a value
    // found on the platform decides the identifier whatever that argument says.
    EXPECT_EQ(Device::generateId(std::nullopt, win.source(), DevicePlatform::WINDOWS),
              Device::generateId("external", twin.source(), DevicePlatform::WINDOWS));
    FakeMachine bare;
    // The first address has the local bit and is skipped; the second has the multicast bit, which
    // rule B on Linux would refuse.
    bare.addresses = {0x020000000001ULL, 0x010000000001ULL};
    EXPECT_EQ(Device::platformSourceValue(bare.source(), DevicePlatform::WINDOWS), "010000000001");

    FakeMachine mac;
    mac.outputs["/usr/sbin/ioreg"] = ioreg;
    EXPECT_EQ(Device::platformSourceValue(mac.source(), DevicePlatform::MACOS),
              "a1b2c3d4-0000-1111-2222-333344445555");
    // This machine has no ioreg output, so the lookup must go on to system_profiler. The two
    // recorded commands prove that order.
    FakeMachine mac2;
    mac2.outputs["/usr/sbin/system_profiler"] = profiler;
    EXPECT_EQ(Device::platformSourceValue(mac2.source(), DevicePlatform::MACOS),
              "9e8d7c6b-1111-2222-3333-444455556666");
    ASSERT_EQ(mac2.ran.size(), 2u);
    EXPECT_EQ(mac2.ran[0], (std::vector<std::string>{"/usr/sbin/ioreg", "-rd1", "-c",
                                                     "IOPlatformExpertDevice"}));
    EXPECT_EQ(mac2.ran[1],
              (std::vector<std::string>{"/usr/sbin/system_profiler", "SPHardwareDataType"}));
}

// A seed is 64 lower-case hex digits. isxdigit also accepts A to F, hence the isupper test, which
// is reached just for characters already known to be hex digits.
bool isSeed(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(c)) return false;
    return true;
}

TEST(DeviceSeed, NamedPathKeepsASharedFolderAsItIs) {
    test::TempDir dir("pwk-seed");
    fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    fs::path seedFile = shared / "x.seed";
    test::ScopedEnv env({{"DEVICE_SEED_PATH", seedFile.string()}});
    ::umask(022);

    // No files, output or addresses: the identifier can come from nothing but the seed. The first
    // call creates the file and the second must read it back.
    FakeMachine empty;
    std::string first = Device::generateId(std::nullopt, empty.source(), DevicePlatform::LINUX);
    std::string second = Device::generateId(std::nullopt, empty.source(), DevicePlatform::LINUX);
    EXPECT_EQ(first, second);
    EXPECT_EQ(modeOf(shared), 01777u);
    EXPECT_EQ(modeOf(seedFile), 0600u);
    std::string seed = readAll(seedFile);
    EXPECT_TRUE(isSeed(seed)) << seed;
    EXPECT_EQ(first, Device::hash(seed));
    // The name looked for carries this process's id because generateId ran in this process; no
    // temporary file may stay beside the seed.
    EXPECT_FALSE(fs::exists(seedFile.string() + ".tmp." + std::to_string(::getpid())));

    // Folders the seed needs and that do not exist yet are made private.
    fs::path deep = dir.path() / "made" / "here" / "y.seed";
    ASSERT_TRUE(readOrCreateDeviceSeed(deep, false));
    // Both new levels must be private, not just the folder that holds the file.
    EXPECT_EQ(modeOf(dir.path() / "made"), 0700u);
    EXPECT_EQ(modeOf(dir.path() / "made" / "here"), 0700u);
}

TEST(DeviceSeed, DefaultPathAndReplacedValues) {
    test::TempDir dir("pwk-seed");
    fs::path state = dir.path() / "state";
    fs::create_directories(state / "parcelwick");
    ::chmod((state / "parcelwick").c_str(), 0755);
    // nullopt unsets a variable, so values from the developer's own shell cannot change the paths
    // expected below.
    test::ScopedEnv env({{"DEVICE_SEED_PATH", std::nullopt},
                         {"DEVICE_SEED_NAMESPACE", std::nullopt},
                         {"XDG_STATE_HOME", state.string()},
                         {"HOME", (dir.path() / "home").string()}});
    fs::path seedFile = state / "parcelwick" / ".device.seed";
    EXPECT_EQ(deviceSeedPath(DevicePlatform::LINUX), seedFile);
    // The macOS path is built from HOME even though XDG_STATE_HOME is set.
    EXPECT_EQ(deviceSeedPath(DevicePlatform::MACOS),
              dir.path() / "home" / "Library" / "Application Support" / "parcelwick" /
                  ".device.seed");
    {
        test::ScopedEnv named("DEVICE_SEED_PATH", "~/s/x.seed");
        EXPECT_EQ(deviceSeedPath(DevicePlatform::LINUX), dir.path() / "home" / "s" / "x.seed");
    }
    {
        // Without XDG_STATE_HOME the path falls back to .local/state under HOME, and the namespace
        // takes the place of "parcelwick" as the folder name.
        test::ScopedEnv other({{"XDG_STATE_HOME", std::nullopt}, {"DEVICE_SEED_NAMESPACE", "ns"}});
        EXPECT_EQ(deviceSeedPath(DevicePlatform::LINUX),
                  dir.path() / "home" / ".local" / "state" / "ns" / ".device.seed");
    }

    FakeMachine empty;
    // Blank text and "null" in either case count as no seed. Each must be overwritten by a fresh
    // one, and the identifier must be the hash of what now stands in the file.
    for (const std::string stored : {"null", "NULL\n", "", "   "}) {
        dir.write("state/parcelwick/.device.seed", stored);
        std::string id = Device::generateId(std::nullopt, empty.source(), DevicePlatform::LINUX);
        std::string seed = readAll(seedFile);
        EXPECT_TRUE(isSeed(seed)) << "replacing '" << stored << "': " << seed;
        EXPECT_EQ(id, Device::hash(seed));
    }
    // The default folder is tightened from 0755 to 0700, unlike the shared folder of a named path,
    // which is left alone.
    EXPECT_EQ(modeOf(state / "parcelwick"), 0700u);
    // This folder got its mode from create_directories, 0777 less the umask, so 0755 assumes a
    // umask of 022.
    EXPECT_EQ(modeOf(state), 0755u) << "a folder that was there keeps its mode";

    // A seed written by hand is kept as it is (trimmed).
    std::string mine(64, 'a');
    dir.write("state/parcelwick/.device.seed", mine + "\n");
    EXPECT_EQ(Device::generateId(std::nullopt, empty.source(), DevicePlatform::LINUX),
              Device::hash(mine));
}

TEST(DeviceSeed, UnusableFolderGivesARandomIdentifier) {
    test::TempDir dir("pwk-seed");
    // A plain file stands where the seed's folder should be, so the seed can be neither read nor
    // created there, whatever rights the test runs with.
    dir.write("file", "x");
    test::ScopedEnv env({{"DEVICE_SEED_PATH", (dir.path() / "file" / "x.seed").string()}});
    FakeMachine empty;
    std::string a = Device::generateId(std::nullopt, empty.source(), DevicePlatform::LINUX);
    std::string b = Device::generateId(std::nullopt, empty.source(), DevicePlatform::LINUX);
    EXPECT_EQ(a.size(), 32u);
    // Nothing could be stored between the calls, so each makes up its own value; the result still
    // has the usual 32 digits.
    EXPECT_NE(a, b);
}

} // namespace
} // namespace pwk
