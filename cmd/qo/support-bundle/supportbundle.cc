/*
 * Collects a support bundle from a cluster, prints the configuration such a collection would use,
 * and serves a finished bundle locally. Collecting and printing share their namespace flags and
 * selection, so with a reachable cluster the template names the namespaces a default collection
 * with the same flags would pick. Flag handling checks the patterns and fills in a file system,
 * output writer or client not set beforehand, and the run methods rely on that. Collecting needs a
 * usable kubeconfig, whereas printing copes without one. Serving starts from a path and uses none
 * of the shared flags.
 */
#include "cmd/qo/support-bundle/supportbundle.h"

#include <ctime>

#include <fmt/format.h>

#include "internal/kube/config.h"
#include "internal/supportbundle/collect/collect.h"
#include "internal/supportbundle/processor/processor.h"
#include "internal/supportbundle/serve/serve.h"
#include "internal/supportbundle/documents.h"
#include "lib/gofmt/quote.h"

namespace qo::cmd::supportbundle {

namespace sb = ::qo::supportbundle;

// Embedded by collect and template, so a flag added here appears on both. The namespace flags hold
// patterns, which must pass CheckPatterns before DetermineNamespaces uses them.
void CommonFlags::Describe(qo::cli::Schema<CommonFlags>& s) {
  s.Flag(&CommonFlags::Kubeconfig, "kubeconfig")
      .Short('k')
      .Help("Path to the kubeconfig file. If not provided, the default kubeconfig resolution will be used.");
  s.Flag(&CommonFlags::IncludeNamespaces, "include-namespaces")
      .Help("Namespaces to include in the support bundle. When not specified, collects crossplane-system, "
            "morvane-system, and namespaces labeled with internal.spaces.morvane.io/controlplane-name or "
            "spaces.morvane.io/group. Supports glob patterns (e.g., morvane-*). Multiple patterns can be specified.");
  s.Flag(&CommonFlags::ExcludeNamespaces, "exclude-namespaces")
      .Help("Namespaces to exclude from the support bundle. Supports glob patterns (e.g., morvane-* to exclude all "
            "namespaces starting with \"morvane-\"). Multiple patterns can be specified.");
}

// Has to run before namespace selection, where a malformed pattern simply fails to match: a
// mistyped exclusion would otherwise let its namespaces into the bundle unnoticed. Inclusions are
// checked first, so with both lists malformed the error names include-namespaces.
Status CommonFlags::CheckPatterns() const {
  if (auto st = ValidatePatterns(IncludeNamespaces); !st)
    return Fail(Wrap(st.error(), "invalid include-namespaces pattern"));
  if (auto st = ValidatePatterns(ExcludeNamespaces); !st)
    return Fail(Wrap(st.error(), "invalid exclude-namespaces pattern"));
  return Ok();
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::Collect, "collect").Help("Collect a support bundle from the current kube context.");
  s.Cmd(&Cmd::Template, "template").Help("Output the default SupportBundle YAML configuration template.");
  s.Cmd(&Cmd::Serve, "serve").Help("Serve support bundle files via a local Kubernetes API server for live viewing.");
}

// --- collect

void CollectCmd::Describe(qo::cli::Schema<CollectCmd>& s) {
  s.Embed(&CollectCmd::common);
  s.Flag(&CollectCmd::Config, "config")
      .Short('c')
      .Help("Path to a SupportBundle YAML configuration file. If provided, this will be used instead of the default "
            "configuration. Redactors can be included in the same file as a separate YAML document (multi-document "
            "YAML).");
  s.Flag(&CollectCmd::Output, "output")
      .Short('o')
      .Help("Output file path for the support bundle archive. If not specified, a timestamped filename will be used "
            "(e.g., morvane-support-bundle-20250105-163905.tar.gz).");
  s.Flag(&CollectCmd::CrossplaneResourcesOnly, "crossplane-resources-only")
      .Short('x')
      .Help("Collect only Crossplane CRDs and custom resources. When this flag is set, log collectors are excluded "
            "and only Crossplane-related resources are included in the bundle.");
}

