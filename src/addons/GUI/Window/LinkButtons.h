#pragma once

// The two footer buttons that belong to a link: "📤 Share Link" right before Stop and
// "🔑 Copy Password" right after it, each at least 120 pixels wide, both hidden until a run
// announces its link.
//
//   installLinkButtons(window, [](const std::string& link) { features.invite(link); });
//   showShareLink(window, "https://host/abc");     // on the toolkit's thread

#include <functional>
#include <optional>
#include <string>

namespace pwk::gui {

class FormWindow;

inline constexpr const char* SHARE_LINK_BUTTON = "ShareLink";
inline constexpr const char* COPY_PASSWORD_BUTTON = "CopyPassword";

using InviteAction = std::function<void(const std::string& link)>;

// Creates, places and hides both buttons; a click on Share Link with a link calls `invite`.
void installLinkButtons(FormWindow& window, InviteAction invite);

// Stores the link on Share Link, shows the button and lays the footer out again.
void showShareLink(FormWindow& window, const std::string& link);
void showCopyPassword(FormWindow& window);

// The link Share Link holds, if any.
std::optional<std::string> sharingLink(FormWindow& window);

} // namespace pwk::gui
