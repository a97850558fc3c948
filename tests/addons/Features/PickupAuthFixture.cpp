// The recipient checks of a pickup-code share, made apart from the tests that use them: the
// command-line parser's header those tests need names the same constants.

#include <memory>
#include <optional>
#include <string>

#include "bases/Auth/RecipientAuth.h"

namespace pwk::test {

std::shared_ptr<const RecipientAuth> pickupAuth(const std::string& code) {
    return std::make_shared<RecipientAuth>(RecipientAuth::create("pickup", std::nullopt, code));
}

} // namespace pwk::test
