/*
 * Carries the recipient and receipt choices from the window to a run's arguments. The window saves
 * a config in a mutex-guarded holder, which keeps it only if its mode is known. An in-process run
 * loads it from there, while a worker decodes it from its environment variable; both end in
 * applyRecipientConfig(), which overwrites the run's options. The remaining functions check and
 * split typed input, and build a short summary with addresses masked and key paths cut to file
 * names. An unreadable variable stops the run instead of being treated as no config.
 */
#include "addons/GUI/RecipientConfig.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "addons/GUI/GUISeams.h"
#include "bases/Auth/RecipientAuth.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"
#include "bases/crypto/Base64.h"

namespace pwk {

namespace {

const Logger& log() {
    static Logger& logger = getLogger("addons.GUI.RecipientConfig");
    return logger;
}

// These names are the gate in sanitizeConfig(); a mode missing here is refused on both saving and
// decoding, even if the branches below handle it.
const std::set<std::string>& knownModes() {
    static const auto* modes =
        new std::set<std::string>{"pickup", "email", "pubkey", "pubkey+pickup"};
    return *modes;
}

// "pubkey+pickup" satisfies both this test and the next, so such a config passes on a code and
// keys.
bool usesPickup(const std::string& mode) { return mode == "pickup" || mode == "pubkey+pickup"; }
bool usesKeys(const std::string& mode) { return mode == "pubkey" || mode == "pubkey+pickup"; }

// The compiled address pattern, shared by every thread (matching allocates its own data).
class EmailPattern {
public:
    EmailPattern() {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(EMAIL_REGEX), PCRE2_ZERO_TERMINATED,
                              PCRE2_CASELESS | PCRE2_ANCHORED | PCRE2_DOLLAR_ENDONLY, &error,
                              &offset, nullptr);
    }
    bool matchesWhole(std::string_view text) const {
        if (!code_) return false;
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
        if (!data) return false;
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             PCRE2_ANCHORED, data, nullptr);
        bool whole = false;
        // A positive result means a match, and the second ovector entry is the offset where it
        // ends; it must be the end of the text.
        if (rc > 0) whole = pcre2_get_ovector_pointer(data)[1] == text.size();
        pcre2_match_data_free(data);
        return whole;
    }

private:
    pcre2_code* code_ = nullptr;
};

// nextCodePoint() moves i past one code point, so n counts characters rather than bytes.
std::size_t codePointCount(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n)
        nextCodePoint(text, i);
    return n;
}

// The first `count` code points.
std::string codePointPrefix(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n)
        nextCodePoint(text, i);
    return std::string(text.substr(0, i));
}

// Absent, null and non-string values all give nothing, while an empty string is kept.
// formatSummary() relies on that difference for receipts.
std::optional<std::string> optionalText(const Dict& config, std::string_view key) {
    Value v = config.get(key);
    if (v.isString()) return v.asString();
    return std::nullopt;
}

std::vector<std::string> storedList(const Dict& config, std::string_view key) {
    return RecipientAuth::parseRecipientValues(optionalText(config, key));
}

std::string baseName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

std::string withList(const std::string& title, const std::string& list) {
    return list.empty() ? title : title + ": " + list;
}

} // namespace

bool isLikelyValidEmail(std::string_view email) {
    static const EmailPattern pattern;
    if (email.size() > 254 || email.find("..") != std::string_view::npos) return false;
    std::size_t at = email.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return false;
    if (at > 64 || email.size() - at - 1 > 253) return false;
    return pattern.matchesWhole(email);
}

