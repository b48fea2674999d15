/*
 * Turns the command line into a live full-screen view. Run resolves the connection and the group,
 * builds a client and a query template for that scope, and wraps both into a poll and a fetch
 * callable. The type arguments become the two maps the screen starts with. ParseTypes goes along
 * as well, so that types typed in later are read by the same rules as those on the command line.
 */
#include "cmd/qo/trace/trace.h"

#include "cmd/qo/trace/queries.h"
#include "internal/trace/screen.h"

namespace qo::cmd::tracecmd {

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Flag(&Cmd::ControlPlane, "control-plane").Short('c').Env({"MORVANE_CONTROLPLANE"});
  s.Flag(&Cmd::Group, "group").Short('g').Env({"MORVANE_GROUP"});
  s.Flag(&Cmd::Namespace, "namespace").Short('n').Env({"MORVANE_NAMESPACE"});
  s.Flag(&Cmd::AllGroups, "all-groups").Short('A').Help("Query in all groups.");
  // Type lists are commas inside one argument ("buckets,vpc"): no splitting.
  s.Arg(&Cmd::Resources, "resources")
      .Sep(0)
      .Help("Type(s) (resource, singular or plural, category, short-name) and names: TYPE[.GROUP][,TYPE[.GROUP]...] "
            "[NAME ...] | TYPE[.GROUP]/NAME ....");
}

std::string Cmd::Help() const {
  return "The `trace` command traces the relationship between resources in a control\n"
         "plane.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# Trace all buckets, showing their relationships and dependencies.\n"
         "qo alpha trace buckets\n"
         "\n"
         "# Trace all Crossplane claims, with their claim to composite resource relationships.\n"
         "qo alpha trace claims\n"
         "\n"
         "# Trace several resource types.\n"
         "qo alpha trace buckets,vpc\n"
         "\n"
         "# Trace only the buckets called `prod` and `staging`.\n"
         "qo alpha trace buckets prod staging\n"
         "\n"
         "# Trace the bucket `prod` and the vpc `default`.\n"
         "qo alpha trace bucket/prod vpc/default\n"
         "```\n";
}

Status Cmd::Run(const ctx::Ctx& ctx, morvane::Context& c) const {
  kubeconfig::RestConfig rest = QO_TRY(c.GetKubeconfig());
  std::string group = Group;
  // The context's group is only a fallback: a given group wins over it, and with --all-groups and
  // no group the text stays empty, so no single group is selected.
  if (group.empty() && !AllGroups) {
    morvane::Context::SpaceContextScope scope = c.GetCurrentSpaceContextScope();
    if (scope.found && !scope.group.empty()) group = scope.group;
  }
  auto client = kube::Client::New(rest);
  if (!client) return Fail(WrapWithMessage(client.error(), "failed to create client: " + client.error().Message()));
  // Parsed before the screen exists, so a bad type is returned as an ordinary error and not drawn
  // over.
  auto maps = QO_TRY(ParseTypes(Resources));
  std::shared_ptr<const query::resource::QueryObject> tmpl = query::resource::ForScope(group, ControlPlane);
  // The client moves into shared ownership because both callables below use it; `client` must not
  // be used after this.
  auto shared_client = std::make_shared<const kube::Client>(std::move(*client));
  trace::PollFn poll = MakePoll(shared_client, tmpl, Namespace);
  trace::FetchFn fetch = MakeFetch(shared_client, tmpl);
  // Comes before the screen starts, as log lines would land in the middle of the drawn frame.
  c.HideLogging();
  trace::Screen screen("morvane trace", Resources, std::move(maps.first), std::move(maps.second), std::move(poll),
                       std::move(fetch), ParseTypes);
  return screen.Run(ctx);
}

}  // namespace qo::cmd::tracecmd
