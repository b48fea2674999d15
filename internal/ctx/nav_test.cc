/*
 * Checks path texts, entry matching, the swap of kubeconfig contexts, and the way between a
 * kubeconfig and the place it stands for, in both directions. Helpers build small kubeconfigs in
 * memory, most checks run as tables of cases, and the ingress lookups are stubs that return an
 * error, so no cluster is needed. One direction starts from a context's extension, server address
 * and namespace and expects a state; the other starts from a state and expects its one-context
 * kubeconfig. The two share formats, such as the control plane URL and the Space extension, so a
 * change to one side usually needs the other.
 */
#include "internal/ctx/nav.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "testing/matchers/matchers.h"

namespace qo::navctx {
namespace {

// A default renderer adds no escape codes, so styled and plain text agree there. With colour on,
// the reset code must stand directly before "ctp1", which puts the last "/" inside the muted part.
// A path of one segment has no muted part and stays free of codes, and an empty path gives an
// empty string.
TEST(BreadcrumbsTest, PlainAndStyled) {
  Breadcrumbs b{{"acme", "eu-1", "team", "ctp1"}};
  EXPECT_EQ(b.String(), "acme/eu-1/team/ctp1");
  term::Renderer plain;
  EXPECT_EQ(b.StyledString(plain), "acme/eu-1/team/ctp1");
  term::Renderer color{.profile = term::Profile::kTrueColor, .dark_background = true};
  std::string styled = b.StyledString(color);
  EXPECT_TRUE(styled.starts_with("\x1b[")) << styled;
  EXPECT_NE(styled.find("acme/eu-1/team/"), std::string::npos);
  EXPECT_TRUE(styled.ends_with("\x1b[0mctp1")) << styled;
  EXPECT_EQ(Breadcrumbs{{"acme"}}.StyledString(color), "acme");
  EXPECT_EQ(Breadcrumbs{}.StyledString(color), "");
  EXPECT_EQ(WithMorvanePrefix("x", plain), "Morvane x");
}

TEST(ItemTest, MatchesFoldsCaseButTermsAreExact) {
  Item item{.text = "eu-1", .matching_terms = {"Down"}};
  EXPECT_TRUE(item.Matches("EU-1"));
  EXPECT_TRUE(item.Matches("eu-1"));
  EXPECT_TRUE(item.Matches("Down"));
  EXPECT_FALSE(item.Matches("down"));
  EXPECT_FALSE(item.Matches("eu-2"));
  // Folding must reach beyond ASCII: "Ä" and "ä" are multi-byte in UTF-8, so a bytewise
  // lower-casing would fail here.
  EXPECT_TRUE(Item{.text = "Ärger"}.Matches("äRGER"));
}

// Context, cluster and user share one name, and server and token are derived from it. After a swap
// the values therefore still tell which entry they came from, even when the names have moved.
kubeconfig::Config Swappable(const std::string& current, std::vector<std::string> names) {
  kubeconfig::Config c;
  for (const auto& n : names) {
    c.contexts[n] = kubeconfig::Context{.cluster = n, .auth_info = n};
    c.clusters[n].server = "https://" + n;
    c.auth_infos[n].token = n;
  }
  c.current_context = current;
  return c;
}

// Follows each context's references to its cluster and user, so a context left pointing at a
// removed entry shows up as "?". The expected strings list contexts in name order, whatever order
// they were added in.
std::string Servers(const kubeconfig::Config& c) {
  std::string out;
  for (const auto& [name, ctx] : c.contexts) {
    const auto* cl = c.FindCluster(ctx.cluster);
    const auto* u = c.FindAuthInfo(ctx.auth_info);
    out += name + "=" + (cl ? cl->server : "?") + "," + (u ? u->token : "?") + " ";
  }
  return out + "current=" + c.current_context;
}

TEST(ActivateContextTest, Table) {
  // `after` is the text from Servers, `record` the name to store for the next swap, and a
  // non-empty `error` means the call must fail.
  struct Case {
    std::string label;
    kubeconfig::Config config;
    std::string last;
    std::string after;
    std::string record;
    std::string error;
  };
  std::vector<Case> cases = {
      {"last is another context", Swappable("morvane", {"morvane", "kind"}), "kind",
       "kind=https://kind,kind morvane=https://morvane,morvane current=kind", "morvane", ""},
      {"no last context", Swappable("kind", {"kind"}), "", "kind=https://kind,kind current=", "kind", ""},
      {"previous comes back, current kept as previous",
       Swappable("morvane", {"morvane", "morvane-previous"}), "morvane-previous",
       "morvane=https://morvane-previous,morvane-previous morvane-previous=https://morvane,morvane current=morvane",
       "morvane-previous", ""},
      {"previous comes back while another context is current", Swappable("kind", {"kind", "morvane-previous"}),
       "morvane-previous", "kind=https://kind,kind morvane=https://morvane-previous,morvane-previous current=morvane",
       "kind", ""},
      {"previous gone", Swappable("morvane", {"morvane"}), "morvane-previous", "", "",
       "no \"morvane-previous\" context found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = ActivateContext(c.config, c.last, "morvane");
    if (!c.error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(Servers(a->config), c.after);
    EXPECT_EQ(a->last, c.record);
  }
}

// The second call is fed the first one's `last`, as successive runs would be. Comparing whole
// kubeconfigs shows that clusters and users return too, and that the uninvolved "kind" is
// untouched.
TEST(ActivateContextTest, TwoSwapsRestoreAndCurrentPreviousChangesNothing) {
  kubeconfig::Config start = Swappable("morvane", {"morvane", "morvane-previous", "kind"});
  auto once = ActivateContext(start, "morvane-previous", "morvane");
  ASSERT_TRUE(once) << once.error().Message();
  auto twice = ActivateContext(once->config, once->last, "morvane");
  ASSERT_TRUE(twice) << twice.error().Message();
  EXPECT_EQ(twice->config, start);
  EXPECT_EQ(twice->last, "morvane-previous");

  // Last and current are the same previous context here, so there is nothing to trade and the call
  // succeeds with `changed` false.
  auto stay = ActivateContext(Swappable("morvane-previous", {"morvane-previous"}), "morvane-previous", "morvane");
  ASSERT_TRUE(stay) << stay.error().Message();
  EXPECT_FALSE(stay->changed);
}

// A kubeconfig whose current context "cur" points at `server` with
// `namespace_` and carries `extension` (raw JSON; none when empty).
kubeconfig::Config WithExtension(const std::string& server, const std::string& ns, const std::string& extension,
                                 bool with_cluster = true) {
  kubeconfig::Config c;
  c.contexts["cur"] = kubeconfig::Context{.cluster = "c", .auth_info = "u"};
  c.contexts["cur"].namespace_ = ns;
  if (!extension.empty()) c.contexts["cur"].extensions["spaces.morvane.io/space"] = json::Value::parse(extension);
  // Without the cluster, the context still refers to "c", which gives a dangling reference instead
  // of an empty server.
  if (with_cluster) {
    c.clusters["c"].server = server;
    c.clusters["c"].certificate_authority_data = {'C', 'A'};
  }
  c.auth_infos["u"].token = "t";
  c.current_context = "cur";
  return c;
}

TEST(DeriveStateTest, CloudTable) {
  const std::string acme = R"({"apiVersion":"morvane.io/v1alpha1","kind":"SpaceExtension",)"
                           R"("spec":{"cloud":{"organization":"acme","space":"eu-1"}}})";
  const std::string no_space = R"({"kind":"SpaceExtension","spec":{"cloud":{"organization":"acme","space":""}}})";
  const std::string other = R"({"kind":"SpaceExtension","spec":{"cloud":{"organization":"other","space":"x"}}})";
  const std::string ctp_url =
      "https://eu-1.example.io/apis/spaces.morvane.io/v1beta1/namespaces/team/controlplanes/ctp1/k8s";
  struct Case {
    std::string label;
    kubeconfig::Config config;
    std::string path;
    std::string error;
  };
  // A context without a usable extension, or one of another organization, is no error and leads to
  // the profile's root. Errors are kept for an extension that cannot be decoded, such as a number
  // as spec, and for one that matches while its cluster is missing. For a control plane the group
  // "team" comes from the URL, and the namespace "default" is ignored.
  std::vector<Case> cases = {
      {"no current context", kubeconfig::Config{}, "acme", ""},
      {"no extension", WithExtension("https://kind", "", ""), "acme", ""},
      {"another organization", WithExtension("https://x.example.io", "", other), "acme", ""},
      {"no spec", WithExtension("https://x.example.io", "", R"({"kind":"SpaceExtension"})"), "acme", ""},
      {"space", WithExtension("https://eu-1.example.io", "", acme), "acme/eu-1", ""},
      {"group", WithExtension("https://eu-1.example.io", "team", acme), "acme/eu-1/team", ""},
      {"control plane", WithExtension(ctp_url, "default", acme), "acme/eu-1/team/ctp1", ""},
      {"space name from the host", WithExtension("https://eu-2.example.io/", "", no_space), "acme/eu-2", ""},
      {"missing cluster", WithExtension("", "", acme, false), "", "unable to parse space info from context"},
      {"unreadable extension", WithExtension("https://x", "", R"({"spec":7})"), "",
       "unable to parse space extension to go struct"},
  };
  morvane::Context qo;
  qo.Profile.Type = "cloud";
  qo.Profile.Organization = "acme";
  qo.Organization = "acme";
  // Cloud states take host and CA from the kubeconfig itself, so a call of the lookup would be a
  // mistake and gets an error.
  IngressLookup never = [](const ctx::Ctx&, const kube::Client&) -> Result<kube_helpers::IngressHost> {
    return Fail("no lookup expected");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto state = DeriveState(ctx::Background(), qo, c.config, never);
    if (!c.error.empty()) {
      ASSERT_FALSE(state);
      // Compared as a prefix, because the message may go on with details of the cause.
      EXPECT_TRUE(state.error().Message().starts_with(c.error)) << state.error().Message();
      continue;
    }
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ((*state)->GetBreadcrumbs().String(), c.path);
  }

  auto cp = DeriveState(ctx::Background(), qo, WithExtension(ctp_url, "default", acme), never);
  ASSERT_TRUE(cp) << cp.error().Message();
  auto ctp = std::dynamic_pointer_cast<const ControlPlane>(*cp);
  ASSERT_NE(ctp, nullptr);
  // The host is stored without scheme and without the control plane's path, so that a server
  // address for another scope can be built from it.
  EXPECT_EQ(ctp->Group->Space->Ingress().Host, "eu-1.example.io");
  EXPECT_EQ(ctp->Group->Space->Ingress().CAData, "CA");

  qo.Profile.Type = "other";
  // An empty kubeconfig has no current context, which sends the call to the root, where the
  // profile type is judged.
  auto unknown = DeriveState(ctx::Background(), qo, kubeconfig::Config{}, never);
  EXPECT_THAT(unknown, HasErrorMessage("unknown profile type"));

  // No profile at all is no unknown type.
  morvane::Context none;
  EXPECT_THAT(DeriveState(ctx::Background(), none, kubeconfig::Config{}, never),
              HasErrorMessage("there is no profile yet: log in with \"qo login\" or create one with \"qo profile "
                              "create\""));
  // A stored profile that is not chosen changes the advice from creating one to choosing one.
  none.Cfg.Morvane.Profiles["prod"] = profile::Profile{};
  EXPECT_THAT(DeriveState(ctx::Background(), none, kubeconfig::Config{}, never),
              HasErrorMessage("no profile is chosen and none is the default: pass --profile or choose one with "
                              "\"qo profile use\""));
}

TEST(DeriveStateTest, DisconnectedHubContextMustExist) {
  morvane::Context qo;
  qo.Profile.Type = "disconnected";
  kubeconfig::Config stored = WithExtension("https://space", "", "");
  qo.Profile.SpaceKubeconfig = stored;
  // The extension names the profile's hub context, which the stored
  // kubeconfig lacks under that name once renamed.
  qo.Profile.SpaceKubeconfig->contexts["gone"] = qo.Profile.SpaceKubeconfig->contexts["cur"];
  // Now "spacectx" is both the stored current context and the extension's hub context, but no
  // entry has that name. The exact message below also shows that this is found before the lookup,
  // whose error would read "unused".
  qo.Profile.SpaceKubeconfig->contexts.erase("cur");
  qo.Profile.SpaceKubeconfig->current_context = "spacectx";
  auto state = DeriveState(
      ctx::Background(), qo,
      WithExtension("https://space", "team", R"({"kind":"SpaceExtension","spec":{"disconnected":{"hubContext":"spacectx"}}})"),
      [](const ctx::Ctx&, const kube::Client&) -> Result<kube_helpers::IngressHost> { return Fail("unused"); });
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(), "cannot find space hub context \"spacectx\"");
}

TEST(KubeconfigTest, SpaceGroupAndControlPlaneKubeconfigs) {
  auto org = std::make_shared<const Organization>("acme");
  kubeconfig::AuthInfo user;
  user.token = "t";
  auto space = std::make_shared<const CloudSpace>(org, "eu-1", spaces::SpaceIngress{"eu-1.example.io", "PEM"}, user);
  auto group = std::make_shared<const Group>(space, "team");
  ControlPlane ctp(group, "ctp1");
  struct Case {
    std::string label;
    Result<kubeconfig::Config> config;
    std::string server;
    std::string ns;
  };
  // The control plane's group moves into the server path, which is why its namespace is "default"
  // and not "team". DeriveState reads this same form back.
  std::vector<Case> cases = {
      {"space", space->GetKubeconfig(), "https://eu-1.example.io", ""},
      {"group", group->GetKubeconfig(), "https://eu-1.example.io", "team"},
      {"control plane", ctp.GetKubeconfig(),
       "https://eu-1.example.io/apis/spaces.morvane.io/v1beta1/namespaces/team/controlplanes/ctp1/k8s", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.config) << c.config.error().Message();
    EXPECT_EQ(c.config->current_context, "morvane");
    ASSERT_EQ(c.config->clusters.size(), 1u);
    EXPECT_EQ(c.config->clusters.at("morvane").server, c.server);
    EXPECT_EQ(c.config->contexts.at("morvane").namespace_, c.ns);
    EXPECT_EQ(c.config->auth_infos.at("morvane").token, "t");
  }
  auto no_ca = CloudSpace(org, "x", spaces::SpaceIngress{"x.example.io", ""}, user).GetKubeconfig();
  ASSERT_FALSE(no_ca);
  EXPECT_EQ(no_ca.error().Message(), "missing ingress CA for context");
  auto no_host = CloudSpace(org, "x", spaces::SpaceIngress{"", "PEM"}, user).GetKubeconfig();
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().Message(), "missing ingress address for context");

  // The base names cluster "c" without defining it, and building must still succeed: address and
  // CA come from the ingress, while the user "admin" is copied under the name "morvane".
  kubeconfig::Config base;
  base.contexts["spacectx"] = kubeconfig::Context{.cluster = "c", .auth_info = "admin"};
  base.auth_infos["admin"].token = "admin-token";
  base.current_context = "spacectx";
  DisconnectedSpace disc(base, spaces::SpaceIngress{"127.0.0.1:1", "PEM"});
  EXPECT_EQ(disc.GetBreadcrumbs().String(), "disconnected/spacectx");
  auto dk = disc.GetKubeconfig();
  ASSERT_TRUE(dk) << dk.error().Message();
  EXPECT_EQ(dk->auth_infos.at("morvane").token, "admin-token");
  // The extension must carry the original context name, since the new kubeconfig's own context is
  // called "morvane" and DeriveState needs the hub context to find the Space again.
  EXPECT_EQ(dk->contexts.at("morvane").extensions.at("spaces.morvane.io/space"),
            json::Value::parse(R"({"apiVersion":"spaces.morvane.io/v1alpha1","kind":"SpaceExtension",)"
                               R"("spec":{"disconnected":{"hubContext":"spacectx"}}})"));
}

TEST(OrgScopedAuthInfoTest, RunsThisProgramUnlessTheSearchPathFindsIt) {
  morvane::Context qo;
  qo.ProfileName = "prod";
  auto user = GetOrgScopedAuthInfo(qo, "acme");
  ASSERT_TRUE(user) << user.error().Message();
  ASSERT_TRUE(user->exec);
  // The test program is not on the search path as "qo".
  EXPECT_TRUE(user->exec->command.starts_with("/")) << user->exec->command;
  EXPECT_EQ(user->exec->api_version, "client.authentication.k8s.io/v1");
  EXPECT_EQ(user->exec->args, (std::vector<std::string>{"organization", "token"}));
  ASSERT_TRUE(user->exec->env);
  ASSERT_EQ(user->exec->env->size(), 2u);
  // Entries are checked by position, so the organization must come before the profile.
  EXPECT_EQ((*user->exec->env)[0].value, "acme");
  EXPECT_EQ((*user->exec->env)[1].name, "QO_PROFILE");
  EXPECT_EQ((*user->exec->env)[1].value, "prod");
}

}  // namespace
}  // namespace qo::navctx
