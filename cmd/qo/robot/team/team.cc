/*
 * Adds a robot to a team, removes it from one, and lists the teams it belongs to. Join and leave
 * both turn the two names into IDs through Resolve and then make one membership call on the robots
 * client. List looks up the robot itself, reads it in full, takes the team IDs out with TeamIDs
 * and fetches each team for its name. Cmd::AfterApply binds the clients that the Run methods take
 * as parameters. Leave also needs its steps in order: BeforeApply makes the prompter, AfterApply
 * asks the question, and Run does the removal.
 */
#include "cmd/qo/robot/team/team.h"

#include "cmd/qo/cloudcmd/cloudcmd.h"
#include "cmd/qo/robot/find.h"
#include "lib/gofmt/sprintf.h"

namespace qo::cmd::robot::team {

namespace {

// Holds its own strings, so it stays valid after the robot and team lists in Resolve are gone.
struct Membership {
  std::string robot_id;
  sdk::robots::RobotTeamMembershipResourceIdentifier team;
};

// The robot (the only one of its name) and the first team of its name.
Result<Membership> Resolve(const ctx::Ctx& ctx, const sdk::accounts::Client& accounts,
                           const sdk::organizations::Client& orgs, const morvane::Context& c,
                           std::string_view robot_name, std::string_view team_name) {
  uint64_t org = QO_TRY(OrganizationID(ctx, accounts, c));
  auto robots = QO_TRY(orgs.ListRobots(ctx, org));
  // Runs before the teams are requested, so an unknown or ambiguous robot name costs no further
  // call.
  auto robot = QO_TRY(FindRobot(robots, robot_name, c.Organization, Match::kUnique));
  auto teams = QO_TRY(orgs.ListTeams(ctx, org));
  for (const auto& t : teams) {
    // Names must match exactly, including case. A second team of the same name is no error: of two
    // teams called ops, the one listed first is used.
    if (t.name != team_name) continue;
    return Membership{robot->id, {.type = "teams", .id = cloudcmd::UUIDText(t.id)}};
  }
  return Fail("could not find team " + std::string(team_name) + " in " + c.Organization);
}

}  // namespace

// Gives all the IDs or an error, never a partial list. An empty "data" list is valid and gives an
// empty result.
Result<std::vector<std::string>> TeamIDs(const sdk::common::DataSet& robot) {
  const json::Value* teams = cloudcmd::Member(robot.relationship_set, "teams");
  if (teams == nullptr || !teams->is_object()) return Fail("unexpected format for team relationships");
  auto data = teams->find("data");
  if (data == teams->end() || !data->is_array()) return Fail("unexpected format for team data");
  std::vector<std::string> ids;
  for (const auto& element : *data) {
    if (!element.is_object()) return Fail("unexpected format for team relationship");
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) return Fail("unexpected format for team ID");
    // Parsing also brings the ID to lower case: 0F8FAD5B-... comes out as 0f8fad5b-....
    ids.push_back(QO_TRY(cloudcmd::ParseUUID(id->get<std::string>())));
  }
  return ids;
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::join, "join").Help("Add the robot to a team.");
  s.Cmd(&Cmd::leave, "leave").Help("Remove the robot from a team.");
  s.Cmd(&Cmd::list, "list").Help("List all teams the robot is a member of.");
}

Status Cmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) const {
  sdk::Config cfg = c.BuildSDKConfig();
  // All three subcommands take the robots client; only list takes the teams client.
  pctx.Bind(std::make_shared<sdk::robots::Client>(cfg));
  pctx.Bind(std::make_shared<sdk::teams::Client>(cfg));
  return Ok();
}

void JoinCmd::Describe(qo::cli::Schema<JoinCmd>& s) {
  // The team comes first on the command line, as in "join ops bot". Changing the order of these
  // two calls would change what users have to type.
  s.Arg(&JoinCmd::TeamName, "team-name").Predictor("teams").Help("Name of team.");
  s.Arg(&JoinCmd::RobotName, "robot-name").Predictor("robots").Help("Name of robot.");
}

Status JoinCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                    const sdk::organizations::Client& orgs, const sdk::robots::Client& robots,
                    morvane::Context& c) const {
  auto m = QO_TRY(Resolve(ctx, accounts, orgs, c, RobotName, TeamName));
  QO_TRY(robots.CreateTeamMembership(ctx, m.robot_id, m.team));
  // Printed once the call has succeeded, despite its wording; a failed join reports just the
  // error.
  printer.Printfln("Adding robot %q to team %q", RobotName, TeamName);
  return Ok();
}

void LeaveCmd::Describe(qo::cli::Schema<LeaveCmd>& s) {
  s.Arg(&LeaveCmd::TeamName, "team-name").Predictor("teams").Help("Name of team.");
  s.Arg(&LeaveCmd::RobotName, "robot-name").Predictor("robots").Help("Name of robot.");
  s.Flag(&LeaveCmd::Force, "force")
      .Default("false")
      .Help("Force the removal of a robot from a team even if conflicts exist.");
}

Status LeaveCmd::BeforeApply() {
  // AfterApply dereferences the prompter, so it has to be set in this earlier step.
  prompter = input::NewPrompter();
  return Ok();
}

Status LeaveCmd::AfterApply(qoterm::Printer& printer) const {
  // Force skips the question and the line after it. Run does not look at it, so a robot name held
  // twice still fails.
  if (Force) return Ok();
  QO_TRY(cloudcmd::Confirm(*prompter, "Are you sure you want to remove this robot from the team? This cannot be undone [y/n]"));
  printer.Printfln("Removing robot %q from team %q", RobotName, TeamName);
  return Ok();
}

Status LeaveCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                     const sdk::organizations::Client& orgs, const sdk::robots::Client& robots,
                     morvane::Context& c) const {
  auto m = QO_TRY(Resolve(ctx, accounts, orgs, c, RobotName, TeamName));
  QO_TRY(robots.DeleteTeamMembership(ctx, m.robot_id, m.team));
  printer.Printfln("Removed robot %q from team %q", RobotName, TeamName);
  return Ok();
}

void ListCmd::Describe(qo::cli::Schema<ListCmd>& s) {
  s.Arg(&ListCmd::RobotName, "robot-name").Predictor("robots").Help("Name of robot.");
}

Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const sdk::accounts::Client& accounts,
                    const sdk::organizations::Client& orgs, const sdk::robots::Client& robots,
                    const sdk::teams::Client& teams, morvane::Context& c) const {
  uint64_t org = QO_TRY(OrganizationID(ctx, accounts, c));
  auto list = QO_TRY(orgs.ListRobots(ctx, org));
  // Listing changes nothing, so the first robot of the name will do, where join and leave insist
  // on a unique one.
  auto robot = QO_TRY(FindRobot(list, RobotName, c.Organization, Match::kFirst));
  // The team IDs are taken from this full read, not from the entry in the robot list.
  auto read = QO_TRY(robots.Get(ctx, robot->id));
  auto ids = QO_TRY(TeamIDs(read.data));
  std::vector<sdk::teams::TeamResponse> found;
  // One request per team, in the order of the IDs. If one fails, the command ends before any
  // output.
  for (const auto& id : ids) found.push_back(QO_TRY(teams.Get(ctx, id)));
  return printer.PrintObject(found, {"TEAMS"},
                             [](const sdk::teams::TeamResponse& t) { return std::vector<std::string>{t.name}; });
}

}  // namespace qo::cmd::robot::team
