#pragma once

// The form as data: one field per option of the form's parser, the values the user gave,
// and the worker's argument vector made from them. No widget toolkit here; the window draws
// these fields and writes the user's input back.
//
//   FormModel form(parser);
//   form.setText("file", "/home/me/report.pdf");
//   form.clickRadio("upload");              // the exclusive group's member
//   form.setText("upload", "3 days");       // a Choice.value
//   std::vector<std::string> argv = form.toArgv();   // {"-t", "3 days", "--",
//   "/home/me/report.pdf"}

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bases/CLI/ArgumentParser.h"

namespace pwk::gui {

enum class WidgetKind {
    TEXT,         // a value typed in
    FILE_CHOOSER, // the hint "FileChooser": a path chosen with a dialog
    DROPDOWN,     // an option with choices (a "Dropdown" without any is a text field)
    CHECKBOX,     // a switch outside an exclusive group
    RADIO_ONLY,   // a switch inside an exclusive group: its radio button is the whole widget
};

struct FormField {
    std::string dest;
    std::string flag; // the first flag; empty for an operand
    std::string label;
    std::string help;
    WidgetKind widget = WidgetKind::TEXT;
    OptionKind kind = OptionKind::VALUE;
    std::vector<Choice> choices;
    bool required = false;
    std::optional<std::size_t> group; // index into groups()
};

struct ExclusiveGroup {
    std::vector<std::string> dests;
    bool required = false;
};

class FormModel {
public:
    // Fields of every option but help and commands, in the parser's order; operands keep
    // their default text, dropdowns start at their default or first choice, each exclusive
    // group at its initial selection.
    explicit FormModel(const ArgumentParser& parser);

    const std::vector<FormField>& fields() const { return fields_; }
    const std::vector<ExclusiveGroup>& groups() const { return groups_; }
    const FormField* field(const std::string& dest) const;

    // Text of a TEXT, FILE_CHOOSER or DROPDOWN field (for a dropdown, the Choice.value).
    void setText(const std::string& dest, std::string text);
    std::string text(const std::string& dest) const;
    void setChecked(const std::string& dest, bool checked);
    bool checked(const std::string& dest) const;

    // A click on a group member's radio: another member becomes selected; the selected one is
    // cleared only in a group that is not required.
    void clickRadio(const std::string& dest);
    std::optional<std::string> selected(std::size_t group) const;
    // A grouped field's widget takes input only while its radio is selected.
    bool enabled(const std::string& dest) const;

    // Required fields (an operand that must be given, a required option) left empty, in order.
    std::vector<std::string> missingRequired() const;

    // The options as words, then "--" and the operands, so that a path beginning with "-"
    // stays a path. Empty values and unselected group members are left out.
    std::vector<std::string> toArgv() const;

private:
    std::vector<FormField> fields_;
    std::vector<ExclusiveGroup> groups_;
    std::map<std::string, std::string> texts_;
    std::map<std::string, bool> checks_;
    std::vector<std::optional<std::string>> selection_;
};

} // namespace pwk::gui
