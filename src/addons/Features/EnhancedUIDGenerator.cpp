/*
 * Picks the share's identifier on each call from a fresh copy of the manager's share values,
 * falling back to the wrapped generator.
 */
#include "addons/Features/EnhancedUIDGenerator.h"

#include "addons/Features/FeatureManager.h"
#include "bases/Utils/Strings.h"

namespace pwk {

std::string EnhancedUIDGenerator::generate() {
    auto values = manager_.shareValues();
    if (values.uidAlias && !values.uidAlias->empty() && !values.upload)
        return quoteAll(*values.uidAlias);
    return base_ ? base_->generate() : UIDGenerator::generate();
}

} // namespace pwk
