#include "bases/Downloader/OutputPlanner.h"

#include <filesystem>

#include "bases/Downloader/DownloadOutput.h"
#include "bases/Downloader/LinkSupport.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Size.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

Logger& logger() { return getLogger("bases.Downloader.WebRTCDownloader"); }

bool serverNamed(const std::optional<std::string>& outputPath) {
    std::error_code ec;
    return !outputPath || outputPath->empty() ||
           (*outputPath != "-" && fs::is_directory(*outputPath, ec));
}

} // namespace

std::string OutputPlanner::choosePath(const std::optional<std::string>& outputPath,
                                      const std::string& name, bool allowResume) {
    std::string path = resolveOutputPath(outputPath, name);
    if (!serverNamed(outputPath)) return path;
    // The same name as the run that left this part file: the resume continues it.
    if (allowResume && isRegularFileNoFollow(partPathFor(path))) return path;
    return freeOutputPath(path);
}

std::int64_t OutputPlanner::resumePosition(const std::string& path, std::int64_t size,
                                           bool allowResume, std::optional<std::size_t> chunkSize) {
    std::error_code ec;
    if (path == "-") return 0;
    fs::file_status entry = fs::symlink_status(path, ec);
    if (!fs::exists(entry)) return 0;
    if (fs::is_symlink(entry)) {
        // Not a file this program wrote: its target is never appended to nor cut.
        fs::remove(path, ec);
        return 0;
    }
    if (isSpecialFile(path)) return 0; // a device or a pipe: written afresh, never deleted
    auto length = static_cast<std::int64_t>(fs::file_size(path, ec));
    if (ec) throw OSError("Cannot read " + path + ": " + ec.message());
    std::int64_t position = 0;
    if (size < 0) {
        if (allowResume && length > 0) {
            position = length;
        } else {
            if (length > 0)
                logger().info("Removing existing file {} ({})", path, formatSize(length));
            fs::remove(path);
            return 0;
        }
    } else if (!allowResume) {
        fs::remove(path);
        return 0;
    } else {
        position = length;
    }
    // An encrypted stream can only start at a chunk boundary. A complete file is left alone:
    // cutting it would only download its last chunk again.
    bool complete = size > 0 && position >= size;
    if (chunkSize && *chunkSize > 0 && !complete &&
        position % static_cast<std::int64_t>(*chunkSize) != 0) {
        position -= position % static_cast<std::int64_t>(*chunkSize);
        fs::resize_file(path, static_cast<std::uintmax_t>(position));
    }
    return position;
}

const OutputPlan& OutputPlanner::plan(const std::optional<std::string>& outputPath,
                                      const std::string& name, bool resume, std::int64_t size) {
    OutputPlan plan;
    std::error_code ec;
    plan.serverNamed = serverNamed(outputPath);
    plan.finalPath = choosePath(outputPath, name, resume);
    plan.writePath = plan.finalPath;
    if (plan.finalPath != "-" && !isSpecialFile(plan.finalPath)) {
        plan.writePath = partPathFor(plan.finalPath);
        // A file of the user's own naming that an earlier run wrote in place: complete, it
        // stays as it is; partial, it becomes the part file the resume continues.
        if (resume && !plan.serverNamed && !fs::exists(fs::symlink_status(plan.writePath, ec)) &&
            isRegularFileNoFollow(plan.finalPath)) {
            auto length = static_cast<std::int64_t>(fs::file_size(plan.finalPath, ec));
            if (!ec && size > 0 && length >= size)
                plan.writePath = plan.finalPath;
            else if (!ec && length > 0)
                fs::rename(plan.finalPath, plan.writePath);
        }
    }
    plan_ = std::move(plan);
    return *plan_;
}

std::string OutputPlanner::commit() {
    if (!plan_) throw RuntimeError("No output was planned");
    if (plan_->writePath == plan_->finalPath) return plan_->finalPath;
    std::string path = commitPartFile(plan_->writePath, plan_->finalPath, !plan_->serverNamed);
    plan_->writePath = plan_->finalPath = path; // a second commit finds it in place
    return path;
}

} // namespace pwk
