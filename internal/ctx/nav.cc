/*
 * Walks a tree of places, from an organization or a Space down to groups and control planes, and
 * builds the kubeconfig of the place reached. Each state lists items, and an item's handler
 * returns a Model holding the next state, so a typed path and an interactive choice take the same
 * steps. The starting state comes from the profile or from the extension that an earlier
 * kubeconfig carries, so the code writing that extension and the code reading it back must agree.
 * States are shared as const objects and hold their parents, which keeps the way back alive.
 */
#include "internal/ctx/nav.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/profile/profile.h"
#include "internal/style/style.h"
#include "internal/version/build.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/quote.h"
#include "lib/json/record.h"
#include "lib/kube/kubeconfig/client_config.h"
#include "lib/proc/proc.h"
#include "sdk/apis/morvane/v1alpha1/space.h"

namespace qo::navctx {

namespace {

const kube::GroupVersionResource kSpaces{"morvane.io", "v1alpha1", "spaces"};
const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};
const kube::GroupVersionResource kControlPlanes{"spaces.morvane.io", "v1beta1", "controlplanes"};

std::string Quote(std::string_view s) { return gofmt::Quote(s); }

// Code points of a UTF-8 text, each simply case folded; invalid bytes kept
// as themselves (negated, so they match only themselves).
std::vector<int32_t> Folded(std::string_view s) {
  // Item::Matches compares these sequences, which gives names a match without regard to case even
  // outside ASCII.
  std::vector<int32_t> out;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // A stray byte 0xC3 becomes -196. Code points are not negative, so the byte cannot equal a
      // real character. Moving on by one byte lets decoding pick up again at the next valid
      // sequence.
      out.push_back(-static_cast<int32_t>(*p) - 1);
      ++p;
      --left;
      continue;
    }
    // Going through upper case first joins letters that share a capital: the final sigma and the
    // ordinary one both become capital sigma and then the ordinary small one.
    out.push_back(utf8proc_tolower(utf8proc_toupper(cp)));
    p += n;
    left -= n;
  }
  return out;
}

Item BackItem(const BackState& state) {
  // The parent is fetched now and captured by value, so the item does not depend on the state
  // reference after this function returns.
  StatePtr parent = state.Parent();
  return Item{.text = "..",
              .kind = state.BackLabel(),
              .on_enter = [parent](const ctx::Ctx&, Model m) -> Result<Model> {
                m.state = parent;
                return m;
              },
              .back = true};
}

// Without an on_enter handler a typed path that matches this text is refused too.
Item InfoItem(std::string text) { return Item{.text = std::move(text), .not_selectable = true}; }

// The accept entry of a state: writes its kubeconfig and ends the browser.
template <typename S>
Item AcceptItem(std::string text, std::shared_ptr<const S> state) {
  return Item{.text = std::move(text), .on_enter = [state](const ctx::Ctx& ctx, Model m) -> Result<Model> {
                // The same object is passed twice, once as the source of the kubeconfig and once
                // for its breadcrumbs. If building or writing fails, the error leaves here and no
                // termination is set.
                std::string msg = QO_TRY(AcceptState(ctx, *state, *state, m.nav, m.renderer));
                m.termination = Termination{.Err = std::nullopt, .Message = std::move(msg)};
                return m;
              }};
}

// The items of a Space: parent entry (cloud), groups or "No groups found",
// the accept entry.
Result<std::vector<Item>> SpaceItems(const ctx::Ctx& ctx, const std::shared_ptr<const Space>& space,
                                     const BackState* back) {
  // The listing comes first, so an unreachable Space gives an error and not a menu with entries
  // missing. A null back means that the Space is the root and gets no parent entry.
  auto groups = QO_TRY(ListGroupsInSpace(ctx, space));
  std::vector<Item> items;
  if (back != nullptr) items.push_back(BackItem(*back));
  for (const auto& g : groups) {
    items.push_back(Item{.text = g->Name, .kind = "group", .on_enter = [g](const ctx::Ctx&, Model m) -> Result<Model> {
                           m.state = g;
                           return m;
                         }});
  }
  if (groups.empty()) items.push_back(InfoItem("No groups found"));
  items.push_back(AcceptItem<Space>(fmt::format("Switch context to {}", Quote(space->Name())), space));
  return items;
}

// A state shared as itself: the states build their entries from a shared
// copy of themselves.
template <typename S>
std::shared_ptr<const S> Share(const S& s) {
  // Items runs on a const reference that may not be owned by a shared pointer. The copy gives
  // child states and handlers a parent they can keep.
  return std::make_shared<const S>(s);
}

kubeconfig::Cluster SpaceCluster(const spaces::SpaceIngress& ingress, const std::string& group, const std::string& ctp) {
  kubeconfig::Cluster c;
  c.server = profile::ToSpacesK8sURL(ingress.Host, group, ctp);
  c.certificate_authority_data.assign(ingress.CAData.begin(), ingress.CAData.end());
  return c;
}

