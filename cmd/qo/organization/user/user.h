// `qo organization user`: the members and invitations of an organization.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/input/input.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/service/organizations/organizations.h"

namespace qo::cmd::organization::user {

// One row of `list`: a member or an invitation, the other left empty.
struct MemberRow {
  sdk::organizations::Member Member;
  sdk::organizations::Invite Invite;
  static constexpr auto kFields =
      json::Fields(json::Field(&MemberRow::Member, "Member"), json::Field(&MemberRow::Invite, "Invite"));
};

// Invitations then members, sorted stably: members first by user name, then
// invitations by e-mail address (byte order).
std::vector<MemberRow> MemberRows(const std::vector<sdk::organizations::Member>& members,
                               const std::vector<sdk::organizations::Invite>& invites);
// USERNAME, NAME, EMAIL, PERMISSION, STATUS ("ACTIVE" or "INVITED").
std::vector<std::string> ExtractMemberFields(const MemberRow& m);

struct ListCmd {
  std::string OrgName;
  static void Describe(qo::cli::Schema<ListCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const sdk::organizations::Client& orgs) const;
};

struct InviteCmd {
  std::string OrgName;
  std::string Email;
  std::string Permission;
  static void Describe(qo::cli::Schema<InviteCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::organizations::Client& orgs) const;
};

struct RemoveCmd {
  std::string OrgName;
  std::string User;
  bool Force = false;
  std::shared_ptr<input::Prompter> prompter;
  static void Describe(qo::cli::Schema<RemoveCmd>& s);
  Status BeforeApply();
  Status AfterApply() const;
  // An invitation sent to USER goes first; else the member whose user name
  // or e-mail address is USER.
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::organizations::Client& orgs) const;
};

struct Cmd {
  ListCmd list;
  InviteCmd invite;
  RemoveCmd remove;
  static void Describe(qo::cli::Schema<Cmd>& s);
};

}  // namespace qo::cmd::organization::user
