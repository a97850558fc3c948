/*
 * Keeps the state of an interrupted upload in a JSON file so that a later run can continue it. A
 * new state is filled by create(), updated through markDone() and storeContentKey(), and reaches
 * disk only through save(), which splits into snapshot() and writeSnapshot(). On the way back,
 * load() parses that file, checks the type of its known keys, compares the source with the stored
 * size, mtime and hash, and applies the age limit before it triggers the load event. These methods
 * share data_, the JSON object that is written out as it stands. The content key goes into it only
 * encrypted under a key derived from the device's private key.
 */
#include "addons/Upload/ResumeTracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "addons/Upload/UploadAddon.h"
#include "addons/Upload/UploadErrors.h"
#include "addons/Upload/UploadEvent.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/EventService.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Settings/StorageLocator.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/CryptoInterface.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

// A sealed key is nonce, then ciphertext, then tag: 12 + 32 + 16 = 60 bytes, which base64 turns
// into 80 characters.
constexpr std::size_t SEAL_NONCE = 12;
constexpr std::size_t SEAL_KEY = 32;
constexpr std::size_t SEAL_TAG = 16;

std::string startNewUpload() { return addonText("Please start a new upload with the current file."); }

// Sealing and opening must derive the same key, so a change to the label or the length makes
// content keys in existing state files impossible to open. The caller wipes the returned bytes.
Bytes sealingKey(const std::string& devicePrivateKey, CryptoInterface& crypto) {
    const std::string label = CONTENT_KEY_SEAL_LABEL;
    return crypto.deriveKey(devicePrivateKey, 32, asBytes(label));
}

// Carries an empty path because the sealing functions don't know the upload; openContentKey()
// rebuilds the error with the path filled in.
ResumeValidationError keyRefusal() {
    return ResumeValidationError(
        addonText("the encryption key of the interrupted upload cannot be opened on this device"),
        {}, startNewUpload());
}

UploadPathArg toUploadPath(const ResumeTracker::PathArg& p) {
    if (const auto* one = std::get_if<std::string>(&p)) return *one;
    return std::get<std::vector<std::string>>(p);
}

Value pathValue(const ResumeTracker::PathArg& p) {
    if (const auto* one = std::get_if<std::string>(&p)) return Value(*one);
    List items;
    for (const auto& s : std::get<std::vector<std::string>>(p)) items.emplace_back(s);
    return Value(std::move(items));
}

// Returns seconds with a fraction, or 0 when stat fails, so a caller can't tell a failed stat from
// a file dated to the epoch.
double fileMtime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// A missing key and a value of another type both give nullopt, which lets callers pick one default
// for the two cases.
std::optional<double> numberAt(const Dict& d, std::string_view key) {
    const Value* v = d.find(key);
    if (!v || !v->isNumber()) return std::nullopt;
    return v->asDouble();
}

// The types a stored key may have.
enum class Kind {
    Text,
    TextOrNull,
    Paths,
    Whole,
    WholeOrNull,
    Positive,
    Number,
    Texts,
    Object,
    Tags
};

bool isText(const Value& v) { return v.isString(); }

