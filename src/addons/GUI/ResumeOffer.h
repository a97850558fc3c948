#pragma once

// Whether a run that uploads a file may continue an interrupted upload of it: the upload's
// saved state for that file, its integrity and its retention, read through a probe (the
// upload's resume state in a build that has it).
//
//   setResumeProbe(std::make_shared<TrackerProbe>());
//   auto [possible, data] = checkResumeAvailability(path, "6 hours");
//   if (possible) std::cout << resumeProgressText(*data);   // "Progress: 30.0% completed"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace pwk {

// What the upload's saved state says about one file.
struct ResumeRecord {
    std::uint64_t completedChunks = 0;
    std::uint64_t totalChunks = 0;
    std::string retention; // the retention the upload was started with
};

class ResumeProbe {
public:
    virtual ~ResumeProbe() = default;
    // The saved state of an upload of `path` with `size` bytes; nothing when there is none.
    // May throw for a damaged or expired state.
    virtual std::optional<ResumeRecord> load(const std::string& path, std::uint64_t size) = 0;
    // Whether the source is unchanged since the upload began.
    virtual bool integrityHolds(const std::string& path) = 0;
};

// The probe in use; none (the default): no upload is ever resumed.
void setResumeProbe(std::shared_ptr<ResumeProbe> probe);

struct ResumeData {
    std::uint64_t completedChunks = 0;
    std::uint64_t totalChunks = 0;
    double progressPercentage = 0; // completed * 100 / total; 0 for no chunks
    std::string originalRetention;
};

// In order: the path exists, a state is saved, the source is unchanged, the retention is
// the requested one. Any error on the way: not possible.
std::pair<bool, std::optional<ResumeData>>
checkResumeAvailability(const std::string& filePath, const std::string& requestedRetention);

// The dialog's texts: "Progress: 30.0%\u00a0completed" (rounded to one decimal) and
// "3 of 10 chunks uploaded"; the gauge takes the whole part of the percentage.
std::string resumeProgressText(const ResumeData& data);
std::string resumeChunksText(const ResumeData& data);
int resumeGaugeValue(const ResumeData& data);

} // namespace pwk
