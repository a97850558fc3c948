/*
 * Decides what a program file needs by following the offsets its own headers give. Both detectors
 * open the file, check its magic number and decode fields through a bounds-checked view that is
 * told the byte order. For ELF, the section table leads to the needed libraries and their version
 * requirements, and the highest GLIBC number required of libc wins. A broken structure is thrown
 * as Malformed, which the ELF detector turns into a guess by file size. The Mach-O path uses short
 * reads and checks their length before decoding, so a truncated file there simply gives nothing.
 */
#include "bases/Upgrade/ExecutableReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "bases/Kernel/Logging.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& logger = getLogger("bases.Upgrade.ExecutableReader");
    return logger;
}

// Caps on what one file may make us read.
constexpr std::uint64_t MAX_SECTIONS = 4096;
// The section count alone does not bound a table: 4096 entries with a declared size of 65535 bytes
// would be about 256 MiB. read() therefore also checks this cap, which covers string tables too.
constexpr std::uint64_t MAX_TABLE_BYTES = 8 * 1024 * 1024;
constexpr std::uint32_t MAX_VERNEED_ENTRIES = 4096;
constexpr std::uint32_t MAX_FAT_SLICES = 64;

// A malformed header: the file is then judged by its size, as a static build is.
struct Malformed {};

