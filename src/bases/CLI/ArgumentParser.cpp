/*
 * Parses command lines against declared options and subcommands, and renders the same declarations
 * as usage, help text or a Dict. Every option, whichever group it is added through, ends in
 * registerOption, which fills the flag map and the option lists. A parse builds one ParseState
 * that codes each word as a letter, matches regular expressions on those letters to share the
 * words out, then stores the values. A command hands its words to its own parser and merges the
 * result. Options and commands have to be declared before parsing, which only reads them.
 */
#include "bases/CLI/ArgumentParser.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>

#include "bases/CLI/Translate.h"

namespace pwk {

using cli::tr;

namespace {

// A failure while parsing; the parser the caller used turns it into a UsageError.
struct ArgError {
    std::string message;
};

[[noreturn]] void failFor(const Option& opt, const std::string& message) {
    // With the flags -p and --port the text begins "argument -p/--port: ". Callers count on this
    // not returning: convert() has no return after it.
    throw ArgError{tr("argument ") + opt.displayName() + ": " + message};
}

Value cloneValue(const Value& v) {
    // A list is rebuilt from a copy of its elements, so a parse result does not hold the very list
    // that the option keeps as its default. Only the outer list is rebuilt.
    if (v.isList()) return Value(List(v.asList()));
    return v;
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// The code point of the UTF-8 sequence at text[i], advancing i; a stray byte stands for itself.
char32_t nextCodePoint(const std::string& text, std::size_t& i) {
    // The cast matters: where char is signed, bytes from 0x80 up are negative and would fail the
    // range tests on the lead byte.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    // A sequence cut off by the end of the text is read as a single byte, so nothing is read past
    // the end.
    if (i + extra >= text.size()) extra = 0;
    // The mask removes the length bits of the lead byte, leaving 0x1F, 0x0F or 0x07 for one, two
    // or three further bytes. C3 A9 gives 0x03 << 6 | 0x29, which is 0xE9.
    char32_t cp = extra ? lead & (0x3F >> extra) : lead;
    for (int k = 1; k <= extra; ++k)
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    i += 1 + extra;
    return cp;
}

// Chinese, Japanese and Korean characters and full-width forms take two columns on a terminal,
// and a line may break before or after any of them.
bool isWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Closing marks never begin a line, opening marks never end one.
bool isClosingMark(char32_t c) {
    return std::u32string_view(U"，。、；：！？）」』》〉】").find(c) != std::u32string_view::npos;
}
bool isOpeningMark(char32_t c) {
    return std::u32string_view(U"（「『《〈【").find(c) != std::u32string_view::npos;
}

// Counts columns by code point, not by byte: "中a" is four bytes, two code points and three
// columns.
int displayWidth(const std::string& text) {
    int width = 0;
    for (std::size_t i = 0; i < text.size();)
        width += isWide(nextCodePoint(text, i)) ? 2 : 1;
    return width;
}

// Collapses white space and wraps greedily at blanks, and between wide characters, by
// terminal columns; a longer word stays whole.
std::vector<std::string> wrapText(const std::string& text, int width) {
    struct Piece {
        std::string text;
        bool afterBlank; // joined to the one before by a blank, else directly
    };
    // The text is first cut into pieces that must not be broken, then lines are filled with those
    // pieces. Each piece remembers if a blank came before it, so the blank can be dropped at a
    // line break.
    std::vector<Piece> pieces;
    bool blank = true, prevWide = false, prevOpening = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        char32_t c = nextCodePoint(text, i);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            blank = true;
            continue;
        }
        std::string ch = text.substr(start, i - start);
        bool wide = isWide(c);
        // The first piece is never marked as following a blank, so leading white space vanishes.
        // Without a blank, a new piece starts only next to a wide character, and not where the
        // break would put a closing mark first on a line or an opening mark last. Other characters
        // join the current piece.
        if (blank || pieces.empty())
            pieces.push_back({ch, !pieces.empty()});
        else if ((wide || prevWide) && !isClosingMark(c) && !prevOpening)
            pieces.push_back({ch, false});
        else
            pieces.back().text += ch;
        blank = false;
        prevWide = wide;
        prevOpening = isOpeningMark(c);
    }
    std::vector<std::string> lines;
    std::string line;
    int lineWidth = 0;
    for (const auto& p : pieces) {
        int w = displayWidth(p.text);
        int gap = p.afterBlank && !line.empty() ? 1 : 0;
        // An empty line accepts a piece of any width, which is how an overlong word gets through
        // whole. With width 10, a line of 6 columns refuses a piece of 4 that follows a blank, as
        // 6 + 1 + 4 is 11.
        if (!line.empty() && lineWidth + gap + w > width) {
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is cleared before it is filled
            // again.
            line.clear();
            lineWidth = 0;
            gap = 0;
        }
        if (gap) line += ' ';
        line += p.text;
        lineWidth += gap + w;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

std::string choicesMetavar(const Option& opt) {
    std::vector<std::string> values;
    for (const auto& c : opt.choices)
        values.push_back(c.value);
    return "{" + joined(values, ",") + "}";
}

// An explicit metavar wins over the choices; the fallback, which callers derive from dest, comes
// last.
std::string metavarOf(const Option& opt, const std::string& fallback) {
    if (!opt.metavar.empty()) return opt.metavar;
    if (!opt.choices.empty()) return choicesMetavar(opt);
    return fallback;
}

std::string formatArgs(const Option& opt, const std::string& metavar) {
    // Kinds other than POSITIONAL settle their form here, and only POSITIONAL goes on to the
    // switch over nargs. There a metavar FILE becomes "FILE", "[FILE]" or "[FILE ...]".
    switch (opt.kind) {
    case OptionKind::SWITCH_TRUE:
    case OptionKind::SWITCH_FALSE:
    case OptionKind::HELP:
        return "";
    case OptionKind::VALUE:
        return metavar;
    case OptionKind::OPTIONAL_VALUE:
        return "[" + metavar + "]";
    case OptionKind::COMMANDS:
        return metavar + " ...";
    case OptionKind::POSITIONAL:
        break;
    }
    switch (opt.nargs) {
    case Nargs::ONE:
        return metavar;
    case Nargs::OPTIONAL:
        return "[" + metavar + "]";
    case Nargs::ZERO_OR_MORE:
        return "[" + metavar + " ...]";
    }
    return metavar;
}

std::string upper(std::string s) {
    // Changes ASCII letters only, so the result does not depend on the locale and the bytes of
    // UTF-8 characters stay as they are.
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Builds the expression that is matched against ParseState::pattern, where A is an argument, O an
// option and - the "--" word. It holds exactly one capture group, and the length of that group is
// the number of words taken. matchPartial relies on this when it joins several of them.
std::string nargsPattern(const Option& opt) {
    std::string p;
    switch (opt.kind) {
    case OptionKind::SWITCH_TRUE:
    case OptionKind::SWITCH_FALSE:
    case OptionKind::HELP:
        p = "(-*-*)";
        break;
    case OptionKind::VALUE:
        p = "(-*A-*)";
        break;
    case OptionKind::OPTIONAL_VALUE:
        p = "(-*A?-*)";
        break;
    case OptionKind::COMMANDS:
        p = "(-*A[-AO]*)";
        break;
    case OptionKind::POSITIONAL:
        p = opt.nargs == Nargs::ONE        ? "(-*A-*)"
            : opt.nargs == Nargs::OPTIONAL ? "(-*A?-*)"
                                           : "(-*[A-]*)";
        break;
    }
    // An option never takes "--" as its value, so every "-*" and "-" is cut from its expression:
    // "(-*A-*)" becomes "(A)" and the one for switches becomes "()", which matches zero words.
    if (!opt.isPositional()) {
        std::string out;
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (p[i] == '-' && i + 1 < p.size() && p[i + 1] == '*') {
                ++i;
                continue;
            }
            if (p[i] == '-') continue;
            out += p[i];
        }
        p = out;
    }
    return p;
}

bool looksLikeNegativeNumber(const std::string& w) {
    // Matches "-5", "-1.5" and "-.5", but not "-5." or "-1e5". The expression is static because
    // building a regex costs far more than using it.
    static const std::regex re(R"(^-\d+$|^-\d*\.\d+$)");
    return std::regex_search(w, re);
}

int terminalWidth() {
    // COLUMNS counts only if all of it is a positive number; "80x", "0" or an empty value falls
    // through to the terminal.
    if (const char* cols = std::getenv("COLUMNS")) {
        char* end = nullptr;
        long n = std::strtol(cols, &end, 10);
        if (end && *end == '\0' && n > 0) return static_cast<int>(n);
    }
    // The ioctl fails when standard output is not a terminal, for instance in a pipe, and some
    // terminals report 0 columns; both end in 80.
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

} // namespace

std::string quoteForMessage(const std::string& text) {
    bool hasSingle = text.find('\'') != std::string::npos;
    bool hasDouble = text.find('"') != std::string::npos;
    // Single quotes are the rule. Text with a single quote but no double one is put in double
    // quotes, so it needs no escaping; with both kinds present, the single ones are escaped.
    char q = (hasSingle && !hasDouble) ? '"' : '\'';
    std::string out(1, q);
    // As unsigned char, the bytes of UTF-8 characters are above 0x7f and pass through unchanged.
    // In a signed char they would be negative and fall into the branch for control characters.
    for (unsigned char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == static_cast<unsigned char>(q))
            out += std::string("\\") + q;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else
            out += static_cast<char>(c);
    }
    out += q;
    return out;
}

std::string Option::displayName() const {
    // Gives "-h/--help" for an option with flags; a positional is named by its metavar, else by
    // its dest.
    if (!flags.empty()) return joined(flags, "/");
    if (!metavar.empty()) return metavar;
    return dest;
}

Option& OptionAdder::addSwitch(std::vector<std::string> flags, std::string dest, std::string help) {
    Option o;
    o.flags = std::move(flags);
    o.dest = std::move(dest);
    o.kind = OptionKind::SWITCH_TRUE;
    o.defaultValue = false;
    o.help = std::move(help);
    return addOption(std::move(o));
}

Option& OptionAdder::addNegatedSwitch(std::vector<std::string> flags, std::string dest,
                                      std::string help) {
    Option o;
    o.flags = std::move(flags);
    o.dest = std::move(dest);
    o.kind = OptionKind::SWITCH_FALSE;
    // When a plain switch writes to the same dest, the one registered first supplies the default,
    // as run() sets a default only where none is present yet.
    o.defaultValue = true;
    o.help = std::move(help);
    return addOption(std::move(o));
}

Option& OptionAdder::addValue(std::vector<std::string> flags, std::string dest, std::string metavar,
                              std::string help, Value defaultValue) {
    Option o;
    o.flags = std::move(flags);
    o.dest = std::move(dest);
    o.kind = OptionKind::VALUE;
    o.metavar = std::move(metavar);
    o.help = std::move(help);
    o.defaultValue = std::move(defaultValue);
    return addOption(std::move(o));
}

Option& OptionAdder::addOptionalValue(std::vector<std::string> flags, std::string dest,
                                      std::string metavar, Value constValue, std::string help,
                                      Value defaultValue) {
    // Such an option has three outcomes: defaultValue when the flag is absent, constValue when it
    // stands alone, and the converted word when one follows or is attached.
    Option o;
    o.flags = std::move(flags);
    o.dest = std::move(dest);
    o.kind = OptionKind::OPTIONAL_VALUE;
    o.metavar = std::move(metavar);
    o.constValue = std::move(constValue);
    o.help = std::move(help);
    o.defaultValue = std::move(defaultValue);
    return addOption(std::move(o));
}

Option& OptionAdder::addPositional(std::string dest, Nargs nargs, std::string metavar,
                                   std::string help, Value defaultValue) {
    Option o;
    o.dest = std::move(dest);
    o.kind = OptionKind::POSITIONAL;
    o.nargs = nargs;
    o.metavar = std::move(metavar);
    o.help = std::move(help);
    o.defaultValue = std::move(defaultValue);
    // The other two forms accept zero words, so they can never be missing.
    o.required = nargs == Nargs::ONE;
    return addOption(std::move(o));
}

Option& ArgumentGroup::addOption(Option option) {
    // Going through the parser checks the flags against those of all its groups, not just this
    // one.
    return parser_.registerOption(std::make_shared<Option>(std::move(option)), *this);
}

MutuallyExclusiveGroup& ArgumentGroup::addMutuallyExclusiveGroup(bool required) {
    // The parser owns the group through a unique_ptr, so the returned reference stays valid when
    // the vector grows.
    parser_.mutexGroups_.push_back(std::make_unique<MutuallyExclusiveGroup>(*this, required));
    return *parser_.mutexGroups_.back();
}

Option& MutuallyExclusiveGroup::addOption(Option option) {
    // A positional that must be present would clash with every other member on each parse, so it
    // is refused here. The list of commands is let through.
    if (option.isPositional() && option.kind != OptionKind::COMMANDS && option.nargs == Nargs::ONE)
        throw ValueError("mutually exclusive arguments must be optional");
    option.mutexGroup = this;
    // Only the group as a whole can be required; a member that was required by itself would rule
    // out its rivals.
    option.required = false;
    Option& added = container_.addOption(std::move(option));
    // addOption returns a plain reference, so the shared pointer is found again by address in the
    // group's own list.
    for (const auto& o : container_.options_)
        if (o.get() == &added) options_.push_back(o);
    return added;
}

ArgumentParser::ArgumentParser(std::string prog, std::string description, bool addHelp)
    : prog_(std::move(prog)), description_(std::move(description)) {
    // The order is fixed: addOption puts positionals in groups_[0] and the rest in groups_[1], and
    // addMutuallyExclusiveGroup uses groups_[1] too. Groups added later come after these.
    groups_.push_back(std::make_unique<ArgumentGroup>(*this, tr("positional arguments"), ""));
    groups_.push_back(std::make_unique<ArgumentGroup>(*this, tr("options"), ""));
    if (addHelp) {
        Option h;
        h.flags = {"-h", "--help"};
        h.dest = "help";
        h.kind = OptionKind::HELP;
        h.help = tr("show this help message and exit");
        addOption(std::move(h));
    }
}

Option& ArgumentParser::addOption(Option option) {
    bool positional = option.isPositional();
    ArgumentGroup& g = positional ? *groups_[0] : *groups_[1];
    return registerOption(std::make_shared<Option>(std::move(option)), g);
}

Option& ArgumentParser::registerOption(OptionPtr option, ArgumentGroup& group) {
    // Without a dest the name comes from the first flag with two dashes, else from the first flag:
    // "-n" and "--dry-run" give "dry_run", "-v" alone gives "v".
    if (option->dest.empty() && !option->flags.empty()) {
        std::string f = option->flags.front();
        for (const auto& fl : option->flags)
            if (fl.rfind("--", 0) == 0) {
                f = fl;
                break;
            }
        while (!f.empty() && f.front() == '-')
            f.erase(f.begin());
        std::replace(f.begin(), f.end(), '-', '_');
        option->dest = f;
    }
    // All flags are checked before one is entered, so a refused option leaves the parser as it
    // was.
    for (const auto& f : option->flags) {
        if (f.empty() || f[0] != '-')
            throw ValueError("invalid option string " + quoteForMessage(f) +
                             ": must start with a character '-'");
        if (flagMap_.count(f))
            throw ValueError("argument " + option->displayName() +
                             ": conflicting option string: " + f);
    }
    for (const auto& f : option->flags)
        flagMap_[f] = option;
    // An option that already has a group keeps it. One shared through includeParent therefore
    // still points to its group in the parent, though it is listed here as well.
    if (!option->group) option->group = &group;
    options_.push_back(option);
    group.options_.push_back(option);
    return *option;
}

ArgumentGroup& ArgumentParser::groupNamed(const std::string& title) {
    // Titles are compared as stored, which for the two built-in groups means after translation.
    for (auto& g : groups_)
        if (g->title_ == title) return *g;
    return addArgumentGroup(title);
}

ArgumentGroup& ArgumentParser::addArgumentGroup(std::string title, std::string description) {
    groups_.push_back(
        std::make_unique<ArgumentGroup>(*this, std::move(title), std::move(description)));
    return *groups_.back();
}

MutuallyExclusiveGroup& ArgumentParser::addMutuallyExclusiveGroup(bool required) {
    return groups_[1]->addMutuallyExclusiveGroup(required);
}

void ArgumentParser::includeParent(const ArgumentParser& parent) {
    // The Option objects are shared with the parent, not copied, so a later change to one shows in
    // both parsers. Parent groups are matched by title and created here if they are absent. A flag
    // that this parser already has makes registerOption throw.
    for (const auto& pg : parent.groups_) {
        ArgumentGroup& mine = groupNamed(pg->title_);
        for (const auto& o : pg->options_) {
            // A parser normally has a help flag of its own, and a second one would be a
            // conflicting flag.
            if (o->kind == OptionKind::HELP || o->kind == OptionKind::COMMANDS) continue;
            registerOption(o, mine);
        }
    }
    // A group belongs to one parser, so a new one is made around the same shared options. This has
    // to exist here because run() and formatUsage() look only at this parser's own list.
    for (const auto& pm : parent.mutexGroups_) {
        ArgumentGroup& mine = groupNamed(pm->container_.title_);
        auto copy = std::make_unique<MutuallyExclusiveGroup>(mine, pm->required_);
        copy->initial_ = pm->initial_;
        copy->options_ = pm->options_;
        mutexGroups_.push_back(std::move(copy));
    }
}

void ArgumentParser::enableCommands(std::string dest, std::string help) {
    // The first call wins: dest and help of a later one are ignored.
    if (commandsOption_) return;
    Option o;
    o.dest = std::move(dest);
    o.kind = OptionKind::COMMANDS;
    o.help = std::move(help);
    o.defaultValue = Value();
    Option& added = addOption(std::move(o));
    for (const auto& opt : options_)
        if (opt.get() == &added) commandsOption_ = opt;
}

ArgumentParser& ArgumentParser::addCommand(const std::string& name, std::string help) {
    // To choose another dest than "command", enableCommands has to be called before the first
    // addCommand.
    if (!commandsOption_) enableCommands("command", "");
    if (findCommand(name)) throw ValueError("conflicting subparser: " + name);
    auto p = std::make_shared<ArgumentParser>(prog_ + " " + name);
    // The subparser takes over the width as it is at this moment.
    p->width_ = width_;
    commands_.push_back(Command{name, std::move(help), p});
    // The choices mirror commands_, so check() turns away an unknown command word before
    // findCommand is asked for its parser.
    commandsOption_->choices.push_back(Choice{name, commands_.back().help});
    return *p;
}

std::vector<const ArgumentGroup*> ArgumentParser::groups() const {
    std::vector<const ArgumentGroup*> out;
    for (const auto& g : groups_)
        out.push_back(g.get());
    return out;
}

const Option* ArgumentParser::findFlag(const std::string& flag) const {
    // The match is exact. Shortened and attached spellings are left to parseOptional.
    auto it = flagMap_.find(flag);
    return it == flagMap_.end() ? nullptr : it->second.get();
}

ArgumentParser* ArgumentParser::findCommand(const std::string& name) const {
    for (const auto& c : commands_)
        if (c.name == name) return c.parser.get();
    return nullptr;
}

// Two columns are kept free, so a terminal of 80 gives 78. A width_ of 0 or less means that the
// terminal is asked on each call.
int ArgumentParser::width() const { return (width_ > 0 ? width_ : terminalWidth()) - 2; }

// The working state of one parse. In pattern the letter at position i stands for words[i]: O for
// an option, A for an argument, - for the first "--". As positions agree, the length of a regex
// match is also a count of words.
struct ArgumentParser::ParseState {
    struct OptTuple {
        const Option* opt = nullptr; // nullptr: an option no one knows
        std::string flag;
        std::optional<std::string> explicitArg;
    };

