#include "cmd/qo/root.h"

#include <unistd.h>

#include <cstdlib>

#include "cmd/qo/frame.h"
#include "internal/feature/maturity.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/forms.h"
#include "internal/qoterm/terminal.h"
#include "internal/style/markdown.h"
#include "lib/cli/complete.h"
#include "lib/cli/help.h"

namespace qo::cmd {

namespace {
constexpr const char* kConfigureGroup = "Configure qo";
constexpr const char* kDevelopGroup = "Develop with Crossplane";
}  // namespace

void cli::Describe(qo::cli::Schema<cli>& s) {
  s.Flag(&cli::format, "format")
      .Enum({"default", "json", "yaml"})
      .Default("default")
      .Help("Format for get/list commands. Can be: json, yaml, default");
  s.Flag(&cli::quiet, "quiet")
      .Short('q')
      .Help("Suppress all informational output. Command results will still be printed.");
  s.Flag(&cli::silent, "silent").Help("Suppress all output.");
  s.Flag(&cli::pretty, "pretty").Env({"PRETTY"}).Help("Pretty print output.");

  s.Cmd(&cli::completion, "completion").Group(kConfigureGroup).Help("Generate shell autocompletions");
  s.Cmd(&cli::config, "config").Group(kConfigureGroup).Help("Manage global configuration settings.");
  s.Cmd(&cli::help, "help").Group(kConfigureGroup).Help("Show help.");
  s.Cmd(&cli::license, "license").Group(kConfigureGroup).Help("Show license information.");
  s.Cmd(&cli::project, "project").Group(kDevelopGroup).Help("Manage Morvane development projects.");
  s.Cmd(&cli::alpha_, "alpha").Hidden().Help("Alpha features. Commands may be removed in future releases.");
  s.Cmd(&cli::generate_docs, "generate-docs").Hidden().Help("Generate documentation in YAML format.");
}

Status cli::BeforeReset(qo::cli::Context& ctx, qo::cli::Node& element) {
  ctx.Bind(std::make_shared<feature::Maturity>(feature::kStable));
  if (ctx.Selected() == &ctx.parser().Model()) return feature::HideMaturity(element, feature::kStable);
  return Ok();
}

Status cli::AfterApply(qo::cli::Context& ctx) {
  bool pretty_mode = pretty.has_value() ? *pretty : qoterm::IsConsole(fileno(ctx.Stdout()));
  auto out = qoterm::FileWriter(ctx.Stdout());
  auto info = quiet || silent ? qoterm::DiscardWriter() : out;
  auto result = silent ? qoterm::DiscardWriter() : out;
  printer = qoterm::NewPrinter(info, result, format, pretty_mode);
  ctx.BindTo<qoterm::Printer, qoterm::ResultPrinter, qoterm::SpinnerPrinter>(printer);
  // An aborted form leaves through the exit routine.
  qoterm::SetExitFunc([](int status) { ExitRoutine(status); });
  ctx.BindTo<runner::CommandRunner>(std::make_shared<RootCommandRunner>());
  QO_TRY(InitTelemetry(ctx));
  QO_TRY(StartCommandSpan(ctx));
  return BindMorvaneContext(ctx);
}

Status cli::InitTelemetry(qo::cli::Context&) { return Ok(); }
Status cli::StartCommandSpan(qo::cli::Context&) { return Ok(); }
Status cli::BindMorvaneContext(qo::cli::Context& ctx) {
  auto bound = QO_TRY(morvane::BindContext(ctx));
  (void)bound;  // the span's "user" event comes with telemetry
  return Ok();
}

void alpha::Describe(qo::cli::Schema<alpha>&) {}

Status alpha::BeforeReset(qo::cli::Context& ctx) const {
  ctx.Bind(std::make_shared<feature::Maturity>(feature::kAlpha));
  return Ok();
}

Status helpCmd::Run(qo::cli::Context& ctx) const {
  auto parsed = ctx.parser().Parse({"--help"});
  if (!parsed) return Fail(parsed.error());
  return Ok();
}

Status licenseCmd::Run(qoterm::Printer& printer) const {
  printer.Println("qo is licensed under the Apache License 2.0: https://www.apache.org/licenses/LICENSE-2.0");
  return Ok();
}

void completionCmd::Describe(qo::cli::Schema<completionCmd>& s) {
  s.Flag(&completionCmd::uninstall, "uninstall").Help("Accepted for compatibility; changes nothing.");
}

Status completionCmd::BeforeApply(qo::cli::Context& ctx) const {
  const char* shell_env = std::getenv("SHELL");
  std::string shell = shell_env ? shell_env : "";
  if (auto slash = shell.rfind('/'); slash != std::string::npos) shell = shell.substr(slash + 1);
  auto script = qo::cli::RegistrationScript(shell, ctx.parser().options().name, ExecutablePath());
  if (!script) return Fail(script.error());
  std::fwrite(script->data(), 1, script->size(), ctx.Stdout());
  std::fflush(ctx.Stdout());
  return Fail(ctx.Exit(0));
}

Status RootCommandRunner::RunCommand(const ctx::Ctx& c, const std::vector<std::string>& args) {
  cli fresh;
  qo::cli::Options options;
  options.bindings.push_back([c](qo::cli::Bindings& b) { b.Bind(std::make_shared<ctx::Ctx>(c)); });
  auto parser = QO_TRY(qo::cli::Parser::New(fresh, std::move(options)));
  auto parsed = QO_TRY(parser->Parse(args));
  return parsed->Run();
}

std::string RootDetail() {
  return "# The Morvane CLI\n\n"
         "Please report issues and feature requests at https://github.com/morvane/qo/issues.\n";
}

Status helpPrinter(const qo::cli::HelpOptions&, qo::cli::Context& ctx) {
  qo::cli::HelpLayout layout;
  layout.width = qo::cli::ConsoleWidth(fileno(ctx.Stdout()));
  layout.render_markdown = [](std::string_view md) { return qo::style::RenderMarkdown(md); };
  std::string out;
  for (const auto& line : qo::cli::HelpLines(ctx, layout)) out += line + "\n";
  std::fwrite(out.data(), 1, out.size(), ctx.Stdout());
  std::fflush(ctx.Stdout());
  return Ok();
}

}  // namespace qo::cmd
