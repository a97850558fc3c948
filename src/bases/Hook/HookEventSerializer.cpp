/*
 * Reduces an event's payload to plain data and writes such data as JSON text. serialize picks an
 * extractor for the event, an exact row first and then the first matching prefix, lets it build a
 * smaller map, passes that through makeJsonSafe and wraps it with the event name and time; toJson
 * turns a value into text. The extractor rows and the manifest source sit in one process-wide
 * registry behind a mutex, held only to look up, copy or change an entry. classNameOf and
 * extractTypeValues stand apart: they reduce objects to type names and use neither the registry
 * nor the JSON writer.
 */
#include "bases/Hook/HookEventSerializer.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "bases/Auth/RecipientAuth.h"
#include "bases/Http/Types.h"
#include "bases/Kernel/Logging.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"

namespace pwk {
namespace {

Logger& log() {
    static Logger& l = getLogger("bases.Hook.HookEventSerializer");
    return l;
}

// Declared ahead because the Registry constructor stores it, while its body needs registry().
Dict shareLinkExtractor(const Payload& data);

// A commandRegistry that is missing or not a map is left as it is; inside the map, entries that
// are not maps are left out.
Dict cliArgumentsExtractor(const Payload& data) {
    Dict out = dropKeys(data, {"parser", "args"});
    if (const Value* registry = out.find("commandRegistry"); registry && registry->isDict()) {
        // A fresh map: the observers' registry keeps its setup functions.
        auto commands = makeDict();
        for (const auto& [name, entry] : registry->asDict()) {
            if (!entry.isDict()) continue;
            commands->set(name, Value(dropKeys(entry.asDict(), {"setupFunction"})));
        }
        // registry points into out, so the entry is replaced only after the loop has finished
        // reading it.
        out.set("commandRegistry", Value(commands));
    }
    return out;
}

// The returned closure owns its key list and can outlive this call. A listed key that the payload
// lacks is no error.
HookExtractor dropping(std::vector<std::string> keys) {
    return [keys = std::move(keys)](const Payload& data) { return dropKeys(data, keys); };
}

// mutex guards the other members. The constructor takes no lock because it runs while the static
// in registry() is initialised, which the language lets just one thread do. prefixes is a vector
// because its order decides which row wins.
struct Registry {
    std::mutex mutex;
    std::map<std::string, HookExtractor, std::less<>> exact;
    std::vector<std::pair<std::string, HookExtractor>> prefixes;
    ManifestSource manifest;

