// The recipient checks an in-process run hands to the window with its link. Kept apart from
// the window tests: the command-line parser's header declares the same code constants.

#include "LiveChecks.h"

#include <memory>

#include "bases/Auth/RecipientAuth.h"

namespace pwk::gui {

Value livePickupChecks(const std::string& code) {
    auto live = std::make_shared<const RecipientAuth>(RecipientAuth::create("pickup", {}, code));
    return Value::object(live, "RecipientAuth");
}

} // namespace pwk::gui