    // Both references are borrowed, so the parser and the words must outlive the state;
    // parseInternal keeps it on its own stack.
    const ArgumentParser& self;
    const std::vector<std::string>& words;
    Arguments ns;
    std::string pattern;
    // Keyed by word index and kept sorted, which run() needs to find the next and the last option.
    std::map<long, OptTuple> optionIndices;
    std::vector<const Option*> positionals;
    // seen holds each option acted on, even one filled from its default, and settles what is
    // missing. seenNonDefault leaves the defaults out and settles conflicts and required groups.
    std::set<const Option*> seen;
    std::set<const Option*> seenNonDefault;
    std::map<const Option*, std::vector<const Option*>> conflicts;
    // Names set by words rather than by defaults. An outer parser uses them to decide which of a
    // command's values may replace its own.
    std::set<std::string> explicitDests;
    std::vector<std::string> extras;
    // Words a command could not use, held back so that they are listed after this parser's own
    // extras.
    std::vector<std::string> commandExtras;

    // Decides if a word is an option, trying exact spellings first and guesses later; an empty
    // result means a plain argument. A result whose opt is null is an option that no one knows,
    // which ends in extras and is not offered to a positional.
    std::optional<OptTuple> parseOptional(const std::string& w) const {
        if (w.empty() || w[0] != '-') return std::nullopt;
        if (const Option* o = self.findFlag(w)) return OptTuple{o, w, std::nullopt};
        // A lone "-" is a plain argument unless it is registered as a flag, which the lookup above
        // would have found.
        if (w.size() == 1) return std::nullopt;
        // The first '=' splits the word, so "--set=a=b" has the value "a=b". "--set=" has an empty
        // value, which still counts as one.
        auto eq = w.find('=');
        if (eq != std::string::npos) {
            std::string flag = w.substr(0, eq);
            if (const Option* o = self.findFlag(flag)) return OptTuple{o, flag, w.substr(eq + 1)};
        }
        if (w[1] != '-') {
            // A single-dash flag with its value attached: "-nname".
            std::vector<OptTuple> found;
            // "-nfoo" is -n with "foo" attached, while "-na" is also the beginning of a flag
            // "-name". With both -n and -name registered, "-na" is therefore ambiguous and
            // refused. Flags with two dashes cannot match here, so they have to be written out in
            // full.
            std::string shortPrefix = w.substr(0, 2);
            for (const auto& [flag, opt] : self.flagMap_) {
                if (flag == shortPrefix)
                    found.push_back({opt.get(), flag, w.substr(2)});
                else if (flag.rfind(w, 0) == 0)
                    found.push_back({opt.get(), flag, std::nullopt});
            }
            if (found.size() > 1) {
                std::vector<std::string> names;
                for (const auto& f : found)
                    names.push_back(f.flag);
                throw ArgError{tr("ambiguous option: ") + w + tr(" could match ") +
                               joined(names, ", ")};
            }
            if (found.size() == 1) return found.front();
        }
        // "-5" is a value as long as no registered flag looks like a number itself. Once a flag
        // such as -1 exists, other words of this form count as unknown options.
        if (looksLikeNegativeNumber(w)) {
            bool negativeLikeFlags = false;
            for (const auto& [flag, opt] : self.flagMap_)
                negativeLikeFlags = negativeLikeFlags || looksLikeNegativeNumber(flag);
            if (!negativeLikeFlags) return std::nullopt;
        }
        // A word with a blank in it is more likely text that happens to begin with a dash than a
        // mistyped flag.
        if (w.find(' ') != std::string::npos) return std::nullopt;
        return OptTuple{nullptr, w, std::nullopt};
    }

