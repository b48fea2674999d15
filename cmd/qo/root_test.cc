// The root command's hooks and bindings, parsed in-process.
#include "cmd/qo/root.h"

#include <gtest/gtest.h>

#include "cmd/qo/telemetry.h"
#include "internal/feature/maturity.h"
#include "lib/fs/fs.h"
#include "testing/peer/peer.h"

namespace qo::cmd {
namespace {

std::string Contents(std::FILE* f) { return peer::ReadAll(f); }

// Shared setup for in-process parsing. HOME and DO_NOT_TRACK are changed in the real environment,
// because configuration and telemetry read them there, while variables behind flags go through the
// `getenv` option.
class RootTest : public ::testing::Test {
 protected:
  // Runs read and write the configuration file below HOME: a private one,
  // with telemetry off unless a test turns it on.
  void SetUp() override {
    out_ = std::tmpfile();
    home_env_.emplace("HOME", home_.str());
    no_track_.emplace("DO_NOT_TRACK", "1");
  }
  void TearDown() override { std::fclose(out_); }
  qo::cli::Options MakeOptions() {
    qo::cli::Options o;
    o.name = "qo";
    o.out = out_;
    o.help = HelpPrinter;
    // Records the status instead of ending the process, so a test goes on after `--help` or a
    // completed exit.
    o.exit = [this](int s) { exit_status_ = s; };
    // Hides the environment of the machine from flags such as `--pretty`.
    o.getenv = [](const std::string&) { return std::nullopt; };
    return o;
  }
  // Declared before the HOME override, so that on destruction the override goes first and the
  // directory it names goes after.
  peer::TempDir home_{"qo-root-home"};
  std::optional<peer::ScopedEnv> home_env_;
  std::optional<peer::ScopedEnv> no_track_;
  std::FILE* out_;
  std::optional<int> exit_status_;
};

// Checks that AfterApply binds one printer under its three interfaces, and that `license` prints
// as information: the text appears without flags and is gone with `-q` or `--silent`.
TEST_F(RootTest, AfterApplyBindsPrinterRunnerAndLevel) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  std::vector<Case> cases = {
      {{"license"}, "qo is licensed under the Apache License 2.0: https://www.apache.org/licenses/LICENSE-2.0\n"},
      {{"-q", "license"}, ""},
      {{"--silent", "license"}, ""},
  };
  for (const auto& c : cases) {
    Root root;
    // A separate file for each case, so that Contents returns the output of that run alone.
    std::FILE* out = std::tmpfile();
    auto o = MakeOptions();
    o.out = out;
    auto parser = qo::cli::Parser::New(root, o);
    ASSERT_TRUE(parser.has_value()) << parser.error().Message();
    auto ctx = (*parser)->Parse(c.args);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
    auto& b = (*ctx)->bindings();
    ASSERT_NE(b.Get<qoterm::Printer>(), nullptr);
    EXPECT_EQ(b.Get<qoterm::Printer>(), root.printer.get());
    // Converted to the interface before comparing, since a base class pointer may hold another
    // address than the pointer to the whole object.
    EXPECT_EQ(b.Get<qoterm::ResultPrinter>(), static_cast<qoterm::ResultPrinter*>(root.printer.get()));
    EXPECT_EQ(b.Get<qoterm::SpinnerPrinter>(), static_cast<qoterm::SpinnerPrinter*>(root.printer.get()));
    EXPECT_NE(b.Get<runner::CommandRunner>(), nullptr);
    ASSERT_NE(b.Get<feature::Maturity>(), nullptr);
    EXPECT_EQ(*b.Get<feature::Maturity>(), feature::kStable);
    ASSERT_TRUE((*ctx)->Run().has_value());
    EXPECT_EQ(Contents(out), c.out);
    std::fclose(out);
  }
}

// The cases run from weakest to strongest source. In the last one the environment says true and
// the flag false, and the flag wins.
TEST_F(RootTest, PrettyFollowsFlagThenEnvironmentThenConsole) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    bool pretty;
  };
  // Output here is a file, never a console.
  std::vector<Case> cases = {
      {{"license"}, std::nullopt, false},
      {{"license", "--pretty"}, std::nullopt, true},
      {{"license"}, "true", true},
      {{"license", "--pretty=false"}, "true", false},
  };
  for (const auto& c : cases) {
    Root root;
    auto o = MakeOptions();
    o.getenv = [&](const std::string& k) { return k == "PRETTY" ? c.env : std::nullopt; };
    auto parser = qo::cli::Parser::New(root, o);
    ASSERT_TRUE(parser.has_value());
    auto ctx = (*parser)->Parse(c.args);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
    // The concrete class of the printer is what shows the chosen mode, as `license` is parsed here
    // but not run.
    EXPECT_EQ(dynamic_cast<qoterm::PrettyPrinter*>(root.printer.get()) != nullptr, c.pretty);
  }
}

