/*
 * Grants, revokes and lists the permissions that a team has on an organization's repositories.
 * Cmd::AfterApply binds the API clients, and the Run methods take them as parameters. Each Run
 * first passes the team name through ResolveTeam, which looks up the account, then the
 * organization's teams, and gives the identifier that the permission call needs. Granting is
 * checked against a fixed list of permission names before that, and revoking asks for confirmation
 * unless it is forced.
 */
#include "cmd/qo/repository/permission/permission.h"

#include <map>

#include "cmd/qo/cloudcmd/cloudcmd.h"
#include "lib/gofmt/sprintf.h"

namespace qo::cmd::repository::permission {

namespace {

// The outcome of ResolveTeam. While the search runs, an empty `id` means that no team has matched
// yet, so a Team that is returned has a non-empty one.
struct Team {
  std::string id;
  std::string name;
  // Every team of the organization by identifier, for the rows.
  std::map<std::string, std::string> names;
};

// The first team named `name` of the Context's organization. `quoted`
// chooses the form of the not-found message.
Result<Team> ResolveTeam(const ctx::Ctx& ctx, const sdk::accounts::Client& accounts,
                         const sdk::organizations::Client& orgs, const morvane::Context& c, std::string_view name,
                         bool quoted) {
  // The team listing is keyed by the organization's own id, while the Context holds only its name,
  // so the account is read first to get from one to the other.
  auto account = accounts.Get(ctx, c.Organization);
  if (!account) return Fail(Wrap(account.error(), "cannot get accounts"));
  // Both halves are needed: the type tells a user account from an organization, and the presence
  // check guards the dereference in the ListTeams call below.
  if (account->account.type != "organization" || !account->organization) {
    return Fail("user account is not an organization");
  }
  auto teams = orgs.ListTeams(ctx, account->organization->id);
  if (!teams) return Fail(Wrap(teams.error(), "cannot list teams"));
  Team out;
  for (const auto& t : *teams) {
    // The loop has no early exit after a match, because `names` must hold the teams that come
    // later too.
    out.names.emplace(cloudcmd::UUIDText(t.id), t.name);
    // The empty-id test makes the first match win when several teams share a name. The comparison
    // is exact, so "Ops" does not find "ops".
    if (out.id.empty() && t.name == name) {
      out.id = cloudcmd::UUIDText(t.id);
      out.name = t.name;
    }
  }
  // With `quoted` the message reads: could not find team "qa" in account "acme". Without it the
  // same words come without quotation marks. Grant and revoke use the first form, list the second.
  if (out.id.empty()) {
    if (quoted) return Fail(gofmt::Sprintf("could not find team %q in account %q", name, c.Organization));
    return Fail("could not find team " + std::string(name) + " in account " + c.Organization);
  }
  return out;
}

}  // namespace

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::grant, "grant").Help("Grant repository permission for a team.");
  s.Cmd(&Cmd::revoke, "revoke").Help("Revoke repository permission from a team.");
  s.Cmd(&Cmd::list, "list").Help("List all repository permissions for teams.");
}

// The three clients share one configuration, built once from the Context.
Status Cmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) const {
  sdk::Config cfg = c.BuildSDKConfig();
  pctx.Bind(std::make_shared<sdk::repositorypermission::Client>(cfg));
  pctx.Bind(std::make_shared<sdk::organizations::Client>(cfg));
  pctx.Bind(std::make_shared<sdk::accounts::Client>(cfg));
  return Ok();
}

void GrantCmd::Describe(qo::cli::Schema<GrantCmd>& s) {
  s.Arg(&GrantCmd::TeamName, "team-name").Predictor("teams").Help("Name of team.");
  s.Arg(&GrantCmd::RepositoryName, "repository-name").Predictor("repos").Help("Name of repository.");
  s.Arg(&GrantCmd::Permission, "permission").Help("Permission type (admin, read, write, view).");
}

// The match is exact and case-sensitive: "admin" passes, "Admin" fails. A new permission type has
// to be added to this list, to the message below and to the help text in Describe.
Status GrantCmd::Validate() const {
  for (std::string_view p : {"admin", "read", "write", "view"}) {
    if (Permission == p) return Ok();
  }
  return Fail(gofmt::Sprintf("invalid permission type %q: must be one of [admin, read, write, view]", Permission));
}

