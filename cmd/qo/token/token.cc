/*
 * Creates, lists, shows and deletes the signed-in user's tokens through service clients that share
 * one SDK configuration. Cmd::AfterApply binds those clients to the parse context, and the Run
 * methods take the ones they need as parameters. List, get and delete all start from ListTokens
 * and report an empty list as a success. Create instead checks its output file, looks up the user,
 * makes the token and hands it over, in that order. Delete is spread over three hooks: one makes
 * the prompter, the next asks for confirmation, and Run does the work.
 */
#include "cmd/qo/token/token.h"

#include "cmd/qo/cloudcmd/cloudcmd.h"
#include "sdk/service/accounts/accounts.h"
#include "sdk/service/robots/robots.h"

namespace qo::cmd::token {

namespace {

const std::vector<std::string> kHeaders = {"NAME", "ID", "CREATED"};

// The signed-in user's tokens.
Result<std::vector<sdk::common::DataSet>> ListTokens(const ctx::Ctx& ctx, const sdk::userinfo::Client& userinfo,
                                                    const sdk::users::Client& users) {
  // The listing is addressed by numeric user id, which comes from this first request. If it fails,
  // the second request is not sent.
  auto self = QO_TRY(userinfo.Get(ctx));
  auto list = QO_TRY(users.ListTokens(ctx, self.user.id));
  // Naming a member in a return statement does not move it implicitly, so std::move is what spares
  // a copy of the vector.
  return std::move(list.data);
}

}  // namespace

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Cmd(&Cmd::create, "create").Help("Create a personal access token for the current user.");
  s.Cmd(&Cmd::list, "list").Help("Get all personal access tokens for the current user.");
  s.Cmd(&Cmd::get, "get").Help("Get a personal access token for the current user.");
  s.Cmd(&Cmd::delete_, "delete").Help("Delete a personal access token for the current user.");
}

Status Cmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) const {
  sdk::Config cfg = c.BuildSDKConfig();
  pctx.Bind(std::make_shared<sdk::accounts::Client>(cfg));
  pctx.Bind(std::make_shared<sdk::tokens::Client>(cfg));
  pctx.Bind(std::make_shared<sdk::robots::Client>(cfg));
  pctx.Bind(std::make_shared<sdk::users::Client>(cfg));
  pctx.Bind(std::make_shared<sdk::userinfo::Client>(cfg));
  return Ok();
}

void CreateCmd::Describe(qo::cli::Schema<CreateCmd>& s) {
  s.Arg(&CreateCmd::TokenName, "token-name").Help("Name of token.");
  s.Flag(&CreateCmd::File, "file").Short('f').Help("file to write Token JSON, Use '-' to write to standard output.");
}

Status CreateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::userinfo::Client& userinfo,
                      const sdk::tokens::Client& tokens, morvane::Context& c) const {
  // A token nobody can read would be made for nothing.
  if (File.empty()) {
    // This ends as a success, with exit code 0, before any request has been sent.
    printer.Printfln("Refusing to emit sensitive output. Please specify file location.");
    return Ok();
  }
  // Prepare has to stay ahead of the requests: a path that cannot be opened then stops the command
  // while there is no new token whose secret would be lost.
  auto target = QO_TRY(cloudcmd::TokenFileTarget::Prepare(File));
  auto self = QO_TRY(userinfo.Get(ctx));
  sdk::tokens::TokenCreateParameters params;
  params.attributes.name = TokenName;
  params.relationships.owner.data.type = std::string(sdk::tokens::kTokenOwnerUser);
  // The user lookup gives the id as a number but the owner relationship takes a string, so 42 is
  // sent as "42".
  params.relationships.owner.data.id = std::to_string(self.user.id);
  auto created = QO_TRY(tokens.Create(ctx, params));
  return cloudcmd::HandOverToken(printer, target, created.data, c.Profile.ID + "/" + TokenName);
}

Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::userinfo::Client& userinfo,
                    const sdk::users::Client& users, morvane::Context& c) const {
  auto list = QO_TRY(ListTokens(ctx, userinfo, users));
  if (list.empty()) {
    printer.Printfln("No personal access tokens found for user %s", c.Profile.ID);
    return Ok();
  }
  return printer.PrintObject(list, kHeaders, cloudcmd::TokenFields);
}

void GetCmd::Describe(qo::cli::Schema<GetCmd>& s) {
  s.Arg(&GetCmd::TokenName, "token-name").Help("Name of token.");
}

Status GetCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::users::Client& users,
                   const sdk::userinfo::Client& userinfo, morvane::Context& c) const {
  auto list = QO_TRY(ListTokens(ctx, userinfo, users));
  if (list.empty()) {
    printer.Printfln("No personal access tokens found for user %s", c.Profile.ID);
    return Ok();
  }
  // Names need not be unique. The first match in the order of the service's answer wins, and later
  // ones of the same name are not mentioned.
  for (const auto& t : list) {
    if (cloudcmd::TokenName(t) == TokenName) return printer.PrintObject(t, kHeaders, cloudcmd::TokenFields);
  }
  return Fail("could not find personal access token " + TokenName + " for " + c.Profile.ID);
}

void DeleteCmd::Describe(qo::cli::Schema<DeleteCmd>& s) {
  s.Arg(&DeleteCmd::TokenName, "token-name").Help("Name of token.");
  s.Flag(&DeleteCmd::Force, "force").Default("false").Help("Force delete token even if conflicts exist.");
}

Status DeleteCmd::BeforeApply() {
  // AfterApply dereferences the prompter when Force is off, so this hook must have run before it.
  prompter = input::NewPrompter();
  return Ok();
}

Status DeleteCmd::AfterApply(qoterm::Printer& printer, morvane::Context& c) const {
  // With Force both the question and the notice below are skipped.
  if (Force) return Ok();
  QO_TRY(cloudcmd::Confirm(*prompter, "Are you sure you want to delete this personal access token? [y/n]"));
  printer.Printfln("Deleting personal access token %s/%s. This cannot be undone.", c.Profile.ID, TokenName);
  return Ok();
}

Status DeleteCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::userinfo::Client& userinfo,
                      const sdk::tokens::Client& tokens, const sdk::users::Client& users, morvane::Context& c) const {
  auto list = QO_TRY(ListTokens(ctx, userinfo, users));
  if (list.empty()) {
    printer.Printfln("No personal access tokens found for user %s", c.Profile.ID);
    return Ok();
  }
  // Points into list, so list must not change or go away before the Delete call has read the id.
  const sdk::common::DataSet* found = nullptr;
  for (const auto& t : list) {
    if (cloudcmd::TokenName(t) != TokenName) continue;
    // Without Force a second match fails before anything is deleted. With Force the loop runs on
    // and the last match is kept: for tokens ci, dup, dup the third is deleted, whereas get would
    // show the second.
    if (found != nullptr && !Force) {
      return Fail("found multiple tokens with name " + TokenName + " for current user " + c.Profile.ID);
    }
    found = &t;
  }
  if (found == nullptr) return Fail("could not find personal access token " + TokenName + " for " + c.Profile.ID);
  // Deletion goes by id, so one run removes one token even when several share the name.
  QO_TRY(tokens.Delete(ctx, found->id));
  printer.Printfln("%s/%s deleted", c.Profile.ID, TokenName);
  return Ok();
}

}  // namespace qo::cmd::token
