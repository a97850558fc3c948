/*
 * Builds the window that shows a form, starts a run from its values and follows that run's output.
 * The field controls write into model_, and start turns the model into the argument list for the
 * controller. A reader thread then moves the run's lines into a ConsoleFeed and posts updates to
 * the frame; its last post is runEnded, which joins the threads, sets the final state, tells the
 * observers and may start again. The reader touches the frame only through poster(), whose
 * FrameGuard is emptied before the frame is taken apart.
 */
#include "addons/GUI/Window/FormWindow.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "addons/GUI/Model/ConsoleFeed.h"
#include "addons/GUI/Model/WorkerLines.h"
#include "addons/GUI/Window/FileOrFolderChooser.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"

namespace pwk::gui {

namespace {

Logger& logger() { return getLogger("addons.GUI.Window"); }

// The least time between two console updates while a run's lines keep coming: a full
// console takes the toolkit a good part of this to lay out again.
constexpr std::chrono::milliseconds CONSOLE_UPDATE_GAP{200};
// The most lines the reader takes from a run at once; a full batch means more are waiting.
constexpr std::size_t READER_BATCH_LINES = 512;

wxString wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }
std::string utf8(const wxString& text) { return text.utf8_string(); }

// For the console message only: nothing is quoted, so the two words "-n" and "a b" read as -n a b.
std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// Lets other threads post to the frame until it goes.
struct FrameGuard {
    // Held while the frame is cleared and also across each post, so the frame cannot go away
    // between the check for null and the CallAfter.
    std::mutex mutex;
    wxFrame* frame = nullptr;
};

// Holds plain pointers only: the toolkit frees the buttons with the panel and the sizers with the
// panel's sizer. Buttons are looked up by window name, which stays the same in every language, and
// not by label.
class Footer : public FormFooter {
public:
    Footer(wxWindow* parent, const FormTexts& texts) : parent_(parent) {
        sizer_ = new wxBoxSizer(wxVERTICAL);
        state_ = new wxStaticText(parent, wxID_ANY, wxString());
        sizer_->Add(state_, 0, wxLEFT | wxRIGHT | wxTOP, 10);
        row_ = new wxBoxSizer(wxHORIZONTAL);
        row_->AddStretchSpacer(1);
        for (auto [name, label] : {std::pair{"Start", "&Start"}, std::pair{"Stop", "S&top"},
                                   std::pair{"Restart", "&Restart"}}) {
            auto* b = new wxButton(parent, wxID_ANY, wx(texts.get(label)));
            b->SetName(name);
            buttons_[name] = b;
            row_->Add(b, 0, wxRIGHT, 10);
        }
        sizer_->Add(row_, 0, wxEXPAND | wxALL, 10);
    }

    wxSizer* sizer() const override { return sizer_; }
    wxBoxSizer* buttonRow() const override { return row_; }
    wxStaticText* stateLine() const override { return state_; }

    wxButton* button(const std::string& name) const override {
        auto it = buttons_.find(name);
        return it == buttons_.end() ? nullptr : it->second;
    }

    bool insertButton(wxButton* b, Placement placement, const std::string& anchor) override {
        wxButton* at = button(anchor);
        if (!at || !b) return false;
        // The index counts every item of the row, including the leading spacer, whose window is
        // null. Start is therefore at 1 at first: AFTER Start inserts at 2, any other placement at
        // 1. An unknown anchor or a null button changes nothing and gives false.
        int index = -1;
        auto& children = row_->GetChildren();
        int i = 0;
        for (auto* item : children) {
            if (item->GetWindow() == at) index = i;
            ++i;
        }
        if (index < 0) return false;
        if (placement == Placement::AFTER) ++index;
        row_->Insert(index, b, 0, wxRIGHT, 10);
        // From here on the new button can be an anchor itself. A name already in the map now leads
        // to the new button, while the older one stays in the row.
        buttons_[utf8(b->GetName())] = b;
        return true;
    }

