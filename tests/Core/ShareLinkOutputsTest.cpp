/*
 * Checks the QR code and JSON outputs for a share link, mostly by reading them back with outside
 * tools (zbarimg, python3) rather than with the code that wrote them. The fixture gives each test
 * a scratch folder and collects printed text through the process-wide print sink, so a test can
 * compare both the file and the message. Failed writes must show up as printed text and not as
 * exceptions.
 */
#include "Core/ShareLinkOutputs.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bases/Utils/Console.h"
#include "support/RunCommand.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

const std::string LINK = "http://127.0.0.1:48213/AbCd1234";

// The first line a shell command prints, without its line end.
std::string output(const std::string& command) {
    std::string out = test::runShell(command).out;
    // Only trailing newlines go; a command that prints several lines returns them all.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A file that cannot be opened gives an empty string, which then shows up as a failed comparison.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class OutputsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ =
            (std::filesystem::temp_directory_path() / "pwk-outputs-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        setPrintSink([this](std::string_view line) { printed_ += line; });
    }
    void TearDown() override {
        // The sink holds a pointer to this fixture, so it must be cleared before the object is
        // destroyed.
        setPrintSink({});
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::string printed_;
};

TEST_F(OutputsTest, PngDecodesToTheLink) {
    // The upper-case extension checks that the format is chosen without regard to case.
    fs::path png = dir_ / "q.PNG";
    writeQRCode(LINK, png);
    EXPECT_EQ(printed_, "QR code saved to: " + png.string() + "\n");
    EXPECT_EQ(output("zbarimg --raw -q '" + png.string() + "' 2>/dev/null"), LINK);
    // 5 pixels per module, 4 modules of border on each side.
    std::size_t modules = qrModules(LINK).size();
    // Bytes 16 to 23 of a PNG hold the width and height from its IHDR chunk, as two big-endian
    // 32-bit numbers.
    std::string dims = output("python3 -c \"import struct,sys;d=open(sys.argv[1],'rb').read();"
                              "print(*struct.unpack('>II',d[16:24]))\" '" +
                              png.string() + "'");
    // A code of 29 modules, for example, gives (29 + 8) * 5 = 185 pixels a side.
    std::string side = std::to_string((modules + 8) * 5);
    EXPECT_EQ(dims, side + " " + side);
}

TEST_F(OutputsTest, SvgIsTheSameCode) {
    fs::path svg = dir_ / "q.svg";
    writeQRCode(LINK, svg);
    EXPECT_EQ(printed_, "QR code saved to: " + svg.string() + "\n");
    std::string text = slurp(svg);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    // Render it independently from the path data and decode that picture.
    std::string script = R"py(python3 -c '
import re, sys, zlib, struct
svg = open(sys.argv[1]).read()
n = int(re.search(r"viewBox=\"0 0 (\d+) ", svg).group(1))
dark = {(int(x), int(y)) for x, y in re.findall(r"M(\d+) (\d+)h1v1h-1z", svg)}
s = 4
rows = b"".join(b"\0" + bytes(0 if (x // s, y // s) in dark else 255 for x in range(n * s))
                for y in range(n * s))
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n*s, n*s, 8, 0, 0, 0, 0)) \
    + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
' )py" + svg.string() + " " +
                         (dir_ / "svg.png").string();
    // The script takes each dark module from a path step of the form "M3 5h1v1h-1z", paints it as
    // 4 by 4 black pixels and writes a greyscale PNG. This is an assertion because the decoding
    // below needs that picture.
    ASSERT_EQ(std::system(script.c_str()), 0);
    EXPECT_EQ(output("zbarimg --raw -q '" + (dir_ / "svg.png").string() + "' 2>/dev/null"), LINK);
}

TEST_F(OutputsTest, TerminalFormPacksTwoRowsPerLine) {
    writeQRCode(LINK, std::nullopt);
    auto grid = qrModules(LINK);
    // The grid comes without its border, so 4 modules on each side add 8.
    std::size_t side = grid.size() + 8;
    std::string code = qrTerminalText(LINK);
    EXPECT_EQ(printed_, "\nQR Code:\n\n" + code + "\n\n");
    // Newlines stand between the lines and none follows the last, hence the extra 1.
    std::size_t lines = 1 + static_cast<std::size_t>(std::count(code.begin(), code.end(), '\n'));
    // Rounded up, because an odd side leaves a single row for the last line: 37 rows take 19
    // lines.
    EXPECT_EQ(lines, (side + 1) / 2);
    // The third line holds module rows 4 and 5: the quiet zone, then the finder pattern's
    // left column (dark in both rows) and its top edge (dark above, light below).
    std::istringstream in(code);
    std::string line;
    for (int i = 0; i < 3; ++i)
        std::getline(in, line);
    EXPECT_EQ(line.substr(0, 4), "    ");
    // Each block character is 3 bytes in UTF-8, so 6 bytes cover two columns: a full block, then
    // an upper half block.
    EXPECT_EQ(line.substr(4, 6), "\u2588\u2580");
}

TEST_F(OutputsTest, FailuresArePrintedAndTheShareGoesOn) {
    // The cases are an extension that is not supported, no extension at all, and a parent folder
    // that does not exist.
    struct Case {
        fs::path path;
    } cases[] = {{dir_ / "q.jpg"}, {dir_ / "q"}, {dir_ / "missing" / "q.png"}};
    for (const auto& c : cases) {
        printed_.clear();
        EXPECT_NO_THROW(writeQRCode(LINK, c.path));
        EXPECT_EQ(printed_.rfind("Error generating QR code: ", 0), 0u) << printed_;
        EXPECT_FALSE(fs::exists(c.path));
    }
}

TEST_F(OutputsTest, QrOptionValues) {
    // False and null both ask for no code and must print nothing; below, a string is taken as the
    // file to write and true prints the terminal form.
    outputShareQRCode(LINK, Value(false));
    outputShareQRCode(LINK, Value());
    EXPECT_EQ(printed_, "");
    outputShareQRCode(LINK, Value((dir_ / "o.png").string()));
    EXPECT_TRUE(fs::exists(dir_ / "o.png"));
    printed_.clear();
    outputShareQRCode(LINK, Value(true));
    EXPECT_EQ(printed_.rfind("\nQR Code:\n", 0), 0u);
}

TEST_F(OutputsTest, JsonFileBytes) {
    ShareJsonFields f;
    f.file = Value("/data/caf\xC3\xA9 \xF0\x9F\x93\x81.txt");
    f.contentName = "caf\xC3\xA9 \xF0\x9F\x93\x81.txt";
    f.fileSize = 12;
    f.tunnelType = "Local (this machine)";
    f.link = LINK;
    f.e2ee = true;
    // The leading zero would be lost if the code were written as a number.
    f.pickupCode = "042917";
    f.email = "a@b.test";
    fs::path json = dir_ / "share.json";
    outputShareJson(json, f);
    EXPECT_EQ(printed_, "Sharing information saved to " + json.string() + "\n");
    std::string check = R"py(python3 -c '
import json, sys
raw = open(sys.argv[1], "rb").read()
doc = json.loads(raw, object_pairs_hook=list)
assert [k for k, _ in doc] == ["file", "content_name", "file_size", "upload_mode", "tunnel_type",
    "link", "e2ee", "pickup_code", "pubkey_enabled", "user"], doc
d = dict(doc)
assert d["file"] == "/data/caf\u00e9 \U0001f4c1.txt" and d["file_size"] == 12
assert d["upload_mode"] == "p2p" and d["tunnel_type"] == "Local (this machine)"
assert d["e2ee"] is True and d["pickup_code"] == "042917" and d["pubkey_enabled"] is False
assert d["user"] == [("user", None), ("email", "a@b.test"), ("serial_number", None)]
assert raw == json.dumps(json.loads(raw), indent=2).encode(), raw
' )py" + json.string();
    // Loading objects as pairs lets the script check the key order. It then dumps the parsed
    // document again with an indent of 2: equal bytes mean the same layout and the same ASCII
    // escapes, including the surrogate pair for the emoji.
    EXPECT_EQ(std::system(check.c_str()), 0) << slurp(json);
}

TEST_F(OutputsTest, JsonDefaultsForAVfsShareAndAList) {
    ShareJsonFields f;
    f.file = Value("vfs://127.0.0.1:9000/photos/");
    // The trailing slash does not make the name empty: the last segment, photos, is used.
    f.contentName = contentNameOfPath(f.file);
    f.tunnelType = "vfs";
    f.link = "vfs://127.0.0.1:9000/photos/";
    std::string text = shareJsonText(f);
    EXPECT_NE(text.find("\"content_name\": \"photos\""), std::string::npos) << text;
    // The size was not set on f, and that is written as -1 rather than null or 0.
    EXPECT_NE(text.find("\"file_size\": -1"), std::string::npos);
    EXPECT_NE(text.find("\"pickup_code\": null"), std::string::npos);

    auto paths = makeList();
    paths->push_back(Value("/a/one.txt"));
    paths->push_back(Value("/b/two"));
    ShareJsonFields g;
    g.file = Value(paths);
    g.serverUpload = true;
    text = shareJsonText(g);
    EXPECT_NE(text.find("\"file\": [\n    \"/a/one.txt\",\n    \"/b/two\"\n  ],"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"upload_mode\": \"server\""), std::string::npos);
    EXPECT_NE(text.find("\"tunnel_type\": \"default\""), std::string::npos);
    // A list is named after its first entry without the folder part, so /a/one.txt gives one.txt.
    EXPECT_EQ(contentNameOfPath(Value(paths)), "one.txt");
}

TEST_F(OutputsTest, JsonWriteFailureIsReported) {
    ShareJsonFields f;
    // A folder at the target path makes the write fail for root too, which a permission bit would
    // not.
    fs::create_directories(dir_ / "adir");
    EXPECT_NO_THROW(outputShareJson(dir_ / "adir", f));
    EXPECT_EQ(printed_.rfind("Failed to write JSON file: ", 0), 0u) << printed_;
}

} // namespace
} // namespace pwk