    Value convert(const Option& opt, const std::string& word) const {
        if (!opt.type) return Value(word);
        // Only ArgumentTypeError becomes a message about the option; another exception from the
        // converter passes through unchanged.
        try {
            return opt.type(word);
        } catch (const ArgumentTypeError& e) {
            failFor(opt, e.what());
        }
    }

    void check(const Option& opt, const Value& v) const {
        // The test comes after conversion and compares strings only, so an option with both
        // choices and a converter needs the converter to return strings.
        if (opt.choices.empty()) return;
        for (const auto& c : opt.choices)
            if (v.isString() && v.asString() == c.value) return;
        std::vector<std::string> quoted;
        for (const auto& c : opt.choices)
            quoted.push_back(quoteForMessage(c.value));
        std::string shown = v.isString() ? quoteForMessage(v.asString()) : v.toString();
        failFor(opt,
                tr("invalid choice: ") + shown + tr(" (choose from ") + joined(quoted, ", ") + ")");
    }

    // The value for the words an option took, and whether it is merely the default.
    std::pair<Value, bool> values(const Option& opt, std::vector<std::string> a) const {
        // The "--" among a positional's words has done its work once the options are told apart,
        // so the first is dropped. A command keeps it, because its own parser has to find it
        // again.
        if (opt.kind != OptionKind::COMMANDS) {
            auto dd = std::find(a.begin(), a.end(), "--");
            if (dd != a.end()) a.erase(dd);
        }
        bool optionalNargs = opt.kind == OptionKind::OPTIONAL_VALUE ||
                             (opt.kind == OptionKind::POSITIONAL && opt.nargs == Nargs::OPTIONAL);
        // An option given without a value takes constValue and counts as given. An optional
        // positional takes its default and does not; a string default is converted and checked as
        // if it had been typed.
        if (a.empty() && optionalNargs) {
            if (opt.kind == OptionKind::OPTIONAL_VALUE) return {opt.constValue, false};
            Value v = cloneValue(opt.defaultValue);
            if (v.isString()) {
                v = convert(opt, v.asString());
                check(opt, v);
            }
            return {v, true};
        }
        if (a.empty() && opt.kind == OptionKind::POSITIONAL && opt.nargs == Nargs::ZERO_OR_MORE) {
            if (!opt.defaultValue.isNull()) return {cloneValue(opt.defaultValue), true};
            return {Value(List{}), false};
        }
        switch (opt.kind) {
        case OptionKind::SWITCH_TRUE:
        case OptionKind::SWITCH_FALSE:
        case OptionKind::HELP:
            return {Value(), false};
        case OptionKind::COMMANDS: {
            check(opt, Value(a.front()));
            List l;
            for (const auto& w : a)
                l.emplace_back(w);
            return {Value(std::move(l)), false};
        }
        default:
            break;
        }
        // One word gives a plain value, except for ZERO_OR_MORE, which gives a list for a single
        // word too.
        if (a.size() == 1 &&
            (opt.kind != OptionKind::POSITIONAL || opt.nargs != Nargs::ZERO_OR_MORE)) {
            Value v = convert(opt, a.front());
            check(opt, v);
            return {v, false};
        }
        List l;
        for (const auto& w : a) {
            Value v = convert(opt, w);
            check(opt, v);
            l.push_back(std::move(v));
        }
        return {Value(std::move(l)), false};
    }

