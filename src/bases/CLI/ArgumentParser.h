#pragma once

// The command-line parser engine. A parser is data: options with their kinds, defaults,
// choices, groups and help, plus command parsers, so the windowed form can walk and render it.
//
//   auto p = std::make_shared<ArgumentParser>("pwk share");
//   p->addValue({"--port"}, "port", "PORT", "Port number").type = portConverter;
//   p->addSwitch({"--e2ee"}, "e2ee", "Enable end-to-end encryption");
//   auto [args, rest] = p->parseKnownArgs(words);   // throws UsageError / HelpRequested
//
// Parsing follows the conventional rules: options anywhere, "--opt=value", "--" ends the
// options, a "*" positional takes its first run of words, an optional value takes the next
// word unless it looks like an option, "-5" is a value. Option names must match exactly (no
// prefixes), so an addon's new option can never change what an existing word means.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bases/CLI/Arguments.h"
#include "bases/CLI/Types.h"
#include "bases/Kernel/Value.h"

namespace pwk {

class ArgumentParser;
class ArgumentGroup;
class MutuallyExclusiveGroup;

// Text to value; throws ArgumentTypeError with the user text on a bad word.
using Converter = std::function<Value(const std::string&)>;

// A stored value and the text a form shows for it (translated or not).
struct Choice {
    std::string value;
    std::string display;
};

struct Option {
    std::vector<std::string> flags; // empty for positionals
    std::string dest;
    OptionKind kind = OptionKind::VALUE;
    Nargs nargs = Nargs::ONE; // positionals only
    Value defaultValue;
    Value constValue; // OPTIONAL_VALUE: stored when no value follows
    std::vector<Choice> choices;
    std::string metavar; // empty: derived from the dest or the choices
    std::string help;
    bool required = false;
    Converter type; // applied before the choices are checked
    // Free hints for the form ("widget": "FileChooser", "label": ...).
    std::map<std::string, std::string> hints;
    ArgumentGroup* group = nullptr;
    MutuallyExclusiveGroup* mutexGroup = nullptr;

    bool isPositional() const { return flags.empty(); }
    // Whether the option consumes a value word (neither a switch nor constant-storing).
    bool takesValue() const { return kind == OptionKind::VALUE; }
    // How errors name it: "--name/-n", or the metavar or dest of a positional.
    std::string displayName() const;
};

using OptionPtr = std::shared_ptr<Option>;

// The shared way of adding options to a parser, a group or an exclusive group.
class OptionAdder {
public:
    virtual ~OptionAdder() = default;

    Option& addSwitch(std::vector<std::string> flags, std::string dest, std::string help);
    // A switch storing false whose default is true ("--no-upload").
    Option& addNegatedSwitch(std::vector<std::string> flags, std::string dest, std::string help);
    Option& addValue(std::vector<std::string> flags, std::string dest, std::string metavar,
                     std::string help, Value defaultValue = {});
    Option& addOptionalValue(std::vector<std::string> flags, std::string dest, std::string metavar,
                             Value constValue, std::string help, Value defaultValue = {});
    Option& addPositional(std::string dest, Nargs nargs, std::string metavar, std::string help,
                          Value defaultValue = {});
    // Adds a fully described option; throws ValueError for a flag that is already taken.
    virtual Option& addOption(Option option) = 0;
};

// A titled section of the help, and of the form.
class ArgumentGroup : public OptionAdder {
public:
    ArgumentGroup(ArgumentParser& parser, std::string title, std::string description)
        : parser_(parser), title_(std::move(title)), description_(std::move(description)) {}

    Option& addOption(Option option) override;
    MutuallyExclusiveGroup& addMutuallyExclusiveGroup(bool required = false);

    const std::string& title() const { return title_; }
    const std::string& description() const { return description_; }
    const std::vector<OptionPtr>& options() const { return options_; }

private:
    friend class ArgumentParser;
    friend class MutuallyExclusiveGroup;
    ArgumentParser& parser_;
    std::string title_;
    std::string description_;
    std::vector<OptionPtr> options_;
};

// Options of which at most one may be given (exactly one when required).
class MutuallyExclusiveGroup : public OptionAdder {
public:
    MutuallyExclusiveGroup(ArgumentGroup& container, bool required)
        : container_(container), required_(required) {}