    Registry() {
        exact["/share/link/create"] = shareLinkExtractor;
        exact["/download/create"] = dropping({"request", "handler", "server"});
        exact["/download/progress"] = dropping({"progressObj", "handler"});
        exact["/download/complete"] = dropping({"handler", "server"});
        exact["/download/fail"] = dropping({"exception", "handler"});
        exact["/webrtc/connect/complete"] = dropping({"peerConnection", "dataChannel"});
        exact["/webrtc/transfer/progress"] = dropping({"progressObj", "dataChannel"});
        exact["/webrtc/transfer/complete"] = dropping({"peerConnection", "dataChannel"});
        exact["/error/occur"] = dropping({"exception", "stack"});
        prefixes.emplace_back("/cli/arguments/", cliArgumentsExtractor);
    }
};

Registry& registry() {
    static Registry* r = new Registry(); // outlives observers that fire during exit
    return *r;
}

// The manifest key appears only when the payload holds a non-empty reader that supports one, a
// source is set and that source returns entries. Otherwise the event goes out without the key.
Dict shareLinkExtractor(const Payload& data) {
    Dict out = dropKeys(data, {"args", "reader"});
    const Value* readerValue = data.find("reader");
    if (!readerValue) return out;
    const auto* reader = readerValue->objectAs<std::shared_ptr<SourceReader>>();
    if (!reader || !*reader || !(*reader)->supportManifest()) return out;
    ManifestSource source;
    {
        // The source is copied here and called after the lock is gone. A slow listing then does
        // not block other events, and a source that itself registers an extractor does not
        // deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> guard(registry().mutex);
        source = registry().manifest;
    }
    if (!source) return out;
    if (auto entries = source(**reader)) out.set("manifest", *entries);
    return out;
}

// makeJsonSafe and writeJson both get the record through here, so a field added to this map
// reaches the hook message. Ciphertexts are binary, hence the Base64. An absent optional text
// becomes null rather than a missing key, so the set of keys is the same for every mode.
Dict recipientAuthFields(const RecipientAuth& auth) {
    auto texts = [](const std::vector<std::string>& values) {
        List list;
        for (const auto& v : values)
            list.emplace_back(v);
        return Value(list);
    };
    List ciphertexts;
    for (const auto& c : auth.challengeCiphertexts)
        ciphertexts.emplace_back(base64Encode(c));
    auto optional = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
    // The raw challenges stay with the server: they are what a recipient has to prove.
    return Dict{{"mode", toString(auth.mode)},
                {"pickupCode", optional(auth.pickupCode)},
                {"publicKeyPems", texts(auth.publicKeyPems)},
                {"challengeCiphertexts", Value(ciphertexts)},
                {"recipientEmails", texts(auth.recipientEmails)},
                {"otpRequestUrl", optional(auth.otpRequestUrl)},
                {"otpVerifyUrl", optional(auth.otpVerifyUrl)}};
}

// Tries the three ways a payload may hold the record: a shared pointer to const, a plain shared
// pointer, or the object itself. An empty pointer gives nullopt, and the caller then treats the
// value like any other opaque one.
std::optional<Dict> knownRecord(const Value& value) {
    if (const auto* p = value.objectAs<std::shared_ptr<const RecipientAuth>>(); p && *p)
        return recipientAuthFields(**p);
    if (const auto* p = value.objectAs<std::shared_ptr<RecipientAuth>>(); p && *p)
        return recipientAuthFields(**p);
    if (const auto* p = value.objectAs<RecipientAuth>()) return recipientAuthFields(*p);
    return std::nullopt;
}

// Bytes that form valid UTF-8 stay readable as text and others become Base64. The result does not
// say which form was chosen.
std::string bytesText(const Bytes& bytes) {
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (isValidUtf8(view)) return std::string(view);
    return base64Encode(bytes);
}

// The mask keeps the number to four hex digits, so the escape is six characters and fits the
// buffer with its terminator.
void appendEscape(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
    out += buf;
}

void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        bool valid = true;
        std::uint32_t cp = nextCodePoint(text, i, &valid);
        if (!valid) {
            // Each byte of a broken piece reads back as its surrogate escape.
            for (std::size_t k = start; k < i; ++k)
                appendEscape(out, 0xDC00u + static_cast<unsigned char>(text[k]));
            continue;
        }
        // Each continue here acts on the while loop, so a character with a short escape does not
        // reach the range checks below.
        switch (cp) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        default:
            break;
        }
        if (cp >= 0x20 && cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp <= 0xFFFF) {
            appendEscape(out, cp);
        } else {
            // JSON escapes hold 16 bits, so larger code points need a surrogate pair. 0x1F600
            // gives v = 0xF600, a high half of 0xD800 + 0x3D = d83d and a low half of 0xDC00 +
            // 0x200 = de00.
            std::uint32_t v = cp - 0x10000;
            appendEscape(out, 0xD800u + (v >> 10));
            appendEscape(out, 0xDC00u + (v & 0x3FFu));
        }
    }
    out += '"';
}

std::string printable(const Opaque& o) { return "<" + o.typeName + " object>"; }

void writeJson(std::string& out, const Value& value);

void writeDict(std::string& out, const Dict& dict) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : dict) {
        if (!first) out += ", ";
        first = false;
        appendQuoted(out, key);
        out += ": ";
        writeJson(out, item);
    }
    out += '}';
}