    void showButton(const std::string& name, bool shown) override {
        // Showing or hiding a sizer item does not move its neighbours; the caller has to call
        // layout() afterwards. An unknown name is ignored.
        if (wxButton* b = button(name)) row_->Show(b, shown);
    }

    void layout() override { parent_->Layout(); }

private:
    wxWindow* parent_;
    wxBoxSizer* sizer_ = nullptr;
    wxBoxSizer* row_ = nullptr;
    wxStaticText* state_ = nullptr;
    std::map<std::string, wxButton*> buttons_;
};

// The chooser field: a read-only path and a Browse button.
class ChooserField : public wxPanel {
public:
    ChooserField(wxWindow* parent, const FormTexts& texts, std::function<void(std::string)> onSet)
        : wxPanel(parent), onSet_(std::move(onSet)) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        text_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                               wxTE_READONLY);
        text_->SetName("path");
        auto* button = new wxButton(this, wxID_ANY, wx(texts.get("&Browse")));
        button->SetName("Browse");
        row->Add(text_, 1, wxEXPAND | wxRIGHT, 5);
        row->Add(button, 0);
        SetSizer(row);
        button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { browse(); });
    }

    void setValue(const std::string& path) {
        // ChangeValue sends no text event, so the owner learns of the path through onSet_ alone.
        text_->ChangeValue(wx(path));
        onSet_(path);
    }
    // Lets the frame show a path that is already in the model without going through onSet_ and
    // storing it again.
    wxTextCtrl* text() const { return text_; }

private:
    void browse() {
        std::string current = utf8(text_->GetValue());
        std::string startDir;
        // Browsing starts beside the current choice: /a/b.txt opens /a. With an empty field
        // startDir stays empty and the chooser picks the start folder.
        if (!current.empty()) startDir = std::filesystem::path(current).parent_path().string();
        FileOrFolderChooserWidget dialog(wxGetTopLevelParent(this), startDir);
        if (dialog.ShowModal() == wxID_OK) setValue(dialog.GetPath());
    }

    wxTextCtrl* text_ = nullptr;
    std::function<void(std::string)> onSet_;
};