// The one-context kubeconfig of a Space place.
Result<kubeconfig::Config> BuildSpaceKubeconfig(const spaces::SpaceIngress& ingress, const kubeconfig::AuthInfo& user,
                                                const morvane::SpaceExtension& ext, const std::string& group,
                                                const std::string& ctp) {
  // Both checks come before anything is built, so a Space without a host or a CA gives an error
  // here instead of a kubeconfig that fails at its first use.
  if (ingress.Host.empty()) return Fail("missing ingress address for context");
  if (ingress.CAData.empty()) return Fail("missing ingress CA for context");
  kubeconfig::Config c;
  // Cluster, user and context share one name, so each part of the result can be found from the
  // current context.
  std::string name(kMorvaneContext);
  c.clusters[name] = SpaceCluster(ingress, group, ctp);
  c.auth_infos[name] = user;
  // The user can be a copy from another kubeconfig, and the file it was read from has no meaning
  // for this new one.
  c.auth_infos[name].location_of_origin.clear();
  kubeconfig::Context context{.cluster = name, .auth_info = name};
  // Group team-a without a control plane gives the namespace team-a, since control planes are
  // listed in the namespace of their group. Inside a control plane the group is no longer a
  // namespace, so "default" is used. For the Space itself the namespace is empty.
  context.namespace_ = ctp.empty() ? group : "default";
  // The extension records which organization or hub context the place belongs to. DeriveState
  // reads it to find the way back to this place.
  std::string encoded = QO_TRY(json::Marshal(ext));
  context.extensions[std::string(morvane::kSpaceExtensionKey)] = json::Value::parse(encoded);
  c.contexts[name] = std::move(context);
  c.current_context = name;
  return c;
}

// Connects with the given config and lets lookup find the Space's public host and CA. Building the
// client and looking up the ingress can both fail, and callers see the error unchanged, so they
// can still test it for "not found".
Result<spaces::SpaceIngress> ReadIngress(const ctx::Ctx& ctx, const IngressLookup& lookup, const kubeconfig::Config& config) {
  auto fsys = fs::NewOsFs();
  kubeconfig::RestConfig rc = QO_TRY(kubeconfig::BuildClientConfig(*fsys, config, {}));
  rc.user_agent = version::UserAgent();
  kube::Client client = QO_TRY(kube::Client::New(rc));
  kube_helpers::IngressHost in = QO_TRY(lookup(ctx, client));
  return spaces::SpaceIngress{.Host = in.host, .CAData = in.ca};
}

