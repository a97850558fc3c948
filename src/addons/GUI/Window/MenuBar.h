#pragma once

// The window's menu bar, built from the menu list of createMenu: Link items open their
// address in the browser, Callback items call a named handler, CheckMenu items are check
// items after the menu's other items, bound by the toolkit ids recorded when they were made.
//
//   installMenuBar(window, createMenu(currentMenuContext()));
//   FormMenuBar* bar = FormMenuBar::of(window);
//   bar->checkItemId("addons.GUI.GUIPreferences:handleE2EEToggle");   // its toolkit id
//
// A callback is named "module:function", or "module:function:argument" for a handler made
// for one argument (a language code). Everything here runs on the toolkit's thread.

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "bases/Kernel/Value.h"

class wxCommandEvent;
class wxMenuBar;

namespace pwk::gui {

class FormWindow;
class FormMenuBar;

// What a menu handler gets: the bar, the item's description and the toolkit's event (for a
// check item, event.IsChecked() is the new state).
using MenuCallback = std::function<void(FormMenuBar& bar, const Dict& item, wxCommandEvent& event)>;

// The named handlers the menus may use.
class MenuCallbacks {
public:
    using Factory = std::function<MenuCallback(const std::string& argument)>;

    static MenuCallbacks& getInstance();

    void add(const std::string& name, MenuCallback callback);
    // A handler made for the text after the name's second colon.
    void addFactory(const std::string& name, Factory factory);
    std::optional<MenuCallback> find(const std::string& name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, MenuCallback> callbacks_;
    std::map<std::string, Factory> factories_;
};

// The handler a callback value names; nothing for a value that is no text. A text naming no
// known handler raises ValueError, so a misspelt name fails when the menus are built.
std::optional<MenuCallback> resolveCallback(const Value& callback);

// The bar the window shows (a toolkit menu bar made by installMenuBar).
class FormMenuBar {
public:
    virtual ~FormMenuBar() = default;

    // The bar of a window, or nullptr.
    static FormMenuBar* of(FormWindow& window);

    virtual wxMenuBar* menuBar() = 0;
    virtual FormWindow& window() = 0;
    // The toolkit id of the check item whose callback is `callback`; -1 without one.
    virtual int checkItemId(const std::string& callback) const = 0;
    // Sets the check mark of the item with that callback, if there is one.
    virtual void setChecked(const std::string& callback, bool checked) = 0;
    // Records a check item (the bar's builder).
    virtual void recordCheckItem(const std::string& callback, int id) = 0;
    // Work that must end before the bar goes (the device login); one at a time. False when
    // one is still running.
    virtual bool startWork(std::function<void(std::stop_token)> work) = 0;
};

// The action of a plain item: its resolved callback bound to the bar and the item, or nothing
// when it has none (a Link item's action is the builder's own).
std::optional<std::function<void(wxCommandEvent&)>> patchedHandleMenuAction(FormMenuBar& bar,
                                                                            const Dict& item);

// Fills the bar from the menu list: absent items dropped, plain and link items first, then
// the check items with their marks; the handlers bound on the bar's window once it exists.
void patchedMakeMenuItems(FormMenuBar& bar, const List& menus);

// Builds the bar from `menus` and gives it to the window; an empty list leaves no bar.
void installMenuBar(FormWindow& window, const List& menus);

// The first menu's title becomes the account title of now; the bar is set again.
void refreshAccountMenu(FormMenuBar& bar);

} // namespace pwk::gui
