/*
 * Creates, deletes, lists and shows the access tokens of one robot. Delete, list and get share
 * RobotTokens, which checks the organization, finds the robot by name and reads its tokens; each
 * then picks or prints from that list. Create finds the robot itself, because it needs the ID as
 * owner of the new token and not the existing tokens. Its order matters: the output target is
 * prepared first, the token is made last and then handed over at once. Delete asks its question in
 * AfterApply, before Run sends anything.
 */
#include "cmd/qo/robot/token/token.h"

#include "cmd/qo/cloudcmd/cloudcmd.h"
#include "cmd/qo/robot/find.h"

namespace qo::cmd::robot::token {

namespace {

// Used by both list and get; the order has to agree with the cells that cloudcmd::TokenFields
// returns.
const std::vector<std::string> kHeaders = {"NAME", "ID", "CREATED"};

// The robot's tokens after the organization check and the robot lookup.
Result<std::vector<sdk::common::DataSet>> RobotTokens(const ctx::Ctx& ctx, const sdk::accounts::Client& accounts,
                                                      const sdk::organizations::Client& orgs,
                                                      const sdk::robots::Client& robots, const morvane::Context& c,
                                                      std::string_view robot, Match match) {
  uint64_t org = QO_TRY(OrganizationID(ctx, accounts, c));
  auto list = QO_TRY(orgs.ListRobots(ctx, org));
  // The caller chooses how a repeated robot name is treated: get accepts the first, while list and
  // delete want a unique one.
  auto found = QO_TRY(FindRobot(list, robot, c.Organization, match));
  auto tokens = QO_TRY(robots.ListTokens(ctx, found->id));
  // A member of a local variable is not moved on return by itself, so without std::move the whole
  // list would be copied.
  return std::move(tokens.data);
}

}  // namespace

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::create, "create").Help("Create a token for the robot.");
  // The member has a trailing underscore because delete is a C++ keyword; the command is still
  // typed as "delete".
  s.Cmd(&Cmd::delete_, "delete").Help("Delete a token for the robot.");
  s.Cmd(&Cmd::list, "list").Help("List the tokens for the robot.");
  s.Cmd(&Cmd::get, "get").Help("Get a token for the robot.");
}

Status Cmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) const {
  // Create and delete use this client. List and get read tokens through the robots client.
  pctx.Bind(std::make_shared<sdk::tokens::Client>(c.BuildSDKConfig()));
  return Ok();
}

void CreateCmd::Describe(qo::cli::Schema<CreateCmd>& s) {
  s.Arg(&CreateCmd::RobotName, "robot-name").Predictor("robots").Help("Name of robot.");
  s.Arg(&CreateCmd::TokenName, "token-name").Help("Name of token.");
  // There is no default, so an empty File tells Run that the flag was not given.
  s.Flag(&CreateCmd::File, "file").Short('f').Help("file to write Token JSON, Use '-' to write to standard output.");
}

Status CreateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                      const sdk::organizations::Client& orgs, const sdk::tokens::Client& tokens,
                      morvane::Context& c) const {
  // A token nobody can read would be made for nothing.
  if (File.empty()) {
    printer.Printfln("Refusing to emit sensitive output. Please specify file location.");
    // Counts as success: the command exits with 0 and has sent no request.
    return Ok();
  }
  // Must stay ahead of the requests. A path in a directory that does not exist, such as
  // no/such/dir/bot.json, then fails before a token exists whose secret could not be stored.
  auto target = QO_TRY(cloudcmd::TokenFileTarget::Prepare(File));
  uint64_t org = QO_TRY(OrganizationID(ctx, accounts, c));
  auto list = QO_TRY(orgs.ListRobots(ctx, org));
  // With two robots of one name, the token could end up with the wrong owner, so this is an error.
  auto robot = QO_TRY(FindRobot(list, RobotName, c.Organization, Match::kUnique));
  sdk::tokens::TokenCreateParameters params;
  params.attributes.name = TokenName;
  // The owner is sent as a type and ID pair, which is how the token is tied to this robot.
  params.relationships.owner.data.type = std::string(sdk::tokens::kTokenOwnerRobot);
  params.relationships.owner.data.id = cloudcmd::UUIDText(robot->id);
  auto created = QO_TRY(tokens.Create(ctx, params));
  // The last argument is the full name for the report, for example acme/bot/ci.
  return cloudcmd::HandOverToken(printer, target, created.data, c.Organization + "/" + RobotName + "/" + TokenName);
}

