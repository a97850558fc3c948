/*
 * Renders a share link as a QR code (terminal text, PNG or SVG) and a share's details as JSON
 * text. Every QR form starts from the square module matrix of qrModules, which withQuietZone pads
 * before drawing. Errors begin as exceptions in the encoder and the file writers and travel up to
 * writeQRCode or outputShareJson, which turn them into a printed line.
 */
#include "Core/ShareLinkOutputs.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <memory>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

Logger& logger() { return getLogger("Core.ShareLinkOutputs"); }

std::string tr(std::string_view msgid) { return translateText(msgid); }

// The extension keeps its dot, so "code.PNG" gives ".png"; a name without one gives an empty text,
// which writeQRCodeFile rejects.
std::string lowerExtension(const fs::path& path) { return asciiLower(path.extension().string()); }

// Modules with the quiet zone around them.
std::vector<std::vector<bool>> withQuietZone(const std::string& text) {
    auto modules = qrModules(text);
    // The border counts on both sides: a 21-module code gives 21 + 2 * 4 = 29. Cells outside the
    // copied area keep their initial false, which is light.
    std::size_t n = modules.size() + 2 * QR_QUIET_ZONE;
    std::vector<std::vector<bool>> out(n, std::vector<bool>(n, false));
    for (std::size_t y = 0; y < modules.size(); ++y)
        for (std::size_t x = 0; x < modules.size(); ++x)
            out[y + QR_QUIET_ZONE][x + QR_QUIET_ZONE] = modules[y][x];
    return out;
}

