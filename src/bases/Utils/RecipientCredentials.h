#pragma once

// What a recipient proves itself with, as the command line and the recipient checks both name it:
// the pickup code's length and the file extensions of a recipient's key pair.

namespace pwk {

inline constexpr int PICKUP_CODE_LENGTH = 6;
inline constexpr const char* PUBLIC_KEY_EXTENSION = ".pwkpub";  // SubjectPublicKeyInfo PEM
inline constexpr const char* PRIVATE_KEY_EXTENSION = ".pwkkey"; // PKCS#8 PEM

} // namespace pwk
