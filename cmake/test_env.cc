// Linked into every test binary: exports the paths tests read from the
// environment (QO_BIN, QO_TEST_SRCDIR, QO_SOURCE_ROOT) when the runner has
// not set them, so a test binary runs the same under ctest and by hand.
#include <cstdlib>

namespace {
struct TestEnvironment {
  TestEnvironment() {
    setenv("QO_BIN", QO_TEST_QO_BIN, 0);
    setenv("QO_TEST_SRCDIR", QO_TEST_SRCDIR_PATH, 0);
    setenv("QO_SOURCE_ROOT", QO_TEST_SOURCE_ROOT, 0);
  }
} test_environment;
}  // namespace