    // Records the option, turns its words into a value and stores that under dest. An option that
    // occurs twice comes through here twice, and the later value replaces the earlier one.
    void takeAction(const Option& opt, const std::vector<std::string>& args) {
        seen.insert(&opt);
        auto [value, isDefault] = values(opt, args);
        // Rivals clash only if both really took something; a positional filled from its default
        // does not count. The option may be entered before the lookup because run() never lists it
        // as its own rival.
        if (!isDefault) {
            seenNonDefault.insert(&opt);
            auto it = conflicts.find(&opt);
            if (it != conflicts.end())
                for (const Option* c : it->second)
                    if (seenNonDefault.count(c))
                        failFor(opt, tr("not allowed with argument ") + c->displayName());
        }
        switch (opt.kind) {
        case OptionKind::SWITCH_TRUE:
            ns.set(opt.dest, true);
            break;
        case OptionKind::SWITCH_FALSE:
            ns.set(opt.dest, false);
            break;
        case OptionKind::HELP:
            // This ends the parse at once, so later words are not acted on and missing arguments
            // are not reported. All words have been classified by then, so an ambiguous option is
            // still reported first.
            throw HelpRequested(self.formatHelp());
        case OptionKind::COMMANDS: {
            const List& l = value.asList();
            std::string name = l.front().asString();
            ns.set(opt.dest, name);
            ArgumentParser* sub = self.findCommand(name);
            // The command word itself is left out; what follows it, options included, is parsed
            // afresh by the subparser with its own flags.
            std::vector<std::string> rest;
            for (std::size_t i = 1; i < l.size(); ++i)
                rest.push_back(l[i].asString());
            // The subparser reports the names that its words set, including those set by commands
            // nested in it.
            std::vector<std::string> subExplicit;
            ParseOutcome out = sub->parseInternal(rest, &subExplicit);
            // Values given before the command word survive the command's defaults.
            for (const auto& [key, v] : *out.args.dict()) {
                // With "--port 1" before the command word and a default of 2 in the command, port
                // stays 1. A "--port 3" after the command word wins over both.
                bool subGave =
                    std::find(subExplicit.begin(), subExplicit.end(), key) != subExplicit.end();
                if (subGave || !explicitDests.count(key)) ns.set(key, v);
                // Passing the name on lets a parser above this one treat it as given too.
                if (subGave) explicitDests.insert(key);
            }
            commandExtras.insert(commandExtras.end(), out.extras.begin(), out.extras.end());
            explicitDests.insert(opt.dest);
            return;
        }
        default:
            ns.set(opt.dest, value);
            break;
        }
        if (!isDefault) explicitDests.insert(opt.dest);
    }

