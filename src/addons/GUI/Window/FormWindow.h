#pragma once

// The program's window: the form's fields drawn from a FormModel, a console, a progress bar
// and a footer with Start, Stop and Restart. Each Start is one run through the process
// controller; its lines reach the console in batches through the frame's deferred calls, so
// a line that arrives after the window is gone is dropped with the frame.
//
//   FormWindow& window = FormWindow::create(std::move(setup));   // owned by its frame
//   window.footer().insertButton(shareButton, FormFooter::Placement::BEFORE, "Stop");
//   window.frame()->Show();
//
// Everything here runs on the toolkit's thread, except callAfter, which any thread may call.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "addons/GUI/Model/FormModel.h"
#include "addons/GUI/Model/FormOptions.h"
#include "addons/GUI/Model/ProcessController.h"
#include "addons/GUI/Model/Types.h"

class wxBoxSizer;
class wxButton;
class wxFrame;
class wxGauge;
class wxMenuBar;
class wxSizer;
class wxStaticText;
class wxTextCtrl;
class wxWindow;

namespace pwk::gui {

// The footer: a vertical sizer whose first item is the run's state line and whose second is
// the row of buttons.
class FormFooter {
public:
    enum class Placement { BEFORE, AFTER };
    virtual ~FormFooter() = default;

    virtual wxSizer* sizer() const = 0;
    virtual wxBoxSizer* buttonRow() const = 0;
    // "Start", "Stop", "Restart" or an inserted button's name; nullptr when there is none.
    virtual wxButton* button(const std::string& name) const = 0;
    // Puts `button` (a child of the footer's parent) next to the named one, with a 10-pixel
    // right margin; false when that one is not in the row.
    virtual bool insertButton(wxButton* button, Placement placement, const std::string& anchor) = 0;
    virtual void showButton(const std::string& name, bool shown) = 0;
    virtual wxStaticText* stateLine() const = 0;
    virtual void layout() = 0;
};

class FormWindow {
public:
    struct Setup {
        FormOptions options;
        FormTexts texts;
        std::shared_ptr<const ArgumentParser> parser; // the form's fields
        std::shared_ptr<ProcessController> controller;
        // The words before the form's own: the program and its worker flag.
        std::vector<std::string> commandPrefix;
        // Words every run gets after the form's options (the options the program was started
        // with), shown in the console when a run starts.
        std::vector<std::string> fixedArguments;
        // Texts the form starts with, by dest (a preselected file).
        std::vector<std::pair<std::string, std::string>> presets;
    };

    virtual ~FormWindow() = default;

    // Makes the window; the frame owns the object and deletes it when it is destroyed.
    static FormWindow& create(Setup setup);
    // The form window of a frame, or nullptr.
    static FormWindow* of(wxWindow* window);

    virtual wxFrame* frame() = 0;
    virtual FormFooter& footer() = 0;
    virtual wxTextCtrl* console() = 0;
    virtual wxGauge* gauge() = 0;
    // The widget of a field: the chooser panel, combo box, radio button, check box or text.
    virtual wxWindow* widget(const std::string& dest) = 0;
    virtual FormModel& model() = 0;
    // Sets a field's text in the model and in its widget.
    virtual void setFieldText(const std::string& dest, const std::string& text) = 0;

    // The menu slot: the frame takes the bar.
    virtual void setMenuBar(wxMenuBar* bar) = 0;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void restart() = 0;
    virtual RunState state() const = 0;
    // The words of the next run, as Start would give them to the controller.
    virtual std::vector<std::string> runArguments() const = 0;

    // Runs `work` on the toolkit's thread, unless the frame is gone first.
    virtual void callAfter(std::function<void()> work) = 0;
    // callAfter as a function that stays safe to call from any thread after the window has
    // gone (it then does nothing).
    using Poster = std::function<void(std::function<void()>)>;
    virtual Poster poster() = 0;
    // Called on the toolkit's thread once each run has ended.
    virtual void onRunEnded(std::function<void(RunState)> observer) = 0;
};

} // namespace pwk::gui
