/*
 * Draws the secrets for an encrypted upload and builds the text that shows the sender the key.
 * Nothing is stored, so the caller must keep the pair from generateKeys. formatEncryptionKey
 * prints its argument as given and therefore expects text, such as the result of
 * formatKeyForDisplay.
 */
#include "bases/E2EE/E2EEUploadHelper.h"

#include "bases/E2EE/Types.h"
#include "bases/I18n/I18nManager.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace {
std::string rule() { return std::string(E2EEUploadHelper::SEPARATE_LINE_WIDTH, '='); }
} // namespace

std::pair<Bytes, Bytes> E2EEUploadHelper::generateKeys() {
    return {randomBytes(E2EE_KEY_SIZE), randomBytes(E2EE_NONCE_SIZE)};
}

// Hashes the key alone, so it cannot stand in for the commitment of buildCommitment, which also
// covers sizes and name.
std::string E2EEUploadHelper::getKeyCommitment(ByteView contentKey) {
    return hexEncode(sha256(contentKey));
}

std::string E2EEUploadHelper::formatKeyForDisplay(ByteView contentKey) {
    return base64Encode(contentKey);
}

std::string E2EEUploadHelper::formatKeyWarning() {
    const std::string lines[] = {
        "",
        rule(),
        _("⚠️  IMPORTANT: ENCRYPTION KEY"),
        rule(),
        _("This file has been encrypted. You MUST share the encryption key below"),
        _("with recipients via a SECURE CHANNEL (not the same as the download link)."),
        "",
        _("Without this key, the file CANNOT be decrypted."),
        _("Note: Appending #<key> to the URL works but is less secure and not recommended."),
        rule(),
    };
    std::string out;
    for (const std::string& line : lines) {
        // Compares addresses because other lines are empty too. The break goes before each line
        // but the first, so the empty first entry yields the leading line break.
        if (&line != &lines[0]) out += '\n';
        out += line;
    }
    return out;
}

std::string E2EEUploadHelper::formatEncryptionKey(std::string_view encryptionKey) {
    return formatTranslation("Encryption Key: {encryptionKey}",
                             fmt::arg("encryptionKey", encryptionKey)) +
           "\n" + rule() + "\n";
}

std::string E2EEUploadHelper::formatResumeComplete() { return {}; }

} // namespace pwk
