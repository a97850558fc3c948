#include "addons/GUI/Window/WxTestSupport.h"

namespace {

// One toolkit start for every test of the program.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new pwk::guitest::WxEnvironment());

} // namespace
