// Linked into every test binary: exports the paths tests read from the
// environment (QO_BIN, QO_TEST_SRCDIR, QO_SOURCE_ROOT) when the runner has
// not set them, so a test binary runs the same under ctest and by hand; and
// fails any test that leaves HOME changed (use testing/peer's ScopedEnv),
// since the tests after it in the same binary would read another user's
// files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

std::optional<std::string> Home() {
  const char* v = std::getenv("HOME");
  return v ? std::optional<std::string>(v) : std::nullopt;
}

class HomeGuard : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { home_ = Home(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    std::optional<std::string> now = Home();
    if (now == home_) return;
    ADD_FAILURE() << info.test_suite_name() << "." << info.name() << " left HOME changed (was "
                  << home_.value_or("<unset>") << ", now " << now.value_or("<unset>") << "); restore it";
    // Put it back, so that one test's failure stays its own.
    if (home_) {
      setenv("HOME", home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> home_;
};

struct TestEnvironment {
  TestEnvironment() {
    setenv("QO_BIN", QO_TEST_QO_BIN, 0);
    setenv("QO_TEST_SRCDIR", QO_TEST_SRCDIR_PATH, 0);
    setenv("QO_SOURCE_ROOT", QO_TEST_SOURCE_ROOT, 0);
    ::testing::UnitTest::GetInstance()->listeners().Append(new HomeGuard);
  }
} test_environment;

}  // namespace