    long matchArgument(const Option& opt, const std::string& pat) const {
        // The match is tied to the start of pat, and group 1 gives the number of words. A VALUE
        // option followed by "O" or by nothing fails with "expected one argument", while a switch
        // matches the empty string and takes 0.
        std::regex re(nargsPattern(opt));
        std::smatch m;
        if (!std::regex_search(pat, m, re, std::regex_constants::match_continuous)) {
            bool optional = opt.kind == OptionKind::OPTIONAL_VALUE ||
                            (opt.kind == OptionKind::POSITIONAL && opt.nargs == Nargs::OPTIONAL);
            failFor(opt,
                    optional ? tr("expected at most one argument") : tr("expected one argument"));
        }
        return static_cast<long>(m.length(1));
    }

    std::vector<long> matchPartial(const std::vector<const Option*>& acts,
                                   const std::string& pat) const {
        // Tries all remaining positionals as one joined expression and drops the last one until
        // the rest fits. Matching them together lets a greedy one give words back: on "AAA",
        // ZERO_OR_MORE followed by ONE takes 2 and 1. Group j belongs to positional j, as each
        // adds one group.
        for (std::size_t i = acts.size(); i > 0; --i) {
            std::string p;
            for (std::size_t j = 0; j < i; ++j)
                p += nargsPattern(*acts[j]);
            std::regex re(p);
            std::smatch m;
            if (std::regex_search(pat, m, re, std::regex_constants::match_continuous)) {
                std::vector<long> out;
                for (std::size_t j = 1; j <= i; ++j)
                    out.push_back(static_cast<long>(m.length(j)));
                return out;
            }
        }
        return {};
    }

    // Gives the words from start on to as many positionals as fit, and returns the index after the
    // last word taken, or start if none was. Filled positionals leave the list, even those that
    // took zero words, so they are not tried again.
    long consumePositionals(long start) {
        auto counts = matchPartial(positionals, pattern.substr(static_cast<std::size_t>(start)));
        for (std::size_t i = 0; i < counts.size(); ++i) {
            std::vector<std::string> a(words.begin() + start, words.begin() + start + counts[i]);
            start += counts[i];
            takeAction(*positionals[i], a);
        }
        positionals.erase(positionals.begin(),
                          positionals.begin() + static_cast<long>(counts.size()));
        return start;
    }

    long consumeOptional(long start) {
        OptTuple t = optionIndices.at(start);
        const Option* opt = t.opt;
        std::string flag = t.flag;
        std::optional<std::string> explicitArg = t.explicitArg;
        std::vector<std::pair<const Option*, std::vector<std::string>>> todo;
        long stop = start;
        while (true) {
            // An unknown option takes just itself, as there is no way to know if it wants a value;
            // the arguments after it are offered to the positionals.
            if (!opt) {
                extras.push_back(words[static_cast<std::size_t>(start)]);
                return start + 1;
            }
            if (explicitArg) {
                // The attached text is tried as one single argument: the pattern "A" gives 1 for
                // an option that takes a value and 0 for a switch.
                long count = matchArgument(*opt, "A");
                // For "-vn5" with a switch -v and a value option -n, -v is queued, the loop goes
                // round with "-n" and "5", and -n takes "5". In "-vn 5" nothing stays attached, so
                // -n looks at the next word instead. A long switch as in "--quiet=1" does not
                // enter here and fails below.
                if (count == 0 && flag.size() > 1 && flag[1] != '-' && !explicitArg->empty()) {
                    // Single-dash switches run together: "-hx".
                    todo.push_back({opt, {}});
                    std::string next = std::string(1, flag[0]) + (*explicitArg)[0];
                    std::string rest = explicitArg->substr(1);
                    if (const Option* o = self.findFlag(next)) {
                        opt = o;
                        flag = next;
                        explicitArg = rest.empty() ? std::nullopt : std::optional(rest);
                        continue;
                    }
                    failFor(*opt, tr("ignored explicit argument ") + quoteForMessage(*explicitArg));
                }
                if (count == 1) {
                    stop = start + 1;
                    todo.push_back({opt, {*explicitArg}});
                    break;
                }
                failFor(*opt, tr("ignored explicit argument ") + quoteForMessage(*explicitArg));
            }
            // The slice begins behind the option itself and is empty when that was the last word.
            // For a value option this then fails in matchArgument.
            long first = start + 1;
            long count = matchArgument(*opt, pattern.substr(static_cast<std::size_t>(first)));
            stop = first + count;
            todo.push_back(
                {opt, std::vector<std::string>(words.begin() + first, words.begin() + stop)});
            break;
        }
        for (const auto& [o, a] : todo)
            takeAction(*o, a);
        return stop;
    }

