#pragma once

// The resume question's view of the upload's saved state: the state file of a path, read
// through the upload's own resume tracker, and the tracker's check that the source is
// unchanged since the upload began.
//
//   setResumeProbe(std::make_shared<TrackerResumeProbe>());
//   auto [possible, data] = checkResumeAvailability(path, "6 hours");

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "addons/GUI/ResumeOffer.h"

namespace pwk {

class ResumeTracker;

class TrackerResumeProbe : public ResumeProbe {
public:
    // `folder` overrides the upload's resume folder (tests); by default the tracker finds it.
    explicit TrackerResumeProbe(std::optional<std::filesystem::path> folder = std::nullopt);
    ~TrackerResumeProbe() override;

    // Throws the tracker's refusal (damaged or expired state, changed source).
    std::optional<ResumeRecord> load(const std::string& path, std::uint64_t size) override;
    // Asks the tracker that `load` found for `path`; false when there is none.
    bool integrityHolds(const std::string& path) override;

private:
    std::optional<std::filesystem::path> folder_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ResumeTracker>> loaded_;
};

} // namespace pwk