void DeleteCmd::Describe(qo::cli::Schema<DeleteCmd>& s) {
  s.Arg(&DeleteCmd::RobotName, "robot-name").Predictor("robots").Help("Name of robot.");
  s.Arg(&DeleteCmd::TokenName, "token-name").Help("Name of token.");
  s.Flag(&DeleteCmd::Force, "force").Default("false").Help("Force delete token even if conflicts exist.");
}

Status DeleteCmd::BeforeApply() {
  // Made before AfterApply, which dereferences it unless Force is set.
  prompter = input::NewPrompter();
  return Ok();
}

Status DeleteCmd::AfterApply(qoterm::Printer& printer, morvane::Context& c) const {
  if (Force) return Ok();
  QO_TRY(cloudcmd::Confirm(*prompter, "Are you sure you want to delete this robot token? [y/n]"));
  // Printed after consent but before any lookup, so it can be followed by an error from Run.
  printer.Printfln("Deleting robot token %s/%s/%s. This cannot be undone.", c.Organization, RobotName, TokenName);
  return Ok();
}

Status DeleteCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                      const sdk::organizations::Client& orgs, const sdk::robots::Client& robots,
                      const sdk::tokens::Client& tokens, morvane::Context& c) const {
  // Force does not relax this lookup: a robot name held twice fails even with --force.
  auto list = QO_TRY(RobotTokens(ctx, accounts, orgs, robots, c, RobotName, Match::kUnique));
  // Points into list, so list must not change until the delete call is done.
  const sdk::common::DataSet* found = nullptr;
  for (const auto& t : list) {
    if (cloudcmd::TokenName(t) != TokenName) continue;
    // Take two tokens named t. Without Force the second one ends the command and nothing is
    // deleted. With Force it replaces the first, so the last one listed is deleted, and only that
    // one.
    if (found != nullptr && !Force) {
      return Fail("found multiple tokens with name " + TokenName + " for robot " + RobotName + " in " +
                  c.Organization);
    }
    found = &t;
  }
  if (found == nullptr) {
    return Fail("could not find token " + TokenName + " for robot " + RobotName + " in " + c.Organization);
  }
  QO_TRY(tokens.Delete(ctx, found->id));
  printer.Printfln("%s/%s/%s deleted", c.Organization, RobotName, TokenName);
  return Ok();
}

void ListCmd::Describe(qo::cli::Schema<ListCmd>& s) {
  s.Arg(&ListCmd::RobotName, "robot-name").Predictor("robots").Help("Name of robot.");
}

Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                    const sdk::organizations::Client& orgs, const sdk::robots::Client& robots,
                    morvane::Context& c) const {
  auto list = QO_TRY(RobotTokens(ctx, accounts, orgs, robots, c, RobotName, Match::kUnique));
  // An empty list gives a sentence instead of a table, whatever format was asked for.
  if (list.empty()) {
    printer.Printfln("No tokens found for robot %s in %s", RobotName, c.Organization);
    return Ok();
  }
  return printer.PrintObject(list, kHeaders, cloudcmd::TokenFields);
}

void GetCmd::Describe(qo::cli::Schema<GetCmd>& s) {
  s.Arg(&GetCmd::RobotName, "robot-name").Predictor("robots").Help("Name of robot.");
  s.Arg(&GetCmd::TokenName, "token-name").Help("Name of token.");
}

Status GetCmd::Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const sdk::accounts::Client& accounts,
                   const sdk::organizations::Client& orgs, const sdk::robots::Client& robots,
                   morvane::Context& c) const {
  auto list = QO_TRY(RobotTokens(ctx, accounts, orgs, robots, c, RobotName, Match::kFirst));
  for (const auto& t : list) {
    // Returns at the first match, so a repeated token name is no error here. The token is printed
    // as a single object, not as a list of one.
    if (cloudcmd::TokenName(t) == TokenName) return printer.PrintObject(t, kHeaders, cloudcmd::TokenFields);
  }
  return Fail("could not find token " + TokenName + " for robot " + RobotName + " in " + c.Organization);
}

}  // namespace qo::cmd::robot::token
