#pragma once

// Turns an application event into the hook channel's message: {event, timestamp, data}, where
// data is the payload after the event's extractor and the JSON-safety rules. Extractors drop
// what another process cannot use (readers, handlers, parsers) and never touch the payload as
// fired: they build new maps.
//
//   Dict message = HookEventSerializer::serialize("/download/complete", payload);
//   std::string line = HookEventSerializer::toJson(Value(message));   // one file line
//
// The JSON text is what Python's json.dumps writes by default: ", " and ": ", everything
// outside ASCII as lower-case \uXXXX, and bytes that are not UTF-8 as the lone surrogates
// \udcXX a surrogate-escaped name reads back as. It never throws.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/Value.h"

namespace pwk {

class SourceReader;

using HookExtractor = std::function<Dict(const Payload& eventData)>;
// The entry list of a reader that offers a manifest, absent when it has none to give.
using ManifestSource = std::function<std::optional<Value>(const SourceReader& reader)>;

class HookEventSerializer {
public:
    static Dict serialize(const std::string& eventName, const Payload& eventData);
    static Value makeJsonSafe(const Value& value, const std::string& keyPath);

    // Adds or replaces a row; an exact key wins over prefixes, prefixes go in registration
    // order.
    static void registerExtractor(const std::string& event, HookExtractor extractor);
    static void registerExtractorPrefix(const std::string& prefix, HookExtractor extractor);
    // How the share-link extractor reads a folder reader's entries.
    static void setManifestSource(ManifestSource source);

    static std::string toJson(const Value& value);
    // Local time, "YYYY-MM-DDTHH:MM:SS" plus ".ffffff" when the microseconds are not zero.
    static std::string timestamp();
};

// A new map without the given keys.
Dict dropKeys(const Payload& eventData, const std::vector<std::string>& keys);
// {key: map} of the payload's map under `key`, keeping type names (as classNameOf gives them),
// lists of them, texts, numbers, switches and nulls.
Dict extractTypeValues(const Payload& eventData, const std::string& key);

// The class a type name stands for, as a hook reader knows it: the compiler's symbol read back
// without namespaces, pointer or template arguments ("PN3pwk14FeatureManagerE" gives
// "FeatureManager"); a factory (a std::function making a std::unique_ptr<T>) gives T. Names
// that are no symbol stay as they are.
std::string classNameOf(const std::string& typeName);

} // namespace pwk
