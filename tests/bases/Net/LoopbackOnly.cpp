// The tests of this program look up names that exist nowhere (name.invalid): they stay on
// loopback, the look-ups included.

#include "fixtures/LoopbackOnlyProgram.h"

namespace {

const auto* const loopbackOnly = pwk::testing::keepProgramOnLoopback();

} // namespace
