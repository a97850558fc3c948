#pragma once

// Settings that decide what the program trusts: the endorsement key's override, the release
// addresses and signing key, a local updater. Any folder the program is started in may hold a
// ".env", so these come from the process's own environment only: the ".env" loader refuses
// them, and every reader takes them through trustSetting().
//
//   if (isTrustSetting(name)) warnAndSkip(name);          // the ".env" loader
//   auto key = trustSetting("PWK_UPGRADE_PUBLIC_KEY");    // everyone else
//   isLoopbackUrl("http://127.0.0.1:8000/api");           // true: an override may apply

#include <optional>
#include <string>
#include <string_view>

namespace pwk {

// ENDORSEMENT_PUBLIC_KEY_B64, PWK_UPDATER_PATH and every PWK_UPGRADE_* name.
bool isTrustSetting(std::string_view name);

// The value of a trust setting in the process's environment, which ".env" never feeds.
std::optional<std::string> trustSetting(const std::string& name);

// Whether `url` names this machine: "localhost", an address in 127.0.0.0/8, or [::1]. A user
// part, a host that merely starts with one of these, or anything that is no URL: false.
bool isLoopbackUrl(const std::string& url);

} // namespace pwk
