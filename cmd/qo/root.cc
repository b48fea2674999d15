/*
 * Declares the flags and subcommands of the root command and prepares a run before the selected
 * command executes. BeforeReset binds the stable maturity level; AfterApply then turns the parsed
 * flags into a printer, binds it with a command runner, and starts telemetry, the command span and
 * the Morvane context in that order. The telemetry client and the span are bound to the run and
 * also stored as the process-wide current ones, where the exit hooks find them. RootCommandRunner
 * takes the same path again on a fresh tree within the process, which replaces both current
 * values.
 */
#include "cmd/qo/root.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "cmd/qo/frame.h"
#include "cmd/qo/telemetry.h"
#include "internal/feature/maturity.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/forms.h"
#include "internal/qoterm/progress.h"
#include "internal/qoterm/terminal.h"
#include "internal/style/markdown.h"
#include "lib/cli/complete.h"
#include "lib/cli/help.h"
#include "lib/fs/stream.h"

namespace qo::cmd {

namespace {
constexpr const char* kConfigureGroup = "Configure qo";
constexpr const char* kDevelopGroup = "Develop with Crossplane";
constexpr const char* kResourcesGroup = "Manage Morvane Resources";
constexpr const char* kSpacesGroup = "Self-Hosted Spaces";
}  // namespace

void Root::Describe(qo::cli::Schema<Root>& s) {
  // A value outside the enum fails the parse, so `--format xml` ends with status 80 before a
  // command runs.
  s.Flag(&Root::format, "format")
      .Enum({"default", "json", "yaml"})
      .Default("default")
      .Help("Format for get/list commands. Can be: json, yaml, default");
  s.Flag(&Root::quiet, "quiet")
      .Short('q')
      .Default("false")
      .Help("Suppress all informational output. Command results will still be printed.");
  s.Flag(&Root::silent, "silent").Default("false").Help("Suppress all output.");
  // Has no default, so that an unset flag stays empty and AfterApply can tell it from
  // `--pretty=false`.
  s.Flag(&Root::pretty, "pretty").Env({"PRETTY"}).Help("Pretty print output.");

  // Help lists the groups in the order their first command is declared.
  s.Cmd(&Root::organization, "organization")
      .Aliases({"org"})
      .Group(kResourcesGroup)
      .Help("Interact with Morvane organizations.");
  s.Cmd(&Root::token, "token").Group(kResourcesGroup).Help("Interact with personal access tokens.");
  s.Cmd(&Root::team, "team").Group(kResourcesGroup).Help("Interact with teams.");
  s.Cmd(&Root::robot, "robot").Group(kResourcesGroup).Help("Interact with robots.");
  s.Cmd(&Root::repository, "repository")
      .Aliases({"repo"})
      .Group(kResourcesGroup)
      .Help("Interact with repositories.");
  s.Cmd(&Root::controlplane, "controlplane")
      .Aliases({"ctp"})
      .Group(kResourcesGroup)
      .Help("Interact with control planes.");
  s.Cmd(&Root::group_, "group").Group(kResourcesGroup).Help("Interact with groups inside Spaces.");
  // First command of its group, which places that group second in the help. By the same rule
  // `space` opens the third group and `completion` the fourth, while `kvd`, declared after
  // `space`, is still listed here.
  s.Cmd(&Root::project, "project").Group(kDevelopGroup).Help("Manage Morvane development projects.");
  s.Cmd(&Root::dependency, "dependency")
      .Aliases({"dep"})
      .Group(kDevelopGroup)
      .Help("Manage configuration dependencies.");
  s.Cmd(&Root::composition, "composition").Group(kDevelopGroup).Help("Manage Compositions.");
  s.Cmd(&Root::operation, "operation").Group(kDevelopGroup).Help("Manage Operations.");
  s.Cmd(&Root::function, "function").Group(kDevelopGroup).Help("Manage Functions.");
  s.Cmd(&Root::example, "example").Group(kDevelopGroup).Help("Manage Claim(XRC) or Composite Resource(XR).");
  s.Cmd(&Root::xrd, "xrd").Group(kDevelopGroup).Help("Manage XRDs from Composite Resources(XR) or Claims(XRC).");
  s.Cmd(&Root::test, "test").Group(kDevelopGroup).Help("Manage and run tests for projects.");
  s.Cmd(&Root::space_, "space").Group(kSpacesGroup).Help("Manage Morvane Spaces.");
  s.Cmd(&Root::kvd, "kvd").Group(kDevelopGroup).Help("Interact with KVD.");
  s.Cmd(&Root::ctx_, "ctx").Group(kResourcesGroup).Help("Select an Morvane kubeconfig context.");
  s.Cmd(&Root::resource, "resource")
      .Group(kResourcesGroup)
      .Help("Gather information about resources in a cluster or control plane.");
  s.Cmd(&Root::completion, "completion").Group(kConfigureGroup).Help("Generate shell autocompletions");
  s.Cmd(&Root::config, "config").Group(kConfigureGroup).Help("Manage global configuration settings.");
  s.Cmd(&Root::profile, "profile").Group(kConfigureGroup).Help("Manage configuration profiles.");
  s.Cmd(&Root::help, "help").Group(kConfigureGroup).Help("Show help.");
  s.Cmd(&Root::license, "license").Group(kConfigureGroup).Help("Show license information.");
  s.Cmd(&Root::login, "login")
      .Group(kConfigureGroup)
      .Help("Login to Morvane. Will attempt to launch a web browser by default. Use --username and --password flags "
            "for automations.");
  s.Cmd(&Root::logout, "logout").Group(kConfigureGroup).Help("Logout of Morvane.");
  s.Cmd(&Root::version_, "version").Group(kConfigureGroup).Help("Show current version.");
  s.Cmd(&Root::alpha_, "alpha").Hidden().Help("Alpha features. Commands may be removed in future releases.");
  s.Cmd(&Root::generate_docs, "generate-docs").Hidden().Help("Generate documentation in YAML format.");
  s.Cmd(&Root::mirror, "mirror")
      .Group("Utilities")
      .Help("Copy container images from upstream registries to local files or a private registry for "
            "offline/airgapped installations.");
  s.Cmd(&Root::support_bundle, "support-bundle").Group("Troubleshoot").Help("Collect support bundles for troubleshooting.");
  s.Cmd(&Root::xpls, "xpls").Group(kDevelopGroup).Help("Start xpls language server.");
  // Deprecated: kept out of help and completion, still runs.
  s.Cmd(&Root::xpkg, "xpkg")
      .Group(kDevelopGroup)
      .Maturity("deprecated")
      .Hidden()
      .Help("Deprecated. Please migrate to qo project or use the crossplane CLI.");
}

// Binds the stable level for the run; on the way to `qo alpha`, AlphaCmd::BeforeReset binds the
// alpha level over it. The tree is filtered only when the root itself is selected, as in `qo
// --help`.
Status Root::BeforeReset(qo::cli::Context& ctx, qo::cli::Node& element) {
  ctx.Bind(std::make_shared<feature::Maturity>(feature::kStable));
  if (ctx.Selected() == &ctx.parser().Model()) return feature::HideMaturity(element, feature::kStable);
  return Ok();
}

// Runs once the flags have their values. The printer is built first from those flags, and the span
// must be current before BindMorvaneContext, which adds an event to it.
Status Root::AfterApply(qo::cli::Context& ctx) {
  // Progress lines go where the user sees them: beside a data stream on
  // standard output, that is standard error.
  const bool progress_on_stderr =
      ctx.Selected() != nullptr && ctx.Selected()->Provided<qoterm::ProgressOnStderr>() != nullptr;
  std::FILE* progress = progress_on_stderr ? ctx.Stderr() : ctx.Stdout();
  // The flag or PRETTY decides when given. Otherwise the stream that carries progress is tested,
  // not standard output: a command with progress on standard error stays pretty while its results
  // are redirected to a file.
  bool pretty_mode = pretty.has_value() ? *pretty : qoterm::IsConsole(fileno(progress));
  auto out = qoterm::FileWriter(ctx.Stdout());
  // Both `--quiet` and `--silent` drop information, but only `--silent` drops results. Without
  // progress on standard error the two share one writer.
  auto info = quiet || silent ? qoterm::DiscardWriter() : progress_on_stderr ? qoterm::FileWriter(progress) : out;
  auto result = silent ? qoterm::DiscardWriter() : out;
  printer = qoterm::NewPrinter(info, result, format, pretty_mode);
  // One object serves all three interfaces, so a command can ask for the narrowest one it needs
  // and still obey the same flags.
  ctx.BindTo<qoterm::Printer, qoterm::ResultPrinter, qoterm::SpinnerPrinter>(printer);
  // An aborted form leaves through the exit routine.
  qoterm::SetExitFunc([](int status) { ExitRoutine(status); });
  ctx.BindTo<runner::CommandRunner>(std::make_shared<RootCommandRunner>());
  QO_TRY(InitTelemetry(ctx));
  QO_TRY(StartCommandSpan(ctx));
  return BindMorvaneContext(ctx);
}

namespace {

// Whether the selected command is `qo config ...`, which must run even when
// a telemetry key is malformed so that the key can be repaired.
bool UnderConfigCommand(qo::cli::Context& ctx) {
  const qo::cli::Node* root = &ctx.parser().Model();
  // Climbs from the selected command to the one directly below the root and compares that name.
  // For `qo config set` it passes `set` and stops at `config`; a deeper command that happens to be
  // called `config` does not count. With no selection, or the root itself selected, the answer is
  // false.
  for (const qo::cli::Node* n = ctx.Selected(); n != nullptr; n = n->parent) {
    if (n->parent == root) return n->name == "config";
  }
  return false;
}

}  // namespace

// Creates the telemetry client, makes it current and binds it with its tracer. A failure ends the
// process with status 1, except below `qo config`, where a disabled client takes its place.
Status Root::InitTelemetry(qo::cli::Context& ctx) {
  auto client = InitOTEL(otel_debug);
  if (!client) {
    // Standard error, so that JSON or YAML results on standard output stay
    // readable. The configuration commands run on without telemetry so that
    // a malformed key can be repaired; they report an unreadable file
    // themselves.
    bool repairable = UnderConfigCommand(ctx);
    // Silent in one case only: a configuration command facing an unreadable file, which it reports
    // itself.
    if (!repairable || !Is(client.error(), kConfigUnreadable)) {
      std::string line = fmt::format("Error initializing telemetry: {}\n", client.error());
      // Flushed first so that output already buffered comes before the error line when both
      // streams share a terminal.
      std::fflush(ctx.Stdout());
      std::fwrite(line.data(), 1, line.size(), ctx.Stderr());
      std::fflush(ctx.Stderr());
    }
    if (!repairable) {
      // _exit skips the flushing that a normal exit does, so buffered output would be lost without
      // this.
      std::fflush(nullptr);
      _exit(1);
    }
    // The disabled client lets the steps below bind a client and a tracer as usual, so later code
    // needs no separate case.
    client = otel::NewClient("", "qo-cli", "", {}, false, /*disabled=*/true, false, "");
    if (!client) return Fail(client.error());
  }
  SetCurrentTelemetryClient(*client);
  ctx.Bind<otel::Client>(*client);
  ctx.Bind<otel::Tracer>(std::make_shared<otel::Tracer>((*client)->Tracer()));
  // The hook can outlive this Root, which is a local variable in RootCommandRunner, so it copies
  // the debug flag instead of capturing `this`. The copy is taken after InitOTEL. The client is
  // looked up when the hook runs, so it is the one current at that time.
  UpdateExitHooks([debug = otel_debug](ExitHooks& hooks) {
    hooks.shutdown_telemetry = [debug] {
      if (auto c = CurrentTelemetryClient()) ShutdownTelemetry(*c, debug, stdout);
    };
  });
  return Ok();
}

// Makes the span of this command current and registers the hooks that mark it failed and end it.
// Like the telemetry hook, they look up the span when called, so after a nested run they act on
// the span which that run made current.
Status Root::StartCommandSpan(qo::cli::Context& ctx) {
  auto span = CreateCommandSpans(ctx);
  // A default tracer supplies a span when the command gets none, so the binding below still has
  // one to offer.
  if (!span) span = otel::Tracer().Start("");
  SetCurrentCommandSpan(span);
  ctx.Bind<otel::Span>(span);
  UpdateExitHooks([](ExitHooks& hooks) {
    hooks.fail_span = [](const Error& err) {
      if (auto s = CurrentCommandSpan()) FailCommandSpan(*s, err);
    };
    hooks.end_span = [] {
      if (auto s = CurrentCommandSpan()) s->End();
    };
  });
  return Ok();
}

// Runs last in AfterApply. Having no context to bind is a success, not an error. When there is
// one, the current span records just whether an organization is set, not its name.
Status Root::BindMorvaneContext(qo::cli::Context& ctx) {
  auto bound = QO_TRY(morvane::BindContext(ctx));
  if (!bound) return Ok();
  if (auto span = CurrentCommandSpan()) span->AddEvent("user", {otel::Bool("authenticated", !bound->Organization.empty())});
  return Ok();
}

void AlphaCmd::Describe(qo::cli::Schema<AlphaCmd>& s) {
  // Every command here belongs to the alpha level, so `qo alpha --help`
  // lists them; the two groups list only their alpha commands (simulation
  // and simulate; xp-extract, batch and append) in their own help.
  s.Cmd(&AlphaCmd::controlplane, "controlplane").Aliases({"ctp"}).Maturity("alpha").Help("Interact with control planes.");
  s.Cmd(&AlphaCmd::trace, "trace").Maturity("alpha").Help("Trace a Crossplane resource.");
  s.Cmd(&AlphaCmd::query, "query").Maturity("alpha").Help("Query objects in one or many control planes.");
  s.Cmd(&AlphaCmd::get, "get").Maturity("alpha").Help("Get objects in the current control plane.");
  s.Cmd(&AlphaCmd::xpkg, "xpkg").Maturity("alpha").Help("Manage Crossplane packages.");
  s.Cmd(&AlphaCmd::atrium_, "atrium").Hidden().Maturity("alpha").Help("Interact with Atrium.");
}

// Comes after Root::BeforeReset on the same path, so this level replaces the stable one and is
// what the help printer sees for `qo alpha --help`.
Status AlphaCmd::BeforeReset(qo::cli::Context& ctx) const {
  ctx.Bind(std::make_shared<feature::Maturity>(feature::kAlpha));
  return Ok();
}

// Parses `--help` on the same parser, so the output is that of `qo --help`. Where the exit handler
// returns instead of ending the process, the parse yields an error, which is passed on.
Status HelpCmd::Run(qo::cli::Context& ctx) const {
  auto parsed = ctx.parser().Parse({"--help"});
  if (!parsed) return Fail(parsed.error());
  return Ok();
}

// Println writes to the information stream, so both `--quiet` and `--silent` leave this command
// without output.
Status LicenseCmd::Run(qoterm::Printer& printer) const {
  printer.Println("qo is licensed under the Apache License 2.0: https://www.apache.org/licenses/LICENSE-2.0");
  return Ok();
}

void CompletionCmd::Describe(qo::cli::Schema<CompletionCmd>& s) {
  s.Flag(&CompletionCmd::uninstall, "uninstall").Help("Accepted for compatibility; changes nothing.");
}

// Does its work in a hook, since the command has no Run. The shell is the last path element of
// SHELL: `/usr/bin/zsh` gives `zsh`, and a value without a slash is taken whole.
Status CompletionCmd::BeforeApply(qo::cli::Context& ctx) const {
  const char* shell_env = std::getenv("SHELL");
  // getenv returns null for an unset variable, and building a std::string from null is undefined.
  std::string shell = shell_env ? shell_env : "";
  if (auto slash = shell.rfind('/'); slash != std::string::npos) shell = shell.substr(slash + 1);
  auto script = qo::cli::RegistrationScript(shell, ctx.parser().options().name, ExecutablePath());
  if (!script) return Fail(script.error());
  (void)fs::WriteStream(ctx.Stdout(), *script);  // a failure is reported on exit
  // Wrapped in Fail so that the parse stops here even when the exit handler returns.
  return Fail(ctx.Exit(0));
}

Status RootCommandRunner::RunCommand(const ctx::Ctx& c, const std::vector<std::string>& args) {
  // Declared before the parser, which fills its fields, and so destroyed after it. Starting from a
  // new Root keeps flags of the outer command line, such as `--quiet`, from carrying over.
  Root fresh;
  qo::cli::Options options;
  // The lambda holds its own copy of the caller's context, so the binding does not depend on the
  // reference `c`.
  options.bindings.push_back([c](qo::cli::Bindings& b) { b.Bind(std::make_shared<ctx::Ctx>(c)); });
  auto parser = QO_TRY(qo::cli::Parser::New(fresh, std::move(options)));
  auto parsed = QO_TRY(parser->Parse(args));
  return parsed->Run();
}

std::string RootDetail() {
  return "# The Morvane CLI\n\n"
         "Please report issues and feature requests at https://github.com/morvane/qo/issues.\n";
}

Status HelpPrinter(const qo::cli::HelpOptions&, qo::cli::Context& ctx) {
  qo::cli::HelpLayout layout;
  layout.width = qo::cli::ConsoleWidth(fileno(ctx.Stdout()));
  layout.render_markdown = [](std::string_view md) { return qo::style::RenderMarkdown(md); };
  // Gathers the lines first so that the help goes out in a single write.
  std::string out;
  for (const auto& line : qo::cli::HelpLines(ctx, layout)) out += line + "\n";
  (void)fs::WriteStream(ctx.Stdout(), out);  // a failure is reported on exit
  return Ok();
}

}  // namespace qo::cmd
