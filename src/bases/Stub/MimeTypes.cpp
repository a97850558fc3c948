/*
 * Maps file extensions to media types through one lookup table. The constructor fills it in
 * layers, built-in entries first and then each system file, and guess() only reads it afterwards.
 * Keys are lowercase and include the leading dot, a form that both the file reader and guess()
 * have to produce for lookups to match.
 */
#include "bases/Stub/MimeTypes.h"
#include "bases/Utils/Strings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace pwk {

namespace {

// What the sharing server and the download page need, whatever the system files say.
const std::pair<const char*, const char*> BUILT_IN[] = {
    {".html", "text/html"},        {".htm", "text/html"},
    {".css", "text/css"},          {".js", "text/javascript"},
    {".mjs", "text/javascript"},   {".json", "application/json"},
    {".txt", "text/plain"},        {".csv", "text/csv"},
    {".xml", "text/xml"},          {".svg", "image/svg+xml"},
    {".png", "image/png"},         {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
    {".bmp", "image/bmp"},         {".ico", "image/vnd.microsoft.icon"},
    {".tif", "image/tiff"},        {".tiff", "image/tiff"},
    {".avif", "image/avif"},       {".heic", "image/heic"},
    {".mp4", "video/mp4"},         {".m4v", "video/mp4"},
    {".mov", "video/quicktime"},   {".webm", "video/webm"},
    {".mkv", "video/x-matroska"},  {".avi", "video/x-msvideo"},
    {".mp3", "audio/mpeg"},        {".wav", "audio/x-wav"},
    {".ogg", "audio/ogg"},         {".flac", "audio/flac"},
    {".m4a", "audio/mp4"},         {".pdf", "application/pdf"},
    {".zip", "application/zip"},   {".gz", "application/gzip"},
    {".tar", "application/x-tar"}, {".7z", "application/x-7z-compressed"},
    {".wasm", "application/wasm"}, {".woff", "font/woff"},
    {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
    {".otf", "font/otf"},          {".doc", "application/msword"},
    {".md", "text/markdown"},      {".bin", "application/octet-stream"},
};

} // namespace

// Order decides who wins: system files overwrite built-in entries, and a later file overwrites an
// earlier one. ".webp" goes in last through try_emplace, which leaves a type set by a system file
// alone.
MimeTypes::MimeTypes(const std::vector<std::string>& systemFiles) {
    for (const auto& [ext, type] : BUILT_IN)
        byExtension_[ext] = type;
    for (const auto& path : systemFiles)
        readSystemFile(path);
    byExtension_.try_emplace(".webp", "image/webp");
}

void MimeTypes::readSystemFile(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) return;
    std::ifstream in(path);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        // Each line holds a type followed by its extensions without dots: "image/jpeg jpeg JPG #
        // photos" sets ".jpeg" and ".jpg". Blank lines, pure comments and types without extensions
        // add nothing.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string type;
        if (!(words >> type)) continue;
        std::string ext;
        while (words >> ext)
            byExtension_["." + asciiLower(ext)] = type;
    }
}

std::vector<std::string> MimeTypes::defaultSystemFiles() {
    return {"/etc/mime.types",
            "/etc/httpd/mime.types",
            "/etc/httpd/conf/mime.types",
            "/etc/apache/mime.types",
            "/etc/apache2/mime.types",
            "/usr/local/etc/httpd/conf/mime.types",
            "/usr/local/lib/netscape/mime.types",
            "/usr/local/etc/mime.types"};
}

const MimeTypes& MimeTypes::instance() {
    // Initialised once even when several threads arrive together, and never freed, so the
    // reference stays valid until the process ends.
    static const MimeTypes* table = new MimeTypes(defaultSystemFiles());
    return *table;
}

std::string MimeTypes::guess(std::string_view fileName) const {
    // Cutting the folders off first keeps their dots out of the search: "v1.2/readme" has no
    // extension. Both slash kinds count as separators on every platform.
    auto slash = fileName.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    auto dot = base.rfind('.');
    // A leading dot alone (".bashrc") is a hidden name, not an extension.
    if (dot == std::string_view::npos || dot == 0) return DEFAULT_TYPE;
    // Only the part from the last dot counts, so "backup.tar.GZ" is looked up as ".gz". A name
    // ending in a dot gives ".", which is never a key, and so gets the default.
    auto it = byExtension_.find(asciiLower(base.substr(dot)));
    return it == byExtension_.end() ? DEFAULT_TYPE : it->second;
}

} // namespace pwk
