#pragma once

// Folders and programs of this build tree that the tests use. Each test program gets their
// values from a small source file that the build writes (cmake/Pwk.cmake, pwk_build_paths), not
// from its compile commands: a command naming the checkout's folder would make every clone
// compile every test object anew where the compiler cache could serve it.
// Every test unit sees this header (the build includes it first); each macro is a const char*.

namespace pwk::build {
extern const char* const sourceDir;      // the source tree
extern const char* const binaryDir;      // the build tree, where pwk is
extern const char* const fixturesDir;    // tests/fixtures of the source tree
extern const char* const authDriver;     // the program an account rig runs (its tests only)
extern const char* const testCatalogues; // the I18n tests' compiled catalogues
extern const char* const progressDemo;   // the terminal bar's demo program
} // namespace pwk::build

#define PWK_SOURCE_DIR (::pwk::build::sourceDir)
#define PWK_BINARY_DIR (::pwk::build::binaryDir)
#define PWK_FIXTURES_DIR (::pwk::build::fixturesDir)
#define PWK_AUTH_DRIVER (::pwk::build::authDriver)
#define PWK_TEST_CATALOGUES (::pwk::build::testCatalogues)
#define PWK_PROGRESS_DEMO (::pwk::build::progressDemo)
