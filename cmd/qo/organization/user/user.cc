/*
 * Implements the commands that list, invite and remove the users of an organization. Each Run
 * first turns the organization's name into its id, which the later calls need. Listing merges
 * members and open invitations into MemberRow values, and ExtractMemberFields turns each row into
 * table cells. Removal asks for confirmation in AfterApply, with the prompter made in BeforeApply,
 * then looks for the user among the invitations and after that among the members.
 */
#include "cmd/qo/organization/user/user.h"

#include <algorithm>

#include "cmd/qo/cloudcmd/cloudcmd.h"

namespace qo::cmd::organization::user {

std::vector<MemberRow> MemberRows(const std::vector<sdk::organizations::Member>& members,
                               const std::vector<sdk::organizations::Invite>& invites) {
  std::vector<MemberRow> rows;
  for (const auto& i : invites) rows.push_back(MemberRow{.Member = {}, .Invite = i});
  for (const auto& m : members) rows.push_back(MemberRow{.Member = m, .Invite = {}});
  std::stable_sort(rows.begin(), rows.end(), [](const MemberRow& a, const MemberRow& b) {
    // A non-empty user name is what marks a row as a member. ExtractMemberFields uses the same
    // test, so the two have to change together.
    bool a_member = !a.Member.user.username.empty();
    bool b_member = !b.Member.user.username.empty();
    if (a_member != b_member) return a_member;
    if (a_member) return a.Member.user.username < b.Member.user.username;
    return a.Invite.email < b.Invite.email;
  });
  return rows;
}

std::vector<std::string> ExtractMemberFields(const MemberRow& m) {
  if (!m.Member.user.username.empty()) {
    return {m.Member.user.username, m.Member.user.name, m.Member.user.email, m.Member.permission, "ACTIVE"};
  }
  // An invitation carries no user name or name here, so those cells stay blank and the address
  // identifies the row.
  return {"", "", m.Invite.email, m.Invite.permission, "INVITED"};
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::list, "list").Help("List users of an organization.");
  s.Cmd(&Cmd::invite, "invite").Help("Invite a user to the organization.");
  s.Cmd(&Cmd::remove, "remove").Help("Remove a member from the organization.");
}

void ListCmd::Describe(qo::cli::Schema<ListCmd>& s) {
  s.Arg(&ListCmd::OrgName, "org-name").Predictor("orgs").Help("Name of the organization.");
}

Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer,
                    const sdk::organizations::Client& orgs) const {
  uint64_t id = QO_TRY(orgs.GetOrgID(ctx, OrgName));
  // Either listing failing ends the command, so a table is never printed with only members or only
  // invitations.
  auto members = QO_TRY(orgs.ListMembers(ctx, id));
  auto invites = QO_TRY(orgs.ListInvites(ctx, id));
  auto rows = MemberRows(members, invites);
  // The headings pair by position with the five values of ExtractMemberFields.
  return printer.PrintObject(rows, {"USERNAME", "NAME", "EMAIL", "PERMISSION", "STATUS"}, ExtractMemberFields);
}

void InviteCmd::Describe(qo::cli::Schema<InviteCmd>& s) {
  s.Arg(&InviteCmd::OrgName, "org-name").Predictor("orgs").Help("Name of the organization.");
  s.Arg(&InviteCmd::Email, "email").Help("Email address of the user to invite.");
  // Leaving the flag out gives "member", so making an owner has to be asked for explicitly.
  s.Flag(&InviteCmd::Permission, "permission")
      .Short('p')
      .Enum({"member", "owner"})
      .Default("member")
      .Help("Role of the user to invite (owner or member).");
}

Status InviteCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::organizations::Client& orgs) const {
  uint64_t id = QO_TRY(orgs.GetOrgID(ctx, OrgName));
  QO_TRY(orgs.CreateInvite(ctx, id, {.email = Email, .permission = Permission}));
  printer.Printfln("%s invited", Email);
  return Ok();
}

void RemoveCmd::Describe(qo::cli::Schema<RemoveCmd>& s) {
  s.Arg(&RemoveCmd::OrgName, "org-name").Predictor("orgs").Help("Name of the organization.");
  s.Arg(&RemoveCmd::User, "user").Help("Username or email of the user to remove.");
  s.Flag(&RemoveCmd::Force, "force").Default("false").Help("Force removal of the member.");
}

Status RemoveCmd::BeforeApply() {
  // AfterApply dereferences the prompter unless --force is given, so it must be set before that
  // hook.
  prompter = input::NewPrompter();
  return Ok();
}

Status RemoveCmd::AfterApply() const {
  if (Force) return Ok();
  // A declined question is returned as an error, which keeps Run from being reached.
  return cloudcmd::Confirm(*prompter, "Are you sure you want to remove this member? [y/n]");
}

Status RemoveCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::organizations::Client& orgs) const {
  uint64_t id = QO_TRY(orgs.GetOrgID(ctx, OrgName));
  // A failed invitation listing still lets a member be removed; a failed
  // member listing is reported as such, not as a missing user.
  if (auto invites = orgs.ListInvites(ctx, id)) {
    for (const auto& i : *invites) {
      // The address must match exactly; a user name never matches an invitation.
      if (i.email != User) continue;
      QO_TRY(orgs.DeleteInvite(ctx, id, i.id));
      printer.Printfln("Invite for %s removed from %s", User, OrgName);
      // Stops after one invitation. A member with the same address is left in place, and running
      // the command again would reach the member.
      return Ok();
    }
  }
  auto members = orgs.ListMembers(ctx, id);
  if (!members) return Fail(Wrap(members.error(), "cannot list members"));
  for (const auto& m : *members) {
    // Either the user name or the address may match, and the first member that fits is removed by
    // id.
    if (m.user.username != User && m.user.email != User) continue;
    QO_TRY(orgs.RemoveMember(ctx, id, m.user.id));
    printer.Printfln("Member %s removed from %s", User, OrgName);
    return Ok();
  }
  // Reached only when the member listing succeeded and held no match, and no listed invitation
  // matched either.
  return Fail("user not found");
}

}  // namespace qo::cmd::organization::user
