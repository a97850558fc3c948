/*
 * Builds the upload errors' messages from translatable templates, filling the placeholders by
 * name. The values that went into a message are also stored in the exception's fields, so a
 * catcher can read them without parsing translated text. A placeholder's name has to match its
 * fmt::arg, so the two change together.
 */
#include "addons/Upload/UploadErrors.h"

#include <filesystem>

#include <fmt/format.h>

#include "bases/I18n/I18nManager.h"

namespace pwk {

namespace {

// "/data/report.pdf" gives "report.pdf". A list gives "multiple files" even when it holds one
// path, and no path at all gives "file".
std::string nameForResume(const UploadPathArg& filePath) {
    if (std::holds_alternative<std::vector<std::string>>(filePath))
        return addonText("multiple files");
    if (const auto* one = std::get_if<std::string>(&filePath))
        return std::filesystem::path(*one).filename().string();
    return addonText("file");
}

} // namespace

// The percentage is on a 0 to 100 scale, not a fraction: 42.857 with 3 of 7 chunks reads "Upload
// paused at 42.9% (3/7 chunks completed)" in the untranslated text.
PauseUploadError::PauseUploadError(double percentage_, std::int64_t completed, std::int64_t total)
    : UploadOperationalException(formatAddonText(
          "Upload paused at {percentage:.1f}% ({completedChunks}/{totalChunks} chunks completed)",
          fmt::arg("percentage", percentage_), fmt::arg("completedChunks", completed),
          fmt::arg("totalChunks", total))),
      percentage(percentage_), completedChunks(completed), totalChunks(total) {}

ResumeNotSupportedError::ResumeNotSupportedError(const std::string& name)
    : UploadOperationalException(
          formatAddonText("Resume functionality is not supported for {strategyName}",
                          fmt::arg("strategyName", name))),
      strategyName(name) {}

// The text is used as given, without translation or formatting here, and strategyName stays empty.
ResumeNotSupportedError::ResumeNotSupportedError(const WholeMessage& message)
    : UploadOperationalException(message.text) {}

// The base class is initialised before the members, so nameForResume reads the path before it is
// moved into filePath. Without an action from the caller, action() is empty.
ResumeValidationError::ResumeValidationError(const std::string& reason_, UploadPathArg path,
                                             std::optional<std::string> action)
    : UploadOperationalException(formatAddonText("Cannot resume upload for {fileName}: {reason}",
                                                 fmt::arg("fileName", nameForResume(path)),
                                                 fmt::arg("reason", reason_)),
                                 std::move(action)),
      reason(reason_), filePath(std::move(path)) {}

// The advice is fixed here, so action() has a value for this error whatever the reason.
SourceChangedError::SourceChangedError(const std::string& reason_)
    : UploadOperationalException(
          formatAddonText("The content changed during the upload, so it was not published: "
                          "{reason}",
                          fmt::arg("reason", reason_)),
          addonText("Please start a new upload with the current file.")),
      reason(reason_) {}

PauseNotSupportedError::PauseNotSupportedError(const std::string& name)
    : UploadOperationalException(
          formatAddonText("Pause functionality is not supported for {strategyName}",
                          fmt::arg("strategyName", name))),
      strategyName(name) {}

E2EENotSupportedError::E2EENotSupportedError(const std::string& name)
    : UploadOperationalException(
          formatAddonText("E2E encryption is not supported for {strategyName}",
                          fmt::arg("strategyName", name))),
      strategyName(name) {}

// Both values arrive already as text: "chunkSize", "5" and "8" read "Resume parameter mismatch:
// chunkSize was '5' but '8' was requested".
UploadParameterMismatchError::UploadParameterMismatchError(const std::string& p,
                                                           const std::string& original,
                                                           const std::string& requested)
    : UploadOperationalException(formatAddonText(
          "Resume parameter mismatch: {parameter} was '{originalValue}' but '{requestedValue}' "
          "was requested",
          fmt::arg("parameter", p), fmt::arg("originalValue", original),
          fmt::arg("requestedValue", requested))),
      parameter(p), originalValue(original), requestedValue(requested) {}

} // namespace pwk
