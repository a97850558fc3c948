#pragma once

// The identifier generator of the feature addon: the share's alias, percent-encoded, unless
// the share is an upload or has no alias; the base generator's identifier otherwise.

#include <memory>
#include <string>

#include "bases/Progress/UIDGenerator.h"

namespace pwk {

class FeatureManager;

class EnhancedUIDGenerator : public UIDGenerator {
public:
    EnhancedUIDGenerator(FeatureManager& manager, std::unique_ptr<UIDGenerator> base)
        : manager_(manager), base_(std::move(base)) {}

    std::string generate() override;

private:
    FeatureManager& manager_;
    std::unique_ptr<UIDGenerator> base_;
};

} // namespace pwk