TEST_F(RootTest, AlphaBindsAlphaLevel) {
  Root root;
  auto o = MakeOptions();
  std::optional<feature::Maturity> seen;
  // Stands in for the help printer to capture the level bound at the moment help is printed, after
  // the hooks of both the root and `alpha` have run.
  o.help = [&](const qo::cli::HelpOptions&, qo::cli::Context& ctx) {
    if (auto* m = ctx.bindings().Get<feature::Maturity>()) seen = *m;
    return Ok();
  };
  auto parser = qo::cli::Parser::New(root, o);
  ASSERT_TRUE(parser.has_value());
  auto ctx = (*parser)->Parse({"alpha", "--help"});
  // The exit handler merely records the status, so Parse returns an error rather than a context
  // although help succeeded.
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(exit_status_, 0);
  EXPECT_EQ(seen, feature::kAlpha);
}

// A run declares only the commands on its path, so a faulty declaration
// elsewhere would surface only when that command is used: every command of
// the tree is declared here.
TEST_F(RootTest, EveryCommandDeclaresItselfWithoutFault) {
  Root root;
  auto parser = qo::cli::Parser::New(root, MakeOptions());
  ASSERT_TRUE(parser.has_value()) << parser.error().Message();
  // Builds the lazy commands that a normal parse would leave unbuilt; CheckModel then examines the
  // full tree.
  auto all = (*parser)->Model().ExpandAll();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  auto checked = (*parser)->CheckModel();
  EXPECT_TRUE(checked.has_value()) << checked.error().Message();
  // Guards against an expansion that succeeds but leaves most of the tree out.
  EXPECT_GT((*parser)->Model().Leaves(false).size(), 100u);
}

TEST_F(RootTest, RootCommandRunnerParsesAndRunsAFreshTree) {
  struct Case {
    std::vector<std::string> args;
    int status;  // 0: success
    std::string message;
  };
  // Covers a run that succeeds and three command line faults: a bad enum value, an unknown command
  // and an unknown flag. The faults must come back as errors with status 80.
  std::vector<Case> cases = {
      {{"-q", "license"}, 0, ""},
      {{"--format", "xml", "-q", "license"}, 80, "--format must be one of"},
      {{"nope"}, 80, "unexpected argument nope"},
      {{"completion", "--bad"}, 80, "unknown flag --bad"},
  };
  RootCommandRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto st = runner.RunCommand(ctx::Background(), c.args);
    if (c.status == 0) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      // A success carries no error, so the checks below must not reach for one.
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(ExitStatus(st.error()), c.status);
    EXPECT_NE(st.error().Message().find(c.message), std::string::npos) << st.error().Message();
  }
}

// Every nested run initialises telemetry again and makes its own span the
// current one; the span is named after the running program's file name.
TEST_F(RootTest, NestedRunsMakeTheirOwnSpanCurrent) {
  RootCommandRunner runner;
  // Nothing listens on port 1 of the loopback address: exports fail fast.
  ASSERT_TRUE(runner.RunCommand(ctx::Background(), {"-q", "config", "set", "telemetry.endpoint", "127.0.0.1:1"}));
  // Both settings are saved in the private home directory, where the later runs read them.
  ASSERT_TRUE(runner.RunCommand(ctx::Background(), {"-q", "config", "set", "telemetry.insecure", "true"}));
  ::unsetenv("DO_NOT_TRACK");
  const std::string program = fs::Base(fs::Executable().value());

  ASSERT_TRUE(runner.RunCommand(ctx::Background(), {"-q", "license"}));
  // Kept across the next run, both to compare with its client and span and to shut this client
  // down at the end, when it is no longer the current one.
  auto first_client = CurrentTelemetryClient();
  auto first_span = CurrentCommandSpan();
  ASSERT_TRUE(first_client && first_span);
  ASSERT_TRUE(first_span->IsRecording());
  EXPECT_EQ(first_span->Data().name, program + "-license");

  ASSERT_TRUE(runner.RunCommand(ctx::Background(), {"-q", "config", "get"}));
  EXPECT_NE(CurrentTelemetryClient(), first_client);
  ASSERT_NE(CurrentCommandSpan(), first_span);
  // The command path is joined with dashes, so `config get` gives `-config-get`; the flag `-q`
  // leaves no trace in the name.
  EXPECT_EQ(CurrentCommandSpan()->Data().name, program + "-config-get");

  // One deadline covers both shutdowns, so together they get a second. Their results are ignored
  // because the endpoint cannot accept an export.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(1));
  (void)first_client->Shutdown(c);
  (void)CurrentTelemetryClient()->Shutdown(c);
}

}  // namespace
}  // namespace qo::cmd