std::string TrimHTTPS(std::string_view s) {
  if (s.starts_with("https://")) s.remove_prefix(8);
  return std::string(s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Breadcrumbs and entries.

std::string Breadcrumbs::String() const {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += "/";
    out += segments[i];
  }
  return out;
}

std::string Breadcrumbs::StyledString(const term::Renderer& r) const {
  if (segments.empty()) return "";
  if (segments.size() == 1) return segments[0];
  // For acme/eu1/team-a the part "acme/eu1/" is muted, slash included, and team-a keeps its normal
  // style.
  Breadcrumbs head{{segments.begin(), segments.end() - 1}};
  return style::MutedStyle.Render(head.String() + "/", r) + segments.back();
}

std::string WithMorvanePrefix(std::string_view text, const term::Renderer& r) {
  return fmt::format("{} {}", style::AccentStyle.Render("Morvane", r), text);
}

// The shown text matches without regard to case, the extra terms exactly. An item "eu1
// (unreachable)" with the term "eu1" is found by "eu1" but not by "EU1".
bool Item::Matches(std::string_view segment) const {
  if (Folded(segment) == Folded(text)) return true;
  return std::find(matching_terms.begin(), matching_terms.end(), segment) != matching_terms.end();
}

// ---------------------------------------------------------------------------
// Kubeconfigs and clients.

Result<kube::Client> Space::GetClient() const {
  // The client is built anew on each call from the Space's own kubeconfig, so it uses the same
  // host, CA and user that an accepted context would.
  kubeconfig::Config config = QO_TRY(GetKubeconfig());
  auto fsys = fs::NewOsFs();
  kubeconfig::RestConfig rc = QO_TRY(kubeconfig::BuildClientConfig(*fsys, config, {}));
  rc.user_agent = version::UserAgent();
  return kube::Client::New(rc);
}

Result<kubeconfig::Config> CloudSpace::BuildKubeconfig(const std::string& group, const std::string& ctp) const {
  // Organization and Space name are stored because the server address alone does not give the
  // organization back.
  morvane::SpaceExtension ext{.Kind = std::string(morvane::kSpaceExtensionKind),
                              .APIVersion = std::string(morvane::kCloudSpaceExtensionAPIVersion),
                              .Spec = morvane::SpaceExtensionSpec{
                                  .Cloud = morvane::CloudConfiguration{.Organization = Org->Name, .SpaceName = name_}}};
  return BuildSpaceKubeconfig(ingress_, AuthInfo, ext, group, ctp);
}

Result<kubeconfig::Config> DisconnectedSpace::BuildKubeconfig(const std::string& group, const std::string& ctp) const {
  morvane::SpaceExtension ext{
      .Kind = std::string(morvane::kSpaceExtensionKind),
      .APIVersion = std::string(morvane::kDisconnectedSpaceExtensionAPIVersion),
      .Spec = morvane::SpaceExtensionSpec{
          .Disconnected = morvane::DisconnectedConfiguration{.HubContext = BaseKubeconfig.current_context}}};
  // The user stays empty when the base kubeconfig lacks its current context or that context's
  // user. The missing user is not an error at this point.
  kubeconfig::AuthInfo user;
  if (const auto* c = BaseKubeconfig.FindContext(BaseKubeconfig.current_context)) {
    if (const auto* u = BaseKubeconfig.FindAuthInfo(c->auth_info)) user = *u;
  }
  return BuildSpaceKubeconfig(ingress_, user, ext, group, ctp);
}

// Builds a user that holds no token: clients run this program with "organization token" to get one
// when they need it. The kubeconfig therefore stays usable after a single token has expired.
Result<kubeconfig::AuthInfo> GetOrgScopedAuthInfo(const morvane::Context& qo_ctx, const std::string& org) {
  char self[PATH_MAX];
  // readlink does not terminate the text, so one byte is kept free for the zero added below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return Fail(Errorf("cannot find the path of the running program: {}", strerror(errno)));
  self[n] = '\0';
  std::string command = self;
  // The short name is used just when "qo" on the PATH resolves to this very program. Otherwise the
  // full path stays, since the short name would start another binary or none.
  if (auto found = proc::LookPath("qo")) {
    char resolved[PATH_MAX];
    if (realpath(found->c_str(), resolved) != nullptr && command == resolved) command = "qo";
  }
  kubeconfig::ExecConfig exec;
  exec.api_version = "client.authentication.k8s.io/v1";
  exec.command = command;
  exec.args = std::vector<std::string>{"organization", "token"};
  // The command runs later in another process, so the organization and the profile travel with it
  // in the environment.
  exec.env = std::vector<kubeconfig::ExecEnvVar>{{.name = "ORGANIZATION", .value = org},
                                                 {.name = "QO_PROFILE", .value = qo_ctx.ProfileName}};
  exec.interactive_mode = std::string(kubeconfig::kIfAvailableExecInteractiveMode);
  kubeconfig::AuthInfo user;
  user.exec = std::move(exec);
  return user;
}

Result<std::string> AcceptState(const ctx::Ctx& ctx, const Accepting& state, const NavigationState& as_state,
                                const NavContext& nav, const term::Renderer& r) {
  // The kubeconfig is built completely before the writer is called, so a place that cannot be
  // built leaves the current context untouched.
  kubeconfig::Config config = QO_TRY(state.GetKubeconfig());
  QO_TRY(nav.context_writer->Write(ctx, config));
  return "Switched kubeconfig context to: " + WithMorvanePrefix(as_state.GetBreadcrumbs().StyledString(r), r);
}

// ---------------------------------------------------------------------------
// Listings.

Result<std::vector<std::shared_ptr<const Group>>> ListGroupsInSpace(const ctx::Ctx& ctx, const SpacePtr& space) {
  kube::Client client = QO_TRY(space->GetClient());
  // A group is a namespace carrying the group label with the value "true"; other namespaces of the
  // Space do not appear.
  kube::Object list =
      QO_TRY(client.List(ctx, kNamespaces, "", {.label_selector = std::string(kGroupLabel) + "=true"}));
  std::vector<std::shared_ptr<const Group>> out;
  if (auto it = list.find("items"); it != list.end() && it->is_array()) {
    for (const auto& ns : *it) {
      std::string name = kube::NestedString(ns, {"metadata", "name"});
      if (!name.empty()) out.push_back(std::make_shared<const Group>(space, name));
    }
  }
  return out;
}

Result<std::vector<Item>> Organization::Items(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>& qo_ctx,
                                              const NavContext& nav) const {
  kube::Client cloud = QO_TRY(kube::Client::New(qo_ctx->BuildControllerClientConfig()));
  // The organization's name serves as the namespace that holds its Spaces.
  kube::Object list = QO_TRY(cloud.List(ctx, kSpaces, Name));
  std::vector<morvane::v1alpha1::Space> found;
  if (auto it = list.find("items"); it != list.end() && it->is_array()) {
    for (const auto& obj : *it) {
      auto s = json::FromJSON<morvane::v1alpha1::Space>(obj);
      // One Space that cannot be read fails the whole listing, where an unreachable one is still
      // listed as an entry.
      if (!s) return Fail(Wrap(s.error(), "cannot read the organization's Spaces"));
      found.push_back(std::move(*s));
    }
  }
  // One user serves all Spaces of the organization, so it is made once, before the workers start,
  // and each Space gets a copy.
  kubeconfig::AuthInfo auth = QO_TRY(GetOrgScopedAuthInfo(*qo_ctx, Name));
  auto org = std::make_shared<const Organization>(*this);

  // Guards the queue and both result lists, which the workers share.
  std::mutex mu;
  std::vector<Item> usable, unusable;
  // The queue points into found, so that vector must not grow or move once the pointers are taken.
  std::deque<const morvane::v1alpha1::Space*> queue;
  for (const auto& s : found) queue.push_back(&s);
  // The bare name is a matching term because the text carries the reason after it. A path naming
  // such a Space then finds the entry and is told that it cannot be entered, not that it does not
  // exist.
  auto unusable_item = [](const std::string& text, const std::string& name) {
    return Item{.text = text, .kind = "space", .matching_terms = {name}, .not_selectable = true};
  };
  auto work = [&] {
    for (;;) {
      const morvane::v1alpha1::Space* s = nullptr;
      {
        // The lock covers just the taking of one Space. The ingress read below runs without it,
        // since the workers would otherwise wait for each other's network calls.
        std::lock_guard lock(mu);
        if (queue.empty()) return;
        s = queue.front();
        queue.pop_front();
      }
      const std::string& name = s->metadata.name;
      auto label = [&](std::string_view key) -> std::string {
        auto it = s->metadata.labels.find(std::string(key));
        return it == s->metadata.labels.end() ? "" : it->second;
      };
      std::optional<Item> entry;
      bool ok = false;
      // The checks run from cheap to costly: labels and status come with the listing, and the
      // ingress is read just for Spaces that pass them. A legacy Space gets no entry at all.
      if (label(morvane::v1alpha1::kSpaceModeLabel) == "legacy") {
        continue;
      } else if (label(kInaccessibleLabel) == "true") {
        entry = unusable_item(name + " (requires tier upgrade)", name);
      } else if (s->status.connection_details.status == "unreachable") {
        entry = unusable_item(name + " (unreachable)", name);
      } else if (auto in = nav.ingress_reader->Get(ctx, *s); !in) {
        // A failed connection gets the same text as a reported one. Any other error is shown in
        // the entry, so one faulty Space does not hide the rest.
        if (Is(in.error(), spaces::ErrConnectFailed())) {
          entry = unusable_item(name + " (unreachable)", name);
        } else {
          entry = unusable_item(fmt::format("{} (error: {})", name, in.error().Message()), name);
        }
      } else {
        auto space = std::make_shared<const CloudSpace>(org, name, *in, auth);
        entry = Item{.text = name, .kind = "space", .on_enter = [space](const ctx::Ctx&, Model m) -> Result<Model> {
                       m.state = space;
                       return m;
                     }};
        ok = true;
      }
      std::lock_guard lock(mu);
      (ok ? usable : unusable).push_back(std::move(*entry));
    }
  };
  {
    // With fewer Spaces than kMaxSpaceWorkers one thread per Space is enough; with none no thread
    // starts and the result is empty.
    size_t workers = std::min<size_t>(found.size(), kMaxSpaceWorkers);
    // Leaving this block joins the threads. The sorting below needs that, because it reads the
    // lists without the lock.
    std::vector<std::jthread> pool;
    for (size_t i = 0; i < workers; ++i) pool.emplace_back(work);
  }
  // The workers finish in no fixed order, so sorting makes the menu repeatable. The usable Spaces
  // come first, each part ordered by its text.
  auto by_text = [](const Item& a, const Item& b) { return a.text < b.text; };
  std::sort(usable.begin(), usable.end(), by_text);
  std::sort(unusable.begin(), unusable.end(), by_text);
  usable.insert(usable.end(), std::make_move_iterator(unusable.begin()), std::make_move_iterator(unusable.end()));
  return usable;
}

Result<std::vector<Item>> CloudSpace::Items(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>&,
                                            const NavContext&) const {
  // The copy is both the parent of the listed groups and the state from which the back entry is
  // made.
  auto self = Share(*this);
  return SpaceItems(ctx, self, self.get());
}

Result<std::vector<Item>> DisconnectedSpace::Items(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>&,
                                                   const NavContext&) const {
  // This Space is the root of a disconnected profile, so it passes no back state and ".." is
  // refused there.
  return SpaceItems(ctx, Share(*this), nullptr);
}

Breadcrumbs Group::GetBreadcrumbs() const {
  Breadcrumbs b = Space->GetBreadcrumbs();
  b.segments.push_back(Name);
  return b;
}

Result<std::vector<Item>> Group::Items(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>&,
                                       const NavContext&) const {
  kube::Client client = QO_TRY(Space->GetClient());
  kube::Object list = QO_TRY(client.List(ctx, kControlPlanes, Name));
  auto self = Share(*this);
  std::vector<Item> items{BackItem(*self)};
  // Counted apart from items, which already holds the back entry and so is not empty when the
  // group has no control planes.
  size_t count = 0;
  if (auto it = list.find("items"); it != list.end() && it->is_array()) {
    for (const auto& obj : *it) {
      std::string name = kube::NestedString(obj, {"metadata", "name"});
      if (name.empty()) continue;
      auto ctp = std::make_shared<const ControlPlane>(self, name);
      items.push_back(Item{.text = name, .kind = "controlplane",
                           .on_enter = [ctp](const ctx::Ctx&, Model m) -> Result<Model> {
                             m.state = ctp;
                             return m;
                           }});
      ++count;
    }
  }
  if (count == 0) items.push_back(InfoItem(fmt::format("No control planes found in group {}", Quote(Name))));
  // The Space's name is put before the group's, since groups in different Spaces can share a name.
  items.push_back(AcceptItem<Group>(fmt::format("Switch context to {}", Quote(Space->Name() + "/" + Name)), self));
  return items;
}

Breadcrumbs ControlPlane::GetBreadcrumbs() const {
  Breadcrumbs b = Group->GetBreadcrumbs();
  b.segments.push_back(Name);
  return b;
}

Result<std::vector<Item>> ControlPlane::Items(const ctx::Ctx&, const std::shared_ptr<morvane::Context>&,
                                              const NavContext&) const {
  // A control plane is the end of the tree: no request is made, and the menu offers the way back
  // and the connection.
  auto self = Share(*this);
  return std::vector<Item>{BackItem(*self),
                           AcceptItem<ControlPlane>(fmt::format("Connect to {} and quit", Quote(Name)), self)};
}

// ---------------------------------------------------------------------------
// Deriving the current state.

Result<StatePtr> DisconnectedSpaceFromKubeconfig(const ctx::Ctx& ctx, const kubeconfig::Config& space_kubeconfig,
                                                 const IngressLookup& lookup) {
  // Minifying leaves what the current context needs. The copy keeps the caller's kubeconfig whole.
  kubeconfig::Config reduced = space_kubeconfig;
  QO_TRY(kubeconfig::MinifyConfig(reduced));
  auto timeout = QO_TRY(kubewriter::IngressTimeout());
  // Limits the lookup, so a hub that does not answer cannot hold up the command for good.
  auto [read_ctx, cancel] = ctx::WithTimeout(ctx, std::chrono::duration_cast<ctx::Clock::duration>(timeout));
  auto in = ReadIngress(read_ctx, lookup, reduced);
  // Called before the result is looked at, so the timer is released on success and on failure
  // alike.
  cancel();
  if (!in) {
    if (kube::IsNotFound(in.error())) return Fail("cannot find ingress; does kubeconfig point to a Space?");
    return Fail(in.error());
  }
  return StatePtr(std::make_shared<const DisconnectedSpace>(std::move(reduced), std::move(*in)));
}

// A cloud profile gives its organization without any request. A disconnected one reads the ingress
// from its hub, so finding the root can take time and fail for network reasons.
Result<StatePtr> RootState(const ctx::Ctx& ctx, const morvane::Context& qo_ctx) {
  if (qo_ctx.Profile.Type == profile::kTypeCloud) {
    return StatePtr(std::make_shared<const Organization>(qo_ctx.Organization));
  }
  if (qo_ctx.Profile.Type == profile::kTypeDisconnected) {
    if (!qo_ctx.Profile.SpaceKubeconfig) return Fail("kubeconfig must be set for disconnected profiles");
    return DisconnectedSpaceFromKubeconfig(ctx, *qo_ctx.Profile.SpaceKubeconfig, kube_helpers::GetIngressHost);
  }
  // Without any profile the type is empty, not unknown: say how to get one.
  if (qo_ctx.Profile.Type.empty() && qo_ctx.ProfileName.empty()) {
    // An empty list of profiles calls for creating one; a filled list means that none was
    // selected, so the advice differs.
    if (qo_ctx.Cfg.Morvane.Profiles.empty()) {
      return Fail("there is no profile yet: log in with \"qo login\" or create one with \"qo profile create\"");
    }
    return Fail("no profile is chosen and none is the default: pass --profile or choose one with \"qo profile use\"");
  }
  return Fail("unknown profile type");
}

namespace {

// The place below a Space that the scope names.
StatePtr Place(const SpacePtr& space, const morvane::Context::SpaceContextScope& scope) {
  // No group gives the Space, team-a alone gives the group, and team-a with dev gives the control
  // plane below that group. The places are built from the names without asking the server whether
  // they exist.
  if (scope.group.empty()) return space;
  auto group = std::make_shared<const Group>(space, scope.group);
  if (scope.control_plane.empty()) return group;
  return std::make_shared<const ControlPlane>(group, scope.control_plane);
}

Result<StatePtr> DeriveExistingCloudState(const ctx::Ctx& ctx, const morvane::Context& qo_ctx,
                                          const kubeconfig::Config& config, const morvane::CloudConfiguration& cloud) {
  // Rebuilds the state from the kubeconfig alone, without a request. Without an organization in
  // the extension there is no parent to attach the Space to, so the walk starts at the root.
  if (cloud.Organization.empty()) return RootState(ctx, qo_ctx);
  const kubeconfig::Context* context = config.FindContext(config.current_context);
  const kubeconfig::AuthInfo* user = context ? config.FindAuthInfo(context->auth_info) : nullptr;
  const kubeconfig::Cluster* cluster = context ? config.FindCluster(context->cluster) : nullptr;
  auto scope = morvane::SpaceContextScopeOf(config);
  if (!scope.found || cluster == nullptr) return Fail("unable to parse space info from context");
  std::string host = TrimHTTPS(scope.host);
  std::string name = cloud.SpaceName;
  // A context without a stored Space name falls back on the first label of the host:
  // eu1.region.host gives eu1. A host without a dot is taken whole.
  if (name.empty()) name = host.substr(0, host.find('.'));
  spaces::SpaceIngress ingress{.Host = host,
                               .CAData = std::string(cluster->certificate_authority_data.begin(),
                                                     cluster->certificate_authority_data.end())};
  // A missing user is replaced by an empty one, while a missing cluster was already refused above:
  // without it there is no CA to rebuild the ingress from.
  auto space = std::make_shared<const CloudSpace>(std::make_shared<const Organization>(cloud.Organization), name,
                                                  std::move(ingress), user ? *user : kubeconfig::AuthInfo{});
  return Place(space, scope);
}

Result<StatePtr> DeriveExistingDisconnectedState(const ctx::Ctx& ctx, const morvane::Context& qo_ctx,
                                                 const kubeconfig::Config& config,
                                                 const morvane::DisconnectedConfiguration& disconnected,
                                                 const IngressLookup& lookup) {
  // The dereference relies on DeriveState, which comes here after checking that the profile has a
  // Space kubeconfig.
  const kubeconfig::Config& stored = *qo_ctx.Profile.SpaceKubeconfig;
  if (stored.FindContext(disconnected.HubContext) == nullptr) {
    return Fail(Errorf("cannot find space hub context {}", Quote(disconnected.HubContext)));
  }
  auto scope = morvane::SpaceContextScopeOf(config);
  spaces::SpaceIngress ingress;
  // For a control plane the host and CA are in the current context already, which saves a request.
  // For a Space or a group they are read from the hub.
  if (scope.found && !scope.control_plane.empty()) {
    const kubeconfig::Context* context = config.FindContext(config.current_context);
    const kubeconfig::Cluster* cluster = context ? config.FindCluster(context->cluster) : nullptr;
    if (cluster == nullptr) return RootState(ctx, qo_ctx);
    ingress = {.Host = scope.host,
               .CAData = std::string(cluster->certificate_authority_data.begin(),
                                     cluster->certificate_authority_data.end())};
  } else {
    auto in = ReadIngress(ctx, lookup, stored);
    // A failed read is not reported here. RootState tries the stored kubeconfig again and returns
    // its own error if that fails too.
    if (!in) return RootState(ctx, qo_ctx);
    ingress = std::move(*in);
  }
  auto space = std::make_shared<const DisconnectedSpace>(stored, std::move(ingress));
  if (!scope.found) return StatePtr(space);
  return Place(space, scope);
}

}  // namespace

// Finds the place the current context stands for, as far as it belongs to the chosen profile. A
// context without the extension, or one made under another profile, leads to that profile's root
// and is not an error.
Result<StatePtr> DeriveState(const ctx::Ctx& ctx, const morvane::Context& qo_ctx, const kubeconfig::Config& config,
                             const IngressLookup& lookup) {
  const kubeconfig::Context* context =
      config.current_context.empty() ? nullptr : config.FindContext(config.current_context);
  auto ext = QO_TRY(morvane::GetSpaceExtension(context));
  if (!ext) return RootState(ctx, qo_ctx);
  const auto& p = qo_ctx.Profile;
  const morvane::SpaceExtensionSpec* spec = ext->Spec ? &*ext->Spec : nullptr;
  // A context belongs to a cloud profile by its organization and to a disconnected one by its hub
  // context. With a profile for the organization beta, a context of acme gives the root of beta.
  // The checks also make sure that spec is set before it is used below.
  bool belongs = false;
  if (spec != nullptr && p.Type == profile::kTypeCloud && spec->Cloud) {
    belongs = spec->Cloud->Organization == p.Organization;
  } else if (spec != nullptr && p.Type == profile::kTypeDisconnected && spec->Disconnected && p.SpaceKubeconfig) {
    belongs = spec->Disconnected->HubContext == p.SpaceKubeconfig->current_context;
  }
  if (!belongs) return RootState(ctx, qo_ctx);
  if (spec->Cloud) return DeriveExistingCloudState(ctx, qo_ctx, config, *spec->Cloud);
  if (spec->Disconnected) return DeriveExistingDisconnectedState(ctx, qo_ctx, config, *spec->Disconnected, lookup);
  return Fail("unable to derive state using context extension");
}

// ---------------------------------------------------------------------------
// Paths.

Result<Reached> GetKubeconfigNonInteractive(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>& qo_ctx,
                                            const NavContext& nav, const StatePtr& current, std::string_view path) {
  Model m{.state = current, .termination = std::nullopt, .qo_ctx = qo_ctx, .nav = nav, .renderer = {}};
  std::string_view rest = path;
  // A path starting with a dot is followed from the current state, any other from the root.
  // "../prod" from acme/eu1/team-a leads to acme/eu1/prod, and an absolute path has to begin with
  // the root's breadcrumbs.
  if (!path.starts_with(".")) {
    StatePtr root = QO_TRY(RootState(ctx, *qo_ctx));
    std::string root_path = root->GetBreadcrumbs().String();
    // The character after the root must be a slash or the end. With the root acme, "acme/eu1" is
    // accepted and "acme-2/eu1" is refused although it starts with the same letters.
    bool under_root = !root_path.empty() && path.starts_with(root_path) &&
                      (path.size() == root_path.size() || path[root_path.size()] == '/');
    if (!under_root) return Fail(Errorf("context {} is not available in the current profile", Quote(path)));
    rest.remove_prefix(root_path.size());
    m.state = root;
  }
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Empty segments come from the slash left after the root was cut off, from doubled slashes and
    // from a trailing one. None of them moves.
    if (seg.empty() || seg == ".") {
      // stays
    } else if (seg == "..") {
      const auto* back = dynamic_cast<const BackState*>(m.state.get());
      if (back == nullptr) {
        return Fail(Errorf("cannot move to parent context from: {}", m.state->GetBreadcrumbs().String()));
      }
      m = QO_TRY(back->Back(std::move(m)));
    } else {
      // A real segment costs a listing of the current place, so a name that does not exist is
      // caught at its own level and the message can say where.
      auto items = QO_TRY(m.state->Items(ctx, qo_ctx, nav));
      auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.Matches(seg); });
      if (it == items.end()) {
        return Fail(Errorf("{} not found in: {}", Quote(seg), m.state->GetBreadcrumbs().String()));
      }
      // Entries that are listed but have no handler end here, such as a Space that is unreachable.
      if (!it->on_enter) return Fail(Errorf("cannot enter {} in: {}", Quote(seg), m.state->GetBreadcrumbs().String()));
      m = QO_TRY(it->on_enter(ctx, std::move(m)));
    }
    // This test must stand before the cut below: npos + 1 is 0, so the last segment would not be
    // removed and the loop would not end.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Some places can be walked through but have no kubeconfig of their own. Nothing is written
  // here; the caller decides what to do with the result.
  const auto* accepting = dynamic_cast<const Accepting*>(m.state.get());
  if (accepting == nullptr) return Fail(Errorf("cannot move context to: {}", m.state->GetBreadcrumbs().String()));
  kubeconfig::Config config = QO_TRY(accepting->GetKubeconfig());
  return Reached{std::move(config), m.state->GetBreadcrumbs(), m.state};
}

