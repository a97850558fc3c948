/*
 * Turns bytes of unknown encoding into UTF-8 by trial. _unicode gets a guess from detectCharset,
 * ranks it with charsetConfidence before or after the fallbacks, and returns the first candidate
 * that decodeAs accepts for the whole input. The iconv and uchardet handles sit in small scope
 * guards, so the early returns release them as well.
 */
#include "bases/Utils/Text.h"

#include <iconv.h>
#include <langinfo.h>
#include <uchardet/uchardet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

// iconv_open reports failure as (iconv_t)-1, not null, so both the destructor and ok() compare
// with that value. The struct owns its descriptor: a copy would close it twice.
struct Iconv {
    iconv_t cd;
    explicit Iconv(const std::string& from) : cd(iconv_open("UTF-8", from.c_str())) {}
    ~Iconv() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

struct Detector {
    uchardet_t ud = uchardet_new();
    ~Detector() {
        if (ud) uchardet_delete(ud);
    }
};

} // namespace

double charsetConfidence(const std::string& charset) {
    // Single-byte charsets accept any byte string, so a wrong guess cannot be caught by
    // decoding; the detector gives no score, so such a guess counts as unsure.
    std::string c = asciiLower(charset);
    // The prefixes match only at the start of the name: "cp850" falls under "cp8" and scores 0.5,
    // while "cp950" matches none and keeps 1.0.
    for (const char* prefix : {"iso-8859", "windows-125", "koi8", "ibm", "mac", "tis-620", "viscii",
                               "cp125", "cp8", "cp7"})
        if (c.rfind(prefix, 0) == 0) return 0.5;
    return 1.0;
}

const std::vector<std::string>& decodingFallbacks() {
    static const std::vector<std::string> fallbacks = [] {
        std::vector<std::string> out;
        const char* codeset = nl_langinfo(CODESET);
        std::string locale = codeset ? codeset : "";
        if (!locale.empty()) out.push_back(locale);
        if (asciiLower(locale) != "cp950") out.push_back("cp950");
        return out;
    }();
    return fallbacks;
}

std::optional<std::string> detectCharset(std::string_view data) {
    Detector d;
    if (!d.ud) return std::nullopt;
    if (uchardet_handle_data(d.ud, data.data(), data.size()) != 0) return std::nullopt;
    // The detector settles its answer only once the end of the data is signalled, so this must
    // precede uchardet_get_charset.
    uchardet_data_end(d.ud);
    const char* name = uchardet_get_charset(d.ud);
    if (!name || !*name) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> decodeAs(std::string_view data, const std::string& encoding) {
    // Python's names that iconv spells differently.
    std::string name = asciiLower(encoding) == "utf-8-sig" ? "UTF-8" : encoding;
    Iconv conv(name);
    if (!conv.ok()) return std::nullopt;
    std::string out;
    // A generous first guess at the output size; the loop doubles the buffer when it proves too
    // small. The extra 16 bytes leave room for the final flush even when the input is empty.
    out.resize(data.size() * 4 + 16);
    // iconv's signature takes a non-const pointer, though it only reads the input.
    char* in = const_cast<char*>(data.data());
    std::size_t inLeft = data.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    while (inLeft > 0) {
        std::size_t r = iconv(conv.cd, &in, &inLeft, &outPtr, &outLeft);
        if (r == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) {
                // Resizing may move the storage, so the written length is saved first and the
                // output pointer rebuilt from it. iconv has already advanced `in`, so the next
                // round resumes where it stopped.
                std::size_t used = static_cast<std::size_t>(outPtr - out.data());
                out.resize(out.size() * 2);
                outPtr = out.data() + used;
                outLeft = out.size() - used;
                continue;
            }
            return std::nullopt; // EILSEQ, or EINVAL for a truncated tail
        }
    }
    // Flush any shift state.
    if (iconv(conv.cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
        return std::nullopt;
    out.resize(static_cast<std::size_t>(outPtr - out.data()));
    // Only "utf-8-sig" drops a leading byte order mark; decoding as plain "UTF-8" keeps it in the
    // text.
    if (asciiLower(encoding) == "utf-8-sig" && out.rfind("\xef\xbb\xbf", 0) == 0) out.erase(0, 3);
    return out;
}

std::optional<std::string> _unicode(const Value& s, bool, std::vector<std::string>* encodings,
                                    bool throwError, double confidence) {
    if (s.isString()) return s.asString();
    if (!s.isBytes()) return s.toString();
    const Bytes& bytes = s.asBytes();
    std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    std::vector<std::string> local;
    // With a caller's list, its own entries are tried first, and after the call it also holds what
    // was appended here.
    std::vector<std::string>& candidates = encodings ? *encodings : local;
    auto detected = detectCharset(data);
    const auto& fallbacks = decodingFallbacks();
    if (detected) {
        double detectedConfidence = charsetConfidence(*detected);
        // With the default limit of 0.8, a multi-byte guess (1.0) goes ahead of the fallbacks. A
        // single-byte guess (0.5) goes last, since it would accept nearly any input and keep the
        // fallbacks from being tried.
        if (detectedConfidence > confidence) {
            candidates.push_back(*detected);
            candidates.insert(candidates.end(), fallbacks.begin(), fallbacks.end());
        } else {
            candidates.insert(candidates.end(), fallbacks.begin(), fallbacks.end());
            candidates.push_back(*detected);
        }
    } else {
        candidates.insert(candidates.end(), fallbacks.begin(), fallbacks.end());
    }
    // Names the last candidate tried, for the error text. The list is never empty, because the
    // fallbacks hold at least one encoding.
    std::string last;
    for (const auto& enc : candidates) {
        if (auto text = decodeAs(data, enc)) return text;
        last = enc;
    }
    if (throwError) throw UnicodeDecodeError("'" + last + "' codec can't decode the byte string");
    return std::nullopt;
}

std::optional<std::string> utf8(const Value& s, std::vector<std::string>* encodings,
                                bool throwError) {
    return _unicode(s, false, encodings, throwError);
}

std::string getApplicationPath() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without a readable /proc/self/exe the current folder stands in; passing `ec` again keeps
    // this call from throwing, too.
    if (ec) return std::filesystem::current_path(ec).string();
    return exe.parent_path().string();
}

} // namespace pwk
