// The tests of this program name the tunnel stand-ins' hosts (tunnel.test) and the service's
// public name: they stay on loopback, the look-ups included.

#include "fixtures/LoopbackOnlyProgram.h"

namespace {

const auto* const loopbackOnly = pwk::testing::keepProgramOnLoopback();

} // namespace