// Treats bytes and opaque values by the same rules as makeJsonSafe, so the text is the same
// whether or not a value went through that first. Change the two together.
void writeJson(std::string& out, const Value& value) {
    const auto& s = value.storage();
    if (value.isNull())
        out += "null";
    else if (value.isBool())
        out += value.asBool() ? "true" : "false";
    else if (value.isInt())
        out += std::to_string(std::get<std::int64_t>(s));
    else if (value.isDouble())
        out += jsonNumber(std::get<double>(s));
    else if (value.isString())
        appendQuoted(out, value.asString());
    else if (value.isBytes())
        appendQuoted(out, bytesText(value.asBytes()));
    else if (value.isList()) {
        out += '[';
        bool first = true;
        for (const auto& item : value.asList()) {
            if (!first) out += ", ";
            first = false;
            writeJson(out, item);
        }
        out += ']';
    } else if (value.isDict()) {
        writeDict(out, value.asDict());
    } else {
        // Whatever is left is taken to be opaque, so a new kind of Value needs its own branch
        // above this one.
        const Opaque& o = value.asOpaque();
        if (auto record = knownRecord(value))
            writeDict(out, *record);
        else if (o.fields)
            writeDict(out, o.fields());
        else
            appendQuoted(out, printable(o));
    }
}

} // namespace

// Works on the top level only: a listed name inside a nested map is kept. That is why
// cliArgumentsExtractor calls it again for each command entry.
Dict dropKeys(const Payload& eventData, const std::vector<std::string>& keys) {
    Dict out;
    for (const auto& [key, value] : eventData) {
        bool dropped = false;
        for (const auto& k : keys)
            dropped = dropped || k == key;
        if (!dropped) out.set(key, value);
    }
    return out;
}

std::string classNameOf(const std::string& typeName) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, so std::free has to release it. A text that is no
    // symbol sets a non-zero status and is handed back unchanged.
    std::unique_ptr<char, void (*)(void*)> plain(
        abi::__cxa_demangle(typeName.c_str(), nullptr, nullptr, &status), std::free);
    if (status != 0 || !plain) return typeName;
    std::string name = plain.get();
    // Every class of the program lives in a namespace; a short word that happens to read as
    // a symbol ("i" is int) is a name given on purpose.
    if (name.find("::") == std::string::npos) return typeName;
    // A factory stands for the class it makes.
    if (name.rfind("std::function<", 0) == 0) {
        auto made = name.find("std::unique_ptr<");
        if (made != std::string::npos) {
            // 16 is the length of "std::unique_ptr<". The cut at the first comma or bracket then
            // drops the deleter: "pwk::X, std::default_delete<pwk::X> >" leaves "pwk::X".
            name = name.substr(made + 16);
            name = name.substr(0, name.find_first_of(",>"));
        }
    }
    // Template arguments go before the search for the last "::", since they may contain one:
    // "pwk::Box<pwk::Item>" would otherwise end as "Item>".
    if (auto args = name.find('<'); args != std::string::npos) name.resize(args);
    // Demangled names put pointer marks after const, so the marks go first: "pwk::Item const*"
    // becomes "pwk::Item const", then "pwk::Item", and finally "Item".
    while (!name.empty() && (name.back() == '*' || name.back() == '&' || name.back() == ' '))
        name.pop_back();
    if (name.size() > 6 && name.compare(name.size() - 6, 6, " const") == 0)
        name.resize(name.size() - 6);
    if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
    return name.empty() ? typeName : name;
}

// A missing key, or one that holds no map, still gives {key: {}}. Nested maps and bytes are left
// out, and a list keeps only its objects, as class names, and its strings; numbers and nulls
// inside a list are dropped.
Dict extractTypeValues(const Payload& eventData, const std::string& key) {
    auto kept = makeDict();
    const Value* source = eventData.find(key);
    if (source && source->isDict()) {
        for (const auto& [name, value] : source->asDict()) {
            if (value.isOpaque()) {
                kept->set(name, classNameOf(value.asOpaque().typeName));
            } else if (value.isList()) {
                List names;
                for (const auto& item : value.asList()) {
                    if (item.isOpaque())
                        names.emplace_back(classNameOf(item.asOpaque().typeName));
                    else if (item.isString())
                        names.push_back(item);
                }
                kept->set(name, Value(names));
            } else if (value.isNull() || value.isBool() || value.isNumber() || value.isString()) {
                kept->set(name, value);
            }
        }
    }
    return Dict{{key, Value(kept)}};
}