// Run reads a configuration file through fs, which must be set by then; one that is already set is
// kept. The patterns are checked even when --config makes Run ignore them, so a malformed one
// still stops the command.
Status CollectCmd::AfterApply() {
  if (!fs) fs = fs::NewOsFs();
  return common.CheckPatterns();
}

namespace {

// The file's SupportBundle spec and redactor.
Result<sb::Config> LoadConfigFromFile(fs::Fs& fsys, const std::string& given) {
  // The cleaned path, not the given one, is opened and quoted in the error.
  std::string path = fs::Clean(given);
  auto text = fs::ReadFile(fsys, path);
  if (!text) return Fail(Wrap(text.error(), fmt::format("failed to read config file {}", gofmt::Quote(path))));
  return sb::ParseConfig(*text, path);
}

// Stamps the name with the local time to the second. Eight digits, a hyphen and six digits make 15
// characters plus the terminator, within the 32 of buf. Two calls in the same second return the
// same name.
std::string DefaultOutput() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("morvane-support-bundle-{}.tar.gz", buf);
}

}  // namespace

// Settles the specification, then collects under a spinner that is ended on success and on failure
// alike. With a configuration file the specification comes from there and the namespace flags play
// no part; without one it is built from the selected namespaces, which takes a client of its own.
// Errors up to that point return before the spinner starts, so none of them leaves it running.
Status CollectCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  // Needed in both cases, since the collector is handed it even when a file supplies the
  // specification.
  auto rest = kube_helpers::GetKubeConfig(common.Kubeconfig);
  if (!rest) return Fail(Wrap(rest.error(), "failed to get kubeconfig"));
  std::string output = Output.empty() ? DefaultOutput() : Output;

  sb::SupportBundleSpec spec;
  // Stays in force unless the file brings its own redactor, which replaces these defaults instead
  // of adding to them.
  sb::Redactor redactor{.name = "default-redactors", .spec = sb::DefaultRedactors()};
  if (!Config.empty()) {
    auto cfg = LoadConfigFromFile(*fs, Config);
    if (!cfg) return Fail(Wrap(cfg.error(), "failed to load support bundle config"));
    spec = std::move(cfg->spec);
    if (cfg->redactor) redactor = std::move(*cfg->redactor);
  } else {
    auto client = kube::Client::New(*rest);
    if (!client) return Fail(Wrap(client.error(), "failed to create kubernetes client"));
    auto namespaces = DetermineNamespaces(ctx, &*client, common.IncludeNamespaces, common.ExcludeNamespaces);
    spec = sb::DefaultSpec(namespaces, !CrossplaneResourcesOnly);
  }

  auto spinner = printer.NewSuccessSpinner("Collecting support bundle...");
  spinner->Start();
  // These processors are passed whatever the configuration, so a file with its own redactor still
  // gets them.
  std::vector<sb::Func> processors = {sb::processor::RedactConfigMaps, sb::processor::RedactEnvironmentConfigs,
                                      sb::processor::RedactProviderKubernetesObjects};
  // Independent of --config: the file's specification is left as it is and this processor joins
  // the list.
  if (CrossplaneResourcesOnly) processors.push_back(sb::processor::FilterCrossplaneResources);
  sb::Collector collector;
  // rest is moved away here, so the client above has to be created before this call. The progress
  // callback borrows spinner, which lives until Run returns.
  auto resp = collector.Collect(ctx, {.Spec = std::move(spec),
                                      .AdditionalRedactors = std::move(redactor),
                                      .RestConfig = std::move(*rest),
                                      .OutputPath = output,
                                      .Processors = std::move(processors),
                                      .Progress = [&](const std::string& text) {
                                        spinner->UpdateText(fmt::format("Collecting: {}", text));
                                      }});
  if (!resp) {
    spinner->Fail();
    return Fail(Wrap(resp.error(), "failed to collect support bundle"));
  }
  spinner->Success();
  printer.Println();
  printer.Printfln("Support bundle collected successfully: %s", resp->ArchivePath);
  return Ok();
}