bool isValidPickupCode(std::string_view code) {
    return code.size() == static_cast<std::size_t>(PICKUP_CODE_LENGTH) &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// These are the characters parseRecipientInput() splits at; a file name may legally contain a
// comma, and the stored path would come back as two.
bool keyPathIsStorable(std::string_view path) {
    return path.find_first_of(",\r\n") == std::string_view::npos;
}

std::vector<std::string>
parseRecipientInput(std::string_view raw,
                    const std::function<std::string(std::string_view)>& normalizer) {
    std::vector<std::string> values;
    std::set<std::string> seen;
    std::size_t start = 0;
    // The bound is inclusive because the last piece may be empty; start then becomes size + 1 and
    // ends the loop. "a, b\r\na" yields "a", "b", an empty piece between CR and LF, and a repeated
    // "a", so the result is "a", "b".
    while (start <= raw.size()) {
        std::size_t end = raw.find_first_of(",\r\n", start);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view part = trimView(raw.substr(start, end - start));
        if (!part.empty()) {
            std::string value = normalizer ? normalizer(part) : std::string(part);
            // Duplicates are compared after normalising, so two spellings with the same normal
            // form count once, and a normalizer can drop a value by returning "". The set only
            // tests membership; the vector keeps the typed order.
            if (!value.empty() && seen.insert(value).second) values.push_back(value);
        }
        start = end + 1;
    }
    return values;
}

std::vector<std::string> parseRecipientEmails(std::string_view raw) {
    return parseRecipientInput(raw, RecipientAuth::normalizeEmail);
}

std::vector<std::string> parseRecipientPublicKeys(std::string_view raw) {
    return parseRecipientInput(raw);
}

std::string maskEmail(const std::optional<std::string>& email) {
    if (!email) return "";
    std::size_t at = email->find('@');
    if (at == std::string::npos) return *email;
    std::string_view local(email->data(), at);
    std::size_t n = codePointCount(local);
    std::string masked;
    if (n <= 1) {
        masked = "*";
    } else if (n == 2) {
        masked = codePointPrefix(local, 1) + "*";
    } else {
        std::size_t i = 0;
        // Remembers where the last code point begins, so a final multi-byte character is copied
        // whole and not cut inside its UTF-8 sequence.
        std::size_t lastStart = 0;
        while (i < local.size()) {
            lastStart = i;
            nextCodePoint(local, i);
        }
        masked = codePointPrefix(local, 1) + "***" + std::string(local.substr(lastStart));
    }
    return masked + email->substr(at);
}

std::string summarizeValues(const std::vector<std::string>& values,
                            const std::function<std::string(const std::string&)>& formatter,
                            std::size_t maxItems) {
    std::string text;
    // With five values and maxItems 2, two are shown and the suffix counts the other three: "a, b
    // (+3 more)".
    std::size_t shown = std::min(maxItems, values.size());
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) text += ", ";
        text += formatter ? formatter(values[i]) : values[i];
    }
    if (values.size() > shown)
        text += formatAddonText(" (+{count} more)", fmt::arg("count", values.size() - shown));
    return text;
}

std::string formatSummary(const Dict& config) {
    std::vector<std::string> parts;
    std::string mode = optionalText(config, "mode").value_or("");
    auto code = optionalText(config, "pickupCode");
    // An empty code is treated like none, so the summary says the code is automatic.
    if (code && code->empty()) code.reset();
    auto masked = [](const std::string& e) { return maskEmail(e); };
    if (mode == "pickup") {
        parts.push_back(code ? formatAddonText("One-time pickup code: {pickupCode}",
                                               fmt::arg("pickupCode", *code))
                             : addonText("One-time pickup code (auto)"));
    } else if (mode == "email") {
        parts.push_back(withList(addonText("Email OTP"),
                                 summarizeValues(storedList(config, "recipientEmail"), masked)));
    } else if (mode == "pubkey") {
        parts.push_back(
            withList(addonText("Recipient key file"),
                     summarizeValues(storedList(config, "recipientPublicKey"), baseName)));
    } else if (mode == "pubkey+pickup") {
        std::string keys = summarizeValues(storedList(config, "recipientPublicKey"), baseName);
        std::string detail = keys.empty() ? "" : keys + " / ";
        detail += code ? *code : std::string("auto");
        parts.push_back(withList(addonText("Recipient key file + pickup code"), detail));
    }
    // An empty receipt means the account's own address and a non-empty one lists addresses;
    // without the key, or with null, no receipt part is added.
    if (auto receipt = optionalText(config, "receipt")) {
        if (receipt->empty())
            parts.push_back(addonText("Receipt email: account email"));
        else
            parts.push_back(withList(addonText("Receipt email"),
                                     summarizeValues(parseRecipientEmails(*receipt), masked)));
    }
    if (auto confirm = optionalText(config, "receiptConfirm"))
        parts.push_back(confirm->empty() ? addonText("Receipt confirmation")
                                         : addonText("Receipt confirmation: custom message"));
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i ? " | " : "") + parts[i];
    return text;
}

std::string truncateSummary(const std::string& summary) {
    if (codePointCount(summary) <= SUMMARY_MAX_LENGTH) return summary;
    // Three characters are reserved for the dots, so the result stays within the limit: 49
    // characters become at most 45 + 3 = 48. Cutting by code points keeps the UTF-8 valid.
    std::string cut = codePointPrefix(summary, SUMMARY_MAX_LENGTH - 3);
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t'))
        cut.pop_back();
    return cut + "...";
}

// Only the mode is checked. The other entries are copied as they are, so readers must still cope
// with missing or wrongly typed ones.
std::optional<Dict> sanitizeConfig(const Value& config) {
    if (!config.isDict() || config.asDict().empty()) return std::nullopt;
    Value mode = config.asDict().get("mode");
    if (!mode.isString() || !knownModes().count(mode.asString())) return std::nullopt;
    return config.asDict();
}

bool hasConfiguredOptions(const std::optional<Dict>& config) { return config.has_value(); }

std::string encodeRecipientConfig(const Dict& config) {
    // Base64 over ASCII-only JSON leaves no quotes, line breaks or non-ASCII bytes in the
    // environment value.
    return base64Encode(toJson(config, JSON_COMPACT_ASCII));
}