// Drops the result of fclose, so a writer that must notice a failed write has to flush first, as
// writePng does.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Writes an 8-bit grayscale square; a padded grid of 29 modules becomes 145 pixels a side. The
// text is encoded before the file is opened, so a text that cannot be encoded leaves an existing
// file untouched.
void writePng(const std::string& text, const fs::path& path) {
    auto grid = withQuietZone(text);
    const auto size = static_cast<png_uint_32>(grid.size() * QR_PIXELS_PER_MODULE);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) throw OSError("Cannot write " + path.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) throw RuntimeError("Cannot create PNG writer");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw RuntimeError("Cannot create PNG writer");
    }
    // One buffer serves all pixel rows. It exists before setjmp, so the throw in the error branch
    // still destroys it normally.
    std::vector<png_byte> row(size);
    // libpng reports errors by longjmp; nothing with a destructor is made between here and
    // the end of the writing below.
    if (setjmp(png_jmpbuf(png))) {
        // Reached by longjmp from a failing libpng call. The structs have no owner object and are
        // freed by hand; the throw then closes the file.
        png_destroy_write_struct(&png, &info);
        throw OSError("Cannot write PNG image " + path.string());
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (png_uint_32 y = 0; y < size; ++y) {
        // Integer division repeats each module 5 times in both directions: pixels 0 to 4 read
        // module 0, and pixels 20 to 24 read module 4, the first one past the quiet zone.
        const auto& modules = grid[y / QR_PIXELS_PER_MODULE];
        for (png_uint_32 x = 0; x < size; ++x)
            row[x] = modules[x / QR_PIXELS_PER_MODULE] ? 0 : 255;
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may fail to reach the disk only now. The libpng structs are already freed, so
    // throwing here leaks nothing.
    if (std::fflush(file.get()) != 0) throw OSError("Cannot write " + path.string());
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw OSError("Cannot write " + path.string());
    out << text;
    out.flush();
    // The flush above brings a late write error into the stream state; the destructor would
    // swallow it.
    if (!out) throw OSError("Cannot write " + path.string());
}

Value orNull(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

} // namespace

std::vector<std::vector<bool>> qrModules(const std::string& text) {
    // Version 0 lets the library pick the smallest symbol that fits at error correction level M.
    // It returns null when the text is too long for any symbol.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
    if (!code) throw ValueError("Cannot encode the text as a QR code");
    auto n = static_cast<std::size_t>(code->width);
    std::vector<std::vector<bool>> out(n, std::vector<bool>(n));
    // The library stores one byte per module, row after row. Only the lowest bit is the colour;
    // the others describe the module's role and must be masked off.
    for (std::size_t y = 0; y < n; ++y)
        for (std::size_t x = 0; x < n; ++x)
            out[y][x] = code->data[y * n + x] & 1;
    return out;
}

std::string qrTerminalText(const std::string& text) {
    auto grid = withQuietZone(text);
    static const char* const CELLS[] = {" ", "\u2580", "\u2584", "\u2588"}; // top, bottom dark
    std::string out;
    // QR widths are odd and the border adds 8, so the last line has a top row only and its missing
    // bottom counts as light: 29 rows give 15 lines.
    for (std::size_t y = 0; y < grid.size(); y += 2) {
        if (y) out += "\n";
        for (std::size_t x = 0; x < grid.size(); ++x) {
            bool top = grid[y][x];
            bool bottom = y + 1 < grid.size() && grid[y + 1][x];
            out += CELLS[(top ? 1 : 0) + (bottom ? 2 : 0)];
        }
    }
    return out;
}

std::string qrSvgText(const std::string& text, int pixelsPerModule) {
    auto grid = withQuietZone(text);
    std::size_t n = grid.size();
    // Width and height are in pixels while the viewBox is in modules, so the path below uses whole
    // module coordinates at any scale.
    std::string size = std::to_string(n * static_cast<std::size_t>(pixelsPerModule));
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      size + "\" height=\"" + size + "\" viewBox=\"0 0 " + std::to_string(n) + " " +
                      std::to_string(n) +
                      "\" shape-rendering=\"crispEdges\">\n"
                      "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n<path d=\"";
    // Each dark module adds a closed unit square to one path; the module at x 4, y 5 adds "M4
    // 5h1v1h-1z".
    for (std::size_t y = 0; y < n; ++y)
        for (std::size_t x = 0; x < n; ++x)
            if (grid[y][x]) out += "M" + std::to_string(x) + " " + std::to_string(y) + "h1v1h-1z";
    out += "\" fill=\"#000000\"/>\n</svg>\n";
    return out;
}

void writeQRCodeFile(const std::string& text, const fs::path& filePath) {
    std::string ext = lowerExtension(filePath);
    if (ext == ".png") {
        writePng(text, filePath);
    } else if (ext == ".svg") {
        writeText(filePath, qrSvgText(text));
    } else {
        throw ValueError("Unsupported image format '" + ext +
                         "' (use a file name ending in .png or .svg)");
    }
}

void writeQRCode(const std::string& link, const std::optional<fs::path>& filePath) {
    try {
        if (filePath) {
            writeQRCodeFile(link, *filePath);
            flushPrint(fmt::format(fmt::runtime(tr("QR code saved to: {filePath}")),
                                   fmt::arg("filePath", filePath->string())));
        } else {
            // Built before the heading is printed, so a failed encoding shows the error line
            // alone.
            std::string code = qrTerminalText(link);
            flushPrint(tr("\nQR Code:\n"));
            flushPrint(code);
            flushPrint("");
        }
    } catch (const std::exception& e) {
        flushPrint(fmt::format(fmt::runtime(tr("Error generating QR code: {error}")),
                               fmt::arg("error", e.what())));
    }
}

void outputShareQRCode(const std::string& link, const Value& qrOption) {
    if (qrOption.isString() && !qrOption.asString().empty())
        writeQRCode(link, fs::path(qrOption.asString()));
    else if (qrOption.isBool() && qrOption.asBool())
        writeQRCode(link, std::nullopt);
}

std::string contentNameOfPath(const Value& filePath) {
    std::string path;
    if (filePath.isString())
        path = filePath.asString();
    else if (filePath.isList() && !filePath.asList().empty() && filePath.asList()[0].isString())
        path = filePath.asList()[0].asString();
    // Trailing slashes go first so that "/data/docs/" gives "docs". The size check keeps a lone
    // "/", which then yields an empty name.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string shareJsonText(const ShareJsonFields& f) {
    Dict user{{"user", orNull(f.user)},
              {"email", orNull(f.email)},
              {"serial_number", orNull(f.serialNumber)}};
    // The "user" object is written even when all three of its members are null.
    Dict root{{"file", f.file},
              {"content_name", f.contentName},
              {"file_size", Value(f.fileSize.value_or(-1))},
              {"upload_mode", std::string(f.serverUpload ? "server" : "p2p")},
              {"tunnel_type", f.tunnelType.value_or("default")},
              {"link", f.link},
              {"e2ee", f.e2ee},
              {"pickup_code", orNull(f.pickupCode)},
              {"pubkey_enabled", f.pubkeyEnabled},
              {"user", Value(makeDict(std::move(user)))}};
    return toJson(root, JSON_INDENT2_ASCII);
}

void writeShareJson(const fs::path& jsonFile, const ShareJsonFields& fields) {
    writeText(jsonFile, shareJsonText(fields));
}

void outputShareJson(const fs::path& jsonFile, const ShareJsonFields& fields) {
    try {
        writeShareJson(jsonFile, fields);
        flushPrint(fmt::format(fmt::runtime(tr("Sharing information saved to {jsonFile}")),
                               fmt::arg("jsonFile", jsonFile.string())));
    } catch (const std::exception& e) {
        flushPrint(fmt::format(fmt::runtime(tr("Failed to write JSON file: {error}")),
                               fmt::arg("error", e.what())));
        // Unlike a QR failure, which is only printed, this one is also reported.
        sendException(logger(), e);
    }
}

} // namespace pwk
