/*
 * Declares the resource commands and runs the count: the flags select a kubeconfig, Counter does
 * the work on the cluster, and the totals become five printed rows. A failure at any stage ends
 * the command before anything is printed. Each stage puts its own prefix before the cause, so a
 * refused CRD listing reads "cannot count resources: cannot list CRDs: CAUSE".
 */
#include "cmd/qo/resource/resource.h"

#include <vector>

#include "cmd/qo/resource/counter.h"
#include "internal/kube/config.h"

namespace qo::cmd::resourcecmd {

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::count, "count").Help("Count Crossplane resources in a cluster.");
}

void CountCmd::Describe(qo::cli::Schema<CountCmd>& s) {
  // Without the flag the standard loading rules apply, KUBECONFIG (a list
  // of files) included.
  s.Flag(&CountCmd::Kubeconfig, "kubeconfig").Help("Path to kubeconfig file.");
  s.Flag(&CountCmd::Context, "context").Help("Kubeconfig context to use.");
}

Status CountCmd::Run(const qo::ctx::Ctx& ctx, qoterm::Printer& printer) const {
  // An empty Context means no context was named, so the kubeconfig's own choice applies.
  // Kubeconfig is passed on in both cases and may be empty.
  auto config = Context.empty() ? kube_helpers::GetKubeConfig(Kubeconfig)
                                : kube_helpers::GetKubeConfigWithContext(Kubeconfig, Context);
  if (!config) return Fail(Wrap(config.error(), "cannot get kubeconfig"));
  auto counter = Counter::New(*config);
  if (!counter) return Fail(Wrap(counter.error(), "cannot create resource counter"));
  auto counts = counter->Count(ctx);
  if (!counts) return Fail(Wrap(counts.error(), "cannot count resources"));
  // The rows are printed in this order. The total stays last because the help text calls it the
  // sum of the four rows above.
  std::vector<ResourceRow> rows = {{"Managed Resources", counts->ManagedResources},
                                   {"Composite Resources", counts->CompositeResources},
                                   {"Composite Resource Claims", counts->CompositeResourceClaims},
                                   {"Composed Resources", counts->ComposedResources},
                                   {"Total Resources", counts->TotalResources}};
  // The lambda must return its cells in the order of the two headers.
  return printer.PrintObject(rows, {"RESOURCE TYPE", "COUNT"}, [](const ResourceRow& r) {
    return std::vector<std::string>{r.ResourceType, std::to_string(r.Count)};
  });
}

// The raw string takes quotes and backticks as they are but ends at the first closing parenthesis
// followed by a double quote. The notes restate rules held in counter.cc, such as the three
// uncounted provider config kinds in ClassifyCRD, so a change there needs one here.
std::string CountCmd::Help() const {
  return R"(Count the Crossplane resources in a Kubernetes cluster and summarise managed resources, composite
resources, claims and composed resources.

## Usage

```shell
qo resource count [flags]
```

### Examples

```shell
# Count the resources of the current kubeconfig context
qo resource count

# Use another kubeconfig file
qo resource count --kubeconfig ~/.kube/other-config

# Use another context of the kubeconfig
qo resource count --context my-control-plane

# Print the counts as JSON or YAML
qo resource count --format json
qo resource count --format yaml
```

## Resource Types

- **Managed Resources**: resources of the kinds that Crossplane providers install.
- **Composite Resources**: resources of the kinds that CompositeResourceDefinitions define.
- **Composite Resource Claims**: claims of those composite resources.
- **Composed Resources**: the resources that composites and claims reference.
- **Total Resources**: the sum of the four rows above.

## Notes

- Each resource is counted once, even when several composites reference it.
- ProviderConfig, ClusterProviderConfig and ProviderConfigUsage resources are not counted.
- Resources are found through the CRDs owned by Crossplane providers and by CompositeResourceDefinitions.
)";
}

}  // namespace qo::cmd::resourcecmd
