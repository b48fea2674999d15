/*
 * Checks the building blocks of the command span in-process, without starting qo or a collector.
 * The environment is replaced by a map wrapped as a Getenv, and the command tree is put together
 * by hand from nodes and flags with fixed values. Spans come from a tracer on a provider built
 * with nullptr and are read back through Data(). The settings and endpoint tests go through tables
 * of input and expected result, comparing only the start of an error text because the cause after
 * it may vary.
 */
#include "cmd/qo/telemetry.h"

#include <gtest/gtest.h>

#include <map>

namespace qo::cmd {
namespace {

// The returned function owns its copy of the map, so a temporary may be passed. It keeps an absent
// variable (nullopt) apart from one set to an empty string, which the CI cases need.
Getenv EnvOf(std::map<std::string, std::string> env) {
  return [env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// The rows fix detection rules that are easy to break: GITHUB_ACTIONS counts with "true" but not
// with "yes", and CODEBUILD_BUILD_ID only together with AWS_REGION. Order matters too: BUILD_ID
// with PROJECT_ID gives Google Cloud Build, but adding BUILD_URL gives Jenkins, which therefore
// must win over it.
TEST(CiAttrs, EnvFlagAndFirstDetectedProvider) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<otel::Attribute> want;
  } cases[] = {
      {{}, {}},
      {{{"CI", ""}}, {}},
      {{{"CI", "1"}, {"GITHUB_ACTIONS", "true"}},
       {otel::Bool("ci.env", true), otel::String("ci.provider", "GitHub Actions")}},
      {{{"GITHUB_ACTIONS", "yes"}}, {}},
      {{{"TF_BUILD", "True"}, {"TRAVIS", "1"}}, {otel::String("ci.provider", "Azure Pipelines")}},
      {{{"CODEBUILD_BUILD_ID", "x"}}, {}},
      {{{"CODEBUILD_BUILD_ID", "x"}, {"AWS_REGION", "eu"}}, {otel::String("ci.provider", "AWS CodeBuild")}},
      {{{"BUILD_ID", "1"}, {"PROJECT_ID", "p"}}, {otel::String("ci.provider", "Google Cloud Build")}},
      {{{"BUILD_ID", "1"}, {"BUILD_URL", "u"}, {"PROJECT_ID", "p"}}, {otel::String("ci.provider", "Jenkins")}},
      {{{"TEAMCITY_VERSION", "2024"}}, {otel::String("ci.provider", "TeamCity")}},
      {{{"JB_SPACE_API_URL", "u"}}, {otel::String("ci.provider", "JetBrains Space")}},
  };
  for (const auto& c : cases) EXPECT_EQ(CiAttrs(EnvOf(c.env)), c.want) << c.env.size();
}

// A flag value with fixed texts. Set and Clear do nothing because these tests never parse a
// command line; whether a flag was given is stored in the Param itself.
class TextValue : public qo::cli::Value {
 public:
  explicit TextValue(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  Status Set(std::optional<std::string_view>) override { return Ok(); }
  void Clear() override {}
  std::vector<std::string> Texts() const override { return texts_; }

 private:
  std::vector<std::string> texts_;
};

// `def` keeps two cases apart: nullopt means no declared default, while an empty string is a
// declared default that happens to be empty. `mark` decides whether the value may appear in the
// span.
std::unique_ptr<qo::cli::Param> Flag(std::string name, bool set, std::optional<std::string> def, bool mark,
                                     std::vector<std::string> texts) {
  auto p = std::make_unique<qo::cli::Param>();
  p->name = std::move(name);
  p->set = set;
  p->default_value = std::move(def);
  p->telemetry = mark;
  p->value = std::make_unique<TextValue>(std::move(texts));
  return p;
}

TEST(CommandSpan, NameAndAttributesFromTheSelectedCommand) {
  qo::cli::Node root;
  root.type = qo::cli::NodeType::kApplication;
  root.name = "qo";
  auto group = std::make_unique<qo::cli::Node>();
  group->name = "mirror";
  // Parents are plain pointers, so the root on the stack has to outlive the nodes below it. The
  // command's full name is found by following them upwards.
  group->parent = &root;
  auto cmd = std::make_unique<qo::cli::Node>();
  cmd->name = "build-images";
  cmd->parent = group.get();
  // One flag per case: neither given nor defaulted, given with two texts, defaulted and marked,
  // defaulted to an empty string without the mark, and given without the mark.
  cmd->flags.push_back(Flag("unset", false, std::nullopt, true, {}));
  cmd->flags.push_back(Flag("language", true, std::nullopt, true, {"go", "python"}));
  cmd->flags.push_back(Flag("dry-run", false, "false", true, {"false"}));
  cmd->flags.push_back(Flag("output", false, "", false, {""}));
  cmd->flags.push_back(Flag("token", true, std::nullopt, false, {"secret"}));
  auto arg = std::make_unique<qo::cli::Param>();
  arg->name = "dir";
  cmd->positionals.push_back(std::move(arg));
  // Taken before the command is moved into its group. Moving the unique_ptr does not move the
  // node, so this reference and the parent pointers stay valid.
  const qo::cli::Node& selected = *cmd;
  group->children.push_back(std::move(cmd));
  root.children.push_back(std::move(group));

  otel::Tracer tracer(std::make_shared<otel::TracerProvider>(nullptr));
  auto span = CreateCommandSpan(tracer, selected, EnvOf({}));
  auto data = span->Data();
  EXPECT_EQ(data.name, "qo-mirror-build-images");
  // Four of the five flags count, because "unset" has no value. "output" and "token" are listed by
  // name only, so the text "secret" must not appear, and the two texts of "language" are joined
  // with a comma. The order of the attributes is compared too.
  std::vector<otel::Attribute> want{
      otel::String("command.full", "qo mirror build-images"),
      otel::String("command.name", "build-images"),
      otel::Strings("flags.set", {"language", "dry-run", "output", "token"}),
      otel::Int("flags.count", 4),
      otel::String("flags.values.language", "go,python"),
      otel::String("flags.values.dry-run", "false"),
      otel::Int("args.count", 1),
  };
  EXPECT_EQ(data.attributes, want);
}

TEST(TelemetryEndpoint, URLsReduceToHostAndPortOtherTextIsTakenWhole) {
  struct Case {
    std::string in;
    std::string want;  // empty: an error
  };
  // Scheme, path and query are dropped, no port is added when the URL has none, and a bracketed
  // IPv6 address passes unchanged. A space in the host makes the URL malformed.
  for (const Case& c : std::vector<Case>{
           {"otlp.morvane.io:443", "otlp.morvane.io:443"},
           {"https://collector.test:4317", "collector.test:4317"},
           {"https://collector.test:4317/v1/traces?x=1", "collector.test:4317"},
           {"http://collector.test", "collector.test"},
           {"127.0.0.1:4317", "127.0.0.1:4317"},
           {"localhost:4317", "localhost:4317"},
           {"[::1]:4317", "[::1]:4317"},
           {"http://bad host:1", ""},
       }) {
    SCOPED_TRACE(c.in);
    auto got = TelemetryEndpoint(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with("failed to parse telemetry endpoint: ")) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TelemetrySettings, DefaultsAndMalformedValues) {
  ::qo::config::Config empty;
  // Starts as true so that the check below proves the default false is really written to it.
  bool debug = true;
  auto d = ReadTelemetrySettings(empty, debug);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_FALSE(d->disabled);
  EXPECT_FALSE(d->insecure);
  EXPECT_FALSE(debug);
  EXPECT_EQ(d->endpoint, "otlp.morvane.io:443");
  EXPECT_EQ(d->identity, "");
  EXPECT_EQ(d->key.size(), 36u);

  struct Case {
    std::map<std::string, std::string> keys;
    std::string error;      // prefix; empty: reads
    bool debug_after = false;
  };
  // Some rows depend on the reading order. With debug "T" and insecure "2" the read fails, yet
  // debug is already stored as true. With a bad endpoint and debug "no", the endpoint error is the
  // one reported, because the endpoint is read before debug.
  for (const Case& c : std::vector<Case>{
           {{{"telemetry.disabled", "yes"}}, "failed to parse telemetry.disabled configuration: "},
           {{{"telemetry.debug", "on"}}, "failed to parse telemetry.debug configuration: "},
           {{{"telemetry.debug", "T"}, {"telemetry.insecure", "2"}},
            "failed to parse telemetry.insecure configuration: ", true},
           {{{"telemetry.endpoint", "http://a b"}, {"telemetry.debug", "no"}}, "failed to parse telemetry endpoint: "},
           {{{"telemetry.disabled", "True"}, {"telemetry.debug", "1"}, {"telemetry.insecure", "f"}}, "", true},
       }) {
    ::qo::config::Config cfg;
    for (const auto& [k, v] : c.keys) cfg.SetBaseConfiguration(k, v);
    bool got_debug = false;
    auto got = ReadTelemetrySettings(cfg, got_debug);
    EXPECT_EQ(got_debug, c.debug_after);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
  }
}

TEST(CommandSpan, ErrorStatusNamesTheInnermostCause) {
  static constexpr ErrorKind kDeep{"*deep.Error"};
  otel::Tracer tracer(std::make_shared<otel::TracerProvider>(nullptr));
  auto span = tracer.Start("x");
  // The status must carry the kind of the innermost error, "*deep.Error", neither its message
  // "boom" nor the text of the two wrappers.
  FailCommandSpan(*span, Wrap(Wrap(New("boom").WithKind(kDeep), "middle"), "outer"));
  EXPECT_EQ(span->Data().status, otel::StatusCode::kError);
  EXPECT_EQ(span->Data().status_message, "*deep.Error");
}

}  // namespace
}  // namespace qo::cmd
