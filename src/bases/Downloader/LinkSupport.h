#pragma once

// Pure helpers of the download command: link splitting, URL building, the remote file name
// and the output path. No I/O except the folder test of resolveOutputPath.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pwk {

using URLParameters = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct SplitLink {
    std::string baseURL;
    std::string uid;
    std::string host;     // the network location
    std::string fragment; // without "#"
};

// The first cut of a link: its fragment set apart, its query dropped, and out of what is left
// (the base) the host and the last path segment, the share's identifier.
SplitLink splitLink(std::string_view url);

// base + "/" + path, the single segment of an "https://host/uid" base dropped when
// `excludeUID`, then "?" and the parameters that have a value, form-encoded.
std::string buildDownloadURL(std::string_view base, std::string_view path, bool excludeUID = false,
                             const URLParameters& parameters = {});

// The file name a reply gives: Content-Disposition (filename* in UTF-8 first, then
// filename=), or for a generic URL without one the URL's last path segment ("index.html"
// when empty); "download.bin" when nothing names it.
std::string remoteFileName(const std::optional<std::string>& contentDisposition,
                           std::string_view url, bool isGenericURL);

// The name reduced to its last component ("/" and "\" both separate) with its control
// characters and a leading dot turned into "_"; "", "-" and names of dots alone become
// "download.bin".
std::string safeFileName(std::string_view name);

// The text with every control character (below 0x20, and 0x7F) turned into "_".
std::string printableText(std::string_view text);

// The path itself when nothing is there, else the first free "name (1).ext", "name (2).ext"...
// beside it.
std::string freeOutputPath(const std::string& path);

// "-" stays "-"; an existing folder gets the name joined to it; any other path is taken as
// is; none gives the name in the current folder.
std::string resolveOutputPath(const std::optional<std::string>& outputPath, std::string_view name);

// "1,234,567 bytes", or "unknown bytes" for a negative size.
std::string byteCountText(long long size);

} // namespace pwk
