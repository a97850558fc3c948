#pragma once

// The form's fields on the command-line parser data, and the retention labels between the form
// (in the user's language) and the service (English).
//
//   ArgumentParser parser("Parcelwick", description);
//   configureGUIParser(parser, getDefaultSharingFile(exePath));
//   translateRetentionTime("3 days");              // "3 天" in Chinese, "3 days" in English
//   getRetentionTimeMapping().at("3 天");          // "3 days"

#include <map>
#include <string>
#include <vector>

namespace pwk {

class ArgumentParser;

// The eight retention texts the service knows, "3 hours" to "30 days".
std::vector<std::string> retentionTimeTexts();

// The translation (core catalogue) of a retention text; any other text unchanged.
std::string translateRetentionTime(const std::string& timeStr);
// Each translated retention label to its English text.
std::map<std::string, std::string> getRetentionTimeMapping();

// Adds the positional `file` (widget "FileChooser", default `defaultFile` when not empty) and
// the required group "Upload mode" of `--no-upload` (dest noUpload, selected first) and `-t`
// (dest upload, widget "Dropdown", the retention choices).
void configureGUIParser(ArgumentParser& parser, const std::string& defaultFile);

} // namespace pwk