// Owns the descriptor for its lifetime. Reads use pread, which leaves the file position alone, so
// they can come in any order; check open() before the first one.
class FileBytes {
public:
    explicit FileBytes(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileBytes() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is off because two owners would close the same descriptor.
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    bool open() const { return fd_ >= 0; }

    // Exactly `size` bytes at `offset`, or Malformed.
    std::vector<std::uint8_t> read(std::uint64_t offset, std::uint64_t size) const {
        // `size` often comes from the file itself, so it is checked before the buffer is
        // allocated.
        if (size > MAX_TABLE_BYTES) throw Malformed{};
        std::vector<std::uint8_t> out(size);
        std::size_t done = 0;
        while (done < size) {
            ssize_t n =
                ::pread(fd_, out.data() + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            // Zero means end of file: a header pointed past the real contents.
            if (n <= 0) throw Malformed{};
            done += static_cast<std::size_t>(n);
        }
        return out;
    }
    // Up to `size` bytes at `offset`.
    std::vector<std::uint8_t> readSome(std::uint64_t offset, std::uint64_t size) const {
        // Makes one attempt, and an error looks like an empty result, so callers must check the
        // returned size. There is no cap here; callers pass small constants.
        std::vector<std::uint8_t> out(size);
        ssize_t n = ::pread(fd_, out.data(), size, static_cast<off_t>(offset));
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

private:
    int fd_;
};

// Little- or big-endian fields of a byte buffer, bounds-checked.
struct Fields {
    // Only a reference: the buffer must outlive this view.
    const std::vector<std::uint8_t>& b;
    bool bigEndian;

    std::uint64_t get(std::uint64_t at, int width) const {
        if (at + width > b.size()) throw Malformed{};
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            // Takes the most significant byte first in either order. For the little-endian bytes
            // 34 12 and width 2, it picks 12, then 34, giving 0x1234.
            std::uint64_t byte = b[at + (bigEndian ? i : width - 1 - i)];
            v = (v << 8) | byte;
        }
        return v;
    }
    std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(get(at, 2)); }
    std::uint32_t u32(std::uint64_t at) const { return static_cast<std::uint32_t>(get(at, 4)); }
    std::uint64_t u64(std::uint64_t at) const { return get(at, 8); }
};

// A string with no terminating zero ends at the end of the table; an offset at or past the end is
// Malformed.
std::string stringAt(const std::vector<std::uint8_t>& table, std::uint64_t offset) {
    if (offset >= table.size()) throw Malformed{};
    auto begin = table.begin() + static_cast<std::ptrdiff_t>(offset);
    auto end = std::find(begin, table.end(), std::uint8_t{0});
    return std::string(begin, end);
}

// The section header fields used here, widened so that 32-bit and 64-bit files share one form. For
// the sections read below, `link` is the index of their string table.
struct Section {
    std::uint32_t type = 0;
    std::uint32_t link = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

constexpr std::uint32_t SHT_DYNAMIC_TYPE = 6;
constexpr std::uint32_t SHT_GNU_VERNEED_TYPE = 0x6ffffffe;
constexpr std::uint32_t SHT_NOBITS_TYPE = 8;
constexpr std::uint64_t DT_NEEDED_TAG = 1;

struct ElfFacts {
    std::vector<std::string> needed;
    // (library file, version names) per version requirement.
    std::vector<std::pair<std::string, std::vector<std::string>>> requirements;
};

// `ident` must hold at least the first 6 bytes of the file. Byte 4 gives the class (1 is 32-bit, 2
// is 64-bit) and byte 5 the byte order (1 is little-endian, 2 is big-endian); the class selects
// each field offset below.
ElfFacts readElf(const FileBytes& file, const std::vector<std::uint8_t>& ident) {
    bool is64 = ident[4] == 2;
    if (ident[4] != 1 && ident[4] != 2) throw Malformed{};
    if (ident[5] != 1 && ident[5] != 2) throw Malformed{};
    bool big = ident[5] == 2;
    auto header = file.read(0, is64 ? 64 : 52);
    Fields h{header, big};
    std::uint64_t shoff = is64 ? h.u64(0x28) : h.u32(0x20);
    std::uint16_t shentsize = h.u16(is64 ? 0x3a : 0x2e);
    std::uint64_t shnum = h.u16(is64 ? 0x3c : 0x30);
    // Without a section table the facts stay empty, so the caller judges the file by size, as it
    // does a static build.
    if (shoff == 0 || shnum == 0) return {};
    // Entries may be larger than the standard 64 or 40 bytes, since the loop steps by the declared
    // size; smaller ones could not hold the fields read.
    if (shnum > MAX_SECTIONS || shentsize < (is64 ? 64 : 40)) throw Malformed{};
    auto table = file.read(shoff, shnum * shentsize);
    Fields t{table, big};
    std::vector<Section> sections;
    for (std::uint64_t i = 0; i < shnum; ++i) {
        std::uint64_t at = i * shentsize;
        Section s;
        s.type = t.u32(at + 4);
        if (is64) {
            s.offset = t.u64(at + 0x18);
            s.size = t.u64(at + 0x20);
            s.link = t.u32(at + 0x28);
        } else {
            s.offset = t.u32(at + 0x10);
            s.size = t.u32(at + 0x14);
            s.link = t.u32(at + 0x18);
        }
        sections.push_back(s);
    }
    auto contents = [&](std::uint64_t index) {
        // A NOBITS section takes up no space in the file, so its offset and size describe nothing
        // that can be read.
        if (index >= sections.size() || sections[index].type == SHT_NOBITS_TYPE) throw Malformed{};
        return file.read(sections[index].offset, sections[index].size);
    };

    ElfFacts facts;
    for (const auto& s : sections) {
        if (s.type == SHT_DYNAMIC_TYPE) {
            auto dyn = file.read(s.offset, s.size);
            auto strings = contents(s.link);
            Fields d{dyn, big};
            std::uint64_t entry = is64 ? 16 : 8;
            for (std::uint64_t at = 0; at + entry <= dyn.size(); at += entry) {
                std::uint64_t tag = is64 ? d.u64(at) : d.u32(at);
                std::uint64_t value = is64 ? d.u64(at + 8) : d.u32(at + 4);
                // Tag 0 ends the dynamic table; whatever follows it is padding.
                if (tag == 0) break;
                if (tag == DT_NEEDED_TAG) facts.needed.push_back(stringAt(strings, value));
            }
        } else if (s.type == SHT_GNU_VERNEED_TYPE) {
            auto need = file.read(s.offset, s.size);
            auto strings = contents(s.link);
            Fields v{need, big};
            std::uint64_t at = 0;
            // A nonzero `next` moves forward, so the chain cannot loop, and the cap bounds its
            // length. Reaching the cap keeps the entries gathered so far.
            for (std::uint32_t n = 0; n < MAX_VERNEED_ENTRIES; ++n) {
                std::uint16_t count = v.u16(at + 2);
                std::string fileName = stringAt(strings, v.u32(at + 4));
                std::vector<std::string> names;
                // Offsets in this section are relative to the entry that holds them, not to the
                // section start. An entry at 32 with an aux offset of 16 has its first version
                // name record at 48, and each record's own `next` counts from that record.
                std::uint64_t aux = at + v.u32(at + 8);
                for (std::uint16_t k = 0; k < count; ++k) {
                    names.push_back(stringAt(strings, v.u32(aux + 8)));
                    std::uint32_t next = v.u32(aux + 12);
                    if (next == 0) break;
                    aux += next;
                }
                facts.requirements.emplace_back(fileName, std::move(names));
                std::uint32_t next = v.u32(at + 12);
                if (next == 0) break;
                at += next;
            }
        }
    }
    return facts;
}

// "GLIBC_2.3.4" gives (2, 3); anything else nothing.
std::optional<std::pair<long, long>> glibcNumbers(const std::string& name) {
    static const std::string prefix = "GLIBC_";
    if (name.rfind(prefix, 0) != 0) return std::nullopt;
    std::string rest = name.substr(prefix.size());
    std::size_t dot = rest.find('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::size_t end = rest.find('.', dot + 1);
    std::string major = rest.substr(0, dot);
    // For "2.3.4" the dots are at 1 and 3, so the minor part is the one character "3"; for "2.17"
    // there is no second dot and the rest is taken.
    std::string minor = rest.substr(dot + 1, end == std::string::npos ? end : end - dot - 1);
    auto digits = [](const std::string& s) {
        // At most eight digits, so std::stol cannot overflow even where long has 32 bits.
        return !s.empty() && s.size() < 9 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(major) || !digits(minor)) return std::nullopt;
    return std::make_pair(std::stol(major), std::stol(minor));
}

// A size exactly at the threshold, or one that cannot be read, gives "2.39".
std::string staticVariant(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return !ec && size > STATIC_GLIBC_SIZE_THRESHOLD ? "2.28" : "2.39";
}

constexpr std::uint32_t CPU_X86_64 = 0x01000007;
constexpr std::uint32_t CPU_ARM64 = 0x0100000C;

// The processor of a thin Mach-O header at `offset`; nothing when there is none.
std::optional<std::uint32_t> machCpu(const FileBytes& file, std::uint64_t offset) {
    auto head = file.readSome(offset, 32);
    // 28 bytes is a whole 32-bit Mach-O header; the 64-bit one needs 32, checked once the magic
    // number tells which it is.
    if (head.size() < 28) return std::nullopt;
    Fields le{head, false};
    // The magic number is read as little-endian whatever the file's order, so a byte-swapped value
    // reveals a big-endian file. The bytes CF FA ED FE read as 0xfeedfacf: 64-bit, little-endian.
    std::uint32_t magic = le.u32(0);
    bool big;
    bool is64;
    if (magic == 0xfeedface || magic == 0xfeedfacf) {
        big = false;
        is64 = magic == 0xfeedfacf;
    } else if (magic == 0xcefaedfe || magic == 0xcffaedfe) {
        big = true;
        is64 = magic == 0xcffaedfe;
    } else {
        return std::nullopt;
    }
    if (is64 && head.size() < 32) return std::nullopt;
    return Fields{head, big}.u32(4);
}

} // namespace

std::optional<std::string> detectGlibcVersion(const std::filesystem::path& path) {
    FileBytes file(path);
    if (!file.open()) return std::nullopt;
    auto ident = file.readSome(0, 16);
    // The literal is split because "\x7fE" would take the E as another hex digit.
    if (ident.size() < 16 || std::memcmp(ident.data(),
                                         "\x7f"
                                         "ELF",
                                         4) != 0)
        return std::nullopt;
    ElfFacts facts;
    try {
        facts = readElf(file, ident);
    } catch (const Malformed&) {
        log().debug("Unreadable ELF headers in {}, deciding by size", path.string());
        return staticVariant(path);
    }
    // Headers that read well but name no needed library mean a static build.
    if (facts.needed.empty()) return staticVariant(path);
    std::optional<std::pair<long, long>> best;
    for (const auto& [library, names] : facts.requirements) {
        if (library.find("libc.so") == std::string::npos) continue;
        // Requirements of other libraries, such as libm, do not count, and libc itself must also
        // be listed as needed.
        if (std::find(facts.needed.begin(), facts.needed.end(), library) == facts.needed.end())
            continue;
        for (const auto& name : names) {
            auto numbers = glibcNumbers(name);
            // Pairs compare as numbers, so 2.34 beats 2.4, which a text comparison would get
            // wrong.
            if (numbers && (!best || *numbers > *best)) best = numbers;
        }
    }
    if (!best) return std::nullopt;
    return std::to_string(best->first) + "." + std::to_string(best->second);
}

std::optional<std::string> detectDarwinArch(const std::filesystem::path& path) {
    FileBytes file(path);
    if (!file.open()) return std::nullopt;
    std::optional<std::uint32_t> cpu;
    auto head = file.readSome(0, 8);
    if (head.size() == 8) {
        // The header of a multi-processor file is big-endian whatever its slices use.
        Fields be{head, true};
        std::uint32_t magic = be.u32(0);
        if (magic == 0xcafebabe || magic == 0xcafebabf) {
            std::uint32_t slices = be.u32(4);
            if (slices == 0 || slices > MAX_FAT_SLICES) return std::nullopt;
            bool wide = magic == 0xcafebabf;
            // Only the first slice's record is read, 20 bytes or 32 in the 64-bit form. It
            // supplies the offset alone; the processor comes from the Mach-O header found there.
            auto first = file.readSome(8, wide ? 32 : 20);
            if (first.size() < (wide ? 32u : 20u)) return std::nullopt;
            Fields f{first, true};
            std::uint64_t offset = wide ? f.u64(8) : f.u32(8);
            cpu = machCpu(file, offset);
        } else {
            cpu = machCpu(file, 0);
        }
    }
    // An empty `cpu` equals neither constant, so unrecognised files fall through to nothing.
    if (cpu == CPU_X86_64) return "x86_64";
    if (cpu == CPU_ARM64) return "arm64";
    return std::nullopt;
}

} // namespace pwk
