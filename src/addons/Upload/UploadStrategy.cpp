/*
 * Turns two optional texts into an upload mode, and decides when a failed push may be retried as a
 * pull.
 */
#include "addons/Upload/UploadStrategy.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "bases/I18n/I18nManager.h"

namespace pwk {

UploadModeChoice chooseUploadMode(const std::optional<std::string>& uploadMethodEnv,
                                  const std::optional<std::string>& preferredMode) {
    UploadModeChoice c;
    // A variable that is set but empty still wins over the preference: modeText is then empty, no
    // notice is made and the mode is push.
    c.modeText = uploadMethodEnv ? *uploadMethodEnv : preferredMode.value_or("Push");
    if (uploadMethodEnv && !uploadMethodEnv->empty())
        c.notice = formatAddonText(
            "UPLOAD_METHOD environment variable detected, using {mode} method to upload.",
            fmt::arg("mode", *uploadMethodEnv));
    std::string lower = c.modeText;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // Only letter case is ignored: "PULL" gives pull, while " pull" with its space, or an unknown
    // word, gives push.
    c.mode = lower == "pull" ? UploadMode::PULL : UploadMode::PUSH;
    return c;
}

bool fallsBackToPull(UploadMode mode, bool e2eeEnabled, bool pausePercentageGiven) {
    return mode == UploadMode::PUSH && !e2eeEnabled && !pausePercentageGiven;
}

} // namespace pwk
