#pragma once

// Small types shared by the source readers: the chunk stream of one pass, the progress
// callbacks, the name argument and the readers' own errors.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Value.h"

namespace pwk {

// One member of a folder archive; defined with the folder reader.
struct ManifestEntry;

// One pass over a reader's bytes, pulled by the consumer. Each chunk is non-empty and holds at
// most the chunk size the pass was made with. Destroying the stream before its end means the
// consumer stopped: file handles close and nothing is thrown. A stream may be moved between
// threads between two pulls, but is used by one thread at a time.
class ChunkStream {
public:
    virtual ~ChunkStream() = default;
    // Fills `chunk` (its capacity is reused) and returns true, or returns false at the end.
    virtual bool nextInto(Bytes& chunk) = 0;
    // The next chunk, or absent at the end.
    std::optional<Bytes> next() {
        Bytes chunk;
        if (!nextInto(chunk)) return std::nullopt;
        return chunk;
    }
};
using ChunkIterator = std::unique_ptr<ChunkStream>;

// The content name a reader is given: absent (the reader's default), a text, or a function
// called exactly once while the reader is made.
using FileNameArg = std::variant<std::monostate, std::string, std::function<std::string()>>;

// Callbacks through which a reader reports preparatory work (the folder scan) to its creator.
// Every callback has an empty default, so an implementer overrides any subset.
class SourceReaderProgressReporter {
public:
    virtual ~SourceReaderProgressReporter() = default;
    virtual void start(const std::string& operation, std::optional<std::int64_t> total,
                       const std::string& unit = "items") {}
    virtual void advance(std::int64_t amount = 1,
                         std::optional<std::int64_t> processedBytes = std::nullopt) {}
    virtual void finish() {}
};

// Raised in a standard-input pass that lost the stream to a newer (hand-off) pass.
class StdinHandoffTakenOver : public RuntimeError {
public:
    StdinHandoffTakenOver() : RuntimeError("stdin stream ownership was transferred to HTTP fallback") {}
};

}  // namespace pwk
