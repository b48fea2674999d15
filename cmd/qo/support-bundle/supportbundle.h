// `qo support-bundle`: collect a redacted support bundle from a cluster
// (`collect`), print the collection template (`template`), and browse a
// bundle through a local read-only Kubernetes API (`serve`).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/qoterm/printer.h"
#include "internal/qoterm/writer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/fs/fs.h"
#include "lib/kube/client.h"

namespace qo::cmd::supportbundle {

// Whether `name` equals `pattern` or matches it as a shell glob (`*`, `?`,
// `[...]` with ranges and `^` negation); a malformed pattern matches
// nothing.
bool MatchesPattern(std::string_view name, std::string_view pattern);

// The first malformed pattern: "pattern "P": syntax error in pattern".
Status ValidatePatterns(const std::vector<std::string>& patterns);

// The names of `namespaces` (Namespace objects) matching any pattern, in
// their order.
std::vector<std::string> MatchNamespaces(const std::vector<json::Value>& namespaces,
                                         const std::vector<std::string>& patterns);

// The namespaces to collect. Without include patterns: crossplane-system,
// morvane-system and, with a client, the namespaces labelled
// internal.spaces.morvane.io/controlplane-name or spaces.morvane.io/group,
// sorted. With include patterns: the cluster's namespaces matching one (in
// the cluster's order), or the patterns themselves without a client or when
// listing fails. Then every namespace matching an exclude pattern is
// dropped. Never fails.
std::vector<std::string> DetermineNamespaces(const ctx::Ctx& ctx, const kube::Client* client,
                                             const std::vector<std::string>& include,
                                             const std::vector<std::string>& exclude);

struct CommonFlags {
  std::string Kubeconfig;
  std::vector<std::string> IncludeNamespaces;
  std::vector<std::string> ExcludeNamespaces;

  static void Describe(qo::cli::Schema<CommonFlags>& s);
  // Checks the include and exclude patterns.
  Status CheckPatterns() const;
};

struct CollectCmd {
  CommonFlags common;
  std::string Config;
  std::string Output;
  bool CrossplaneResourcesOnly = false;
  // Where the configuration file is read from.
  fs::FsPtr fs;

  static void Describe(qo::cli::Schema<CollectCmd>& s);
  Status AfterApply();
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const;
};

struct TemplateCmd {
  CommonFlags common;
  std::shared_ptr<qoterm::Writer> out;
  std::shared_ptr<kube::Client> kClient;

  static void Describe(qo::cli::Schema<TemplateCmd>& s);
  Status AfterApply(qo::cli::Context& pctx);
  Status Run(const ctx::Ctx& ctx) const;
  std::string Help() const;
};

struct ServeCmd {
  std::string Path = ".";
  std::string Host = "127.0.0.1";
  int64_t Port = 0;
  std::string KubeconfigPath = "./support-bundle-kubeconfig";
  std::string EnvtestArch;
  bool Debug = false;

  static void Describe(qo::cli::Schema<ServeCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const;
};

struct Cmd {
  CollectCmd Collect;
  TemplateCmd Template;
  ServeCmd Serve;

  static void Describe(qo::cli::Schema<Cmd>& s);
};

// Writes the two-document template for `namespaces` to `out`.
Status WriteTemplate(qoterm::Writer& out, const std::vector<std::string>& namespaces);

}  // namespace qo::cmd::supportbundle