Dict decodeRecipientConfig(std::string_view encoded) {
    Value parsed;
    try {
        Bytes bytes = base64Decode(encoded);
        parsed = parseJson(std::string(bytes.begin(), bytes.end()));
    } catch (const std::exception& e) {
        // Base64 and JSON failures become one type, the only one loadWorkerRecipientConfig() and
        // applyRunRecipientConfig() catch.
        throw RecipientConfigError(e.what());
    }
    auto config = sanitizeConfig(parsed);
    if (!config)
        throw RecipientConfigError("not a recipient verification config with a known mode");
    return *config;
}

std::optional<Dict> loadWorkerRecipientConfig() {
    auto raw = getEnvRaw(CONFIG_ENV);
    if (!raw) return std::nullopt;
    try {
        return decodeRecipientConfig(*raw);
    } catch (const RecipientConfigError& e) {
        log().warning(addonText("Failed to load recipient verification config: ") + e.what());
        // Rethrown after logging, because returning nothing would look like an unset variable and
        // the run would start without its recipient check.
        throw;
    }
}

void applyRecipientConfig(Arguments& finalArgs, const std::optional<Dict>& config) {
    // Clearing comes first and happens even without a config, so values already in the arguments
    // cannot survive next to the window's choice.
    for (const char* dest : {"recipientAuth", "pickupCode", "recipientPublicKey", "recipientEmail",
                             "receipt", "receiptConfirm"})
        finalArgs.set(dest, Value());
    if (!config) return;
    std::string mode = optionalText(*config, "mode").value_or("");
    finalArgs.set("recipientAuth", mode);
    auto code = optionalText(*config, "pickupCode");
    // Without a usable code the option stays null. Codes and keys left in the config from another
    // mode are not passed on.
    if (usesPickup(mode) && code && !code->empty()) finalArgs.set("pickupCode", *code);
    if (usesKeys(mode)) finalArgs.set("recipientPublicKey", config->get("recipientPublicKey"));
    if (mode == "email") finalArgs.set("recipientEmail", config->get("recipientEmail"));
    // Receipts do not depend on the mode, so they are copied for every config.
    finalArgs.set("receipt", config->get("receipt"));
    finalArgs.set("receiptConfirm", config->get("receiptConfirm"));
}

std::optional<Dict> syncFromRecipientAuth(const std::optional<Dict>& config,
                                          const Value& recipientAuth) {
    if (!config || !recipientAuth.isDict()) return std::nullopt;
    const Dict& shared = recipientAuth.asDict();
    Value mode = shared.get("mode");
    // The event's mode may be a plain string or an object holding it under "value"; both are
    // reduced to the string.
    if (mode.isDict()) mode = mode.asDict().get("value");
    if (!mode.isString() || !usesPickup(mode.asString())) return std::nullopt;
    Value code = shared.get("pickupCode");
    if (!code.isString() || code.asString().empty()) return std::nullopt;
    std::string own = optionalText(*config, "mode").value_or("");
    // A code the user typed after Start stays; only a code the share made up is kept.
    if (!usesPickup(own) || !config->get("pickupCode").isNull()) return std::nullopt;
    Dict updated = *config;
    // For example, {"mode":"pickup","pickupCode":null} and a shared code "123456" give a copy
    // holding "123456". The result is only returned; storing it is left to the caller.
    updated.set("pickupCode", code.asString());
    return updated;
}

void RecipientConfigHolder::save(const std::optional<Dict>& config) {
    // A config with an unknown mode clears the holder just as an absent one does; the previous
    // config is not kept. Checking before locking keeps the mutex held only for the move.
    std::optional<Dict> clean = config ? sanitizeConfig(Value(*config)) : std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(clean);
}

std::optional<Dict> RecipientConfigHolder::load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so a run keeps working on its own config while the window saves another.
    return config_;
}

std::optional<std::string> RecipientConfigHolder::encoded() const {
    auto config = load();
    if (!config) return std::nullopt;
    return encodeRecipientConfig(*config);
}

RecipientConfigHolder& recipientConfigHolder() {
    static auto* holder = new RecipientConfigHolder();
    return *holder;
}

bool applyRunRecipientConfig(Arguments& finalArgs) {
    std::optional<Dict> config;
    // The presence of GUI_WORKER, whatever its value, selects the environment over the holder,
    // which belongs to the window's process.
    if (getEnvRaw("GUI_WORKER")) {
        try {
            config = loadWorkerRecipientConfig();
        } catch (const RecipientConfigError& e) {
            flushPrint(addonText("Failed to load recipient verification config: ") + e.what());
            // Returns before the arguments are touched; the caller must treat false as a reason
            // not to start the run.
            return false;
        }
    } else {
        config = recipientConfigHolder().load();
    }
    applyRecipientConfig(finalArgs, config);
    return true;
}

void installRecipientSteps() { guiSeams().applyRecipientConfig = applyRunRecipientConfig; }

} // namespace pwk