std::string CollectCmd::Help() const {
  // A raw string: its line breaks and indentation are part of the help, so the text must not be
  // indented to suit the code, and a closing parenthesis followed by a double quote would end it
  // early.
  return R"(Collect a support bundle from the cluster of the current kubeconfig context: pod logs of the selected
namespaces, cluster information and the cluster's resources, redacted while they are collected, in one
gzip-compressed tar archive.

## Usage

    qo support-bundle collect [flags]

## Examples

    # Collect with the default configuration
    qo support-bundle collect

    # Choose the archive's name
    qo support-bundle collect --output my-bundle.tar.gz

    # Collect what a configuration file describes
    qo support-bundle collect --config bundle.yaml

    # Collect these namespaces, or those matching a glob
    qo support-bundle collect --include-namespaces crossplane-system,my-app
    qo support-bundle collect --include-namespaces 'morvane-*'

    # Leave out a namespace, or those matching a glob
    qo support-bundle collect --exclude-namespaces kube-system
    qo support-bundle collect --exclude-namespaces 'test-*'

    # Only Crossplane CRDs and custom resources, no logs
    qo support-bundle collect --crossplane-resources-only

## Configuration File

A configuration file holds the SupportBundle document and, optionally, a Redactor as a second YAML
document separated by `---`. With `--config` the namespace flags are ignored. Start from the output of
`qo support-bundle template`.

## Security

Secret data is never collected. Passwords, tokens, API keys and private keys in logs and manifests, IPv4
addresses in logs, ConfigMap data and EnvironmentConfig data are redacted, as is the data of Secrets that
provider-kubernetes Objects manage. Review a bundle before you share it.
)";
}

// --- template

void TemplateCmd::Describe(qo::cli::Schema<TemplateCmd>& s) { s.Embed(&TemplateCmd::common); }

// Prepares what Run uses, keeping an out or kClient that is already set. A kubeconfig that cannot
// be loaded or a client that cannot be created is no error: kClient stays null, and the template
// falls back on crossplane-system and morvane-system, or on the include patterns as written, less
// the exclusions. Malformed patterns do fail, before a client is built.
Status TemplateCmd::AfterApply(qo::cli::Context& pctx) {
  if (!out) out = qoterm::FileWriter(pctx.Stdout());
  QO_TRY(common.CheckPatterns());
  if (!kClient) {
    auto rest = kube_helpers::GetKubeConfig(common.Kubeconfig);
    if (rest) {
      auto client = kube::Client::New(*rest);
      if (client) kClient = std::make_shared<kube::Client>(std::move(*client));
    }
  }
  return Ok();
}

Status TemplateCmd::Run(const ctx::Ctx& ctx) const {
  auto namespaces = DetermineNamespaces(ctx, kClient.get(), common.IncludeNamespaces, common.ExcludeNamespaces);
  return WriteTemplate(*out, namespaces);
}

// Writes the bundle document, the separator and the redactor separately, so a failed write can say
// which of them it hit. The text is generated in full first; if that fails, nothing has been
// written. Parts written before a later failure stay in the output.
Status WriteTemplate(qoterm::Writer& out, const std::vector<std::string>& namespaces) {
  auto text = sb::Template(namespaces);
  if (!text) return Fail(text.error());
  auto sep = text->find("---\n");
  if (auto st = out.Write(std::string_view(*text).substr(0, sep)); !st)
    return Fail(Wrap(st.error(), "failed to write support bundle to output"));
  if (auto st = out.Write("---\n"); !st) return Fail(Wrap(st.error(), "failed to write separator to output"));
  if (auto st = out.Write(std::string_view(*text).substr(sep + 4)); !st)
    return Fail(Wrap(st.error(), "failed to write redactor to output"));
  return Ok();
}

std::string TemplateCmd::Help() const {
  return R"(Print the SupportBundle document that `collect` would use, followed by the default redactors, as a
two-document YAML stream to edit and pass back with `collect --config`.

## Usage

    qo support-bundle template [flags]

## Examples

    # The default template
    qo support-bundle template

    # For chosen namespaces
    qo support-bundle template --include-namespaces crossplane-system,my-app

    # Save it, edit it, collect with it
    qo support-bundle template > bundle.yaml
    qo support-bundle collect --config bundle.yaml
)";
}