std::shared_ptr<spaces::IngressReader> NewIngressReader(const morvane::Context& qo_ctx, const std::string& ca_bundle) {
  kubeconfig::RestConfig base;
  base.insecure = qo_ctx.InsecureSkipTLSVerify;
  base.user_agent = version::UserAgent();
  std::shared_ptr<spaces::IngressReader> reader = spaces::NewConfigMapReader(qo_ctx.Profile.Session, base);
  // The cache goes on last, so it keeps answers that already include the extra CA bundle, and the
  // inner readers are asked just when it has none.
  if (!ca_bundle.empty()) reader = spaces::NewMergingReader(reader, ca_bundle);
  return spaces::NewIngressCache(reader);
}

Result<kubeconfig::Config> GetKubeconfigForPath(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>& qo_ctx,
                                                std::string_view path) {
  NavContext nav{.ingress_reader = NewIngressReader(*qo_ctx, ""),
                 .context_writer = std::make_shared<kubewriter::NopWriter>()};
  // The walk begins at the root, so a relative path counts from there and not from the current
  // context.
  StatePtr root = QO_TRY(RootState(ctx, *qo_ctx));
  Reached r = QO_TRY(GetKubeconfigNonInteractive(ctx, qo_ctx, nav, root, path));
  return std::move(r.kubeconfig);
}

