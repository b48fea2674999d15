/*
 * Pauses or unpauses the composite, claim and managed resources of the control plane in the given
 * kubeconfig. Run asks for consent unless Yes is set, makes the clients, and then passes the three
 * categories one after another to a single APICategoryModifier. Pausing and unpausing take the
 * same path and differ in the callback given to ModifyResources and in the words printed. The
 * first error ends the run, and categories finished before it keep their change.
 */
#include <cctype>

#include "cmd/qo/migration/migration.h"
#include "internal/qoterm/forms.h"
#include "lib/gofmt/sprintf.h"
#include "lib/kube/discovery.h"
#include "pkg/migration/category/category.h"

namespace qo::cmd::migration {

namespace {

// Bundles what the category modifier needs. The discovery cache is held by shared_ptr because it
// is handed on to the modifier.
struct KubeClients {
  kube::Client dynamic;
  std::shared_ptr<kube::CachedDiscovery> discovery;
};

// Makes two separate clients from one configuration, since the second is moved into the discovery
// cache and can't also serve the resource calls. The error text tells which of the two failed.
Result<KubeClients> CreateKubeClients(const kubeconfig::RestConfig& config) {
  auto dynamic = kube::Client::New(config);
  if (!dynamic) return Fail(Wrap(dynamic.error(), "failed to create dynamic client"));
  auto discovery = kube::Client::New(config);
  if (!discovery) return Fail(Wrap(discovery.error(), "failed to create discovery client"));
  return KubeClients{std::move(*dynamic), std::make_shared<kube::CachedDiscovery>(std::move(*discovery))};
}

// Returns the count reported by ModifyResources, which Run prints, or its error unchanged; Run
// adds the category to the message.
Result<int> PauseResources(const ctx::Ctx& ctx, const std::string& category,
                           const ::qo::migration::category::APICategoryModifier& modifier) {
  return modifier.ModifyResources(ctx, category, ::qo::migration::category::Pause);
}

Result<int> UnpauseResources(const ctx::Ctx& ctx, const std::string& category,
                             const ::qo::migration::category::APICategoryModifier& modifier) {
  return modifier.ModifyResources(ctx, category, ::qo::migration::category::Unpause);
}

}  // namespace

void PauseToggleCmd::Describe(qo::cli::Schema<PauseToggleCmd>& s) {
  // The default is false, so the command without flags unpauses.
  s.Flag(&PauseToggleCmd::Pause, "pause")
      .Default("false")
      .Help("Set to 'true' to pause all resources in the target control plane after a faulty migration, or 'false' "
            "to remove the paused annotation in the source control plane after a failed migration.");
  s.Flag(&PauseToggleCmd::Yes, "yes").Default("false").Help(
      "When set to true, automatically accepts any confirmation prompts that may appear during the process.");
}

std::string PauseToggleCmd::Help() const {
  return "The `pause-toggle` command pauses or unpauses every claim, composite and managed resource of the current "
         "control plane.\n\n"
         "With `--pause=true` it pauses all of them, for example in the target control plane after a faulty import. "
         "Resources that were paused already are marked with the annotation "
         "`migration.morvane.io/already-paused: \"true\"`.\n\n"
         "With `--pause=false` it removes the annotation `crossplane.io/paused` from every claim, composite and "
         "managed resource that does not carry that mark (or carries it with the value \"false\"). That undoes the "
         "pauses of `export --pause-before-export`, of `import` and of `pause-toggle --pause=true`; it also removes "
         "pauses that were set by hand without the mark. Resources with the mark stay paused.\n\n"
         "#### Examples\n\n"
         "    qo controlplane migration pause-toggle --pause=true\n\n"
         "Pauses all claim, composite and managed resources in the target control plane after a faulty import.\n\n"
         "    qo controlplane migration pause-toggle --pause=false\n\n"
         "Unpauses, in the source control plane, the resources that a failed migration paused.\n";
}

Status PauseToggleCmd::Run(const ctx::Ctx& ctx, Context& mctx, qoterm::Printer& printer) const {
  std::string action = Pause ? "Pause" : "Unpause";
  // The lower-case form also builds the past tense by adding a "d" in the format strings: "pause"
  // becomes "paused" and "unpause" becomes "unpaused". Another verb would have to fit this
  // pattern.
  std::string lower = Pause ? "pause" : "unpause";
  printer.Printfln("%s resources...", action);
  if (!Yes) {
    // A prompt that yields no answer counts as a no. Declining returns Ok before any client is
    // made, so the cluster is not contacted and the command ends without an error.
    bool proceed = qoterm::Confirm("Do you still want to proceed?", false).value_or(false);
    if (!proceed) return Ok();
  }
  auto scan = printer.NewSuccessSpinner("Scanning control plane for types... ");
  scan->Start();
  auto clients = CreateKubeClients(mctx.Kubeconfig);
  if (!clients) {
    scan->UpdateText("Failed to initialize Kubernetes clients");
    scan->Fail();
    return Fail(clients.error());
  }
  scan->UpdateText("Control plane scan completed 👀");
  scan->Success();
  ::qo::migration::category::APICategoryModifier modifier(clients->dynamic, clients->discovery);
  // One modifier, and with it one discovery cache, serves the three categories. Each has its own
  // spinner, so the output shows how far a failed run got.
  for (const char* category : {"composite", "claim", "managed"}) {
    auto s = printer.NewSuccessSpinner(gofmt::Sprintf("%s %s resources...", action, category));
    s->Start();
    auto count = Pause ? PauseResources(ctx, category, modifier) : UnpauseResources(ctx, category, modifier);
    // A failure returns at once: if "claim" fails, composites are already changed and managed
    // resources have not been touched.
    if (!count) {
      s->UpdateText(gofmt::Sprintf("Failed to %s %s resources ❌", lower, category));
      s->Fail();
      return Fail(Wrap(count.error(), gofmt::Sprintf("failed to %s %s resources", lower, category)));
    }
    s->UpdateText(gofmt::Sprintf("%d %s resources %sd! ✅", *count, category, lower));
    s->Success();
  }
  printer.Println();
  printer.Printfln("All relevant resources successfully %sd!", lower);
  return Ok();
}

}  // namespace qo::cmd::migration
