/*
 * Turns a parser's options into form fields with editable values, and turns the filled form back
 * into command-line words. The constructor numbers the exclusive groups first, then builds the
 * fields in parser order, linking each to its group by index. Switch states live in checks_, other
 * values in texts_, and the chosen member of each group in selection_. toArgv combines the three
 * without changing them.
 */
#include "addons/GUI/Model/FormModel.h"

#include <algorithm>

namespace pwk::gui {

namespace {

std::string hint(const Option& option, const std::string& name) {
    auto it = option.hints.find(name);
    return it == option.hints.end() ? std::string() : it->second;
}

bool isSwitch(OptionKind kind) {
    return kind == OptionKind::SWITCH_TRUE || kind == OptionKind::SWITCH_FALSE;
}

// Order decides: a switch never becomes a dropdown, and the FileChooser hint wins over choices. A
// grouped switch needs only its radio button, because being selected is its whole value.
WidgetKind widgetFor(const Option& option, bool grouped) {
    if (isSwitch(option.kind)) return grouped ? WidgetKind::RADIO_ONLY : WidgetKind::CHECKBOX;
    if (hint(option, "widget") == "FileChooser") return WidgetKind::FILE_CHOOSER;
    // A dropdown without choices is a plain text field.
    if (!option.choices.empty()) return WidgetKind::DROPDOWN;
    return WidgetKind::TEXT;
}

// A list gives its first string item. Other defaults, such as a number, give an empty text, and
// toArgv then leaves the option out.
std::string defaultText(const Option& option) {
    if (option.defaultValue.isString()) return option.defaultValue.asString();
    if (option.defaultValue.isList()) {
        for (const Value& item : option.defaultValue.asList())
            if (item.isString()) return item.asString();
    }
    return {};
}

} // namespace

FormModel::FormModel(const ArgumentParser& parser) {
    std::map<const MutuallyExclusiveGroup*, std::size_t> groupIndex;
    for (const auto& mutex : parser.mutexGroups()) {
        // The index is taken before the push, and groups_ and selection_ grow together, so one
        // index serves both.
        groupIndex[mutex.get()] = groups_.size();
        ExclusiveGroup group{{}, mutex->required()};
        for (const auto& option : mutex->options())
            group.dests.push_back(option->dest);
        groups_.push_back(std::move(group));
        selection_.push_back(mutex->initialSelection().empty()
                                 ? std::nullopt
                                 : std::optional<std::string>(mutex->initialSelection()));
    }
    for (const auto& option : parser.options()) {
        if (option->kind == OptionKind::HELP || option->kind == OptionKind::COMMANDS) continue;
        FormField field;
        field.dest = option->dest;
        if (!option->flags.empty()) field.flag = option->flags.front();
        field.help = hint(*option, "help");
        if (field.help.empty()) field.help = option->help;
        field.label = hint(*option, "label");
        // The label falls back from its hint to the help text and then to the dest, so it is empty
        // only if all three are.
        if (field.label.empty()) field.label = field.help.empty() ? option->dest : field.help;
        if (option->mutexGroup) {
            auto it = groupIndex.find(option->mutexGroup);
            if (it != groupIndex.end()) field.group = it->second;
        }
        field.widget = widgetFor(*option, field.group.has_value());
        field.kind = option->kind;
        field.choices = option->choices;
        // A positional that takes exactly one value is required even when the option is not marked
        // so.
        field.required =
            option->required || (option->isPositional() && option->nargs == Nargs::ONE);
        if (isSwitch(option->kind)) {
            // Checked means that the flag is passed, for SWITCH_FALSE as well, so each switch
            // starts unchecked.
            checks_[field.dest] = false;
        } else {
            std::string text = defaultText(*option);
            // A dropdown with no default text starts on its first choice, and toArgv then sends
            // that choice explicitly.
            if (text.empty() && field.widget == WidgetKind::DROPDOWN && !field.choices.empty())
                text = field.choices.front().value;
            texts_[field.dest] = text;
        }
        fields_.push_back(std::move(field));
    }
}

// The pointer refers into fields_, so it must not outlive the model; an unknown dest gives null.
const FormField* FormModel::field(const std::string& dest) const {
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [&](const FormField& f) { return f.dest == dest; });
    return it == fields_.end() ? nullptr : &*it;
}

void FormModel::setText(const std::string& dest, std::string text) {
    // Only a dest that the constructor entered is changed; unknown names and switches are ignored,
    // so no stray entry appears.
    if (texts_.count(dest)) texts_[dest] = std::move(text);
}

std::string FormModel::text(const std::string& dest) const {
    auto it = texts_.find(dest);
    return it == texts_.end() ? std::string() : it->second;
}

void FormModel::setChecked(const std::string& dest, bool checked) {
    if (checks_.count(dest)) checks_[dest] = checked;
}

bool FormModel::checked(const std::string& dest) const {
    auto it = checks_.find(dest);
    return it != checks_.end() && it->second;
}

// Clicking another member moves the selection. Clicking the selected one again clears it, unless
// the group is required, where it stays.
void FormModel::clickRadio(const std::string& dest) {
    const FormField* f = field(dest);
    if (!f || !f->group) return;
    auto& current = selection_[*f->group];
    if (current != dest)
        current = dest;
    else if (!groups_[*f->group].required)
        current.reset();
}

std::optional<std::string> FormModel::selected(std::size_t group) const {
    return group < selection_.size() ? selection_[group] : std::nullopt;
}

bool FormModel::enabled(const std::string& dest) const {
    const FormField* f = field(dest);
    if (!f) return false;
    // A field outside any group is enabled at all times; a grouped one only while it is the
    // selected member.
    return !f->group || selection_[*f->group] == dest;
}

std::vector<std::string> FormModel::missingRequired() const {
    std::vector<std::string> missing;
    for (const FormField& f : fields_) {
        // Group members and switches are passed over, so the result speaks only of ungrouped value
        // fields. Text made of spaces counts as filled.
        if (!f.required || f.group || f.kind == OptionKind::SWITCH_TRUE ||
            f.kind == OptionKind::SWITCH_FALSE)
            continue;
        if (text(f.dest).empty()) missing.push_back(f.dest);
    }
    return missing;
}

std::vector<std::string> FormModel::toArgv() const {
    std::vector<std::string> words;
    std::vector<std::string> operands;
    for (const FormField& f : fields_) {
        // An unselected member is left out, but its text stays in the model and returns if it is
        // selected again.
        if (f.group && selection_[*f.group] != f.dest) continue;
        // Fields without a flag are operands. They are held back so that they follow the options,
        // whatever their place in the form.
        if (f.flag.empty()) {
            std::string value = text(f.dest);
            if (!value.empty()) operands.push_back(std::move(value));
        } else if (isSwitch(f.kind)) {
            // For a grouped switch the selection is enough; its entry in checks_ is not consulted.
            if (f.group || checked(f.dest)) words.push_back(f.flag);
        } else {
            std::string value = text(f.dest);
            if (value.empty()) continue;
            // "--name=value" keeps a value that begins with "-" from reading as an option.
            if (f.flag.starts_with("--")) {
                words.push_back(f.flag + "=" + value);
            } else {
                words.push_back(f.flag);
                words.push_back(std::move(value));
            }
        }
    }
    // The "--" ends option parsing, so an operand such as "-notes.txt" is read as a value. With
    // "--port" set to 80 and the operand "a", the words are "--port=80", "--", "a".
    if (!operands.empty()) {
        words.emplace_back("--");
        words.insert(words.end(), operands.begin(), operands.end());
    }
    return words;
}

} // namespace pwk::gui