    // Runs the parse in a fixed order: defaults, rivals, one letter for each word, sharing out the
    // words, then the checks for what is missing. The pattern must be complete before words are
    // shared out, because every match looks ahead in it.
    void run() {
        for (const auto& o : self.options_) {
            if (o->kind == OptionKind::HELP) continue;
            // When several options share a dest, the first one registered supplies the default.
            if (!ns.contains(o->dest)) ns.set(o->dest, cloneValue(o->defaultValue));
        }
        // Each pair is entered both ways, so a clash is found whichever of the two comes second.
        for (const auto& g : self.mutexGroups_)
            for (const auto& a : g->options_)
                for (const auto& b : g->options_)
                    if (a != b) conflicts[a.get()].push_back(b.get());

        bool afterDashes = false;
        // "-n 5 file -- -x" becomes "OAA-A". After the first "--" every word is an argument,
        // another "--" included.
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (afterDashes) {
                pattern += 'A';
            } else if (words[i] == "--") {
                pattern += '-';
                afterDashes = true;
            } else if (auto t = parseOptional(words[i])) {
                optionIndices[static_cast<long>(i)] = *t;
                pattern += 'O';
            } else {
                pattern += 'A';
            }
        }
        // Positionals are filled in the order of registration, whichever group they are in.
        for (const auto& o : self.options_)
            if (o->isPositional()) positionals.push_back(o.get());

        // The loop must stop at the last option: beyond it lower_bound would return the end
        // iterator, which cannot be dereferenced.
        long maxOption = optionIndices.empty() ? -1 : optionIndices.rbegin()->first;
        long start = 0;
        while (start <= maxOption) {
            long next = optionIndices.lower_bound(start)->first;
            // There are arguments before the next option. If the positionals take some, the new
            // position is looked at afresh; a command takes all the remaining words, which ends
            // the loop.
            if (start != next) {
                long end = consumePositionals(start);
                if (end > start) {
                    start = end;
                    continue;
                }
                start = end;
            }
            // No positional wanted these words, so they become extras and the option behind them
            // gets its turn.
            if (!optionIndices.count(start)) {
                extras.insert(extras.end(), words.begin() + start, words.begin() + next);
                start = next;
            }
            start = consumeOptional(start);
        }
        // This call is needed even with no words left, so that positionals which accept none can
        // take their defaults.
        long stop = consumePositionals(start);
        extras.insert(extras.end(), words.begin() + stop, words.end());

