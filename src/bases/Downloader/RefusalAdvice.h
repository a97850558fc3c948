#pragma once

// What to tell a recipient whose request a protected share refused: the option that is missing
// or wrong, or when to try again.
//
//   catch (const AccessRefused& e) {
//       throw DownloadRefused(refusalAdvice(e, presented));
//   }

#include <optional>
#include <string>

#include "bases/Downloader/Types.h"

namespace pwk {

// What the run presented to the share.
struct PresentedChecks {
    bool password = false;
    bool pickupCode = false;
    std::optional<std::string> privateKeyPath; // --recipient-private-key
    bool proof = false;                        // the key opened one of the share's challenges
};

// The message for a refusal, in the user's language; absent for a 401 that names no check (of
// another site, without a Basic challenge).
std::optional<std::string> refusalAdvice(const AccessRefused& refusal,
                                         const PresentedChecks& presented);

// The message for a share whose key challenge the run cannot answer (no key given, or one
// that opens none of the challenges), so nothing is sent that would count as a failure.
std::string missingProofAdvice(const std::optional<std::string>& privateKeyPath);

} // namespace pwk
