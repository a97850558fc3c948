#pragma once

// Owns where one download's bytes go: the final name, the part file until the content is
// verified, the resume position of what is there, and the bytes already on standard output.
//
//   OutputPlanner output;
//   const OutputPlan& plan = output.plan(outputPath, meta.name, resume, meta.size);
//   std::int64_t from = OutputPlanner::resumePosition(plan.writePath, meta.size, resume);
//   ...                                        // the transfer writes plan.writePath
//   std::string saved = output.commit();

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pwk {

// Where this run's bytes go: the final path, and the file written until the transfer is
// complete and verified ("NAME.part"; the final path itself for standard output, a device
// or a pipe, and for a complete file of the user's own naming).
struct OutputPlan {
    std::string finalPath;
    std::string writePath;
    bool serverNamed = false;
};

class OutputPlanner {
public:
    // The output path for a name: the rules of resolveOutputPath, and a name the server chose
    // never replaces an existing file (a symbolic link included): it moves to "name (1).ext"
    // and on, except when resuming a part file this name already has.
    static std::string choosePath(const std::optional<std::string>& outputPath,
                                  const std::string& name, bool allowResume);
    // The resume position; deletes or cuts the file as the rules say (a symbolic link is
    // removed, never followed). `chunkSize` is the encryption context's, when there is one.
    static std::int64_t resumePosition(const std::string& path, std::int64_t size, bool allowResume,
                                       std::optional<std::size_t> chunkSize = std::nullopt);

    // Forgets the plan of the previous download.
    void reset() { plan_.reset(); }
    bool planned() const { return plan_.has_value(); }
    // Settles the output once per download; a partial file of the user's own naming becomes
    // the part file.
    const OutputPlan& plan(const std::optional<std::string>& outputPath, const std::string& name,
                           bool resume, std::int64_t size);
    const OutputPlan& current() const { return *plan_; }
    // Gives the finished part file its final name; returns the path the content now has.
    std::string commit();

    // Bytes already on standard output; HTTP goes on from there.
    std::int64_t streamed() const { return streamedBytes_.load(); }
    void setStreamed(std::int64_t bytes) { streamedBytes_ = bytes; }

private:
    std::optional<OutputPlan> plan_;
    std::atomic<std::int64_t> streamedBytes_{0};
};

} // namespace pwk
