#pragma once

// `keygen`: the RSA key pair of a public-key recipient, optionally shared once.

#include <optional>

namespace pwk {

class Arguments;
class ArgumentParser;

// Writes "{name}.pwkkey" (PKCS#8, owner-only) and "{name}.pwkpub" (SubjectPublicKeyInfo) into
// the current folder and prints them. Returns 0; with `--share` it turns `args` into a share
// of the private key file for one download and returns nothing (1 when the share options fail
// validation). When either file already exists nothing is written, and it prints why and
// returns 1. A file that cannot be written fails with PermissionError, IsADirectoryError or
// OSError.
std::optional<int> handleKeygenCommand(Arguments& args, const ArgumentParser* shareSubparser);

} // namespace pwk
