/*
 * Tests the prompter without a real console. MemFile stands in for both streams and FakeTTY for
 * the terminal, so a test sets what is typed and then inspects the answer, the error and the text
 * written. InputYes is checked separately with a table of answers.
 */
#include "internal/input/input.h"

#include <gtest/gtest.h>

#include "testing/matchers/matchers.h"

namespace qo::input {
namespace {

// Serves reads from a fixed string and collects writes in `out`; with `fail_write` set, a write
// fails and records nothing.
class MemFile : public File {
 public:
  explicit MemFile(std::string in = "", bool fail_write = false) : in_(std::move(in)), fail_write_(fail_write) {}
  // An arbitrary number: FakeTTY ignores the descriptor it is given.
  int Fd() const override { return 7; }
  Result<size_t> Read(char* buf, size_t n) override {
    // Clamped to what remains, so a read at the end returns 0, which the prompter takes as end of
    // input.
    size_t k = std::min(n, in_.size() - pos_);
    std::copy_n(in_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  Status Write(std::string_view data) override {
    if (fail_write_) return Fail("broken pipe");
    out.append(data);
    return Ok();
  }
  std::string out;
  size_t consumed() const { return pos_; }

 private:
  std::string in_;
  size_t pos_ = 0;
  bool fail_write_;
};

class FakeTTY : public Tty {
 public:
  FakeTTY(bool terminal, std::string password) : terminal_(terminal), password_(std::move(password)) {}
  bool IsTerminal(int) override { return terminal_; }
  Result<std::string> ReadPassword(int) override { return password_; }

 private:
  bool terminal_;
  std::string password_;
};

TEST(PrompterTest, Answers) {
  struct Case {
    std::string name;
    bool terminal;
    bool sensitive;
    std::string typed;
    std::string password;
    std::string want;
    std::string error;
    std::string written;
  };
  // `typed` feeds the line reader and `password` the fake terminal, so a sensitive case leaves
  // `typed` empty. The refused case expects no output, which pins the terminal check before the
  // label is written.
  std::vector<Case> cases = {
      {"line trimmed", true, false, "  alice \t\nrest", "", "alice", "", "Username: "},
      {"password kept as typed", true, true, "", "  s3cret ", "  s3cret ", "", "Username: \n"},
      {"not a terminal writes nothing", false, false, "x\n", "", "", "refusing to prompt in non-interactive terminal",
       ""},
      {"end of input before a newline", true, false, "partial", "", "", "EOF", "Username: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = std::make_shared<MemFile>(c.typed);
    auto out = std::make_shared<MemFile>();
    DefaultPrompter p(in, out, std::make_shared<FakeTTY>(c.terminal, c.password));
    auto r = p.Prompt("Username", c.sensitive);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(out->out, c.written);
  }
}

// Two prompts share one input. If the first read ahead past "a\n", the second would not find "b".
TEST(PrompterTest, LeavesInputAfterTheLine) {
  auto in = std::make_shared<MemFile>("a\nb\n");
  DefaultPrompter p(in, std::make_shared<MemFile>(), std::make_shared<FakeTTY>(true, ""));
  EXPECT_THAT(p.Prompt("x", false), IsOkAndHolds("a"));
  EXPECT_THAT(p.Prompt("x", false), IsOkAndHolds("b"));
}

// Input is available, so the error can only come from writing the label.
TEST(PrompterTest, WriteErrorReturned) {
  DefaultPrompter p(std::make_shared<MemFile>("a\n"), std::make_shared<MemFile>("", true),
                    std::make_shared<FakeTTY>(true, ""));
  auto r = p.Prompt("x", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "broken pipe");
}

TEST(InputYesTest, Answers) {
  struct Case {
    std::string answer;
    bool want;
  };
  // " y" is refused because InputYes does not trim; answers from a non-sensitive Prompt arrive
  // already trimmed.
  for (const auto& c : std::vector<Case>{
           {"y", true}, {"Y", true}, {"yes", true}, {"Yellow", true}, {"", false}, {"n", false}, {" y", false},
           {"no", false}}) {
    EXPECT_EQ(InputYes(c.answer), c.want) << c.answer;
  }
}

}  // namespace
}  // namespace qo::input
