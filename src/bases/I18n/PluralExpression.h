#pragma once

// The plural rule of a message catalogue: the C-like expression of its "Plural-Forms" header
// ("n%10==1 && n%100!=11 ? 0 : n != 0 ? 1 : 2"), parsed once and evaluated per count.
//
//   PluralExpression rule("n != 1");
//   rule.evaluate(2);   // 1

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace pwk {

class PluralExpression {
public:
    // The rule "n != 1" used by catalogues without a plural header.
    PluralExpression();
    // Parses `expression`; throws ValueError when it is not a valid rule.
    explicit PluralExpression(std::string_view expression);
    ~PluralExpression();
    PluralExpression(PluralExpression&&) noexcept;
    PluralExpression& operator=(PluralExpression&&) noexcept;

    // The form index for the count n; nothing on a division or modulo by zero.
    std::optional<std::int64_t> evaluate(std::int64_t n) const;

    struct Node;

private:
    std::unique_ptr<Node> root_;
};

} // namespace pwk
