// GLIBC and processor detection on real executables (checked against readelf), on static
// builds of both sizes, and on Mach-O headers written by python3's struct module.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "bases/Upgrade/ExecutableReader.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// The highest GLIBC_x.y that readelf lists under libc.so's version needs.
std::string readelfGlibc(const fs::path& file) {
    std::string text = run("readelf -V --wide '" + file.string() + "'");
    std::regex needs(R"(File: (\S+)\s+Cnt: \d+)");
    std::regex name(R"(Name: GLIBC_(\d+)\.(\d+))");
    std::pair<int, int> best{-1, -1};
    bool inLibc = false;
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, needs))
            inLibc = m.str(1).find("libc.so") != std::string::npos;
        else if (inLibc && std::regex_search(line, m, name))
            best = std::max(best, {std::stoi(m.str(1)), std::stoi(m.str(2))});
    }
    return best.first < 0 ? "" : std::to_string(best.first) + "." + std::to_string(best.second);
}

class ExecutableReader : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("pwk-inspect-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A C program built with `flags`; empty when the compiler cannot (no static libc).
    fs::path compile(const std::string& name, const std::string& flags) {
        fs::path src = dir_ / "hello.c";
        std::ofstream(src) << "#include <stdio.h>\nint main(void){puts(\"hi\");return 0;}\n";
        fs::path out = dir_ / name;
        std::string cmd = "gcc " + flags + " -o '" + out.string() + "' '" + src.string() + "' 2>&1";
        if (std::system(cmd.c_str()) != 0) return {};
        return out;
    }

    fs::path dir_;
};

TEST_F(ExecutableReader, DynamicExecutablesAsReadelfSays) {
    for (fs::path exe : {fs::path("/bin/ls"), fs::path(PWK_BINARY_DIR) / "pwk"}) {
        SCOPED_TRACE(exe.string());
        std::string expected = readelfGlibc(exe);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(detectGlibcVersion(exe), expected);
    }
    // Our own program needs GLIBC_2.2.5 and GLIBC_2.3.4 among others: compared as numbers.
    EXPECT_EQ(readelfGlibc(fs::path(PWK_BINARY_DIR) / "pwk"), "2.34");
}

TEST_F(ExecutableReader, StaticExecutablesBySize) {
    for (const char* flags : {"-static", "-static-pie"}) {
        SCOPED_TRACE(flags);
        fs::path exe = compile(std::string("hello") + flags, flags);
        ASSERT_FALSE(exe.empty()) << "gcc " << flags;
        EXPECT_EQ(detectGlibcVersion(exe), "2.39");
        // The size alone decides: exactly the limit is still the newer variant, a sparse file
        // beyond it the older one.
        fs::resize_file(exe, STATIC_GLIBC_SIZE_THRESHOLD);
        EXPECT_EQ(detectGlibcVersion(exe), "2.39");
        fs::resize_file(exe, 150ULL * 1024 * 1024);
        EXPECT_EQ(detectGlibcVersion(exe), "2.28");
    }
}

TEST_F(ExecutableReader, FilesThatAreNotUsableElf) {
    fs::path text = dir_ / "text";
    std::ofstream(text) << "just some text, no executable\n";
    EXPECT_EQ(detectGlibcVersion(text), std::nullopt);
    EXPECT_EQ(detectGlibcVersion(dir_ / "missing"), std::nullopt);
    EXPECT_EQ(detectDarwinArch(text), std::nullopt);
    // A cut-off ELF file has no libraries to read: it is judged by its size, as a static build.
    fs::path cut = dir_ / "cut";
    fs::copy_file("/bin/ls", cut);
    fs::resize_file(cut, 100);
    EXPECT_EQ(detectGlibcVersion(cut), "2.39");
    // Section headers pointing far outside the file are not followed.
    fs::path wild = dir_ / "wild";
    fs::copy_file("/bin/ls", wild);
    {
        std::fstream f(wild, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0x28);
        std::uint64_t far = 0x7fffffffffff0000ULL;
        f.write(reinterpret_cast<const char*>(&far), 8);
    }
    EXPECT_EQ(detectGlibcVersion(wild), "2.39");
    EXPECT_EQ(detectDarwinArch("/bin/ls"), std::nullopt);
}

TEST_F(ExecutableReader, MachOHeaders) {
    fs::path script = dir_ / "make.py";
    std::ofstream(script) << R"PY(import struct, sys
d = sys.argv[1]
def thin(cpu):
    # mach_header_64: magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags, reserved
    return struct.pack("<IiiIIIII", 0xfeedfacf, cpu, 3, 2, 0, 0, 0, 0)
open(d + "/x86_64", "wb").write(thin(0x01000007))
open(d + "/arm64", "wb").write(thin(0x0100000C))
open(d + "/ppc", "wb").write(struct.pack(">IiiIIII", 0xfeedface, 18, 0, 2, 0, 0, 0))
open(d + "/short", "wb").write(thin(0x01000007)[:20])
a, b = thin(0x0100000C), thin(0x01000007)
fat = struct.pack(">II", 0xcafebabe, 2)
fat += struct.pack(">iiIII", 0x0100000C, 0, 4096, len(a), 12)
fat += struct.pack(">iiIII", 0x01000007, 3, 8192, len(b), 12)
fat = fat.ljust(4096, b"\0") + a
fat = fat.ljust(8192, b"\0") + b
open(d + "/universal", "wb").write(fat)
)PY";
    ASSERT_EQ(
        std::system(("/usr/bin/python3 '" + script.string() + "' '" + dir_.string() + "'").c_str()),
        0);
    struct Case {
        const char* file;
        std::optional<std::string> arch;
    };
    for (const auto& c : std::vector<Case>{{"x86_64", "x86_64"},
                                           {"arm64", "arm64"},
                                           {"ppc", std::nullopt},
                                           {"short", std::nullopt},
                                           {"universal", "arm64"}}) {
        EXPECT_EQ(detectDarwinArch(dir_ / c.file), c.arch) << c.file;
        EXPECT_EQ(detectGlibcVersion(dir_ / c.file), std::nullopt) << c.file;
    }
}

} // namespace
} // namespace pwk