        std::vector<std::string> missing;
        // A string default is converted only here, so a default that does not convert causes no
        // error when a value was given. Comparing ns with the default skips a dest that another
        // option or a command has changed meanwhile.
        for (const auto& o : self.options_) {
            if (o->kind == OptionKind::HELP || seen.count(o.get())) continue;
            if (o->required) {
                missing.push_back(o->displayName());
            } else if (o->type && o->defaultValue.isString() && !explicitDests.count(o->dest) &&
                       ns.get(o->dest) == o->defaultValue) {
                ns.set(o->dest, convert(*o, o->defaultValue.asString()));
            }
        }
        if (!missing.empty())
            throw ArgError{tr("the following arguments are required: ") + joined(missing, ", ")};
        // A member filled from its default does not satisfy a required group, hence seenNonDefault
        // and not seen.
        for (const auto& g : self.mutexGroups_) {
            if (!g->required_) continue;
            bool any = false;
            for (const auto& o : g->options_)
                any = any || seenNonDefault.count(o.get());
            if (!any) {
                std::vector<std::string> names;
                for (const auto& o : g->options_)
                    names.push_back(o->displayName());
                throw ArgError{tr("one of the arguments ") + joined(names, " ") +
                               tr(" is required")};
            }
        }
        extras.insert(extras.end(), commandExtras.begin(), commandExtras.end());
    }
};

// Commands call this and not parseKnownArgs, so an ArgError from a nested parser climbs to the
// outermost one and is shown with the usage of that parser.
ParseOutcome ArgumentParser::parseInternal(const std::vector<std::string>& words,
                                           std::vector<std::string>* explicitDests) const {
    // Aggregate initialisation goes by the order of declaration, so self, words and ns have to
    // stay the first three fields.
    ParseState st{*this, words, Arguments(), {}, {}, {}, {}, {}, {}, {}, {}, {}};
    st.run();
    if (explicitDests) explicitDests->assign(st.explicitDests.begin(), st.explicitDests.end());
    return ParseOutcome{st.ns, st.extras};
}

ParseOutcome ArgumentParser::parseKnownArgs(const std::vector<std::string>& words) const {
    // HelpRequested is not caught here and reaches the caller. Words that nobody took are returned
    // in extras and are no failure at this level.
    try {
        return parseInternal(words, nullptr);
    } catch (const ArgError& e) {
        throw makeError(e.message);
    }
}

// The strict form: leftover words, those of a command included, are an error that names them all.
Arguments ArgumentParser::parseArgs(const std::vector<std::string>& words) const {
    ParseOutcome out = parseKnownArgs(words);
    if (!out.extras.empty())
        throw makeError(tr("unrecognized arguments: ") + joined(out.extras, " "));
    return out.args;
}

UsageError ArgumentParser::makeError(const std::string& message) const {
    return UsageError(message, formatUsage(), prog_);
}

namespace {

struct UsageParts {
    std::vector<std::string> optionals;
    std::vector<std::string> positionals;
};

// A value option with the dest port gives "[--port PORT]" when it is optional, and "--port PORT"
// when it is required or inside a group. Only the first flag is shown, to keep the usage short.
std::string usagePart(const Option& opt, bool inGroup) {
    if (opt.isPositional()) {
        std::string part = formatArgs(opt, metavarOf(opt, opt.dest));
        if (opt.kind == OptionKind::COMMANDS && opt.metavar.empty()) {
            std::vector<std::string> names;
            for (const auto& c : opt.choices)
                names.push_back(c.value);
            part = "{" + joined(names, ",") + "} ...";
        }
        // The group draws a bracket of its own, so "[FILE]" becomes "FILE" inside it.
        if (inGroup && part.size() > 1 && part.front() == '[' && part.back() == ']')
            part = part.substr(1, part.size() - 2);
        return part;
    }
    std::string part = opt.flags.front();
    std::string args = formatArgs(opt, metavarOf(opt, upper(opt.dest)));
    if (!args.empty()) part += " " + args;
    if (!opt.required && !inGroup) part = "[" + part + "]";
    return part;
}

// Fills lines with whole parts. With an indent of 4 and a textWidth of 20, "[-h]" brings lineLen
// to 8; "[--port PORT]" would make it 8 + 1 + 13 = 22, so it opens a new line. A part that is too
// long by itself still gets a line.
std::vector<std::string> getLines(const std::vector<std::string>& parts, const std::string& indent,
                                  const std::string* prefix, int textWidth) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // The count starts one short, because each part adds a blank that the first on a line does not
    // have. With a prefix the first line is measured from the prefix width instead of the indent.
    long lineLen = prefix ? static_cast<long>(displayWidth(*prefix)) - 1
                          : static_cast<long>(indent.size()) - 1;
    for (const auto& part : parts) {
        if (lineLen + 1 + static_cast<long>(part.size()) > textWidth && !line.empty()) {
            lines.push_back(indent + joined(line, " "));
            line.clear();
            lineLen = static_cast<long>(indent.size()) - 1;
        }
        line.push_back(part);
        lineLen += static_cast<long>(part.size()) + 1;
    }
    if (!line.empty()) lines.push_back(indent + joined(line, " "));
    // The caller puts the prefix where the indent of the first line was, so that indent is cut
    // off.
    if (prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
    return lines;
}

// Makes the left column of the help, where each flag is repeated with its argument, as in "-p
// PORT, --port PORT".
std::string invocation(const Option& opt) {
    if (opt.kind == OptionKind::COMMANDS) {
        if (!opt.metavar.empty()) return opt.metavar;
        std::vector<std::string> names;
        for (const auto& c : opt.choices)
            names.push_back(c.value);
        return "{" + joined(names, ",") + "}";
    }
    if (opt.isPositional()) return metavarOf(opt, opt.dest);
    std::string args = formatArgs(opt, metavarOf(opt, upper(opt.dest)));
    std::vector<std::string> parts;
    for (const auto& f : opt.flags)
        parts.push_back(args.empty() ? f : f + " " + args);
    return joined(parts, ", ");
}

} // namespace

std::string ArgumentParser::formatUsage() const {
    const std::string prefix = tr("usage: ");
    const std::size_t prefixWidth = static_cast<std::size_t>(displayWidth(prefix));
    int textWidth = width();
    UsageParts parts;
    // Options come before positionals here, whatever the order of registration, and both keep
    // their own order.
    std::vector<const Option*> ordered;
    for (const auto& o : options_)
        if (!o->isPositional()) ordered.push_back(o.get());
    for (const auto& o : options_)
        if (o->isPositional()) ordered.push_back(o.get());

    std::set<const Option*> done;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const Option* o = ordered[i];
        if (done.count(o)) continue;
        auto& bucket = o->isPositional() ? parts.positionals : parts.optionals;
        // The groups are searched for the member rather than read from option->mutexGroup, which
        // for an option shared by a parent still points to the parent's group.
        const MutuallyExclusiveGroup* g = nullptr;
        for (const auto& mg : mutexGroups_)
            for (const auto& m : mg->options_)
                if (m.get() == o) g = mg.get();
        // A group is shown as one bracket when its members stand together.
        bool together = false;
        // The size test keeps ordered[i + k] in range. Members with other options between them are
        // shown one by one, without a common bracket.
        if (g && i + g->options_.size() <= ordered.size()) {
            together = true;
            for (std::size_t k = 0; k < g->options_.size(); ++k)
                together = together && ordered[i + k] == g->options_[k].get();
        }
        if (g && together && g->options_.size() > 1) {
            std::vector<std::string> inner;
            for (const auto& m : g->options_) {
                inner.push_back(usagePart(*m, true));
                done.insert(m.get());
            }
            bucket.push_back((g->required_ ? "(" : "[") + joined(inner, " | ") +
                             (g->required_ ? ")" : "]"));
            continue;
        }
        bucket.push_back(usagePart(*o, false));
        done.insert(o);
    }

    std::vector<std::string> all = parts.optionals;
    all.insert(all.end(), parts.positionals.begin(), parts.positionals.end());
    std::string usage = all.empty() ? prog_ : prog_ + " " + joined(all, " ");
    if (static_cast<int>(prefixWidth + usage.size()) > textWidth) {
        std::vector<std::string> lines;
        // With a textWidth of 78 and the seven columns of "usage: ", a program name of up to 51
        // characters keeps its arguments beside it, as 58 is below 58.5. Further lines are
        // indented to begin under the first argument.
        if (prefixWidth + prog_.size() <= 0.75 * textWidth) {
            std::string indent = spaces(prefixWidth + prog_.size() + 1);
            if (!parts.optionals.empty()) {
                std::vector<std::string> first{prog_};
                first.insert(first.end(), parts.optionals.begin(), parts.optionals.end());
                lines = getLines(first, indent, &prefix, textWidth);
                auto more = getLines(parts.positionals, indent, nullptr, textWidth);
                lines.insert(lines.end(), more.begin(), more.end());
            } else if (!parts.positionals.empty()) {
                std::vector<std::string> first{prog_};
                first.insert(first.end(), parts.positionals.begin(), parts.positionals.end());
                lines = getLines(first, indent, &prefix, textWidth);
            } else {
                lines = {prog_};
            }
        } else {
            // A long program name stands alone on the first line, with the arguments below it. If
            // they need more than one line, options and positionals are laid out separately, so
            // that the positionals start on a fresh line.
            std::string indent = spaces(prefixWidth);
            lines = getLines(all, indent, nullptr, textWidth);
            if (lines.size() > 1) {
                lines = getLines(parts.optionals, indent, nullptr, textWidth);
                auto more = getLines(parts.positionals, indent, nullptr, textWidth);
                lines.insert(lines.end(), more.begin(), more.end());
            }
            lines.insert(lines.begin(), prog_);
        }
        usage = joined(lines, "\n");
    }
    return prefix + usage + "\n";
}

