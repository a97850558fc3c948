#pragma once

// The recipient checks and receipts chosen in the window for its shares (the config), as
// data: validation of what the dialog takes, the summary it shows, the encoding that carries
// the config to a worker process, and what a run makes of it. No widgets here.
//
//   recipientConfigHolder().save(Dict{{"mode", "pickup"}, {"pickupCode", Value()}, ...});
//   EnvChanges env = {{CONFIG_ENV, recipientConfigHolder().encoded()}};   // at each spawn
//   applyRecipientConfig(finalArgs, loadWorkerRecipientConfig());         // in the worker

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/CLI/Arguments.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Value.h"

namespace pwk {

inline constexpr const char* CONFIG_ENV = "PWK_GUI_RECIPIENT_AUTH";
inline constexpr std::size_t SUMMARY_MAX_LENGTH = 48;
inline constexpr const char* EMAIL_REGEX =
    "^[A-Z0-9](?:[A-Z0-9._%+\\-]{0,62}[A-Z0-9])?@(?:[A-Z0-9](?:[A-Z0-9\\-]{0,61}[A-Z0-9])?\\.)+"
    "[A-Z]{2,63}$";

// A config in the environment that cannot be read: the run must not go out unprotected.
class RecipientConfigError : public Error {
public:
    using Error::Error;
};

bool isLikelyValidEmail(std::string_view email);
// Exactly six ASCII digits, as typed (nothing trimmed).
bool isValidPickupCode(std::string_view code);
// Whether a key path would be split apart when stored in a comma-joined list.
bool keyPathIsStorable(std::string_view path);

// Split at runs of CR, LF and ","; trimmed; empties dropped; normalised; first seen kept.
std::vector<std::string>
parseRecipientInput(std::string_view raw,
                    const std::function<std::string(std::string_view)>& normalizer = {});
std::vector<std::string> parseRecipientEmails(std::string_view raw);
std::vector<std::string> parseRecipientPublicKeys(std::string_view raw);

std::string maskEmail(const std::optional<std::string>& email);
// At most `maxItems` values through `formatter`, joined by ", ", then " (+{count} more)".
std::string summarizeValues(const std::vector<std::string>& values,
                            const std::function<std::string(const std::string&)>& formatter,
                            std::size_t maxItems = 2);
std::string formatSummary(const Dict& config);
// Over 48 characters (code points): the first 45, trailing blanks off, "...".
std::string truncateSummary(const std::string& summary);

// Absent for an empty config or an unknown mode; otherwise a copy.
std::optional<Dict> sanitizeConfig(const Value& config);
bool hasConfiguredOptions(const std::optional<Dict>& config);

// Compact JSON, non-ASCII escaped, in standard Base64.
std::string encodeRecipientConfig(const Dict& config);
// Throws RecipientConfigError for anything that is not Base64 of a JSON object; a known
// config comes back sanitised, an unknown mode as RecipientConfigError too.
Dict decodeRecipientConfig(std::string_view encoded);

// The config of a worker process: absent without the variable; RecipientConfigError when it
// is set and unreadable.
std::optional<Dict> loadWorkerRecipientConfig();

// Clears the six recipient and receipt options, then sets those of the config.
void applyRecipientConfig(Arguments& finalArgs, const std::optional<Dict>& config);

// The config after a link was announced with `recipientAuth` (the event's {"mode", ...}):
// a pickup code the share made is kept for later runs, unless the user chose one meanwhile.
// Absent when nothing changes.
std::optional<Dict> syncFromRecipientAuth(const std::optional<Dict>& config,
                                          const Value& recipientAuth);

// The window's config, shared by the toolkit's thread, in-process runs and the spawning of
// workers.
class RecipientConfigHolder {
public:
    void save(const std::optional<Dict>& config);
    std::optional<Dict> load() const;
    // The variable's value for the next worker; absent without a config.
    std::optional<std::string> encoded() const;

private:
    mutable std::mutex mutex_;
    std::optional<Dict> config_;
};
RecipientConfigHolder& recipientConfigHolder();

// A run's recipient and receipt options: the window's config, or in a worker process its
// variable; false (with a console line) when that variable is set and cannot be read.
bool applyRunRecipientConfig(Arguments& finalArgs);

// Fills the worker side's recipient seam.
void installRecipientSteps();

} // namespace pwk
