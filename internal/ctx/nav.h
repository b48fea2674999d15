// Navigation states: the places of the platform a kubeconfig can point at
// (an organization of the Morvane cloud, a cloud or disconnected Space, a
// group of a Space, a control plane of a group), what lies below each, and
// the one-context kubeconfig of each place that can be accepted.
//
//   navctx::StatePtr state = QO_TRY(navctx::DeriveState(ctx, qo_ctx, kubeconfig, kube_helpers::GetIngressHost));
//   auto reached = QO_TRY(navctx::GetKubeconfigNonInteractive(ctx, qo_ctx, nav, state, "./team/ctp1"));
//   QO_TRY(nav.context_writer->Write(ctx, reached.kubeconfig));
//
// States are immutable and shared; moving into or out of a place makes a new
// model holding another state. Every Items call lists afresh.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/kube/config.h"
#include "internal/kube/writer.h"
#include "internal/morvane/context.h"
#include "internal/morvane/space_extension.h"
#include "internal/spaces/ingress.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"
#include "lib/kube/kubeconfig/model.h"
#include "lib/term/ansi.h"

namespace qo::navctx {

// The name of the cluster, user and context of a state's kubeconfig.
inline constexpr std::string_view kMorvaneContext = "morvane";
// The label that marks a namespace of a Space as a group.
inline constexpr std::string_view kGroupLabel = "spaces.morvane.io/group";
inline constexpr std::string_view kInaccessibleLabel = "spaces.morvane.io/inaccessible";
// At most this many ingress reads run at once while an organization lists.
inline constexpr int kMaxSpaceWorkers = 20;

// The path of a place.
struct Breadcrumbs {
  std::vector<std::string> segments;

  // The segments joined with "/".
  std::string String() const;
  // All but the last segment, joined with "/" and followed by "/", in the
  // muted colour; then the last segment unstyled. One segment: unstyled.
  std::string StyledString(const term::Renderer& r) const;
  bool operator==(const Breadcrumbs&) const = default;
};

// "Morvane" in the accent colour, a blank, then `text`.
std::string WithMorvanePrefix(std::string_view text, const term::Renderer& r);

// What states need from a run: the reader of cloud Spaces' ingresses and the
// writer through which an accepted state's kubeconfig is written.
struct NavContext {
  std::shared_ptr<spaces::IngressReader> ingress_reader;
  std::shared_ptr<kubewriter::ContextWriter> context_writer;
};

class NavigationState;
using StatePtr = std::shared_ptr<const NavigationState>;

// How a browser run ends: an error for the command, or a message printed.
struct Termination {
  std::optional<Error> Err;
  std::string Message;
};

// What entry actions receive and return.
struct Model {
  StatePtr state;
  std::optional<Termination> termination;
  std::shared_ptr<morvane::Context> qo_ctx;
  NavContext nav;
  // How styled texts (accept messages) are rendered.
  term::Renderer renderer;
};

// An entry's action: the model after it, or an error.
using KeyFunc = std::function<Result<Model>(const ctx::Ctx&, Model)>;

struct Padding {
  int top = 0, bottom = 0, left = 0, right = 0;
};

// One entry of a state's list.
struct Item {
  std::string text;
  // "space", "group", "controlplane"; for a parent entry "spaces", "groups",
  // "controlplanes"; empty for action and information entries.
  std::string kind;
  KeyFunc on_enter;  // may be empty
  Padding padding;
  std::vector<std::string> matching_terms;
  bool back = false;
  bool not_selectable = false;

