/*
 * Decides whether an interrupted upload of a file can be continued, and formats its progress for
 * the dialog. A replaceable probe, shared by the process behind a mutex, supplies the saved state
 * and the integrity check. checkResumeAvailability() runs its tests in order, gives up at the
 * first that fails, and turns exceptions into "not possible". On success it fills the ResumeData
 * that the text and gauge functions read.
 */
#include "addons/GUI/ResumeOffer.h"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"

namespace pwk {

namespace {

const Logger& log() {
    static Logger& logger = getLogger("addons.GUI.ResumeOffer");
    return logger;
}

struct ProbeSlot {
    std::mutex mutex;
    std::shared_ptr<ResumeProbe> probe;
};

ProbeSlot& slot() {
    static auto* s = new ProbeSlot();
    return *s;
}

// Returns a shared reference, so a check in progress keeps its probe alive if setResumeProbe()
// replaces it, and the lock is not held during the probe's work.
std::shared_ptr<ResumeProbe> currentProbe() {
    std::lock_guard<std::mutex> lock(slot().mutex);
    return slot().probe;
}

} // namespace

void setResumeProbe(std::shared_ptr<ResumeProbe> probe) {
    std::lock_guard<std::mutex> lock(slot().mutex);
    slot().probe = std::move(probe);
}

std::pair<bool, std::optional<ResumeData>>
checkResumeAvailability(const std::string& filePath, const std::string& requestedRetention) {
    namespace fs = std::filesystem;
    try {
        std::error_code ec;
        if (filePath.empty() || !fs::exists(filePath, ec)) return {false, std::nullopt};
        auto probe = currentProbe();
        if (!probe) return {false, std::nullopt};
        // Anything but a regular file, such as a directory, is looked up with size 0, and so is a
        // file whose size cannot be read.
        std::uint64_t size = fs::is_regular_file(filePath, ec) ? fs::file_size(filePath, ec) : 0;
        if (ec) size = 0;
        auto record = probe->load(filePath, size);
        if (!record) return {false, std::nullopt};
        if (!probe->integrityHolds(filePath)) {
            log().debug("No resume for {}: the source changed since its upload began", filePath);
            return {false, std::nullopt};
        }
        // The retention must match as text, so "6 hours" and "360 minutes" count as different.
        if (record->retention != requestedRetention) return {false, std::nullopt};
        ResumeData data;
        data.completedChunks = record->completedChunks;
        data.totalChunks = record->totalChunks;
        // With 3 of 10 chunks this is 3 * 100.0 / 10 = 30.0; the zero case avoids a division by
        // zero.
        data.progressPercentage = record->totalChunks == 0
                                      ? 0.0
                                      : double(record->completedChunks) * 100.0 /
                                            double(record->totalChunks);
        data.originalRetention = record->retention;
        return {true, data};
    } catch (const std::exception& e) {
        log().debug("No resume for {}: {}", filePath, e.what());
        return {false, std::nullopt};
    }
}

std::string resumeProgressText(const ResumeData& data) {
    return formatAddonText("Progress: {percent}%\u00a0completed",
                           fmt::arg("percent", fmt::format("{:.1f}", data.progressPercentage)));
}

std::string resumeChunksText(const ResumeData& data) {
    return formatAddonText("{completed} of {total} chunks uploaded",
                           fmt::arg("completed", data.completedChunks),
                           fmt::arg("total", data.totalChunks));
}

// Clamps to 0..100 and drops the fraction, so 99.96 gives 99 here while resumeProgressText()
// rounds it to "100.0".
int resumeGaugeValue(const ResumeData& data) {
    double p = data.progressPercentage;
    if (p < 0) return 0;
    if (p > 100) return 100;
    return int(p);
}

} // namespace pwk