Status GrantCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                     const sdk::organizations::Client& orgs, const sdk::repositorypermission::Client& perms,
                     morvane::Context& c) const {
  auto team = QO_TRY(ResolveTeam(ctx, accounts, orgs, c, TeamName, true));
  // The identifier goes into the call, not the name, so with two teams of the same name only the
  // first one listed is changed.
  auto st = perms.Create(ctx, c.Organization, team.id, {.permission = Permission, .repository = RepositoryName});
  if (!st) return Fail(Wrap(st.error(), "cannot grant permission"));
  printer.Printfln("Permission %q granted to team %q for repository %q in account %q", Permission, TeamName,
                   RepositoryName, c.Organization);
  return Ok();
}

void RevokeCmd::Describe(qo::cli::Schema<RevokeCmd>& s) {
  s.Arg(&RevokeCmd::TeamName, "team-name").Predictor("teams").Help("Name of team.");
  s.Arg(&RevokeCmd::RepositoryName, "repository-name").Predictor("repos").Help("Name of repository.");
  s.Flag(&RevokeCmd::Force, "force")
      .Default("false")
      .Help("Force the revoke of the repository permission even if conflicts exist.");
}

// Must run before AfterApply, which dereferences `prompter` without a check.
Status RevokeCmd::BeforeApply() {
  prompter = input::NewPrompter();
  return Ok();
}

// A failure returned here stands for a refusal. With --force both the question and the "Revoking"
// line are skipped, so only Run's closing line is printed.
Status RevokeCmd::AfterApply(qoterm::Printer& printer) const {
  if (Force) return Ok();
  auto answer = prompter->Prompt(
      gofmt::Sprintf("Are you sure you want to revoke the permission for team %q in repository %q? This cannot be "
                     "undone [y/n]",
                     TeamName, RepositoryName),
      false);
  if (!answer) return Fail(Wrap(answer.error(), "error with revoke prompt"));
  // Anything that InputYes does not take as a yes cancels; pressing Enter alone is one such
  // answer.
  if (!input::InputYes(*answer)) return Fail("operation canceled");
  printer.Printfln("Revoking repository permission for team %q in repository %q", TeamName, RepositoryName);
  return Ok();
}

Status RevokeCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                      const sdk::organizations::Client& orgs, const sdk::repositorypermission::Client& perms,
                      morvane::Context& c) const {
  // The team is looked up only after the confirmation, so an unknown name is reported once the
  // user has already agreed.
  auto team = QO_TRY(ResolveTeam(ctx, accounts, orgs, c, TeamName, true));
  auto st = perms.Delete(ctx, c.Organization, team.id, {.repository = RepositoryName});
  if (!st) return Fail(Wrap(st.error(), "cannot revoke permission"));
  printer.Printfln("Repository permission for team %q in repository %q revoked", TeamName, RepositoryName);
  return Ok();
}

void ListCmd::Describe(qo::cli::Schema<ListCmd>& s) {
  s.Arg(&ListCmd::TeamName, "team-name").Predictor("teams").Help("Name of the team.");
}

Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                    const sdk::organizations::Client& orgs, const sdk::repositorypermission::Client& perms,
                    morvane::Context& c) const {
  auto team = QO_TRY(ResolveTeam(ctx, accounts, orgs, c, TeamName, false));
  auto list = perms.List(ctx, c.Organization, team.id);
  if (!list) return Fail(Wrap(list.error(), "cannot list permissions"));
  // An empty list is a success with a sentence in place of a table that has only headers.
  if (list->permissions.empty()) {
    printer.Printfln("No repository permissions found for team %s in account %s", TeamName, c.Organization);
    return Ok();
  }
  // Read once, so that the ages in all rows are measured from the same moment.
  auto now = gofmt::Now();
  return printer.PrintObject(list->permissions, {"TEAM", "REPOSITORY", "PERMISSION", "CREATED", "UPDATED"},
                             [&](const sdk::repositorypermission::Permission& p) {
                               // The name comes from the permission's own team id, put through
                               // UUIDText just as the map's keys were. An id that is not in the
                               // map gives an empty cell.
                               auto it = team.names.find(cloudcmd::UUIDText(p.team_id));
                               // The cells follow the order of the headers above. Creation is
                               // shown as a timestamp that keeps its offset, the update as an age:
                               // 50 hours ago reads 2d2h, and a missing time reads n/a.
                               return std::vector<std::string>{
                                   it == team.names.end() ? "" : it->second, p.repository_name, p.privilege,
                                   gofmt::FormatRFC3339(p.created_at.time), cloudcmd::Age(p.updated_at, now)};
                             });
}

}  // namespace qo::cmd::repository::permission
