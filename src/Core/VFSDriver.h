#pragma once

// `share --vfs`: serves one local file or folder over the VFS protocol on the loopback address
// until the user stops it.

namespace pwk {

class Arguments;

// Runs the VFS share described by `args` (the validated `share` record); returns the exit code.
// A port that cannot be bound fails with the server's error before anything is printed.
int processVFS(Arguments& args);

} // namespace pwk
