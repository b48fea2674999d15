/*
 * Collects names from the cloud, a cluster or the stored configuration and offers them as shell
 * completion candidates. A predictor hands one of the name functions to Predict, which builds the
 * Context, calls the function and turns an error into an empty list. The name functions themselves
 * return their errors, so they can also be called with a Context made elsewhere. Robots and teams
 * take two steps, because their requests need the organization's id while the Context holds only
 * its name.
 */
#include "cmd/qo/predictors.h"

#include <functional>

#include "sdk/service/accounts/accounts.h"
#include "sdk/service/common/common.h"
#include "sdk/service/organizations/organizations.h"
#include "sdk/service/repositories/repositories.h"

namespace qo::cmd {

namespace {

constexpr std::string_view kOrganizationType = "organization";
// Also the limit on what RepoNames offers, since it asks for one page only: of 150 repositories,
// 100 are named.
constexpr int kRepoPageSize = 100;
const kube::GroupVersionResource kControlPlanes{"spaces.morvane.io", "v1beta1", "controlplanes"};

// The organization record of the Context's organization, or none when the
// account is of another type.
Result<std::optional<sdk::organizations::Organization>> OrganizationOf(const morvane::Context& c,
                                                                        const sdk::Config& cfg) {
  // An unknown account leaves here as an error, while a personal account gives an empty optional.
  // Callers depend on that difference.
  auto account = QO_TRY(sdk::accounts::NewClient(cfg).Get(ctx::Background(), c.Organization));
  if (account.account.type != kOrganizationType) return std::nullopt;
  return account.organization;
}

// Works for any record with a `name` member and keeps order and duplicates as they come.
template <typename T>
std::vector<std::string> Names(const std::vector<T>& items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const auto& item : items) names.push_back(item.name);
  return names;
}

// The common start of every predictor, then `list`; failures give nothing.
std::vector<std::string> Predict(const std::function<Result<std::vector<std::string>>(morvane::Context&)>& list) {
  auto c = morvane::NewFromFlags(morvane::Flags{});
  if (!c) return {};
  (*c)->SetupLogging();
  // The first star unwraps the Result, the second the pointer inside it.
  auto names = list(**c);
  if (!names) return {};
  // The vector sits inside the Result, so without the explicit move it would be copied.
  return std::move(*names);
}

}  // namespace

Result<std::vector<std::string>> OrgNames(const morvane::Context& c) {
  auto orgs = QO_TRY(sdk::organizations::NewClient(c.BuildSDKConfig()).List(ctx::Background()));
  return Names(orgs);
}

Result<std::vector<std::string>> ControlPlaneNames(const morvane::Context& c) {
  kube::Client client = QO_TRY(c.BuildCurrentContextClient());
  kube::Object list = QO_TRY(client.List(ctx::Background(), kControlPlanes, ""));
  std::vector<std::string> names;
  auto items = list.find("items");
  // An answer without an `items` array counts as an empty list, not as an error.
  if (items == list.end() || !items->is_array()) return names;
  for (const auto& item : *items) names.push_back(kube::NestedString(item, {"metadata", "name"}));
  return names;
}

Result<std::vector<std::string>> RepoNames(const morvane::Context& c) {
  // Repositories are requested by account name, so the id lookup made for robots and teams is not
  // needed.
  auto page = QO_TRY(sdk::repositories::NewClient(c.BuildSDKConfig())
                         .List(ctx::Background(), c.Organization, {sdk::common::WithSize(kRepoPageSize)}));
  return Names(page.repositories);
}

Result<std::vector<std::string>> RobotNames(const morvane::Context& c) {
  sdk::Config cfg = c.BuildSDKConfig();
  auto org = QO_TRY(OrganizationOf(c, cfg));
  // A personal account succeeds with no names and without a second request.
  if (!org) return std::vector<std::string>{};
  auto robots = QO_TRY(sdk::organizations::NewClient(cfg).ListRobots(ctx::Background(), org->id));
  return Names(robots);
}

Result<std::vector<std::string>> TeamNames(const morvane::Context& c) {
  sdk::Config cfg = c.BuildSDKConfig();
  auto org = QO_TRY(OrganizationOf(c, cfg));
  if (!org) return std::vector<std::string>{};
  auto teams = QO_TRY(sdk::organizations::NewClient(cfg).ListTeams(ctx::Background(), org->id));
  return Names(teams);
}

Result<std::vector<std::string>> ProfileNames(morvane::Context& c) {
  // Makes no request. With no profiles stored this is an error, which Predict turns into no
  // candidates.
  auto* profiles = QO_TRY(c.Cfg.GetMorvaneProfiles());
  std::vector<std::string> names;
  for (const auto& [name, p] : *profiles) names.push_back(name);
  return names;
}

// The arguments go unused here and in the predictors below, so the whole list is returned whatever
// has been typed.
std::vector<std::string> PredictOrgs(const cli::CompletionArgs&) { return Predict(OrgNames); }
std::vector<std::string> PredictControlPlanes(const cli::CompletionArgs&) { return Predict(ControlPlaneNames); }
std::vector<std::string> PredictRepos(const cli::CompletionArgs&) { return Predict(RepoNames); }
std::vector<std::string> PredictRobots(const cli::CompletionArgs&) { return Predict(RobotNames); }
std::vector<std::string> PredictTeams(const cli::CompletionArgs&) { return Predict(TeamNames); }
std::vector<std::string> PredictProfiles(const cli::CompletionArgs&) { return Predict(ProfileNames); }

// The keys must match the strings that commands give to Predictor(), such as "profiles" in the
// profile commands.
void RegisterPredictors(cli::Completion& completion) {
  completion.Register("orgs", PredictOrgs);
  completion.Register("ctps", PredictControlPlanes);
  completion.Register("repos", PredictRepos);
  completion.Register("robots", PredictRobots);
  completion.Register("teams", PredictTeams);
  completion.Register("profiles", PredictProfiles);
}

}  // namespace qo::cmd
