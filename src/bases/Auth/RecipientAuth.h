#pragma once

// The recipient checks of one share: a six-digit pickup code, a proof of a recipient's private
// RSA key, both, or a one-time code sent to an allowed e-mail address.
//
//   auto auth = RecipientAuth::create("pubkey+pickup", "alice.pwkpub,bob.pwkpub");
//   auth.verify(code, proof);   // constant-time comparisons
//
// Fixed once created; the challenges live only in memory and are new for every share.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/Kernel/Value.h"
#include "bases/Utils/RecipientCredentials.h"

namespace pwk {

enum class RecipientAuthMode { NONE, PICKUP, PUBKEY, PUBKEY_PICKUP, EMAIL };

// "none", "pickup", "pubkey", "pubkey+pickup", "email".
std::string toString(RecipientAuthMode mode);
// The mode of a text; absent for an unknown one.
std::optional<RecipientAuthMode> parseRecipientAuthMode(std::string_view text);

struct RecipientAuth {
    RecipientAuthMode mode = RecipientAuthMode::NONE;
    std::optional<std::string> pickupCode;
    std::vector<std::string> publicKeyPems;
    std::vector<Bytes> challenges;            // kept by the server only
    std::vector<Bytes> challengeCiphertexts;  // each challenge encrypted to its key (published)
    std::vector<std::string> recipientEmails; // normalised
    std::optional<std::string> otpRequestUrl;
    std::optional<std::string> otpVerifyUrl;

    using Normalizer = std::function<std::string(std::string_view)>;

    // Comma-separated values, trimmed, empties dropped, normalised, repeats dropped (first kept).
    static std::vector<std::string> parseRecipientValues(const std::optional<std::string>& rawValue,
                                                         const Normalizer& normalizer = {});
    // Trimmed, ASCII lower case.
    static std::string normalizeEmail(std::string_view email);
    // The values joined by ","; absent for none.
    static std::optional<std::string>
    serializeRecipientValues(const std::vector<std::string>& values);

    // Builds the checks from the share options. Modes "pubkey" and "pubkey+pickup" read every
    // key file (one challenge per distinct path); a file that cannot be read or holds no RSA
    // public key fails with that error. An absent or unknown mode gives no checks.
    static RecipientAuth create(const std::optional<std::string>& mode,
                                const std::optional<std::string>& publicKeyPath = std::nullopt,
                                const std::optional<std::string>& pickupCode = std::nullopt,
                                const std::optional<std::string>& recipientEmail = std::nullopt,
                                const std::optional<std::string>& otpRequestUrl = std::nullopt,
                                const std::optional<std::string>& otpVerifyUrl = std::nullopt);

    // Six digits from the secure random source, leading zeros kept.
    static std::string generatePickupCode();
    // 32 secure random bytes.
    static Bytes generateChallenge();

    bool isEnabled() const { return mode != RecipientAuthMode::NONE; }
    bool requiresPickup() const;
    bool requiresPubkey() const;
    bool requiresEmail() const { return mode == RecipientAuthMode::EMAIL; }
    bool hasMultipleRecipientEmails() const { return recipientEmails.size() > 1; }
    std::string modeText() const { return toString(mode); }

    std::optional<std::string> getRecipientEmailPayload() const;
    std::optional<std::string> getPublicKeyPayload() const;
    std::optional<std::string> getPrimaryRecipientEmail() const;
    const std::vector<Bytes>& getChallenges() const { return challenges; }
    const std::vector<Bytes>& getChallengeCiphertexts() const { return challengeCiphertexts; }
    // The published ciphertexts as standard Base64, for the page and /checksum.
    std::vector<std::string> challengeCiphertextsBase64() const;

    // True outside e-mail mode; else the normalised address must be one of the allowed ones.
    bool isAllowedEmail(std::string_view email) const;
    // Every required part must pass; true when no checks are configured.
    bool verify(const std::optional<std::string>& code,
                const std::optional<std::string>& proof) const;
    // The code alone; true when no pickup code is required.
    bool verifyCode(const std::optional<std::string>& code) const;
    // The key proof alone (Base64 of a decrypted challenge); true when none is required.
    bool verifyProof(const std::optional<std::string>& proof) const;

private:
    bool codeMatches(const std::optional<std::string>& code) const;
    bool proofMatches(const std::optional<std::string>& proof) const;
};

} // namespace pwk
