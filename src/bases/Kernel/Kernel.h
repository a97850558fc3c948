#pragma once

namespace pwk {

// Loads the kernel: the log level from PWK_LOGGING_LEVEL, the public version, and the
// process-wide event service with the whole application event
// catalogue. Called first by the entry point, and by test programs that need the catalogue.
// Safe to call more than once.
void loadKernel();

} // namespace pwk