class FormFrame : public wxFrame, public FormWindow {
public:
    // The wxFrame base reads the title and size before setup_ moves the argument away, since bases
    // are initialised first. model_ is built from setup_.parser, so setup_ has to stay declared
    // before it.
    explicit FormFrame(Setup setup)
        : wxFrame(nullptr, wxID_ANY, wx(setup.options.programName), wxDefaultPosition,
                  wxSize(setup.options.width, setup.options.height)),
          setup_(std::move(setup)), model_(*setup_.parser), guard_(std::make_shared<FrameGuard>()) {
        guard_->frame = this;
        SetName("FormWindow");
        // The presets go into the model before the controls exist, because buildBody fills the
        // path, text and dropdown fields from the model.
        for (const auto& [dest, text] : setup_.presets)
            model_.setText(dest, text);
        buildBody();
        // Skip hands the event on to the toolkit's default handler, which destroys the frame;
        // without it the window would stay open. The run is ended first, on this thread, so
        // closing waits for it.
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
            endRunNow();
            e.Skip();
        });
        setState(RunState::IDLE);
    }

    ~FormFrame() override {
        {
            // The guard is emptied before the threads are joined, so a reader that is still
            // finishing cannot queue work for a dying frame. The lock is released before
            // endRunNow, because a reader inside a post needs it to get to its end, and the join
            // would otherwise wait forever.
            std::lock_guard<std::mutex> lock(guard_->mutex);
            guard_->frame = nullptr;
        }
        endRunNow();
    }

    wxFrame* frame() override { return this; }
    FormFooter& footer() override { return *footer_; }
    wxTextCtrl* console() override { return console_; }
    wxGauge* gauge() override { return gauge_; }
    FormModel& model() override { return model_; }
    RunState state() const override { return state_; }

    // For a grouped field with a control of its own this is that control, not its radio; for a
    // RADIO_ONLY field it is the radio. An unknown dest gives null.
    wxWindow* widget(const std::string& dest) override {
        auto it = widgets_.find(dest);
        return it == widgets_.end() ? nullptr : it->second;
    }

    void setFieldText(const std::string& dest, const std::string& text) override {
        // The model comes first because fieldGiven reads the new text from it. The controls are
        // then changed with ChangeValue, which sends no wxEVT_TEXT and so does not write the model
        // a second time.
        model_.setText(dest, text);
        fieldGiven(dest);
        wxWindow* w = widget(dest);
        if (auto* chooser = dynamic_cast<ChooserField*>(w)) {
            chooser->text()->ChangeValue(wx(text));
        } else if (auto* combo = dynamic_cast<wxComboBox*>(w)) {
            // Choices are matched by their stored value, not by the text on display. A text that
            // matches none leaves the selection as it was.
            for (unsigned i = 0; i < combo->GetCount(); ++i) {
                auto* data = dynamic_cast<wxStringClientData*>(combo->GetClientObject(i));
                if (data && utf8(data->GetData()) == text) combo->SetSelection(int(i));
            }
        } else if (auto* edit = dynamic_cast<wxTextCtrl*>(w)) {
            edit->ChangeValue(wx(text));
        }
    }

    void setMenuBar(wxMenuBar* bar) override { SetMenuBar(bar); }

    std::vector<std::string> runArguments() const override {
        std::vector<std::string> argv = setup_.commandPrefix;
        std::vector<std::string> form = model_.toArgv();
        // The fixed options go before the form's "--" and its operands.
        auto dashes = std::find(form.begin(), form.end(), "--");
        // A form of -v -- f with the fixed option -q gives -v -q -- f. Without a "--" find returns
        // the end, and the fixed options come last.
        form.insert(dashes, setup_.fixedArguments.begin(), setup_.fixedArguments.end());
        argv.insert(argv.end(), form.begin(), form.end());
        return argv;
    }

    void start() override {
        // run_ stays set until runEnded has joined both threads. A start before that would assign
        // to a reader_ that still runs, and the assignment would block the window until that
        // thread ended.
        if (run_ || state_ == RunState::RUNNING || state_ == RunState::STOPPING) return;
        // Checked before anything is changed, so a refused start leaves the console and the state
        // of the last run as they were.
        if (!requiredFieldsGiven()) return;
        if (setup_.options.clearConsoleBeforeRun) clearConsole();
        gauge_->SetValue(0);
        stopRequested_ = false;
        if (!setup_.fixedArguments.empty()) {
            appendConsole({formatAddonText("Options from the start of the program: {options}",
                                           fmt::arg("options", joinWords(setup_.fixedArguments)))});
        }
        std::shared_ptr<RunHandle> run;
        // A start that throws leaves run_ empty, so Start can be tried again. The end observers
        // are not called, as there was no run to end.
        try {
            run = setup_.controller->start(runArguments());
        } catch (const std::exception& e) {
            logger().warning("The run could not start: {}", e.what());
            appendConsole({e.what()});
            setState(RunState::FAILED);
            return;
        }
        run_ = run;
        setState(RunState::RUNNING);
        // Posted work runs only while the frame lives, so it may use the frame freely.
        Poster post = poster();
        FormFrame* self = this;
        auto feed = std::make_shared<ConsoleFeed>(consoleLimit(), setup_.options.hideProgressLines);
        reader_ = std::jthread([run, post, self, feed] {
            // One console update waits at a time. A batch that emptied the pipe goes out at
            // once; while full batches keep coming (a flood) the next update waits for a gap,
            // so a flood costs the window a few redraws a second.
            using Clock = std::chrono::steady_clock;
            // Set one gap back, so that the first batch goes out at once even when it is full.
            auto lastPost = Clock::now() - CONSOLE_UPDATE_GAP;
            auto update = [&] {
                if (!feed->claimPost()) return;
                lastPost = Clock::now();
                // take runs when the window gets to this work, not when it is posted, so one
                // update can also bring lines that arrived in between.
                post([self, feed] { self->showUpdate(feed->take()); });
            };
            while (!run->outputEnded()) {
                auto lines = run->takeLines(std::chrono::milliseconds(100), READER_BATCH_LINES);
                feed->add(lines);
                // A batch of 40 lines is posted at once. A full one of 512 that comes 50 ms after
                // the last post stays in the feed; once 200 ms have passed, the next batch
                // triggers the update for all of them.
                if (lines.size() < READER_BATCH_LINES ||
                    Clock::now() - lastPost >= CONSOLE_UPDATE_GAP)
                    update();
            }
            // Sends what the gap may have held back from the last full batch. Work posted to the
            // frame runs in order, so these lines are on the console before runEnded sets the
            // final state.
            update();
            int status = run->wait();
            // runEnded joins this thread, so it cannot be called from here. The post only queues
            // it, and the thread ends right after.
            post([self, status] { self->runEnded(status); });
        });
    }

    void stop() override {
        // Only the first stop of a run gets past this line, since the state is STOPPING
        // afterwards; stopper_ is therefore never replaced while its thread is at work.
        if (!run_ || state_ != RunState::RUNNING) return;
        stopRequested_ = true;
        setState(RunState::STOPPING);
        auto run = run_;
        // Stop may wait for the worker's clean-up; the window stays responsive meanwhile.
        stopper_ = std::jthread([run] { run->stop(); });
    }

    // A running run is only asked to stop here; runEnded starts the next one when the old one is
    // fully gone. While a stop is already under way the call does nothing, so a plain stop does
    // not turn into a restart.
    void restart() override {
        if (state_ == RunState::RUNNING) {
            restartPending_ = true;
            stop();
        } else if (state_ != RunState::STOPPING) {
            start();
        }
    }

    // Goes to the frame without the guard, so the caller must know that the window still exists.
    // Other threads use poster() instead.
    void callAfter(std::function<void()> work) override { CallAfter(std::move(work)); }

    Poster poster() override {
        // The returned function holds the guard and not the frame, so it may be kept and called
        // after the window has gone; the work is then dropped without notice. CallAfter only
        // queues, so the lock is held briefly.
        auto guard = guard_;
        return [guard](std::function<void()> work) {
            std::lock_guard<std::mutex> lock(guard->mutex);
            if (guard->frame) guard->frame->CallAfter(std::move(work));
        };
    }

    void onRunEnded(std::function<void(RunState)> observer) override {
        // Observers are never removed, so whatever they refer to has to live as long as the frame
        // can still end a run.
        endObservers_.push_back(std::move(observer));
    }

