// The root command `qo` with its global flags and command groups.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qo/atrium/atrium.h"
#include "cmd/qo/composition/composition.h"
#include "cmd/qo/config/config.h"
#include "cmd/qo/controlplane/controlplane.h"
#include "cmd/qo/ctx/ctx.h"
#include "cmd/qo/dependency/dependency.h"
#include "cmd/qo/example/example.h"
#include "cmd/qo/group/group.h"
#include "cmd/qo/kvd/kvd.h"
#include "cmd/qo/profile/profile.h"
#include "cmd/qo/docs.h"
#include "cmd/qo/login/login.h"
#include "cmd/qo/mirror/mirror.h"
#include "cmd/qo/organization/organization.h"
#include "cmd/qo/repository/repository.h"
#include "cmd/qo/robot/robot.h"
#include "cmd/qo/team/team.h"
#include "cmd/qo/token/token.h"
#include "cmd/qo/project/project.h"
#include "cmd/qo/query/query.h"
#include "cmd/qo/resource/resource.h"
#include "cmd/qo/runner/runner.h"
#include "cmd/qo/space/space.h"
#include "cmd/qo/support-bundle/supportbundle.h"
#include "cmd/qo/tests/test.h"
#include "cmd/qo/trace/trace.h"
#include "cmd/qo/version/version.h"
#include "cmd/qo/xpkg/xpkg.h"
#include "cmd/qo/xpls/xpls.h"
#include "cmd/qo/xrd/xrd.h"
#include "cmd/qo/operation/operation.h"
#include "cmd/qo/function/function.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"

namespace qo::cmd {

// `qo help`: prints the program's help.
struct HelpCmd {
  Status Run(qo::cli::Context& ctx) const;
};

// `qo license`: one information line naming the licence.
struct LicenseCmd {
  Status Run(qoterm::Printer& printer) const;
};

// `qo completion`: prints the shell commands registering the completion for
// the login shell, then ends the process.
struct CompletionCmd {
  bool uninstall = false;
  static void Describe(qo::cli::Schema<CompletionCmd>& s);
  Status BeforeApply(qo::cli::Context& ctx) const;
};

// `qo alpha`: the hidden group of alpha commands.
struct AlphaCmd {
  qo::cli::Lazy<controlplane::Cmd> controlplane;
  qo::cli::Lazy<tracecmd::Cmd> trace;
  qo::cli::Lazy<querycmd::QueryCmd> query;
  qo::cli::Lazy<querycmd::GetCmd> get;
  qo::cli::Lazy<xpkg::Cmd> xpkg;
  qo::cli::Lazy<atrium::Cmd> atrium_;

  static void Describe(qo::cli::Schema<AlphaCmd>& s);
  Status BeforeReset(qo::cli::Context& ctx) const;
};

// The root command.
struct Root {
  std::string format;
  bool quiet = false;
  bool silent = false;
  std::optional<bool> pretty;

  // Set by the telemetry initialisation, read by the exit routine.
  bool otel_debug = false;
  // Built by AfterApply, read by the signal watcher.
  std::shared_ptr<qoterm::Printer> printer;

  // In the order of the help listing. Each is built when a command line
  // reaches it (cli::Lazy).
  qo::cli::Lazy<::qo::cmd::organization::Cmd> organization;
  qo::cli::Lazy<::qo::cmd::token::Cmd> token;
  qo::cli::Lazy<::qo::cmd::team::Cmd> team;
  qo::cli::Lazy<::qo::cmd::robot::Cmd> robot;
  qo::cli::Lazy<::qo::cmd::repository::Cmd> repository;
  qo::cli::Lazy<controlplane::Cmd> controlplane;
  qo::cli::Lazy<group::Cmd> group_;
  qo::cli::Lazy<project::Cmd> project;
  qo::cli::Lazy<::qo::cmd::dependency::Cmd> dependency;
  qo::cli::Lazy<composition::Cmd> composition;
  qo::cli::Lazy<::qo::cmd::operation::Cmd> operation;
  qo::cli::Lazy<::qo::cmd::functioncmd::Cmd> function;
  qo::cli::Lazy<::qo::cmd::example::Cmd> example;
  qo::cli::Lazy<::qo::cmd::xrd::Cmd> xrd;
  qo::cli::Lazy<::qo::cmd::testcmd::Cmd> test;
  qo::cli::Lazy<space::Cmd> space_;
  qo::cli::Lazy<::qo::cmd::mirror::Cmd> mirror;
  qo::cli::Lazy<::qo::cmd::kvd::Cmd> kvd;
  qo::cli::Lazy<ctxcmd::Cmd> ctx_;
  qo::cli::Lazy<resourcecmd::Cmd> resource;
  qo::cli::Lazy<profilecmd::Cmd> profile;
  qo::cli::Lazy<CompletionCmd> completion;
  qo::cli::Lazy<config::Cmd> config;
  qo::cli::Lazy<HelpCmd> help;
  qo::cli::Lazy<LicenseCmd> license;
  qo::cli::Lazy<::qo::cmd::login::LoginCmd> login;
  qo::cli::Lazy<::qo::cmd::login::LogoutCmd> logout;
  qo::cli::Lazy<version::Cmd> version_;
  qo::cli::Lazy<AlphaCmd> alpha_;
  qo::cli::Lazy<DocsCmd> generate_docs;
  qo::cli::Lazy<supportbundle::Cmd> support_bundle;
  qo::cli::Lazy<xpkg::Cmd> xpkg;
  qo::cli::Lazy<::qo::cmd::xpls::Cmd> xpls;

  static void Describe(qo::cli::Schema<Root>& s);
  Status BeforeReset(qo::cli::Context& ctx, qo::cli::Node& element);
  Status AfterApply(qo::cli::Context& ctx);

 private:
  // Telemetry of the run and the command span; filled in with telemetry.
  Status InitTelemetry(qo::cli::Context& ctx);
  Status StartCommandSpan(qo::cli::Context& ctx);
  // Builds and binds the `Context` of the deepest command on the path that
  // requires one; filled in with the session.
  Status BindMorvaneContext(qo::cli::Context& ctx);
};

// Runs further command lines in-process on a fresh `Root`.
class RootCommandRunner : public runner::CommandRunner {
 public:
  Status RunCommand(const ctx::Ctx& ctx, const std::vector<std::string>& args) override;
};

// The program's help printer: two columns fitted to the console, the long
// description rendered for the terminal.
Status HelpPrinter(const qo::cli::HelpOptions& options, qo::cli::Context& ctx);

// The root's long description attached after parsing.
std::string RootDetail();

}  // namespace qo::cmd