Status UpdateProfile(morvane::Context& qo_ctx, const Breadcrumbs& breadcrumbs) {
  // The lock is held until the function returns, and the config is read again under it. Changes
  // saved by another process since qo_ctx was loaded are thus kept.
  auto lock = QO_TRY(qo_ctx.CfgSrc->Lock());
  config::Config cfg = QO_TRY(qo_ctx.CfgSrc->GetConfig());
  profile::Profile p = qo_ctx.Profile;
  // The stored profile is preferred over the one in memory, so just the current context changes.
  // The copy in memory serves when the profile was not stored yet.
  if (auto stored = cfg.GetMorvaneProfile(qo_ctx.ProfileName)) p = std::move(*stored);
  p.CurrentKubeContext = breadcrumbs.String();
  QO_TRY(cfg.AddOrUpdateMorvaneProfile(qo_ctx.ProfileName, p));
  QO_TRY(qo_ctx.CfgSrc->UpdateConfig(cfg));
  // The context in memory is updated after the file was written, so a failed write leaves it as it
  // was.
  qo_ctx.Profile = std::move(p);
  qo_ctx.Cfg = std::move(cfg);
  return Ok();
}

// ---------------------------------------------------------------------------
// Swapping back.

namespace {

// Exchanges the entries named a and b of `map` (either may be missing).
template <typename M>
void Exchange(M& map, const std::string& a, const std::string& b) {
  // Both entries are taken out before either is put back, so neither overwrites the other. If one
  // is missing, the swap turns into a rename.
  auto ia = map.find(a), ib = map.find(b);
  std::optional<typename M::mapped_type> va, vb;
  if (ia != map.end()) va = std::move(ia->second), map.erase(ia);
  // Looked up again because the erase above may have removed this entry or made the iterator
  // invalid.
  ib = map.find(b);
  if (ib != map.end()) vb = std::move(ib->second), map.erase(ib);
  if (va) map[b] = std::move(*va);
  if (vb) map[a] = std::move(*vb);
}

}  // namespace

