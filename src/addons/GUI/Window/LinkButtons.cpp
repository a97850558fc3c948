/*
 * Adds two extra buttons to a window's footer and keeps the current run's link inside one of them.
 * Installation comes first; the later calls find the buttons again by name through the footer and
 * do nothing when they are missing. Showing a link stores it, a click hands it to the invite
 * action, and the end of a run clears it and hides its button.
 */
#include "addons/GUI/Window/LinkButtons.h"

#include <wx/button.h>

#include "addons/GUI/Window/FormWindow.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"

namespace pwk::gui {

namespace {

wxString wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

class LinkButton : public wxButton {
public:
    LinkButton(wxWindow* parent, const std::string& label, const char* name)
        : wxButton(parent, wxID_ANY, wx(label)) {
        SetName(name);
        // The larger of 120 and the label's natural width wins: 95 becomes 120, 150 stays 150. The
        // -1 leaves the height to the toolkit.
        SetMinSize(wxSize(std::max(120, GetBestSize().GetWidth()), -1));
    }
    std::optional<std::string> link;
};

LinkButton* linkButton(FormWindow& window, const char* name) {
    // A missing button and one of another class both give nullptr, so callers need a single check.
    return dynamic_cast<LinkButton*>(window.footer().button(name));
}

} // namespace

void installLinkButtons(FormWindow& window, InviteAction invite) {
    FormFooter& footer = window.footer();
    wxButton* stop = footer.button("Stop");
    if (!stop) return;
    wxWindow* parent = stop->GetParent();
    auto* share = new LinkButton(parent, addonText("📤 Share Link"), SHARE_LINK_BUTTON);
    auto* copy = new LinkButton(parent, addonText("🔑 Copy Password"), COPY_PASSWORD_BUTTON);
    footer.insertButton(share, FormFooter::Placement::BEFORE, "Stop");
    // Anchored on Share Link, which must therefore be in the row already; the row then reads Share
    // Link, Copy Password, Stop.
    footer.insertButton(copy, FormFooter::Placement::AFTER, SHARE_LINK_BUTTON);
    share->Bind(wxEVT_BUTTON, [share, invite = std::move(invite)](wxCommandEvent&) {
        if (!share->link || !invite) return;
        try {
            invite(*share->link);
        } catch (const std::exception& e) {
            // A failing invite ends here as a warning and does not escape into the toolkit's event
            // loop.
            getLogger("addons.GUI").warning("Could not open the invite page: {}", e.what());
        }
    });
    footer.showButton(SHARE_LINK_BUTTON, false);
    footer.showButton(COPY_PASSWORD_BUTTON, false);
    footer.layout();
    // A link lives as long as its run: an ended run's link leads nowhere.
    FormWindow* shown = &window;
    window.onRunEnded([shown](RunState) {
        if (LinkButton* button = linkButton(*shown, SHARE_LINK_BUTTON)) {
            button->link.reset();
            shown->footer().showButton(SHARE_LINK_BUTTON, false);
            shown->footer().layout();
        }
    });
}

void showShareLink(FormWindow& window, const std::string& link) {
    LinkButton* share = linkButton(window, SHARE_LINK_BUTTON);
    if (!share) return;
    share->link = link;
    window.footer().showButton(SHARE_LINK_BUTTON, true);
    window.footer().layout();
}

void showCopyPassword(FormWindow& window) {
    if (!linkButton(window, COPY_PASSWORD_BUTTON)) return;
    window.footer().showButton(COPY_PASSWORD_BUTTON, true);
    window.footer().layout();
}

std::optional<std::string> sharingLink(FormWindow& window) {
    LinkButton* share = linkButton(window, SHARE_LINK_BUTTON);
    return share ? share->link : std::nullopt;
}

} // namespace pwk::gui
