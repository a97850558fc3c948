#pragma once

// The choice of upload strategy and the rule for falling back from push to pull, as pure
// functions; the strategies they name are built elsewhere.
//
//   UploadModeChoice c = chooseUploadMode(getEnvRaw("UPLOAD_METHOD"), preferred);
//   if (c.notice) flushPrint(*c.notice);

#include <optional>
#include <string>

namespace pwk {

enum class UploadMode { PUSH, PULL };

struct UploadModeChoice {
    UploadMode mode = UploadMode::PUSH;
    std::string modeText; // the mode as given
    std::optional<std::string> notice;
};

// UPLOAD_METHOD when set, else `preferredMode`, else "Push"; "pull" in any letter case (the
// whole text) gives pull. A set, non-empty UPLOAD_METHOD adds the notice that names it.
UploadModeChoice chooseUploadMode(const std::optional<std::string>& uploadMethodEnv,
                                  const std::optional<std::string>& preferredMode);

// Whether a failed push upload falls back to a pull upload: only without E2EE and without a
// pause percentage. A pull upload never falls back.
bool fallsBackToPull(UploadMode mode, bool e2eeEnabled, bool pausePercentageGiven);

} // namespace pwk