std::string ArgumentParser::formatHelp() const {
    const int w = width();
    // The help column starts at 24 at the latest. On a narrow terminal it moves left to leave 20
    // columns for the help, but not below 4.
    const int maxHelpPosition = std::min(24, std::max(w - 20, 4));
    std::size_t longest = 0;
    // All options are measured before one is printed, so the help lines up across sections. The 2
    // and 4 are the indents that formatItem gets for options and commands.
    for (const auto& o : options_) {
        longest = std::max(longest, invocation(*o).size() + 2);
        if (o->kind == OptionKind::COMMANDS)
            for (const auto& c : o->choices)
                longest = std::max(longest, c.value.size() + 4);
    }
    // If -h is the only option and w is 78, "-h, --help" makes longest 10 + 2, so helpPosition is
    // 14 and helpWidth is 64.
    const int helpPosition = std::min(static_cast<int>(longest) + 2, maxHelpPosition);
    const int helpWidth = std::max(w - helpPosition, 11);

    auto formatItem = [&](const std::string& header, const std::string& help, int indent) {
        // This is the room for the header, less the indent and the two blanks that part it from
        // the help.
        const int actionWidth = helpPosition - indent - 2;
        std::string out;
        int indentFirst = 0;
        if (help.empty()) {
            out = spaces(static_cast<std::size_t>(indent)) + header + "\n";
            return out;
        }
        // Compared as int because actionWidth can be negative: helpPosition 4 with indent 4 gives
        // -2. As size_t that would be huge and every header would seem to fit. A header that is
        // too long gets a line of its own, with the help starting on the next.
        if (static_cast<int>(header.size()) <= actionWidth) {
            out = spaces(static_cast<std::size_t>(indent)) + header +
                  spaces(static_cast<std::size_t>(actionWidth) - header.size()) + "  ";
        } else {
            out = spaces(static_cast<std::size_t>(indent)) + header + "\n";
            indentFirst = helpPosition;
        }
        auto lines = wrapText(help, helpWidth);
        // Help made of white space alone yields no lines, and a header still waiting for its
        // newline gets it here.
        if (lines.empty()) return out + (out.back() == '\n' ? "" : "\n");
        out += spaces(static_cast<std::size_t>(indentFirst)) + lines[0] + "\n";
        for (std::size_t i = 1; i < lines.size(); ++i)
            out += spaces(static_cast<std::size_t>(helpPosition)) + lines[i] + "\n";
        return out;
    };

    std::string out = formatUsage() + "\n";
    if (!description_.empty()) {
        for (const auto& l : wrapText(description_, std::max(w, 11)))
            out += l + "\n";
        out += "\n";
    }
    for (const auto& g : groups_) {
        if (g->options_.empty()) continue;
        // Newlines are added freely around sections, since the loop at the end removes the
        // surplus.
        std::string section = "\n" + g->title_ + ":\n";
        if (!g->description_.empty()) {
            for (const auto& l : wrapText(g->description_, std::max(w - 2, 11)))
                section += "  " + l + "\n";
            section += "\n";
        }
        for (const auto& o : g->options_) {
            section += formatItem(invocation(*o), o->help, 2);
            if (o->kind == OptionKind::COMMANDS)
                for (const auto& c : o->choices)
                    section += formatItem(c.value, c.display, 4);
        }
        out += section + "\n";
    }
    // Blank lines never come more than one at a time, and the text ends with one newline.
    std::string collapsed;
    // Counts newlines in a row. Two of them make one blank line, so the third and later ones are
    // dropped.
    int run = 0;
    for (char c : out) {
        if (c == '\n') {
            if (++run > 2) continue;
        } else {
            run = 0;
        }
        collapsed += c;
    }
    while (!collapsed.empty() && collapsed.back() == '\n')
        collapsed.pop_back();
    std::size_t lead = collapsed.find_first_not_of('\n');
    collapsed = lead == std::string::npos ? "" : collapsed.substr(lead);
    return collapsed + "\n";
}

// These names are the "kind" values in describe(), so changing one changes that output. The return
// after the switch covers a value outside the enumerators.
const char* toString(OptionKind kind) {
    switch (kind) {
    case OptionKind::SWITCH_TRUE:
        return "switch";
    case OptionKind::SWITCH_FALSE:
        return "negatedSwitch";
    case OptionKind::VALUE:
        return "value";
    case OptionKind::OPTIONAL_VALUE:
        return "optionalValue";
    case OptionKind::POSITIONAL:
        return "positional";
    case OptionKind::HELP:
        return "help";
    case OptionKind::COMMANDS:
        return "commands";
    }
    return "value";
}

const char* toString(Nargs nargs) {
    switch (nargs) {
    case Nargs::ONE:
        return "1";
    case Nargs::OPTIONAL:
        return "?";
    case Nargs::ZERO_OR_MORE:
        return "*";
    }
    return "1";
}

// Gives the declarations as plain data and calls itself on each subparser for the commands.
// Defaults appear as declared, so a string default is shown before its converter has run.
Dict ArgumentParser::describe() const {
    auto describeOption = [](const Option& o) {
        List flags;
        for (const auto& f : o.flags)
            flags.emplace_back(f);
        List choices;
        for (const auto& c : o.choices)
            choices.emplace_back(Dict{{"value", c.value}, {"display", c.display}});
        Dict hints;
        for (const auto& [k, v] : o.hints)
            hints.set(k, v);
        // A converter is a function and cannot be written as data, so "converted" tells only if
        // there is one.
        Dict d{{"flags", Value(std::move(flags))},
               {"dest", o.dest},
               {"kind", toString(o.kind)},
               {"default", o.defaultValue},
               {"const", o.constValue},
               {"choices", Value(std::move(choices))},
               {"metavar", o.metavar},
               {"help", o.help},
               {"required", o.required},
               {"converted", static_cast<bool>(o.type)},
               {"hints", Value(std::move(hints))}};
        // The other kinds fix their own number of words, so nargs would say nothing about them.
        if (o.kind == OptionKind::POSITIONAL) d.set("nargs", toString(o.nargs));
        return d;
    };
    List groups;
    for (const auto& g : groups_) {
        List opts;
        for (const auto& o : g->options_)
            opts.emplace_back(describeOption(*o));
        groups.emplace_back(Dict{{"title", g->title_},
                                 {"description", g->description_},
                                 {"options", Value(std::move(opts))}});
    }
    List mutex;
    for (const auto& m : mutexGroups_) {
        List dests;
        for (const auto& o : m->options_)
            dests.emplace_back(o->dest);
        mutex.emplace_back(Dict{{"required", m->required_},
                                {"initial", m->initial_},
                                {"dests", Value(std::move(dests))}});
    }
    List commands;
    for (const auto& c : commands_)
        commands.emplace_back(
            Dict{{"name", c.name}, {"help", c.help}, {"parser", Value(c.parser->describe())}});
    return Dict{{"prog", prog_},
                {"description", description_},
                {"groups", Value(std::move(groups))},
                {"mutuallyExclusive", Value(std::move(mutex))},
                {"commands", Value(std::move(commands))}};
}

} // namespace pwk