private:
    void buildBody() {
        auto* panel = new wxPanel(this);
        auto* column = new wxBoxSizer(wxVERTICAL);
        auto* description = new wxStaticText(panel, wxID_ANY, wx(setup_.options.description));
        column->Add(description, 0, wxALL, 10);
        for (const FormField& field : model_.fields())
            addField(panel, column, field);
        console_ = new wxTextCtrl(panel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                  wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
        console_->SetName("console");
        column->Add(console_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
        gauge_ = new wxGauge(panel, wxID_ANY, 100);
        gauge_->SetName("progress");
        column->Add(gauge_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
        footer_ = std::make_unique<Footer>(panel, setup_.texts);
        column->Add(footer_->sizer(), 0, wxEXPAND);
        panel->SetSizer(column);
        footer_->button("Start")->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { start(); });
        footer_->button("Stop")->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { stop(); });
        footer_->button("Restart")->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { restart(); });
        // Comes last because it needs the radios and controls that addField has registered.
        refreshEnabled();
    }

    // Stacks one field's parts in a block: a radio for a member of a group or else a label, then
    // the control, then the hidden mark of a required field. A checkbox outside a group gets no
    // separate label, as it carries its own.
    void addField(wxWindow* panel, wxSizer* column, const FormField& field) {
        const std::string dest = field.dest;
        wxWindow* control = nullptr;
        auto* block = new wxBoxSizer(wxVERTICAL);
        if (field.widget == WidgetKind::RADIO_ONLY || field.group) {
            // wxRB_GROUP opens a new set of radios, and each radio created without it joins the
            // set before it. The members of a group therefore have to follow one another in the
            // model's field order.
            auto* radio = new wxRadioButton(panel, wxID_ANY, wx(field.label), wxDefaultPosition,
                                            wxDefaultSize, firstOfGroup(field) ? wxRB_GROUP : 0);
            radio->SetName(dest);
            radios_[dest] = radio;
            radio->Bind(wxEVT_RADIOBUTTON, [this, dest](wxCommandEvent&) {
                model_.clickRadio(dest);
                refreshEnabled();
            });
            block->Add(radio, 0, wxBOTTOM, 4);
            // The radio is the whole field here, so it is registered as the widget and the steps
            // for a control, a tooltip and a required mark are left out.
            if (field.widget == WidgetKind::RADIO_ONLY) {
                widgets_[dest] = radio;
                column->Add(block, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
                return;
            }
        } else if (field.widget != WidgetKind::CHECKBOX) {
            auto* label = new wxStaticText(panel, wxID_ANY, wx(field.label));
            block->Add(label, 0, wxBOTTOM, 4);
        }
        switch (field.widget) {
        case WidgetKind::FILE_CHOOSER: {
            auto* chooser = new ChooserField(panel, setup_.texts, [this, dest](std::string p) {
                model_.setText(dest, p);
                fieldGiven(dest);
            });
            chooser->text()->ChangeValue(wx(model_.text(dest)));
            control = chooser;
            break;
        }
        case WidgetKind::DROPDOWN: {
            auto* combo = new wxComboBox(panel, wxID_ANY, wxString(), wxDefaultPosition,
                                         wxDefaultSize, 0, nullptr, wxCB_READONLY);
            // The combo box owns the client data. It carries the value that goes into the model,
            // while the list shows the display text or, without one, the value itself.
            for (const Choice& choice : field.choices)
                combo->Append(wx(choice.display.empty() ? choice.value : choice.display),
                              new wxStringClientData(wx(choice.value)));
            control = combo;
            combo->Bind(wxEVT_COMBOBOX, [this, dest, combo](wxCommandEvent&) {
                int i = combo->GetSelection();
                if (i == wxNOT_FOUND) return;
                auto* data = dynamic_cast<wxStringClientData*>(combo->GetClientObject(i));
                if (data) model_.setText(dest, utf8(data->GetData()));
            });
            break;
        }
        case WidgetKind::CHECKBOX: {
            auto* box = new wxCheckBox(panel, wxID_ANY, wx(field.label));
            box->Bind(wxEVT_CHECKBOX,
                      [this, dest](wxCommandEvent& e) { model_.setChecked(dest, e.IsChecked()); });
            control = box;
            break;
        }
        case WidgetKind::TEXT:
        case WidgetKind::RADIO_ONLY: {
            auto* edit = new wxTextCtrl(panel, wxID_ANY, wx(model_.text(dest)));
            edit->Bind(wxEVT_TEXT, [this, dest, edit](wxCommandEvent&) {
                model_.setText(dest, utf8(edit->GetValue()));
            });
            control = edit;
            break;
        }
        }
        control->SetName(dest);
        if (!field.help.empty() && field.help != field.label) control->SetToolTip(wx(field.help));
        widgets_[dest] = control;
        block->Add(control, 0, wxEXPAND);
        if (field.required) {
            auto* problem =
                new wxStaticText(panel, wxID_ANY, wx(addonText("This field is required")));
            problem->SetName(dest + "Error");
            problem->SetForegroundColour(*wxRED);
            problem->Hide();
            problems_[dest] = problem;
            block->Add(problem, 0, wxTOP, 2);
        }
        column->Add(block, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
        // Selects the choice that matches the model's text. console_ is still null at this point;
        // fieldGiven does not reach it, because the required marks start hidden and it returns
        // early for those.
        if (field.widget == WidgetKind::DROPDOWN) setFieldText(dest, model_.text(dest));
    }

    // A required field that now has a value loses its mark.
    void fieldGiven(const std::string& dest) {
        auto it = problems_.find(dest);
        if (it == problems_.end() || !it->second->IsShown() || model_.text(dest).empty()) return;
        it->second->Hide();
        // A hidden window takes no room in its sizer, so the panel is laid out again to close the
        // gap. The panel is not kept as a member and is reached as the console's parent.
        if (auto* panel = console_->GetParent()) panel->Layout();
    }

    // Marks each required field left empty; false when there is one.
    bool requiredFieldsGiven() {
        auto missing = model_.missingRequired();
        // Show also gets false for the fields that are filled, so one pass sets the new marks and
        // removes the old ones.
        for (auto& [dest, problem] : problems_)
            problem->Show(std::find(missing.begin(), missing.end(), dest) != missing.end());
        frame()->Layout();
        if (auto* panel = console_->GetParent()) panel->Layout();
        return missing.empty();
    }

    bool firstOfGroup(const FormField& field) const {
        if (!field.group) return false;
        const auto& dests = model_.groups()[*field.group].dests;
        return !dests.empty() && dests.front() == field.dest;
    }

    // Radios follow the model's selection; a grouped widget takes input only while selected.
    void refreshEnabled() {
        for (const FormField& field : model_.fields()) {
            if (!field.group) continue;
            // The model decides which radio is on, and SetValue sends no wxEVT_RADIOBUTTON, so
            // this does not come back through the radio's own handler.
            auto selected = model_.selected(*field.group);
            if (auto it = radios_.find(field.dest); it != radios_.end())
                it->second->SetValue(selected == field.dest);
            if (field.widget != WidgetKind::RADIO_ONLY)
                if (wxWindow* w = widget(field.dest)) w->Enable(model_.enabled(field.dest));
        }
    }

    std::size_t consoleLimit() const {
        // A setting of 0 becomes 1. The feed of each run and shown_ both take their limit from
        // here, so they agree.
        return std::max<std::size_t>(setup_.options.consoleLines, 1);
    }

    void showUpdate(ConsoleUpdate update) {
        // Clamped to the gauge's range, 0 to 100: a progress of 130 shows as 100. An update
        // without progress leaves the gauge where it was.
        if (update.progress) gauge_->SetValue(std::clamp(*update.progress, 0, gauge_->GetRange()));
        // Drawn once, after the change, not line by line.
        console_->Freeze();
        if (update.replace) clearConsole();
        appendConsole(update.lines);
        console_->Thaw();
    }

    void clearConsole() {
        // The text and shown_ are cleared together. shown_ supplies the number of characters to
        // cut from the front, and counts of text that is gone would cut into newer lines.
        console_->Clear();
        shown_.clear();
    }

    // Every console line goes through here, so the console keeps only its last lines.
    void appendConsole(const std::vector<std::string>& lines) {
        if (lines.empty()) return;
        wxString text;
        std::vector<ShownLine> lengths;
        lengths.reserve(lines.size());
        for (const auto& line : lines) {
            wxString shown = wx(line);
            // The first number counts characters as the toolkit does, the second the bytes of the
            // line in UTF-8: "é" gives 1 and 2.
            lengths.push_back({shown.length(), line.size()});
            text += shown;
            text += '\n';
        }
        console_->AppendText(text);
        // The cut is a count of characters from the start of the console, made in one Remove after
        // the whole batch has been added; 0 means nothing is removed.
        if (std::size_t cut = shown_.append(lengths)) console_->Remove(0, long(cut));
    }

    void runEnded(int status) {
        // The reader queued this call as its last act, so its join is short. The threads are
        // joined and run_ is released before the observers run, because start refuses to work
        // while run_ is set.
        if (reader_.joinable()) reader_.join();
        if (stopper_.joinable()) stopper_.join();
        run_.reset();
        RunState end = endState(status, stopRequested_);
        setState(end, status);
        for (const auto& observer : endObservers_)
            observer(end);
        // The observers have seen the old run end by now. The flag is cleared before start, so one
        // press of Restart gives one new run.
        if (restartPending_) {
            restartPending_ = false;
            start();
        }
    }

    void setState(RunState state, int status = 0) {
        state_ = state;
        std::string line;
        switch (state) {
        case RunState::IDLE:
            break;
        case RunState::RUNNING:
            line = setup_.texts.get("Running");
            break;
        case RunState::STOPPING:
        case RunState::STOPPED:
            line = setup_.texts.get("Stopped");
            break;
        case RunState::SUCCEEDED:
            line = setup_.texts.get("Finished");
            break;
        case RunState::FAILED: {
            std::string text = setup_.texts.get("Failed (exit status {status})");
            auto at = text.find("{status}");
            // 8 is the length of "{status}". With status 3, "Failed (exit status {status})"
            // becomes "Failed (exit status 3)"; a translation without the placeholder is shown
            // unchanged.
            if (at != std::string::npos) text.replace(at, 8, std::to_string(status));
            line = text;
            break;
        }
        }
        footer_->stateLine()->SetLabel(wx(line));
        ButtonStates b = buttonStates(state);
        footer_->button("Start")->Enable(b.start);
        footer_->button("Stop")->Enable(b.stop);
        footer_->button("Restart")->Enable(b.restart);
        // The state line has a new text and so a new width, which the sizers take into account
        // only when laid out again.
        footer_->layout();
    }

    // Ends a run at once, for a window that closes.
    void endRunNow() {
        // Unlike stop(), this calls the handle's stop on the window's own thread and waits. A
        // runEnded that is already queued may still run before the frame goes, so the restart flag
        // is cleared to keep it from starting another run. Closing comes here twice, from the
        // close handler and the destructor; the second time nothing is left to stop or join.
        if (run_) {
            restartPending_ = false;
            stopRequested_ = true;
            run_->stop();
        }
        if (reader_.joinable()) reader_.join();
        if (stopper_.joinable()) stopper_.join();
        run_.reset();
    }

    Setup setup_;
    FormModel model_;
    std::shared_ptr<FrameGuard> guard_;
    std::unique_ptr<Footer> footer_;
    wxTextCtrl* console_ = nullptr;
    // Its initialiser reads setup_, so it has to stay declared after setup_.
    ConsoleLines shown_{consoleLimit()};
    wxGauge* gauge_ = nullptr;
    std::map<std::string, wxWindow*> widgets_;
    std::map<std::string, wxRadioButton*> radios_;
    std::map<std::string, wxStaticText*> problems_;
    std::vector<std::function<void(RunState)>> endObservers_;
    RunState state_ = RunState::IDLE;
    bool stopRequested_ = false;
    bool restartPending_ = false;
    // Set from a successful start until runEnded or endRunNow releases it; start and stop take it
    // as the sign that a run exists.
    std::shared_ptr<RunHandle> run_;
    std::jthread stopper_;
    std::jthread reader_; // last: joined first, while the run and the frame still exist
};

} // namespace

// Nothing here deletes the frame: the toolkit does so after the window closes, and the returned
// reference is valid only until then.
FormWindow& FormWindow::create(Setup setup) { return *new FormFrame(std::move(setup)); }

FormWindow* FormWindow::of(wxWindow* window) {
    // Null for a null window, and also when the top-level window is not a FormFrame, as for a
    // control inside the chooser dialog.
    return dynamic_cast<FormFrame*>(window ? wxGetTopLevelParent(window) : nullptr);
}

} // namespace pwk::gui