  // The segment equals `text` ignoring case (simple case folding), or one
  // of the matching terms exactly.
  bool Matches(std::string_view segment) const;
};

class NavigationState {
 public:
  virtual ~NavigationState() = default;
  virtual Breadcrumbs GetBreadcrumbs() const = 0;
  // The entries below the state; a listing error is returned.
  virtual Result<std::vector<Item>> Items(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>& qo_ctx,
                                          const NavContext& nav) const = 0;
};

// A state with a parent.
class BackState {
 public:
  virtual ~BackState() = default;
  virtual StatePtr Parent() const = 0;
  virtual std::string BackLabel() const = 0;
  // The model with the parent as state; never fails.
  Result<Model> Back(Model m) const {
    m.state = Parent();
    return m;
  }
};

// A state that can become the current kubeconfig context.
class Accepting {
 public:
  virtual ~Accepting() = default;
  // The state's one-context kubeconfig (context "morvane", current).
  virtual Result<kubeconfig::Config> GetKubeconfig() const = 0;
};

// A cloud or disconnected Space.
class Space : public NavigationState, public Accepting {
 public:
  // The Space's kubeconfig with `group` as namespace and, when `ctp` is not
  // empty, the control plane's API as server. Errors: "missing ingress
  // address for context", "missing ingress CA for context".
  virtual Result<kubeconfig::Config> BuildKubeconfig(const std::string& group, const std::string& ctp) const = 0;
  virtual std::string Name() const = 0;
  virtual const spaces::SpaceIngress& Ingress() const = 0;
  Result<kubeconfig::Config> GetKubeconfig() const override { return BuildKubeconfig("", ""); }
  // A client of the Space's API (Space level, no namespace).
  Result<kube::Client> GetClient() const;
};
using SpacePtr = std::shared_ptr<const Space>;

class Organization : public NavigationState {
 public:
  explicit Organization(std::string name) : Name(std::move(name)) {}
  Breadcrumbs GetBreadcrumbs() const override { return {{Name}}; }
  // The Spaces of the organization: usable ones sorted by name, then the
  // unusable ones (unreachable, needing a tier upgrade, failing) sorted.
  Result<std::vector<Item>> Items(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>& qo_ctx,
                                  const NavContext& nav) const override;
  std::string Name;
};

class CloudSpace : public Space, public BackState {
 public:
  CloudSpace(std::shared_ptr<const Organization> org, std::string name, spaces::SpaceIngress ingress,
             kubeconfig::AuthInfo auth_info)
      : Org(std::move(org)), name_(std::move(name)), ingress_(std::move(ingress)), AuthInfo(std::move(auth_info)) {}
  Breadcrumbs GetBreadcrumbs() const override { return {{Org->Name, name_}}; }
  Result<std::vector<Item>> Items(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>& qo_ctx,
                                  const NavContext& nav) const override;
  Result<kubeconfig::Config> BuildKubeconfig(const std::string& group, const std::string& ctp) const override;
  std::string Name() const override { return name_; }
  const spaces::SpaceIngress& Ingress() const override { return ingress_; }
  StatePtr Parent() const override { return Org; }
  std::string BackLabel() const override { return "spaces"; }

  std::shared_ptr<const Organization> Org;

 private:
  std::string name_;
  spaces::SpaceIngress ingress_;

 public:
  // The organization-scoped credential.
  kubeconfig::AuthInfo AuthInfo;
};

class DisconnectedSpace : public Space {
 public:
  DisconnectedSpace(kubeconfig::Config base, spaces::SpaceIngress ingress)
      : BaseKubeconfig(std::move(base)), ingress_(std::move(ingress)) {}
  Breadcrumbs GetBreadcrumbs() const override { return {{"disconnected", BaseKubeconfig.current_context}}; }
  Result<std::vector<Item>> Items(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>& qo_ctx,
                                  const NavContext& nav) const override;
  Result<kubeconfig::Config> BuildKubeconfig(const std::string& group, const std::string& ctp) const override;
  std::string Name() const override { return BaseKubeconfig.current_context; }
  const spaces::SpaceIngress& Ingress() const override { return ingress_; }

  kubeconfig::Config BaseKubeconfig;

 private:
  spaces::SpaceIngress ingress_;
};

class Group : public NavigationState, public BackState, public Accepting {
 public:
  Group(SpacePtr space, std::string name) : Space(std::move(space)), Name(std::move(name)) {}
  Breadcrumbs GetBreadcrumbs() const override;
  Result<std::vector<Item>> Items(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>& qo_ctx,
                                  const NavContext& nav) const override;
  Result<kubeconfig::Config> GetKubeconfig() const override { return Space->BuildKubeconfig(Name, ""); }
  StatePtr Parent() const override { return Space; }
  std::string BackLabel() const override { return "groups"; }

  SpacePtr Space;
  std::string Name;
};

class ControlPlane : public NavigationState, public BackState, public Accepting {
 public:
  ControlPlane(std::shared_ptr<const navctx::Group> group, std::string name)
      : Group(std::move(group)), Name(std::move(name)) {}
  Breadcrumbs GetBreadcrumbs() const override;
  Result<std::vector<Item>> Items(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>& qo_ctx,
                                  const NavContext& nav) const override;
  Result<kubeconfig::Config> GetKubeconfig() const override {
    return Group->Space->BuildKubeconfig(Group->Name, Name);
  }
  StatePtr Parent() const override { return Group; }
  std::string BackLabel() const override { return "controlplanes"; }

