/*
 * Implements the robot commands on top of three SDK clients, which Cmd::AfterApply binds and the
 * Run methods take as parameters. Each Run first resolves the organization's number, which stops
 * user accounts before any robot is touched. List, get and delete then fetch the organization's
 * robots and work from that list, while create sends its request directly. Delete asks for
 * confirmation in its own AfterApply, ahead of Run.
 */
#include "cmd/qo/robot/robot.h"

#include "cmd/qo/cloudcmd/cloudcmd.h"

namespace qo::cmd::robot {

namespace {
// The order must match the cells that ExtractFields returns; list and get both pair the two.
const std::vector<std::string> kHeaders = {"NAME", "ID", "DESCRIPTION", "CREATED"};
}  // namespace

std::vector<std::string> ExtractFields(const sdk::organizations::Robot& r) {
  return {r.name, cloudcmd::UUIDText(r.id), r.description, cloudcmd::Age(r.created_at, gofmt::Now())};
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Cmd(&Cmd::create, "create").Help("Create a robot.");
  s.Cmd(&Cmd::delete_, "delete").Help("Delete a robot.");
  s.Cmd(&Cmd::list, "list").Help("List robots for the account.");
  s.Cmd(&Cmd::get, "get").Help("Get a robot for the account.");
  s.Cmd(&Cmd::token, "token").Help("Interact with robot tokens.");
  s.Cmd(&Cmd::team, "team").Help("Interact with robot teams.");
}

Status Cmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) const {
  sdk::Config cfg = c.BuildSDKConfig();
  pctx.Bind(std::make_shared<sdk::accounts::Client>(cfg));
  pctx.Bind(std::make_shared<sdk::organizations::Client>(cfg));
  pctx.Bind(std::make_shared<sdk::robots::Client>(cfg));
  return Ok();
}

void CreateCmd::Describe(qo::cli::Schema<CreateCmd>& s) {
  s.Arg(&CreateCmd::Name, "name").Help("Name of robot.");
  // The default is a single space, so without the flag the robot is created with " " as its
  // description, not with an empty one.
  s.Flag(&CreateCmd::Description, "description").Default(" ").Help("Description of robot.");
}

Status CreateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                      const sdk::robots::Client& robots, morvane::Context& c) const {
  uint64_t org = QO_TRY(OrganizationID(ctx, accounts, c));
  sdk::robots::RobotCreateParameters params;
  params.attributes.name = Name;
  params.attributes.description = Description;
  params.relationships.organization.data.type = std::string(sdk::robots::kRobotOwnerOrganization);
  // The request carries the owner's number as decimal text, so organization 5 is sent as "5".
  params.relationships.organization.data.id = std::to_string(org);
  QO_TRY(robots.Create(ctx, params));
  printer.Printfln("%s/%s created", c.Organization, Name);
  return Ok();
}

void DeleteCmd::Describe(qo::cli::Schema<DeleteCmd>& s) {
  s.Arg(&DeleteCmd::Name, "name").Predictor("robots").Help("Name of robot.");
  // Force does two things: it skips the question in AfterApply, and in Run it lets a name shared
  // by several robots through.
  s.Flag(&DeleteCmd::Force, "force").Default("false").Help("Force delete robot even if conflicts exist.");
}

// AfterApply dereferences the prompter when Force is off, so it has to be created in this earlier
// step.
Status DeleteCmd::BeforeApply() {
  prompter = input::NewPrompter();
  return Ok();
}

Status DeleteCmd::AfterApply(qoterm::Printer& printer, morvane::Context& c) const {
  if (Force) return Ok();
  // A refusal comes back as an error and returns here, so the line that announces the deletion is
  // printed only after consent.
  QO_TRY(cloudcmd::Confirm(*prompter, "Are you sure you want to delete this robot? [y/n]"));
  printer.Printfln("Deleting robot %s/%s. This cannot be undone.", c.Organization, Name);
  return Ok();
}

Status DeleteCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                      const sdk::organizations::Client& orgs, const sdk::robots::Client& robots,
                      morvane::Context& c) const {
  uint64_t org = QO_TRY(OrganizationID(ctx, accounts, c));
  auto list = QO_TRY(orgs.ListRobots(ctx, org));
  // If two robots are named "ci", the command fails without --force and deletes nothing; with it,
  // the last one listed is deleted and the other stays.
  auto found = QO_TRY(FindRobot(list, Name, c.Organization, Force ? Match::kLast : Match::kUnique));
  // The found pointer refers into the list above, which must therefore stay alive until this call.
  QO_TRY(robots.Delete(ctx, found->id));
  printer.Printfln("%s/%s deleted", c.Organization, Name);
  return Ok();
}

Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                    const sdk::organizations::Client& orgs, morvane::Context& c) const {
  uint64_t org = QO_TRY(OrganizationID(ctx, accounts, c));
  auto list = QO_TRY(orgs.ListRobots(ctx, org));
  // An empty list is a success with a plain sentence in place of a table that has only headers.
  if (list.empty()) {
    printer.Printfln("No robots found in %s", c.Organization);
    return Ok();
  }
  return printer.PrintObject(list, kHeaders, ExtractFields);
}

void GetCmd::Describe(qo::cli::Schema<GetCmd>& s) {
  s.Arg(&GetCmd::Name, "name").Predictor("robots").Help("Name of robot.");
}

Status GetCmd::Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const sdk::accounts::Client& accounts,
                   const sdk::organizations::Client& orgs, morvane::Context& c) const {
  uint64_t org = QO_TRY(OrganizationID(ctx, accounts, c));
  auto list = QO_TRY(orgs.ListRobots(ctx, org));
  // The first robot of that name is printed and later ones are ignored, so a duplicate name is no
  // error here, unlike in delete without --force.
  for (const auto& r : list) {
    if (r.name == Name) return printer.PrintObject(r, kHeaders, ExtractFields);
  }
  return Fail("no robot named \"" + Name + "\"");
}

}  // namespace qo::cmd::robot
