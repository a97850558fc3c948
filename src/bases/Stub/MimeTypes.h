#pragma once

// File name to media type, for Content-Type headers.
//
// The table is a built-in list merged with the system's media-type files (entries from those
// files win, read in order). A file that cannot be read is skipped. ".webp" is "image/webp"
// wherever the system does not say otherwise. The lookup uses the last extension, in any
// letter case; an unknown one gives "application/octet-stream".

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pwk {

class MimeTypes {
public:
    static constexpr const char* DEFAULT_TYPE = "application/octet-stream";

    // The process-wide table, built once from the built-in list and the system files.
    static const MimeTypes& instance();

    // A table built from the built-in list and the given media-type files.
    explicit MimeTypes(const std::vector<std::string>& systemFiles);

    // The media type for a file name or path, or DEFAULT_TYPE.
    std::string guess(std::string_view fileName) const;

    // The system files consulted by instance().
    static std::vector<std::string> defaultSystemFiles();

private:
    void readSystemFile(const std::string& path);
    std::map<std::string, std::string> byExtension_;
};

} // namespace pwk