bool fits(const Value& v, Kind kind) {
    switch (kind) {
    case Kind::Text:
        return isText(v);
    case Kind::TextOrNull:
        return v.isNull() || isText(v);
    case Kind::Whole:
        return v.isInt() && v.asInt() >= 0;
    case Kind::WholeOrNull:
        return v.isNull() || (v.isInt() && v.asInt() >= 0);
    case Kind::Positive:
        return v.isInt() && v.asInt() > 0;
    case Kind::Number:
        return v.isNumber();
    case Kind::Object:
        return v.isDict();
    case Kind::Texts:
    // Paths accepts a single string first and then shares the list test with Texts. An empty list
    // passes, since all_of is true for an empty range.
    case Kind::Paths:
        if (kind == Kind::Paths && isText(v)) return true;
        if (!v.isList()) return false;
        return std::all_of(v.asList().begin(), v.asList().end(), isText);
    case Kind::Tags:
        if (!v.isList()) return false;
        // Both keys must be present in each entry, and further keys are ignored. {"chunkIndex": 0,
        // "tag": "x"} passes, while a chunkIndex of -1 or "0" fails.
        return std::all_of(v.asList().begin(), v.asList().end(), [](const Value& t) {
            if (!t.isDict()) return false;
            const Value* i = t.asDict().find("chunkIndex");
            const Value* tag = t.asDict().find("tag");
            return i && i->isInt() && i->asInt() >= 0 && tag && tag->isString();
        });
    }
    return false;
}

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::Text: return "string";
    case Kind::TextOrNull: return "string or null";
    case Kind::Paths: return "string or array of strings";
    case Kind::Whole: return "integer >= 0";
    case Kind::WholeOrNull: return "integer >= 0 or null";
    case Kind::Positive: return "integer > 0";
    case Kind::Number: return "number";
    case Kind::Texts: return "array of strings";
    case Kind::Object: return "object";
    case Kind::Tags: return "array of {chunkIndex, tag}";
    }
    return "";
}

// What is wrong with a loaded state's keys, or nothing. A state that passes gives every
// reader of it (resume, the transfer, the commit) the values it relies on: a chunk size that
// is no number must never fall back to another size and so to other offsets.
std::optional<std::string> stateKeyFault(const Dict& d) {
    struct Key {
        const char* name;
        Kind kind;
        bool required;
    };
    // The required keys are the ones create() writes, with null standing for an absent value, so a
    // missing key differs from a null one. The optional keys are added later, if at all. Marking a
    // new key as required makes load() reject state files saved without it.
    static const Key keys[] = {
        {"uid", Kind::Text, true},
        {"t", Kind::Text, true},
        {"filePath", Kind::Paths, true},
        {"size", Kind::Whole, true},
        {"mtime", Kind::Number, true},
        {"chunkSize", Kind::Positive, true},
        {"totalChunks", Kind::Whole, true},
        {"fileChunks", Kind::Whole, true},
        {"sidecarSize", Kind::WholeOrNull, true},
        {"commitEndpoint", Kind::TextOrNull, true},
        {"uploadEndpoints", Kind::Texts, true},
        {"uploadMethod", Kind::Text, true},
        {"serverContext", Kind::TextOrNull, true},
        {"fileName", Kind::TextOrNull, true},
        {"results", Kind::Object, true},
        {"created", Kind::Number, false},
        {"metadataHash", Kind::TextOrNull, false},
        {"contentKey", Kind::TextOrNull, false},
        {"nonceBase", Kind::Text, false},
        {"e2eeTags", Kind::Tags, false},
        {"sidecar", Kind::Object, false},
    };
    // Stops at the first fault in table order. Keys that the table doesn't list are let through
    // and stay in the state.
    for (const Key& k : keys) {
        const Value* v = d.find(k.name);
        if (!v) {
            if (!k.required) continue;
            return formatAddonText("required key \"{key}\" is missing", fmt::arg("key", k.name));
        }
        if (!fits(*v, k.kind))
            return formatAddonText("\"{key}\" must be of type {type}", fmt::arg("key", k.name),
                                   fmt::arg("type", kindName(k.kind)));
    }
    return std::nullopt;
}

// Creates the folder 0700 whatever the umask; an existing one is narrowed to 0700.
void makePrivateFolder(const fs::path& dir) {
    std::error_code ec;
    // The error code is ignored because a parent that could not be created makes the mkdir below
    // fail, and that failure is reported.
    if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw OSError(fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), dir.string()));
    // Narrowed through the folder's own descriptor: a "resume" that is a link leaves the mode
    // of whatever it points at alone.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    ::fchmod(fd, 0700);
    ::close(fd);
}

} // namespace

