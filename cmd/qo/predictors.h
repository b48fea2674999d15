// Completion predictors: names of the user's organizations, control planes,
// repositories, robots, teams and profiles, fetched live from the Morvane
// cloud, the current kubeconfig context or the configuration file.
//
// Each predictor builds a Context from empty connection flags (the default
// profile, its organization and domain), routes library logging, and asks.
// Any failure gives no candidates and prints nothing.
#pragma once

#include <string>
#include <vector>

#include "internal/morvane/context.h"
#include "lib/cli/complete.h"
#include "lib/errors/errors.h"

namespace qo::cmd {

// The names of the organizations the user belongs to, in the order listed.
Result<std::vector<std::string>> OrgNames(const morvane::Context& c);
// The names of the ControlPlanes (spaces.morvane.io/v1beta1) in all
// namespaces of the current kubeconfig context, in the order listed.
Result<std::vector<std::string>> ControlPlaneNames(const morvane::Context& c);
// The names of the first page (100) of the organization's repositories.
Result<std::vector<std::string>> RepoNames(const morvane::Context& c);
// The robot or team names of the Context's organization; none when the
// account is not an organization.
Result<std::vector<std::string>> RobotNames(const morvane::Context& c);
Result<std::vector<std::string>> TeamNames(const morvane::Context& c);
// The names of the stored profiles.
Result<std::vector<std::string>> ProfileNames(morvane::Context& c);

std::vector<std::string> PredictOrgs(const cli::CompletionArgs& args);
std::vector<std::string> PredictControlPlanes(const cli::CompletionArgs& args);
std::vector<std::string> PredictRepos(const cli::CompletionArgs& args);
std::vector<std::string> PredictRobots(const cli::CompletionArgs& args);
std::vector<std::string> PredictTeams(const cli::CompletionArgs& args);
std::vector<std::string> PredictProfiles(const cli::CompletionArgs& args);

// Registers the six predictors under "orgs", "ctps", "repos", "robots",
// "teams" and "profiles".
void RegisterPredictors(cli::Completion& completion);

}  // namespace qo::cmd
