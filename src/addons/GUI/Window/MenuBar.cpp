/*
 * Builds the window's menu bar from a list of descriptions and connects its items to links or to
 * handlers found by name in one process-wide registry. Plain items are bound to the frame while
 * the menus are built; check items are bound later through the window's deferred calls, and the
 * bar keeps their ids so that marks can be set by callback name. The bar also owns one worker
 * thread for background work. Its fields have no lock, apart from the atomic flag the worker
 * clears, so its methods belong on the toolkit's thread.
 */
#include "addons/GUI/Window/MenuBar.h"

#include <wx/frame.h>
#include <wx/menu.h>

#include <thread>

#include "addons/GUI/Menus.h"
#include "addons/GUI/Window/FormWindow.h"
#include "addons/GUI/Window/PreferenceHandlers.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/Browser.h"

namespace pwk::gui {

namespace {

Logger& logger() { return getLogger("addons.GUI.Window"); }

// A menu text as the toolkit shows it: "&" is no mnemonic mark and a tab no accelerator.
wxString menuText(const std::string& text) {
    // Going byte by byte cannot split a UTF-8 character, since both marks are ASCII. "A&B", a tab
    // and "C" become "A&&B C".
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&&";
        else if (c == '\t')
            out += ' ';
        else
            out += c;
    }
    return wxString::FromUTF8(out.data(), out.size());
}

// A missing key or a value of another type reads as an empty string, so a malformed description
// gives a blank title and no exception.
std::string text(const Dict& item, std::string_view key) {
    Value v = item.get(key);
    return v.isString() ? v.asString() : std::string();
}

class MenuBarImpl : public wxMenuBar, public FormMenuBar {
public:
    explicit MenuBarImpl(FormWindow& window) : window_(window) {}

    wxMenuBar* menuBar() override { return this; }
    FormWindow& window() override { return window_; }

    int checkItemId(const std::string& callback) const override {
        auto it = checkIds_.find(callback);
        return it == checkIds_.end() ? -1 : it->second;
    }

    void setChecked(const std::string& callback, bool checked) override {
        int id = checkItemId(callback);
        if (id == -1) return;
        if (wxMenuItem* item = FindItem(id)) item->Check(checked);
    }

    void recordCheckItem(const std::string& callback, int id) override { checkIds_[callback] = id; }

    // Runs one piece of work at a time and returns false while the previous one is still going.
    // The flag has three states: null when nothing was started or the last work was collected,
    // true while work runs, false once it has ended but its thread is not yet joined.
    bool startWork(std::function<void(std::stop_token)> work) override {
        if (working_ && !*working_) {
            // The previous work has ended; its thread is joined before the next starts.
            worker_ = std::jthread();
            working_.reset();
        }
        if (working_) return false;
        auto running = std::make_shared<std::atomic<bool>>(true);
        // Set to true before the thread exists, so a second call right after this one is refused
        // even if the work has not begun.
        working_ = running;
        worker_ = std::jthread([work = std::move(work), running](std::stop_token stop) {
            try {
                work(stop);
            } catch (const std::exception& e) {
                // A std::exception is caught inside the thread, where escaping would terminate the
                // program; the flag below is then cleared as after a success, so new work can
                // start.
                logger().warning("Menu work failed: {}", e.what());
            }
            *running = false;
        });
        return true;
    }

private:
    FormWindow& window_;
    std::map<std::string, int> checkIds_;
    std::shared_ptr<std::atomic<bool>> working_;
    std::jthread worker_; // last: joined while the rest of the bar still exists
};

} // namespace

MenuCallbacks& MenuCallbacks::getInstance() {
    // Allocated once and never deleted, so handlers stay valid until the process ends. The new
    // object is passed to addMenuHandlers directly, because calling getInstance during this
    // initialization would re-enter it.
    static auto* callbacks = [] {
        auto* made = new MenuCallbacks();
        addMenuHandlers(*made);
        return made;
    }();
    return *callbacks;
}

void MenuCallbacks::add(const std::string& name, MenuCallback callback) {
    callbacks_[name] = std::move(callback);
}

void MenuCallbacks::addFactory(const std::string& name, Factory factory) {
    factories_[name] = std::move(factory);
}

// An exact name wins over a factory. Otherwise the text is split at its second colon:
// "mod:make:a:b" looks up the factory "mod:make" and calls it with "a:b". With fewer than two
// colons there is no factory lookup.
std::optional<MenuCallback> MenuCallbacks::find(const std::string& name) const {
    if (auto it = callbacks_.find(name); it != callbacks_.end()) return it->second;
    auto module = name.find(':');
    auto argument = module == std::string::npos ? module : name.find(':', module + 1);
    if (argument != std::string::npos)
        if (auto it = factories_.find(name.substr(0, argument)); it != factories_.end())
            return it->second(name.substr(argument + 1));
    return std::nullopt;
}