// Returns the changed config, the name to remember for the next swap and whether there is anything
// to write. The config is passed by value, so an error halfway leaves the caller's copy unchanged.
Result<Activated> ActivateContext(kubeconfig::Config config, const std::string& last, const std::string& target) {
  const std::string previous = target + std::string(kubewriter::kPreviousSuffix);
  // An ordinary name needs no renaming: the current context moves to it, and the old one is
  // remembered for the way back.
  if (last != previous) {
    std::string old = config.current_context;
    config.current_context = last;
    return Activated{std::move(config), std::move(old), true};
  }
  // Already on the previous context, so nothing changes and the flag tells the caller not to
  // write.
  if (config.current_context == previous) return Activated{std::move(config), last, false};
  if (config.FindContext(previous) == nullptr) return Fail(Errorf("no {} context found", Quote(previous)));
  std::string current = config.current_context;
  std::string record;
  bool current_exists = !current.empty() && config.FindContext(current) != nullptr;
  // When target is current, the two contexts trade places. The name to remember is then the
  // previous one again, so a repeated call swaps them back.
  if (current == target) {
    Exchange(config.contexts, target, previous);
    record = current_exists ? previous : current;
  } else {
    // When another context is current, the previous one is moved over target and its own name
    // disappears. The way back is a plain switch to the context that was current.
    config.contexts[target] = config.contexts[previous];
    config.contexts.erase(previous);
    record = current;
  }
  config.current_context = target;

  kubeconfig::Context& now = config.contexts[target];
  // After the swap the context named target still refers to a cluster named previous. The entries
  // are exchanged so that names and contents match again. A context using a cluster of some other
  // name needs none of this.
  if (now.cluster == previous) {
    if (config.FindCluster(previous) == nullptr) return Fail(Errorf("no {} cluster found", Quote(previous)));
    Exchange(config.clusters, target, previous);
    // Other contexts may refer to the same two clusters, so all references follow the exchange.
    // The else keeps a name that was just changed from being changed back.
    for (auto& [name, c] : config.contexts) {
      if (c.cluster == previous) c.cluster = target;
      else if (c.cluster == target) c.cluster = previous;
    }
  }
  kubeconfig::Context& now_user = config.contexts[target];
  // The user is handled apart from the cluster, since a context can have one of them under the
  // previous name and not the other.
  if (now_user.auth_info == previous) {
    if (config.FindAuthInfo(previous) == nullptr) return Fail(Errorf("no {} user found", Quote(previous)));
    Exchange(config.auth_infos, target, previous);
    for (auto& [name, c] : config.contexts) {
      if (c.auth_info == previous) c.auth_info = target;
      else if (c.auth_info == target) c.auth_info = previous;
    }
  }
  return Activated{std::move(config), std::move(record), true};
}