  std::shared_ptr<const navctx::Group> Group;
  std::string Name;
};

// The groups of a Space: its namespaces labelled as groups, in the order
// the Space lists them.
Result<std::vector<std::shared_ptr<const Group>>> ListGroupsInSpace(const ctx::Ctx& ctx, const SpacePtr& space);

// The organization-scoped credential: an exec user running
// `qo organization token` with ORGANIZATION and QO_PROFILE set. The
// command is "qo" when the search path finds this very program under that
// name, else the program's absolute path.
Result<kubeconfig::AuthInfo> GetOrgScopedAuthInfo(const morvane::Context& qo_ctx, const std::string& org);

// Writes the accepted state's kubeconfig through the model's writer and
// returns "Switched kubeconfig context to: " with the styled path.
Result<std::string> AcceptState(const ctx::Ctx& ctx, const Accepting& state, const NavigationState& as_state,
                                const NavContext& nav, const term::Renderer& r);

// Reads a Space's ingress through a client of its cluster.
using IngressLookup = std::function<Result<kube_helpers::IngressHost>(const ctx::Ctx&, const kube::Client&)>;

// The state the kubeconfig's current context stands for: rebuilt from the
// context's Space extension when it belongs to the profile, else the
// profile's root. The scope (host, group, control plane) is read from the
// same kubeconfig.
Result<StatePtr> DeriveState(const ctx::Ctx& ctx, const morvane::Context& qo_ctx, const kubeconfig::Config& config,
                             const IngressLookup& lookup);
// The profile's root: its organization, or its disconnected Space. "unknown
// profile type".
Result<StatePtr> RootState(const ctx::Ctx& ctx, const morvane::Context& qo_ctx);
// The disconnected Space of a Space kubeconfig's current context, its
// ingress read within QO_CTX_INGRESS_TIMEOUT. "cannot find ingress; does
// kubeconfig point to a Space?" when the Space publishes none.
Result<StatePtr> DisconnectedSpaceFromKubeconfig(const ctx::Ctx& ctx, const kubeconfig::Config& space_kubeconfig,
                                                 const IngressLookup& lookup);

// The place a path leads to.
struct Reached {
  kubeconfig::Config kubeconfig;
  Breadcrumbs breadcrumbs;
  StatePtr state;
};

// Resolves `path` from `current` (a path beginning with "." is relative,
// any other must begin with the root's path) segment by segment: "" and "."
// stay, ".." goes to the parent, anything else enters the first matching
// entry. The place reached must be accepting.
Result<Reached> GetKubeconfigNonInteractive(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>& qo_ctx,
                                            const NavContext& nav, const StatePtr& current, std::string_view path);

// The kubeconfig of the place `path` names from the profile's root,
// resolved with a ConfigMap ingress reader and a writer that writes nothing.
Result<kubeconfig::Config> GetKubeconfigForPath(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>& qo_ctx,
                                                std::string_view path);

// The ingress reader of a run: the ConfigMap reader with the profile's
// session (and the TLS switch), merged with `ca_bundle` when given, cached.
std::shared_ptr<spaces::IngressReader> NewIngressReader(const morvane::Context& qo_ctx, const std::string& ca_bundle);

// Stores `breadcrumbs` as the profile's currentKubeContext and writes the
// configuration file (under its lock, re-read first).
Status UpdateProfile(morvane::Context& qo_ctx, const Breadcrumbs& breadcrumbs);

// The swap of `qo ctx -`: the kubeconfig with the last context made
// current (see the ctx command), and the name to record next.
struct Activated {
  kubeconfig::Config config;
  std::string last;
  // False when nothing changed (the last context is the previous context
  // and already current).
  bool changed = true;
};
Result<Activated> ActivateContext(kubeconfig::Config config, const std::string& last, const std::string& target);

// In which Space and group the current kubeconfig context is.
struct CurrentGroup {
  SpacePtr space;
  std::shared_ptr<const Group> group;  // null at Space level
};
// "current kubeconfig context is not in an Morvane Space" at an organization.
Result<CurrentGroup> GetCurrentGroup(const ctx::Ctx& ctx, const morvane::Context& qo_ctx);
// The Space's kubeconfig scoped to the current group (Space level without
// one).
Result<kubeconfig::Config> GetSpacesKubeconfig(const ctx::Ctx& ctx, const morvane::Context& qo_ctx);

}  // namespace qo::navctx