// --- serve

void ServeCmd::Describe(qo::cli::Schema<ServeCmd>& s) {
  s.Arg(&ServeCmd::Path, "path").Optional().Default(".").Help("Path to support bundle directory or archive.");
  s.Flag(&ServeCmd::Host, "host").Default("127.0.0.1").Help("Host to serve on.");
  s.Flag(&ServeCmd::Port, "port").Default("0").Help("Port to serve on. 0 means a random port will be chosen.");
  s.Flag(&ServeCmd::KubeconfigPath, "kubeconfig-path")
      .Short('k')
      .Default("./support-bundle-kubeconfig")
      .Help("Where to write the kubeconfig file.");
  s.Flag(&ServeCmd::EnvtestArch, "envtest-arch").Short('a').Help("Arch value for Kubernetes API Server assets.");
  s.Flag(&ServeCmd::Debug, "debug").Short('d').Help("Enable debug output.");
}

Status ServeCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  // Checked before the spinner starts, which also makes the cast to int below lossless: 0 and
  // 65535 pass, 70000 fails.
  if (Port < 0 || Port > 65535) return Fail(fmt::format("invalid port {}", Port));
  auto spinner = printer.NewSuccessSpinner(fmt::format("Loading support bundle from: {}", Path));
  spinner->Start();
  sb::ServeOptions opts{.path = Path, .host = Host, .port = static_cast<int>(Port), .kubeconfig_path = KubeconfigPath};
  if (Debug) opts.debug = [&printer](const std::string& line) { printer.Printfln("%s", line); };
  // The address is printed from this callback and not beforehand, because with port 0 the real
  // port is unknown until the server has one. It also ends the spinner on success. It holds
  // references to spinner and printer, so it must not be called after this method returns.
  opts.ready = [&](const std::string& url, const std::string& kubeconfig) {
    spinner->Success();
    printer.Println();
    printer.Printfln("Serving support bundle at: %s", url);
    printer.Println();
    printer.Printfln("KUBECONFIG=%s", kubeconfig);
    printer.Println();
    printer.Printfln("You can now view the support bundle content using kubectl or k9s:");
    printer.Println();
    printer.Printfln("  kubectl --kubeconfig=%s get pods --all-namespaces", kubeconfig);
    printer.Println();
    printer.Printfln("Press Ctrl+C to stop the server");
    printer.Println();
  };
  auto st = sb::Serve(ctx, opts);
  if (!st) {
    spinner->Fail();
    // Passed on without a prefix, so the message from Serve has to make sense by itself.
    return Fail(st.error());
  }
  return Ok();
}

std::string ServeCmd::Help() const {
  return R"(Serve a collected support bundle through a local Kubernetes API server, so that kubectl or k9s can browse
it. This is not a full cluster: only the API with the bundle's resources is served, read-only, together with
the pod logs the bundle holds; no workloads run. A kubeconfig for the server is written (an existing file is
only replaced when an earlier `serve` wrote it). An archive is unpacked into a temporary folder that is
removed when the server stops.

## Usage

    qo support-bundle serve [path] [flags]

## Examples

    # Serve an archive
    qo support-bundle serve morvane-support-bundle-20250105-163905.tar.gz

    # On a chosen port
    qo support-bundle serve bundle.tar.gz --port 8080

    # Write the kubeconfig elsewhere
    qo support-bundle serve bundle.tar.gz --kubeconfig-path /tmp/bundle-kubeconfig

## Viewing the Bundle

    kubectl --kubeconfig=./support-bundle-kubeconfig get pods --all-namespaces
    kubectl --kubeconfig=./support-bundle-kubeconfig get all --all-namespaces
    kubectl --kubeconfig=./support-bundle-kubeconfig logs -n NAMESPACE POD
)";
}

}  // namespace qo::cmd::supportbundle