// ---------------------------------------------------------------------------
// The current Space and group.

Result<CurrentGroup> GetCurrentGroup(const ctx::Ctx& ctx, const morvane::Context& qo_ctx) {
  kubeconfig::Config config = QO_TRY(qo_ctx.Kubecfg->MergedConfig());
  StatePtr state = QO_TRY(DeriveState(ctx, qo_ctx, config, kube_helpers::GetIngressHost));
  // A Space gives a null group, which callers have to expect. A control plane is reported by the
  // group it is in, and an organization, which matches none of the casts, ends in the error.
  if (auto space = std::dynamic_pointer_cast<const Space>(state)) return CurrentGroup{space, nullptr};
  if (auto group = std::dynamic_pointer_cast<const Group>(state)) return CurrentGroup{group->Space, group};
  if (auto ctp = std::dynamic_pointer_cast<const ControlPlane>(state)) return CurrentGroup{ctp->Group->Space, ctp->Group};
  return Fail("current kubeconfig context is not in an Morvane Space");
}

Result<kubeconfig::Config> GetSpacesKubeconfig(const ctx::Ctx& ctx, const morvane::Context& qo_ctx) {
  CurrentGroup cur = QO_TRY(GetCurrentGroup(ctx, qo_ctx));
  // From inside a control plane this still gives the group's kubeconfig, because the empty name
  // addresses the Space's own API and not the control plane.
  if (cur.group) return cur.space->BuildKubeconfig(cur.group->Name, "");
  return cur.space->GetKubeconfig();
}

}  // namespace qo::navctx