std::vector<std::string> MenuCallbacks::names() const {
    std::vector<std::string> out;
    for (const auto& [name, callback] : callbacks_)
        out.push_back(name);
    for (const auto& [name, factory] : factories_)
        out.push_back(name);
    return out;
}

// No callback and a wrong callback differ: a value that is not a string gives nullopt, while a
// string that nothing answers to throws.
std::optional<MenuCallback> resolveCallback(const Value& callback) {
    if (!callback.isString()) return std::nullopt;
    auto found = MenuCallbacks::getInstance().find(callback.asString());
    if (!found) throw ValueError("No menu handler is named " + callback.asString());
    return found;
}

FormMenuBar* FormMenuBar::of(FormWindow& window) {
    return dynamic_cast<MenuBarImpl*>(window.frame()->GetMenuBar());
}

std::optional<std::function<void(wxCommandEvent&)>> patchedHandleMenuAction(FormMenuBar& bar,
                                                                            const Dict& item) {
    if (text(item, "type") != "Callback") return std::nullopt;
    auto callback = resolveCallback(item.get("callback"));
    if (!callback) return std::nullopt;
    FormMenuBar* target = &bar;
    // The item and callback are copied into the handler, so it does not depend on the description
    // list; the bar is held by pointer and must outlive the binding.
    return [target, item, callback = *callback](wxCommandEvent& event) {
        callback(*target, item, event);
    };
}

void patchedMakeMenuItems(FormMenuBar& bar, const List& menus) {
    wxFrame* frame = bar.window().frame();
    struct CheckBinding {
        int id;
        Dict item;
        MenuCallback callback;
    };
    std::vector<CheckBinding> checks;
    for (const Value& entry : menus) {
        if (!entry.isDict()) continue;
        const Dict& description = entry.asDict();
        Value items = description.get("items");
        auto* menu = new wxMenu();
        // Check items are set aside and appended after the others, whatever their place in the
        // list: check A, link B, callback C come out as B, C, A.
        std::vector<Dict> checkItems;
        if (items.isList()) {
            for (const Value& v : items.asList()) {
                if (!v.isDict()) continue; // absent items are dropped
                const Dict& item = v.asDict();
                std::string type = text(item, "type");
                if (type == "CheckMenu") {
                    checkItems.push_back(item);
                    continue;
                }
                int id = wxWindow::NewControlId();
                menu->Append(id, menuText(text(item, "menuTitle")));
                if (type == "Link") {
                    std::string url = text(item, "url");
                    frame->Bind(
                        wxEVT_MENU,
                        [url](wxCommandEvent&) {
                            if (!openInBrowser(url)) logger().warning("No browser opened {}", url);
                        },
                        id);
                } else if (auto action = patchedHandleMenuAction(bar, item)) {
                    frame->Bind(wxEVT_MENU, *action, id);
                }
            }
        }
        for (const Dict& item : checkItems) {
            int id = wxWindow::NewControlId();
            menu->AppendCheckItem(id, menuText(text(item, "menuTitle")));
            Value checked = item.get("checked");
            // Only a true boolean sets the mark; a missing value or another type leaves it clear.
            menu->Check(id, checked.isBool() && checked.asBool());
            Value name = item.get("callback");
            auto callback = resolveCallback(name);
            // Reached only if the name resolved, as an unknown one has thrown by now. Two check
            // items sharing a callback name leave only the later id on record.
            if (name.isString()) bar.recordCheckItem(name.asString(), id);
            if (callback) checks.push_back({id, item, *callback});
        }
        bar.menuBar()->Append(menu, menuText(text(description, "name")));
    }
    if (checks.empty()) return;
    // The check items' handlers are bound once the window has taken the bar.
    FormMenuBar* target = &bar;
    bar.window().callAfter([target, frame, checks = std::move(checks)] {
        for (const CheckBinding& check : checks) {
            frame->Bind(
                wxEVT_MENU,
                [target, check](wxCommandEvent& event) {
                    // A click has set the mark already; an event sent by a program has not.
                    target->menuBar()->Check(check.id, event.IsChecked());
                    check.callback(*target, check.item, event);
                },
                check.id);
        }
    });
}

void installMenuBar(FormWindow& window, const List& menus) {
    if (menus.empty()) return;
    auto* bar = new MenuBarImpl(window);
    patchedMakeMenuItems(*bar, menus);
    // Comes after the build, so an unknown callback name throws before the window is given the
    // bar.
    window.setMenuBar(bar);
}

void refreshAccountMenu(FormMenuBar& bar) {
    wxMenuBar* menus = bar.menuBar();
    if (menus->GetMenuCount() == 0) return;
    // Relabels whichever menu is first, so the account menu has to stay at the head of the
    // descriptions.
    menus->SetMenuLabel(0, menuText(getUserMenuBarLabel(accountMenuContext())));
    bar.window().setMenuBar(menus);
    bar.window().frame()->Refresh();
}

} // namespace pwk::gui