// Rebuilds maps and lists from the inside out and leaves the input untouched. keyPath serves only
// the debug line below: from "[/x]", item 0 of the list under "files" is reported as
// "[/x].files[0]".
Value HookEventSerializer::makeJsonSafe(const Value& value, const std::string& keyPath) {
    if (value.isDict()) {
        auto out = makeDict();
        for (const auto& [key, item] : value.asDict())
            out->set(key, makeJsonSafe(item, keyPath.empty() ? key : keyPath + "." + key));
        return Value(out);
    }
    if (value.isList()) {
        auto out = makeList();
        const List& items = value.asList();
        out->reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            out->push_back(makeJsonSafe(items[i], keyPath + "[" + std::to_string(i) + "]"));
        return Value(out);
    }
    if (value.isBytes()) return Value(bytesText(value.asBytes()));
    if (value.isOpaque()) {
        if (auto record = knownRecord(value)) return makeJsonSafe(Value(*record), keyPath);
        const Opaque& o = value.asOpaque();
        // fields() may itself hold objects or bytes, so its map goes through the same rules again
        // instead of being returned directly.
        if (o.fields) return makeJsonSafe(Value(o.fields()), keyPath);
        log().debug("Hook payload value at {} of type {} has no JSON form; sent as text", keyPath,
                    o.typeName);
        return Value(printable(o));
    }
    // Strings pass unchanged even when they are not valid UTF-8; appendQuoted deals with broken
    // bytes when the text is written.
    return value;
}

Dict HookEventSerializer::serialize(const std::string& eventName, const Payload& eventData) {
    // The extractor is copied out under the lock and called after it. Calling it inside would
    // deadlock for "/share/link/create", whose extractor locks the same mutex.
    HookExtractor extractor;
    {
        std::lock_guard<std::mutex> guard(registry().mutex);
        auto& r = registry();
        if (auto it = r.exact.find(eventName); it != r.exact.end()) {
            extractor = it->second;
        } else {
            for (const auto& [prefix, fn] : r.prefixes) {
                if (eventName.starts_with(prefix)) {
                    extractor = fn;
                    break;
                }
            }
        }
    }
    // With no matching row the whole payload goes on. A row registered with an empty function has
    // the same effect, and an exact one of that kind also keeps the prefixes from being tried.
    Dict extracted = extractor ? extractor(eventData) : eventData;
    Value data = makeJsonSafe(Value(extracted), "[" + eventName + "]");
    // The time is read here, after extraction and conversion, so it marks when the message was
    // built rather than when the event fired.
    return Dict{{"event", eventName}, {"timestamp", timestamp()}, {"data", data}};
}

// Also replaces the rows set up by the Registry constructor. An event being serialised at that
// moment finishes with the copy it already took.
void HookEventSerializer::registerExtractor(const std::string& event, HookExtractor extractor) {
    std::lock_guard<std::mutex> guard(registry().mutex);
    registry().exact[event] = std::move(extractor);
}

void HookEventSerializer::registerExtractorPrefix(const std::string& prefix,
                                                  HookExtractor extractor) {
    std::lock_guard<std::mutex> guard(registry().mutex);
    // A known prefix is replaced in place and keeps its rank. A new one goes last, so "/cli/"
    // added later does not catch "/cli/arguments/x", which the earlier "/cli/arguments/" row
    // takes.
    for (auto& [p, fn] : registry().prefixes) {
        if (p == prefix) {
            fn = std::move(extractor);
            return;
        }
    }
    registry().prefixes.emplace_back(prefix, std::move(extractor));
}

// An empty source turns manifests off: shareLinkExtractor then returns before it calls anything.
void HookEventSerializer::setManifestSource(ManifestSource source) {
    std::lock_guard<std::mutex> guard(registry().mutex);
    registry().manifest = std::move(source);
}

std::string HookEventSerializer::toJson(const Value& value) {
    std::string out;
    writeJson(out, value);
    return out;
}

std::string HookEventSerializer::timestamp() { return http::localIsoTimestamp(); }

} // namespace pwk
