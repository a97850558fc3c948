/*
 * Compiles a catalogue's plural rule into a tree once and evaluates that tree for each count.
 * Parser reads the text by recursive descent, one method per precedence level from ternary down to
 * primary, each returning the node it built. eval then walks the tree on 64-bit integers, with 0
 * and 1 as the results of comparisons and logic, and answers nothing when a division has no
 * result. Text that does not parse throws ValueError from the constructor, so the error appears
 * when the rule is loaded and not at a lookup.
 */
#include "bases/I18n/PluralExpression.h"

#include <cctype>
#include <string>
#include <vector>

#include "bases/Kernel/Errors.h"

namespace pwk {

// The kind decides which fields count: Number uses value, Variable none, Not only a, Binary op
// with a and b, and Ternary a as the condition with b and c as its branches. A node owns its
// children.
struct PluralExpression::Node {
    enum class Kind { Number, Variable, Not, Binary, Ternary };
    Kind kind = Kind::Number;
    std::int64_t value = 0;
    std::string op;
    std::unique_ptr<Node> a, b, c;
};

namespace {

using Node = PluralExpression::Node;
using NodePtr = std::unique_ptr<Node>;

// Recursive descent with the C precedence of the operators a plural rule may use.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    NodePtr parseAll() {
        NodePtr node = ternary();
        skipSpace();
        // This refuses "2n": ternary stops after the 2 and leaves the n. Trailing spaces are
        // allowed.
        if (pos_ != text_.size()) fail("unexpected text");
        return node;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw ValueError("Invalid plural expression (" + std::string(what) + " at position " +
                         std::to_string(pos_) + "): " + std::string(text_));
    }
    void skipSpace() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
    }
    // Consumes the token if it comes next after spaces. On failure only those spaces are gone, so
    // callers can try one operator after another.
    bool accept(std::string_view token) {
        skipSpace();
        if (text_.substr(pos_, token.size()) != token) return false;
        // "<" must not swallow the first half of "<=", nor "!" that of "!=".
        if (token.size() == 1 && pos_ + 1 < text_.size() && text_[pos_ + 1] == '=' &&
            (token == "<" || token == ">" || token == "!" || token == "=")) {
            return false;
        }
        pos_ += token.size();
        return true;
    }
    static NodePtr binary(std::string op, NodePtr a, NodePtr b) {
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::Binary;
        n->op = std::move(op);
        n->a = std::move(a);
        n->b = std::move(b);
        return n;
    }

    // depth_ counts the ternary and "!" levels open at once. The outermost takes one, so 99 nested
    // parentheses pass and 100 fail. The last branch calls ternary again, so "1 ? 2 : 3 ? 4 : 5"
    // reads as "1 ? 2 : (3 ? 4 : 5)", as in C.
    NodePtr ternary() {
        // A hostile header of many "(" or "!" must not exhaust the stack.
        if (++depth_ > 100) fail("nested too deeply");
        struct Leave {
            int& d;
            ~Leave() { --d; }
        } leave{depth_};
        NodePtr cond = logicalOr();
        if (!accept("?")) return cond;
        NodePtr yes = ternary();
        if (!accept(":")) fail("expected ':'");
        NodePtr no = ternary();
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::Ternary;
        n->a = std::move(cond);
        n->b = std::move(yes);
        n->c = std::move(no);
        return n;
    }
    // The loop groups operators of one level to the left and, unlike nesting, leaves depth_ alone.
    // A long chain gives a tree about as deep as the chain, which the length limit in the
    // constructor bounds.
    NodePtr logicalOr() {
        NodePtr left = logicalAnd();
        while (accept("||"))
            left = binary("||", std::move(left), logicalAnd());
        return left;
    }
    NodePtr logicalAnd() {
        NodePtr left = equality();
        while (accept("&&"))
            left = binary("&&", std::move(left), equality());
        return left;
    }
    NodePtr equality() {
        NodePtr left = relational();
        for (;;) {
            if (accept("=="))
                left = binary("==", std::move(left), relational());
            else if (accept("!="))
                left = binary("!=", std::move(left), relational());
            else
                return left;
        }
    }
    // Comparisons chain as in C: "1 < n < 3" reads as "(1 < n) < 3" and is 1 for every n.
    NodePtr relational() {
        NodePtr left = additive();
        for (;;) {
            if (accept("<="))
                left = binary("<=", std::move(left), additive());
            else if (accept(">="))
                left = binary(">=", std::move(left), additive());
            else if (accept("<"))
                left = binary("<", std::move(left), additive());
            else if (accept(">"))
                left = binary(">", std::move(left), additive());
            else
                return left;
        }
    }
    NodePtr additive() {
        NodePtr left = multiplicative();
        for (;;) {
            if (accept("+"))
                left = binary("+", std::move(left), multiplicative());
            else if (accept("-"))
                left = binary("-", std::move(left), multiplicative());
            else
                return left;
        }
    }
    NodePtr multiplicative() {
        NodePtr left = unary();
        for (;;) {
            if (accept("*"))
                left = binary("*", std::move(left), unary());
            else if (accept("/"))
                left = binary("/", std::move(left), unary());
            else if (accept("%"))
                left = binary("%", std::move(left), unary());
            else
                return left;
        }
    }
    // "!" binds tighter than the binary operators, so "!n % 2" reads as "(!n) % 2". It calls
    // itself without passing through ternary, so it has to count its own depth.
    NodePtr unary() {
        if (accept("!")) {
            auto n = std::make_unique<Node>();
            n->kind = Node::Kind::Not;
            if (++depth_ > 100) fail("nested too deeply");
            n->a = unary();
            --depth_;
            return n;
        }
        return primary();
    }
    NodePtr primary() {
        skipSpace();
        if (accept("(")) {
            NodePtr inner = ternary();
            if (!accept(")")) fail("expected ')'");
            return inner;
        }
        if (pos_ < text_.size() && text_[pos_] == 'n') {
            // Only n itself is a name; "n10" and "nplurals" fail.
            ++pos_;
            if (pos_ < text_.size() &&
                (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
                fail("unknown name");
            }
            auto n = std::make_unique<Node>();
            n->kind = Node::Kind::Variable;
            return n;
        }
        if (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            std::int64_t value = 0;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
                // The test comes before the multiplication, so that value * 10 + 9 still fits.
                if (value > (INT64_MAX - 9) / 10) fail("number too large");
                value = value * 10 + (text_[pos_] - '0');
                ++pos_;
            }
            auto n = std::make_unique<Node>();
            n->value = value;
            return n;
        }
        fail(pos_ < text_.size() ? "unexpected character" : "unexpected end");
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// For "n%10==1 && n%100!=11 ? 0 : 1" and the count 21, the remainders are 1 and 21, so the
// condition is 1 and the result 0. For 11 the second comparison fails and the result is 1. An
// operand without a result leaves the whole operation without one.
std::optional<std::int64_t> eval(const Node& node, std::int64_t n) {
    switch (node.kind) {
    case Node::Kind::Number:
        return node.value;
    case Node::Kind::Variable:
        return n;
    case Node::Kind::Not: {
        auto v = eval(*node.a, n);
        if (!v) return std::nullopt;
        return *v == 0 ? 1 : 0;
    }
    case Node::Kind::Ternary: {
        auto cond = eval(*node.a, n);
        if (!cond) return std::nullopt;
        return eval(*(*cond != 0 ? node.b : node.c), n);
    }
    case Node::Kind::Binary:
        break;
    }
    auto left = eval(*node.a, n);
    if (!left) return std::nullopt;
    const std::string& op = node.op;
    // Decided before the right side is evaluated, as in C, so "n == 0 || 10 / n > 1" gives 1 for 0
    // instead of failing on the division.
    if (op == "||" && *left != 0) return 1;
    if (op == "&&" && *left == 0) return 0;
    auto right = eval(*node.b, n);
    if (!right) return std::nullopt;
    std::int64_t x = *left, y = *right;
    if (op == "||" || op == "&&") return y != 0 ? 1 : 0;
    if (op == "==") return x == y;
    if (op == "!=") return x != y;
    if (op == "<") return x < y;
    if (op == "<=") return x <= y;
    if (op == ">") return x > y;
    if (op == ">=") return x >= y;
    // Wrapping arithmetic: counts are small, and a hostile rule must not be undefined behaviour.
    auto ux = static_cast<std::uint64_t>(x), uy = static_cast<std::uint64_t>(y);
    if (op == "+") return static_cast<std::int64_t>(ux + uy);
    if (op == "-") return static_cast<std::int64_t>(ux - uy);
    if (op == "*") return static_cast<std::int64_t>(ux * uy);
    // Both cases are undefined in C++ for "/" and "%" alike, so the check stands before either.
    // The remainder keeps the sign of x: -1 % 10 is -1, which as a form index is refused by
    // MoCatalog.
    if (y == 0 || (x == INT64_MIN && y == -1)) return std::nullopt;
    if (op == "/") return x / y;
    return x % y;
}

} // namespace

// Picks form 0 for the count 1 and form 1 for any other count, zero included.
PluralExpression::PluralExpression() : PluralExpression("n != 1") {}

PluralExpression::PluralExpression(std::string_view expression) {
    // Real rules are under 200 characters; a bound keeps evaluation and teardown shallow.
    if (expression.size() > 1024) throw ValueError("Invalid plural expression: too long");
    root_ = Parser(expression).parseAll();
}

// Defaulted here and not in the header, because destroying the tree needs the full definition of
// Node.
PluralExpression::~PluralExpression() = default;
PluralExpression::PluralExpression(PluralExpression&&) noexcept = default;
PluralExpression& PluralExpression::operator=(PluralExpression&&) noexcept = default;

std::optional<std::int64_t> PluralExpression::evaluate(std::int64_t n) const {
    return eval(*root_, n);
}

} // namespace pwk
