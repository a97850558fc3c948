/*
 * Decides which HTTP refusals concern what the recipient presented, and words the advice for them.
 * throwIfAccessRefused() turns such a response into an AccessRefused that keeps its headers;
 * refusalAdvice() later combines status, headers and the presented checks into one translated
 * message. The recipient check header names the kind of check, and the order of the tests decides
 * which message wins when several could apply.
 */
#include "bases/Downloader/RefusalAdvice.h"

#include "bases/Auth/RecipientChecks.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

// Header names are case-insensitive in HTTP, so the comparison is too; the first match wins.
std::optional<std::string> headerOf(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (asciiEqualsIgnoreCase(k, name)) return v;
    return std::nullopt;
}

// "in 5 minutes", from Retry-After in seconds; "later" when it gives none.
std::string retryWait(const std::optional<std::string>& retryAfter) {
    auto seconds = retryAfter ? parseDigits(*retryAfter) : std::nullopt;
    if (!seconds) return _("later");
    auto n = static_cast<std::int64_t>(*seconds);
    if (n >= 60) {
        // Rounds up so the advice is never too early: 60 seconds give 1 minute, 61 give (61 + 59)
        // / 60 = 2, while 59 stay in seconds.
        std::int64_t minutes = (n + 59) / 60;
        return fmt::format(fmt::runtime(ngettext("in {n} minute", "in {n} minutes", minutes)),
                           fmt::arg("n", minutes));
    }
    return fmt::format(fmt::runtime(ngettext("in {n} second", "in {n} seconds", n)),
                       fmt::arg("n", n));
}

} // namespace

std::string missingProofAdvice(const std::optional<std::string>& privateKeyPath) {
    if (!privateKeyPath)
        return _("This share needs the recipient's private key: --recipient-private-key FILE");
    return formatTranslation("The private key {path} does not open this share: check "
                             "--recipient-private-key FILE",
                             fmt::arg("path", *privateKeyPath));
}

std::optional<std::string> refusalAdvice(const AccessRefused& refusal,
                                         const PresentedChecks& presented) {
    const HttpHeaders& headers = refusal.headers;
    // Comes first because a 429 can name a recipient check as well, and the tests below would then
    // blame the code or key instead of the waiting time.
    if (refusal.status == 429)
        return formatTranslation("Too many failed attempts on this share: try again {wait}",
                                 fmt::arg("wait", retryWait(headerOf(headers, "Retry-After"))));
    if (refusal.status == 401 && headerOf(headers, "WWW-Authenticate")) {
        if (!presented.password) return _("This share needs a password: --auth-password PASSWORD");
        return _("The password was not accepted: check --auth-password PASSWORD and "
                 "--auth-user USERNAME");
    }
    auto mode = headerOf(headers, RECIPIENT_AUTH_HEADER);
    if (!mode) return std::nullopt;
    if (*mode == "email")
        return _("This share needs a code sent to the recipient's e-mail, which pwk download "
                 "cannot present: open the link in a browser");
    // "pubkey+pickup" sets both flags. The key is looked at first, so a run with neither key nor
    // code is told about the key, and about the code only once it has a proof.
    bool pubkey = *mode == "pubkey" || *mode == "pubkey+pickup";
    bool pickup = *mode == "pickup" || *mode == "pubkey+pickup";
    if (pubkey && !presented.proof) return missingProofAdvice(presented.privateKeyPath);
    if (pickup && !presented.pickupCode)
        return _("This share needs a pickup code: --pickup-code CODE");
    // With both checks presented and still refused, the advice points at the pickup code.
    if (pickup) return _("The pickup code was not accepted: check --pickup-code CODE");
    return formatTranslation("The private key {path} was not accepted: check "
                             "--recipient-private-key FILE",
                             fmt::arg("path", presented.privateKeyPath.value_or("")));
}

void throwIfAccessRefused(long status, const std::string& url, const HttpHeaders& headers) {
    // Other refusals (a sender without peer-to-peer transfer, a busy one) are not about what
    // the recipient presented, and may be answered another way.
    bool named = headerOf(headers, RECIPIENT_AUTH_HEADER).has_value();
    // A 401 qualifies even without the recipient header, which is how a password challenge gets
    // through; 403 and 429 need the header.
    if (status == 401 || ((status == 403 || status == 429) && named))
        throw AccessRefused(status, url, headers);
}

} // namespace pwk