// Returns base64 of the nonce followed by the ciphertext with its tag; the nonce travels along
// because decryption needs it. The content key must be 32 bytes, as unsealContentKey() accepts no
// other length.
std::string sealContentKey(ByteView contentKey, const std::string& devicePrivateKey,
                           CryptoInterface& crypto) {
    Bytes key = sealingKey(devicePrivateKey, crypto);
    AESGCMResult sealed = crypto.encryptAESGCM(key, contentKey);
    secureCleanse(key);
    Bytes blob(sealed.nonce.begin(), sealed.nonce.end());
    blob.insert(blob.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    return base64Encode(blob);
}

// Reverses sealContentKey(). Bad base64, a wrong length and a failed decryption all end in the
// same refusal, so the caller has one error to handle.
Bytes unsealContentKey(const std::string& sealed, const std::string& devicePrivateKey,
                       CryptoInterface& crypto) {
    Bytes blob;
    try {
        blob = base64Decode(sealed);
    } catch (const std::exception&) {
        throw keyRefusal();
    }
    // Must come before the views below: with fewer than 12 bytes, blob.size() - SEAL_NONCE would
    // wrap around to a huge length.
    if (blob.size() != SEAL_NONCE + SEAL_KEY + SEAL_TAG) throw keyRefusal();
    Bytes key = sealingKey(devicePrivateKey, crypto);
    try {
        Bytes out = crypto.decryptAESGCM(
            key, ByteView(blob.data(), SEAL_NONCE),
            ByteView(blob.data() + SEAL_NONCE, blob.size() - SEAL_NONCE));
        secureCleanse(key);
        if (out.size() != SEAL_KEY) throw keyRefusal();
        return out;
    } catch (const ResumeValidationError&) {
        // The length refusal thrown above comes after the derived key was wiped, so it can pass
        // through as it is.
        throw;
    } catch (const std::exception&) {
        secureCleanse(key);
        throw keyRefusal();
    }
}

// --- names and places ------------------------------------------------------------------------

std::string ResumeTracker::absolutePath(const std::string& path) {
    // Works on the text of the path and follows no links: "/a/b/../c/" becomes "/a/c". A relative
    // path depends on the current directory. The size test keeps "/" from becoming empty.
    std::string out = fs::absolute(fs::path(path)).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// The same source must give the same name in each run, or its state is not found. The name is the
// first 8 bytes of a SHA-256 as 16 hex digits plus ".json".
std::string ResumeTracker::stateFileName(const PathArg& filePath) {
    std::string text;
    if (const auto* one = std::get_if<std::string>(&filePath)) {
        text = absolutePath(*one);
    } else {
        std::vector<std::string> paths;
        for (const auto& p : std::get<std::vector<std::string>>(filePath))
            paths.push_back(absolutePath(p));
        // Sorting makes the order of the paths irrelevant: {b, a} and {a, b} share one state file.
        std::sort(paths.begin(), paths.end());
        List items(paths.begin(), paths.end());
        // The JSON text is what gets hashed, so another output format would rename the state files
        // of lists. A list of one path gets a different name from the same path given as a plain
        // string.
        text = toJson(Value(std::move(items)), JSON_SPACED_ASCII);
    }
    Sha256Digest digest = sha256(asBytes(text));
    std::string hex;
    for (std::size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex + ".json";
}

fs::path ResumeTracker::defaultFolder() {
    fs::path found = StorageLocator::getInstance().findStorage(
        "resume.json", StorageLocator::Location::CURRENT);
    return found.parent_path() / "resume";
}

ResumeTracker::ResumeTracker(PathArg filePath, std::uint64_t fileSize,
                             std::shared_ptr<SourceReader> reader,
                             std::optional<fs::path> folder)
    : filePath_(std::move(filePath)), fileSize_(fileSize), reader_(std::move(reader)),
      expirationDays_(UploadAddon::load().resumeExpirationDays) {
    // Only a single path is made absolute here. A list keeps its entries as given, although
    // stateFileName() hashes their absolute forms.
    if (auto* one = std::get_if<std::string>(&filePath_)) *one = absolutePath(*one);
    folder_ = folder ? *folder : defaultFolder();
    stateFile_ = folder_ / stateFileName(filePath_);
}

// Fills the state in memory and writes nothing to disk. "created" is left out on purpose, since
// its absence tells snapshot() that this is the first save.
ResumeTracker ResumeTracker::create(const CreateArgs& a, std::optional<fs::path> folder) {
    ResumeTracker t(a.filePath, a.fileSize, a.reader, std::move(folder));
    const bool list = t.isList();
    const std::string* one = std::get_if<std::string>(&t.filePath_);
    Dict& d = t.data_;
    d.set("uid", a.uid);
    d.set("t", a.retentionPeriod);
    // Stores the path as the caller passed it, not the absolute form held in filePath_.
    d.set("filePath", pathValue(a.filePath));
    d.set("size", Value(a.fileSize));
    // A list has no single modification time, so it stores 0.
    d.set("mtime", Value(!list && one ? fileMtime(*one) : 0.0));
    d.set("chunkSize", Value(a.chunkSize));
    d.set("totalChunks", Value(a.totalChunks));
    // Without a separate fileChunks the total is used: 10 chunks in total store 10 under both
    // keys.
    d.set("fileChunks", Value(a.fileChunks.value_or(a.totalChunks)));
    // Null is written instead of leaving the key out, because stateKeyFault() rejects a state in
    // which this key is missing.
    d.set("sidecarSize", a.sidecarSize ? Value(*a.sidecarSize) : Value());
    d.set("commitEndpoint", a.commitEndpoint ? Value(*a.commitEndpoint) : Value());
    List endpoints(a.uploadEndpoints.begin(), a.uploadEndpoints.end());
    d.set("uploadEndpoints", Value(std::move(endpoints)));
    d.set("uploadMethod", a.uploadMethod);
    d.set("serverContext", a.serverContext ? Value(*a.serverContext) : Value());
    d.set("fileName", a.fileName ? Value(*a.fileName) : Value());
    d.set("results", Value(Dict()));
    return t;
}

// Supplies seconds since the epoch for both the "created" stamp and the expiry test, so an
// injected clock_ moves the two together.
double ResumeTracker::now() const {
    if (clock_) return clock_();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// --- load -----------------------------------------------------------------------------------

bool ResumeTracker::load() {
    std::error_code ec;
    // Returns false when there is no state to resume; a state that exists but can't be used throws
    // instead. An error during this check also counts as no state.
    if (!fs::exists(stateFile_, ec)) return false;
    std::string text = readStoredFile(stateFile_, StoredFile::RESUME_STATE);
    auto corrupted = [this](const std::string& e) {
        return ResumeValidationError(
            formatAddonText("corrupted resume state file: {e}", fmt::arg("e", e)),
            toUploadPath(filePath_));
    };
    Value parsed;
    try {
        parsed = parseJson(text);
    } catch (const std::exception& e) {
        throw corrupted(e.what());
    }
    if (!parsed.isDict()) throw corrupted("the state is not a JSON object");
    // The keys are checked before data_ is replaced, so a corrupted file leaves the tracker's
    // current state untouched. A failure in the later checks leaves the loaded state in data_.
    if (auto fault = stateKeyFault(parsed.asDict())) throw corrupted(*fault);
    data_ = parsed.asDict();

    bool ok = false;
    try {
        ok = _validateFileIntegrity();
    } catch (const UploadOperationalException&) {
        throw;
    } catch (const std::exception& e) {
        throw ResumeValidationError(e.what(), toUploadPath(filePath_), startNewUpload());
    }
    if (!ok)
        throw ResumeValidationError(addonText("file no longer exists"), toUploadPath(filePath_));
    validateExpiration();

    // Each load starts with an empty context. Listeners receive pointers to this tracker and its
    // context, and they run only after the checks have passed.
    loadContext_ = Dict();
    EventService::getInstance().trigger(
        UploadEvent::resumeLoad,
        Payload{{"tracker", Value::object(this, "ResumeTracker")},
                {"context", Value::object(&loadContext_, "Dict")}});
    return true;
}

void ResumeTracker::validateExpiration() const {
    double created = numberAt(data_, "created").value_or(0);
    // A state without a usable "created" is aged by the modification time of the state file
    // itself.
    if (created == 0) created = fileMtime(stateFile_.string());
    const double limit = static_cast<double>(expirationDays_) * 86400.0;
    // The limit itself still counts as valid. With 7 days and created = 1000000, the state expires
    // once now() exceeds 1000000 + 604800 = 1604800.
    if (now() > created + limit)
        throw ResumeValidationError(
            formatAddonText("resume state has expired (older than {expiredDays} days)",
                            fmt::arg("expiredDays", expirationDays_)),
            toUploadPath(filePath_));
}

bool ResumeTracker::_validateFileIntegrity() const {
    if (const auto* one = std::get_if<std::string>(&filePath_)) {
        std::error_code ec;
        // False stands for a missing single file, which load() reports on its own. For a list, no
        // existence test is made here; the reader's check has to deal with its paths.
        if (!fs::exists(*one, ec)) return false;
    }
    std::shared_ptr<SourceReader> reader = reader_;
    // A reader built here serves this one check and is not kept in reader_.
    if (!reader) {
        SourceReader::BuildPath path;
        if (const auto* one = std::get_if<std::string>(&filePath_)) path = *one;
        else path = std::get<std::vector<std::string>>(filePath_);
        reader = SourceReader::build(path);
    }
    const Value* size = data_.find("size");
    std::uint64_t storedSize =
        size && size->isInt() && size->asInt() > 0 ? static_cast<std::uint64_t>(size->asInt()) : 0;
    // A missing mtime is compared as 0, the value create() stores for lists.
    std::optional<double> storedMtime = numberAt(data_, "mtime").value_or(0);
    std::optional<std::string> storedHash;
    // A null hash, as stored when the reader supplies none, is passed on as no hash.
    if (const Value* h = data_.find("metadataHash"); h && h->isString()) storedHash = h->asString();
    return reader->validateIntegrity(storedSize, storedMtime, storedHash, true);
}

// --- save -----------------------------------------------------------------------------------

void ResumeTracker::save() { writeSnapshot(snapshot()); }

// Completes the state and returns its text, while writeSnapshot() needs only that text. This lets
// a caller take the snapshot at one point and do the disk write at another.
std::string ResumeTracker::snapshot() {
    // Runs on the first save only. Later saves keep the first mtime, hash and creation time, so
    // recording progress neither extends the expiry nor accepts a source that changed in the
    // meantime.
    if (!data_.contains("created")) {
        if (const auto* one = std::get_if<std::string>(&filePath_)) {
            std::error_code ec;
            if (fs::exists(*one, ec)) data_.set("mtime", Value(fileMtime(*one)));
        }
        if (reader_) {
            auto hash = reader_->getMetadataHash();
            data_.set("metadataHash", hash ? Value(*hash) : Value());
        }
        data_.set("created", Value(now()));
    }
    // Triggered before the state is turned into text, so that what listeners change in it is part
    // of the saved file.
    EventService::getInstance().trigger(UploadEvent::resumeSave,
                                        Payload{{"tracker", Value::object(this, "ResumeTracker")}});
    return toJson(data_, JSON_INDENT2_ASCII);
}

void ResumeTracker::writeSnapshot(const std::string& text) const {
    // The folder has to exist with its private mode before the state file is written into it.
    makePrivateFolder(folder_);
    writeFileAtomic(stateFile_, text, 0600, fileOps_);
}

// --- chunk records --------------------------------------------------------------------------

bool ResumeTracker::isDone(std::int64_t index) const {
    const Value* r = data_.find("results");
    return r && r->isDict() && r->asDict().contains(std::to_string(index));
}

void ResumeTracker::markDone(std::int64_t index, const Value& result,
                             const std::optional<Value>& e2eeTag) {
    Value* r = data_.find("results");
    if (!r || !r->isDict()) {
        data_.set("results", Value(Dict()));
        // Looked up again because the earlier pointer was null or pointed at the value just
        // replaced.
        r = data_.find("results");
    }
    r->asDict().set(std::to_string(index), result);
    // Without a tag, "e2eeTags" is neither created nor changed. A repeated record replaces the
    // chunk's reply.
    if (!e2eeTag) return;
    Value* tags = data_.find("e2eeTags");
    if (!tags || !tags->isList()) {
        data_.set("e2eeTags", Value(List()));
        tags = data_.find("e2eeTags");
    }
    List& list = tags->asList();
    // Compares whole entries, so recording the same tag twice stores it once, while a different
    // tag for the same chunk is added as a second entry.
    if (std::find(list.begin(), list.end(), *e2eeTag) == list.end()) list.push_back(*e2eeTag);
}

std::int64_t ResumeTracker::getCompletedCount() const {
    const Value* r = data_.find("results");
    return r && r->isDict() ? static_cast<std::int64_t>(r->asDict().size()) : 0;
}

// Falls back to 0, in which case getUploadResponses() returns an empty list.
std::int64_t ResumeTracker::getTotalChunks() const {
    const Value* t = data_.find("totalChunks");
    return t && t->isInt() ? t->asInt() : 0;
}

// Returns the replies in chunk order, counting from 1. With a total of 3 and results for "1" and
// "3", it throws for chunk 2, so a caller never gets a partial list.
std::vector<Value> ResumeTracker::getUploadResponses() const {
    std::vector<Value> out;
    const Value* r = data_.find("results");
    const std::int64_t total = getTotalChunks();
    for (std::int64_t i = 1; i <= total; ++i) {
        const Value* reply = r && r->isDict() ? r->asDict().find(std::to_string(i)) : nullptr;
        // Null, an empty object and an empty string count as missing even though isDone() reports
        // such a chunk as done.
        bool empty = !reply || reply->isNull() || (reply->isDict() && reply->asDict().empty()) ||
                     (reply->isString() && reply->asString().empty());
        if (empty)
            throw RuntimeError(formatAddonText("Missing result for chunk {i}", fmt::arg("i", i)));
        out.push_back(*reply);
    }
    return out;
}

// Removes only the file and ignores errors, including a file already gone. data_ stays, so a later
// save() would write the state again.
void ResumeTracker::cleanup() {
    std::error_code ec;
    fs::remove(stateFile_, ec);
}

// --- content key ----------------------------------------------------------------------------

void ResumeTracker::storeContentKey(ByteView contentKey, ByteView nonceBase,
                                    const std::string& devicePrivateKey, CryptoInterface& crypto) {
    // Changes memory only; save() has to follow for the key to survive. Sealing comes first, so if
    // it throws, neither value is changed.
    data_.set("contentKey", sealContentKey(contentKey, devicePrivateKey, crypto));
    // The nonce base is encoded but not encrypted. It must be 12 bytes long, or openContentKey()
    // refuses it.
    data_.set("nonceBase", base64Encode(nonceBase));
}

std::optional<std::pair<Bytes, Bytes>>
ResumeTracker::openContentKey(const std::string& devicePrivateKey, CryptoInterface& crypto) const {
    const Value* key = data_.find("contentKey");
    const Value* nonce = data_.find("nonceBase");
    // Nullopt means that no key was stored, which differs from a stored key that can't be opened:
    // that one throws.
    if (!key || key->isNull()) return std::nullopt;
    // The refusal names the upload's file.
    auto refused = [this] {
        ResumeValidationError e = keyRefusal();
        return ResumeValidationError(e.reason, toUploadPath(filePath_), e.action());
    };
    // The key table lets "nonceBase" be absent, so the rule that a content key needs one is
    // enforced here.
    if (!key->isString() || !nonce || !nonce->isString()) throw refused();
    Bytes opened;
    try {
        opened = unsealContentKey(key->asString(), devicePrivateKey, crypto);
    } catch (const ResumeValidationError&) {
        throw refused();
    }
    Bytes nonceBase;
    try {
        nonceBase = base64Decode(nonce->asString());
    } catch (const std::exception&) {
        throw refused();
    }
    // The length is checked after decoding: 12 bytes correspond to 16 base64 characters.
    if (nonceBase.size() != 12) throw refused();
    return std::make_pair(std::move(opened), std::move(nonceBase));
}

} // namespace pwk
