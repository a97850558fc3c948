#pragma once

// The service's endorsement key: a P-384 SubjectPublicKeyInfo DER in standard base64. It
// certifies the server keys that login and authorization receive, and it is the first server
// key of a manager made without one.
//
//   std::string key = endorsementPublicKey();
//
// The environment variable ENDORSEMENT_PUBLIC_KEY_B64 replaces the built-in key only while
// FILESHARE_TEST names a service on this machine (a development or test service), and only
// from the process's own environment: a ".env" never sets it. Otherwise it is ignored with a
// warning, and the built-in key stays.

#include <string>

namespace pwk {

inline constexpr const char* ENDORSEMENT_PUBLIC_KEY_B64 =
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEvcKEOf4WJfZZdWOuUPA1672r2euD/7am59vrKRKT0wJBaKo6p6N/D0Im"
    "+8vghS3Lm8+x/AwDv92aIXgDf2No0NrI9KpIKdis6eCMNmEQtBwHy8B2/BT8C8hnoIA3rs2u";

inline constexpr const char* ENDORSEMENT_KEY_VARIABLE = "ENDORSEMENT_PUBLIC_KEY_B64";

// The key in force now (read at each call).
std::string endorsementPublicKey();

} // namespace pwk
