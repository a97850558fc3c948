#pragma once

// What an executable needs, read from its headers without loading the whole file: the GLIBC
// version an ELF file requires and the processor of a Mach-O file. Each table and string read is
// capped, so a hostile or huge file costs a few reads.
//
//   detectGlibcVersion("/usr/bin/pwk");   // "2.34"; "2.39"/"2.28" for static builds by size
//   detectDarwinArch("pwk-darwin");       // "x86_64", "arm64" or nothing

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pwk {

// Static builds name no GLIBC version in their headers; of the two, the one for older systems
// (GLIBC 2.28) is the one larger than this.
inline constexpr std::uintmax_t STATIC_GLIBC_SIZE_THRESHOLD = 104857600;

// Nothing for a file that is not ELF, or a dynamic one with no GLIBC_ requirement on libc.
std::optional<std::string> detectGlibcVersion(const std::filesystem::path& path);

// Nothing for a file that is not Mach-O or whose (first) processor is neither.
std::optional<std::string> detectDarwinArch(const std::filesystem::path& path);

} // namespace pwk
