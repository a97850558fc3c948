/*
 * Pure string work on links and file names, plus a few file system lookups for choosing an output
 * path. splitLink() takes a share link apart and buildDownloadURL() puts request addresses
 * together from a base. On the naming side, remoteFileName() returns a raw name that may still
 * hold separators or control characters; resolveOutputPath() passes it through safeFileName()
 * before it becomes part of a path.
 */
#include "bases/Downloader/LinkSupport.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Strings.h"

#include <cctype>
#include <filesystem>

namespace pwk {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

} // namespace

SplitLink splitLink(std::string_view url) {
    SplitLink out;
    std::string_view text = url;
    // The fragment is cut first, so a '?' or '/' inside it is not mistaken for part of the
    // address. The query goes next and is discarded.
    if (auto hash = text.find('#'); hash != std::string_view::npos) {
        out.fragment = std::string(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    if (auto q = text.find('?'); q != std::string_view::npos) text = text.substr(0, q);

    std::string_view rest;
    std::string_view scheme;
    if (text.rfind("http://", 0) == 0)
        scheme = "http://";
    else if (text.rfind("https://", 0) == 0)
        scheme = "https://";
    std::string_view path;
    if (!scheme.empty()) {
        rest = text.substr(scheme.size());
        auto slash = rest.find('/');
        out.host = std::string(rest.substr(0, slash));
        if (slash != std::string_view::npos) path = rest.substr(slash);
    }
    bool endsWithSlash = !text.empty() && text.back() == '/';
    // Trailing slashes are dropped to find the last segment: the path "/a/b//" gives uid "b" and a
    // base ending in "/a/b", to which one slash is added back below. A bare host or a link without
    // a scheme takes the other branch and has no uid.
    if (!scheme.empty() && path.size() > 1) {
        std::string_view p = path;
        while (p.size() > 1 && p.back() == '/')
            p.remove_suffix(1);
        std::string_view segments = p;
        while (!segments.empty() && segments.back() == '/')
            segments.remove_suffix(1);
        auto last = segments.rfind('/');
        out.uid = std::string(segments.substr(last == std::string_view::npos ? 0 : last + 1));
        out.baseURL = std::string(scheme) + out.host + std::string(p);
    } else {
        std::string_view t = text;
        if (!t.empty() && t.back() == '/') t.remove_suffix(1);
        out.baseURL = std::string(t);
    }
    if (endsWithSlash && !out.uid.empty()) out.baseURL += "/";
    return out;
}

std::string buildDownloadURL(std::string_view base, std::string_view path, bool excludeUID,
                             const URLParameters& parameters) {
    std::string b(base);
    // Drops the path only from an https base with exactly one segment: "/abc" and "/abc/" go,
    // "/a/b" stays whole. The 8 is the length of the scheme prefix.
    if (excludeUID && b.rfind("https://", 0) == 0) {
        std::string_view rest = std::string_view(b).substr(8);
        auto slash = rest.find('/');
        if (slash != std::string_view::npos) {
            std::string_view tail = rest.substr(slash + 1);
            if (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
            if (!tail.empty() && tail.find('/') == std::string_view::npos)
                b = "https://" + std::string(rest.substr(0, slash));
        }
    }
    // Slashes are stripped on both sides of the joint, so exactly one stands between base and path
    // however they were written.
    while (!b.empty() && b.back() == '/')
        b.pop_back();
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    std::string url = b + "/" + std::string(path);
    std::string query;
    for (const auto& [k, v] : parameters) {
        // A parameter without a value is left out entirely, while one with an empty value still
        // appears as "k=".
        if (!v) continue;
        query += (query.empty() ? "" : "&") + percentEncode(k, "", true) + "=" +
                 percentEncode(*v, "", true);
    }
    if (!query.empty()) url += "?" + query;
    return url;
}

std::string remoteFileName(const std::optional<std::string>& contentDisposition,
                           std::string_view url, bool isGenericURL) {
    if (isGenericURL && !contentDisposition) {
        std::string_view text = url;
        if (auto cut = text.find_first_of("?#"); cut != std::string_view::npos)
            text = text.substr(0, cut);
        std::string_view path;
        if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
            auto slash = text.find('/', scheme + 3);
            if (slash != std::string_view::npos) path = text.substr(slash);
        }
        // Decoded only after the split, so an encoded slash does not shorten the name here; it
        // comes out as '/' and safeFileName() cuts there later.
        auto last = path.rfind('/');
        std::string name =
            percentDecode(last == std::string_view::npos ? path : path.substr(last + 1));
        return name.empty() ? "index.html" : name;
    }
    std::string value = contentDisposition.value_or("attachment; filename=download.bin");
    std::string low = asciiLower(value);
    // The extended form is preferred to plain "filename=" because it states its encoding. Only
    // UTF-8 with an empty language tag is taken; others fall through to the loop below. Positions
    // found in the lowered copy are valid in `value`, as lowering ASCII keeps the length.
    if (auto star = low.find("filename*="); star != std::string::npos) {
        std::string_view v = std::string_view(value).substr(star + 10);
        v = v.substr(0, v.find(';'));
        v = trim(v);
        if (asciiLower(v).rfind("utf-8''", 0) == 0) return percentDecode(v.substr(7));
    }
    // The value ends at a quote or semicolon, so filename="a b.txt"; size=3 gives "a b.txt". An
    // empty value moves on to the next match.
    for (std::size_t pos = low.find("filename="); pos != std::string::npos;
         pos = low.find("filename=", pos + 1)) {
        if (pos > 0 && low[pos - 1] == '*') continue;
        std::string_view v = std::string_view(value).substr(pos + 9);
        v = trim(v);
        if (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
        v = v.substr(0, v.find_first_of("\"';"));
        v = trim(v);
        if (!v.empty()) return percentDecode(v);
    }
    return "download.bin";
}

std::string printableText(std::string_view text) {
    std::string out(text);
    // Works byte by byte. The cast matters where char is signed: UTF-8 bytes from 0x80 up would be
    // negative there and would all turn into '_'.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    return out;
}

std::string safeFileName(std::string_view name) {
    // Both separators count on every platform: "../../.bashrc" is cut to ".bashrc" and ends as
    // "_bashrc", and "dir/" leaves nothing and becomes "download.bin".
    auto cut = name.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    // "-" would mean standard output; a name of dots alone means a folder.
    if (last.empty() || last == "-" || last.find_first_not_of('.') == std::string_view::npos)
        return "download.bin";
    // A sender's name must not drive the terminal it is printed on, nor end early at a NUL.
    std::string safe = printableText(last);
    // Nor plant a hidden file (".bashrc" in a home folder is a login script).
    if (safe.front() == '.') safe.front() = '_';
    return safe;
}

std::string freeOutputPath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // symlink_status() looks at the link itself, so a dangling link counts as taken.
    if (!fs::exists(fs::symlink_status(path, ec))) return path;
    fs::path p(path);
    std::string stem = p.stem().string(), extension = p.extension().string();
    for (int n = 1;; ++n) {
        // Only the last extension is split off: "a.tar.gz" becomes "a.tar (1).gz", then "a.tar
        // (2).gz".
        fs::path candidate = p.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate.string();
    }
}

std::string resolveOutputPath(const std::optional<std::string>& outputPath, std::string_view name) {
    std::string safe = safeFileName(name);
    if (outputPath && *outputPath == "-") return "-";
    // An existing folder receives the cleaned name, while any other path is used just as the user
    // gave it. An empty path counts as none and leads to the cleaned name in the current folder.
    if (outputPath && !outputPath->empty()) {
        std::error_code ec;
        if (std::filesystem::is_directory(*outputPath, ec))
            return (std::filesystem::path(*outputPath) / safe).string();
        return *outputPath;
    }
    return safe;
}

std::string byteCountText(long long size) {
    if (size < 0) return translateText("unknown bytes");
    std::string digits = std::to_string(size);
    std::string out;
    int n = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, ++n) {
        // n counts the digits already placed from the right, so 1234567 gains commas at n = 3 and
        // n = 6 and reads "1,234,567". The test for n itself keeps a comma from trailing the last
        // digit.
        if (n && n % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
    }
    return replaceAll(translateText("{count} bytes"), "{count}", out);
}

} // namespace pwk