    Option& addOption(Option option) override;

    bool required() const { return required_; }
    // The dest a form selects first, if any.
    const std::string& initialSelection() const { return initial_; }
    void setInitialSelection(std::string dest) { initial_ = std::move(dest); }
    const std::vector<OptionPtr>& options() const { return options_; }
    ArgumentGroup& container() const { return container_; }

private:
    friend class ArgumentParser;
    ArgumentGroup& container_;
    bool required_;
    std::string initial_;
    std::vector<OptionPtr> options_;
};

struct Command {
    std::string name;
    std::string help;
    std::shared_ptr<ArgumentParser> parser;
};

struct ParseOutcome {
    Arguments args;
    std::vector<std::string> extras; // words no parser claimed, in order
};

class ArgumentParser : public OptionAdder {
public:
    explicit ArgumentParser(std::string prog, std::string description = {}, bool addHelp = true);
    ArgumentParser(const ArgumentParser&) = delete;
    ArgumentParser& operator=(const ArgumentParser&) = delete;

    // Takes over every option of `parent` (the same option objects), into groups of the
    // same titles.
    void includeParent(const ArgumentParser& parent);

    Option& addOption(Option option) override;
    ArgumentGroup& addArgumentGroup(std::string title, std::string description = {});
    MutuallyExclusiveGroup& addMutuallyExclusiveGroup(bool required = false);

    // The command words; created on first use with its dest and help.
    void enableCommands(std::string dest, std::string help);
    // Adds a command parser (its prog is this prog and the name) and returns it.
    ArgumentParser& addCommand(const std::string& name, std::string help);

    // Parses words (without the program name). Throws HelpRequested or UsageError.
    ParseOutcome parseKnownArgs(const std::vector<std::string>& words) const;
    // As parseKnownArgs; leftovers are the usage error "unrecognized arguments: ...".
    Arguments parseArgs(const std::vector<std::string>& words) const;

    std::string formatUsage() const; // "usage: ...\n"
    std::string formatHelp() const;
    // The usage error text for `message`, as thrown.
    UsageError makeError(const std::string& message) const;

    const std::string& prog() const { return prog_; }
    const std::string& description() const { return description_; }
    // Help lines are wrapped to this width; default $COLUMNS (or 80) minus 2.
    void setWidth(int width) { width_ = width; }

    // For the form and for tools that read the parser.
    const std::vector<OptionPtr>& options() const { return options_; }
    std::vector<const ArgumentGroup*> groups() const;
    const std::vector<std::unique_ptr<MutuallyExclusiveGroup>>& mutexGroups() const {
        return mutexGroups_;
    }
    const std::vector<Command>& commands() const { return commands_; }
    const Option* commandsOption() const { return commandsOption_.get(); }
    // Everything above as plain data (prog, description, groups with their options and kinds,
    // exclusive groups, commands with their parsers), for the form and for export.
    Dict describe() const;
    // The option of a flag, or nullptr.
    const Option* findFlag(const std::string& flag) const;
    // The command parser of that name, or nullptr.
    ArgumentParser* findCommand(const std::string& name) const;

private:
    friend class ArgumentGroup;
    friend class MutuallyExclusiveGroup;
    struct ParseState;

    Option& registerOption(OptionPtr option, ArgumentGroup& group);
    ArgumentGroup& groupNamed(const std::string& title);
    ParseOutcome parseInternal(const std::vector<std::string>& words,
                               std::vector<std::string>* explicitDests) const;
    int width() const;

    std::string prog_;
    std::string description_;
    int width_ = 0;
    std::vector<OptionPtr> options_;
    std::map<std::string, OptionPtr> flagMap_;
    std::vector<std::unique_ptr<ArgumentGroup>> groups_;
    std::vector<std::unique_ptr<MutuallyExclusiveGroup>> mutexGroups_;
    OptionPtr commandsOption_;
    std::vector<Command> commands_;
};

using ArgumentParserPtr = std::shared_ptr<ArgumentParser>;

const char* toString(OptionKind kind);
const char* toString(Nargs nargs);

// A text as Python's repr would quote it ('a', "it's"), for choice errors.
std::string quoteForMessage(const std::string& text);

} // namespace pwk
