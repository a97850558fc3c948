#pragma once

// What the share's link observer writes besides the console line: the QR code of the link
// (terminal, PNG or SVG) and the --json file.
//
//   outputShareQRCode(link, args.get("qr"));        // true: terminal; a text: that file
//   outputShareJson(*args.str("json"), fields);     // prints the saved line or the failure
//
// The output* functions print the user texts and never throw (a failure never stops the
// share); the write* functions underneath throw and are for callers that report themselves.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/Value.h"

namespace pwk {

inline constexpr int QR_PIXELS_PER_MODULE = 5;
inline constexpr int QR_QUIET_ZONE = 4; // modules of light border on each side

// The QR code's modules, row by row, true for dark; without the quiet zone.
std::vector<std::vector<bool>> qrModules(const std::string& text);

// Two module rows per text line with half-block characters, quiet zone included, lines
// joined by "\n" without a final one.
std::string qrTerminalText(const std::string& text);
std::string qrSvgText(const std::string& text, int pixelsPerModule = QR_PIXELS_PER_MODULE);

// Saves the code in the format the extension names (".png" or ".svg", any letter case);
// ValueError for another extension, OSError when the file cannot be written.
void writeQRCodeFile(const std::string& text, const std::filesystem::path& filePath);

// The observer's QR step: with a path saves it and prints "QR code saved to: {filePath}";
// without prints "\nQR Code:\n", the terminal code and an empty line. Any failure prints
// "Error generating QR code: {error}".
void writeQRCode(const std::string& link, const std::optional<std::filesystem::path>& filePath);
// The same from the "qr" option's value: a text is a path, true means the terminal, anything
// else does nothing.
void outputShareQRCode(const std::string& link, const Value& qrOption);

// The members of the --json file, in the file's order.
struct ShareJsonFields {
    Value file; // the filePath of the event: a text or a list of texts
    std::string contentName;
    std::optional<std::int64_t> fileSize;  // -1 when absent
    bool serverUpload = false;             // upload_mode "server", else "p2p"
    std::optional<std::string> tunnelType; // "default" when absent
    std::string link;
    bool e2ee = false;
    std::optional<std::string> pickupCode; // null when the checks ask for none
    bool pubkeyEnabled = false;
    std::optional<std::string> user; // the account's name, e-mail and identifier
    std::optional<std::string> email;
    std::optional<std::string> serialNumber;
};

// The content name when there is no reader: the last component of the (first) path.
std::string contentNameOfPath(const Value& filePath);

// The file's text: two-space indent, non-ASCII as \u escapes, no final newline.
std::string shareJsonText(const ShareJsonFields& fields);
// Writes it; throws OSError when the file cannot be written.
void writeShareJson(const std::filesystem::path& jsonFile, const ShareJsonFields& fields);
// The observer's JSON step: prints "Sharing information saved to {jsonFile}", or
// "Failed to write JSON file: {error}" and reports the error through sendException.
void outputShareJson(const std::filesystem::path& jsonFile, const ShareJsonFields& fields);

} // namespace pwk
