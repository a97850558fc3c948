#pragma once

// The wall clock as the records and events of a share carry it.

namespace pwk {

// Seconds since the Unix epoch, with the clock's fraction.
double wallClockSeconds();

} // namespace pwk
