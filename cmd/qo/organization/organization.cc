/*
 * Implements the organization commands: listing, showing, creating and deleting organizations, and
 * printing a Kubernetes credential for one of them. Cmd::AfterApply binds one organizations
 * client, which the Run methods of create, delete, list and get receive as a parameter. TokenCmd
 * instead builds an auth client of its own and passes the exchanged token to ExecCredentialJSON.
 * Deletion goes through three hooks in order: the prompter is made, the question is asked, and
 * only then does Run send requests. Both list and get print through kHeaders and ExtractFields, so
 * a table looks the same for one organization or many.
 */
#include "cmd/qo/organization/organization.h"

#include <fmt/format.h>

#include "cmd/qo/cloudcmd/cloudcmd.h"
#include "lib/gofmt/time.h"

namespace qo::cmd::organization {

namespace {

// The order must match the values ExtractFields returns, since headings and cells are paired by
// position.
const std::vector<std::string> kHeaders = {"ID", "NAME", "ROLE"};

// The ExecCredential of client.authentication.k8s.io/v1 as far as the
// plugin fills it in.
struct ExecCredentialSpec {
  // Written even when false, because the field lacks kOmitEmpty: the output holds
  // "spec":{"interactive":false}.
  bool interactive = false;
  static constexpr auto kFields = json::Fields(json::Field(&ExecCredentialSpec::interactive, "interactive"));
};
struct ExecCredentialStatus {
  std::string expiration_timestamp;
  std::string token;
  static constexpr auto kFields =
      json::Fields(json::Field(&ExecCredentialStatus::expiration_timestamp, "expirationTimestamp", json::kOmitEmpty),
                   json::Field(&ExecCredentialStatus::token, "token", json::kOmitEmpty));
};
struct ExecCredential {
  std::string kind = "ExecCredential";
  std::string api_version = "client.authentication.k8s.io/v1";
  ExecCredentialSpec spec;
  ExecCredentialStatus status;
  // The keys come out in the order listed here. spec and status have no kOmitEmpty, unlike the two
  // strings above them.
  static constexpr auto kFields =
      json::Fields(json::Field(&ExecCredential::kind, "kind", json::kOmitEmpty),
                   json::Field(&ExecCredential::api_version, "apiVersion", json::kOmitEmpty),
                   json::Field(&ExecCredential::spec, "spec"), json::Field(&ExecCredential::status, "status"));
};

}  // namespace

std::vector<std::string> ExtractFields(const sdk::organizations::Organization& o) {
  return {std::to_string(o.id), o.name, o.role};
}

Result<std::string> ExecCredentialJSON(const sdk::auth::TokenExchangeResponse& token,
                                       std::chrono::system_clock::time_point now) {
  ExecCredential cred;
  // The granted lifetime is in seconds and relative, so it is added to now. With now at 22:13:20.6
  // and expires_in 90 the sum is 22:14:50.6, which dropping the nanoseconds turns into 22:14:50Z.
  gofmt::Time expiry = gofmt::Time::FromTimePoint(now).Add(std::chrono::seconds(token.expires_in));
  // Kubernetes times are whole seconds.
  expiry.nanos = 0;
  cred.status.expiration_timestamp = gofmt::FormatRFC3339(expiry.UTC());
  cred.status.token = token.access_token;
  return json::Marshal(cred);
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Cmd(&Cmd::create, "create").Help("Create an organization.");
  s.Cmd(&Cmd::delete_, "delete").Help("Delete an organization.");
  s.Cmd(&Cmd::list, "list").Help("List organizations.");
  s.Cmd(&Cmd::get, "get").Help("Get an organization.");
  s.Cmd(&Cmd::user, "user").Help("Manage organization users.");
  s.Cmd(&Cmd::token, "token").Help("Generates an organization-scoped token to authenticate with a Cloud space.");
}

Status Cmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) const {
  // The Run methods that take a Client by reference depend on this binding, so it has to happen
  // before they are called.
  pctx.Bind(std::make_shared<sdk::organizations::Client>(c.BuildSDKConfig()));
  return Ok();
}

void CreateCmd::Describe(qo::cli::Schema<CreateCmd>& s) {
  s.Arg(&CreateCmd::Name, "name").Help("Name of organization.");
}

Status CreateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::organizations::Client& orgs) const {
  // The one argument serves as both name and display name. An error returns here, so "created" is
  // printed only after the cloud accepted the request.
  QO_TRY(orgs.Create(ctx, {.name = Name, .display_name = Name}));
  printer.Printfln("%s created", Name);
  return Ok();
}

void DeleteCmd::Describe(qo::cli::Schema<DeleteCmd>& s) {
  s.Arg(&DeleteCmd::Name, "name").Predictor("orgs").Help("Name of organization.");
  s.Flag(&DeleteCmd::Force, "force").Default("false").Help("Force deletion of the organization.");
}

// Has to run before AfterApply, which dereferences prompter when --force is absent.
Status DeleteCmd::BeforeApply() {
  prompter = input::NewPrompter();
  return Ok();
}

Status DeleteCmd::AfterApply(qoterm::Printer& printer) const {
  if (Force) return Ok();
  // Any answer but a confirmation comes back as an error and QO_TRY returns it, so the command
  // ends before Run has sent anything.
  QO_TRY(cloudcmd::Confirm(*prompter, "Are you sure you want to delete this organization? [y/n]"));
  printer.Printfln("Deleting organization %s. This cannot be undone.", Name);
  return Ok();
}

Status DeleteCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::organizations::Client& orgs) const {
  // The delete call takes the numeric id, so the name is looked up first. An unknown name fails
  // here and no delete request goes out.
  uint64_t id = QO_TRY(orgs.GetOrgID(ctx, Name));
  QO_TRY(orgs.Delete(ctx, id));
  printer.Printfln("%s deleted", Name);
  return Ok();
}

Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::organizations::Client& orgs) const {
  auto list = QO_TRY(orgs.List(ctx));
  // An empty list prints this sentence in place of a table, and does so for --format json as well.
  if (list.empty()) {
    printer.Printfln("No organizations found.");
    return Ok();
  }
  return printer.PrintObject(list, kHeaders, ExtractFields);
}

void GetCmd::Describe(qo::cli::Schema<GetCmd>& s) {
  s.Arg(&GetCmd::Name, "name").Predictor("orgs").Help("Name of organization.");
}

Status GetCmd::Run(qoterm::ResultPrinter& printer, const sdk::organizations::Client& orgs) const {
  // Finds the organization by listing them all and comparing names exactly, case included; the
  // first match is printed.
  auto list = QO_TRY(orgs.List(ctx::Background()));
  for (const auto& o : list) {
    if (o.name == Name) return printer.PrintObject(o, kHeaders, ExtractFields);
  }
  return Fail("no organization named " + Name);
}

void TokenCmd::Describe(qo::cli::Schema<TokenCmd>& s) {
  // The name may come from the ORGANIZATION variable when the argument is left out.
  s.Arg(&TokenCmd::Name, "name").EnvUnprefixed({"ORGANIZATION"}).Predictor("orgs").Help("Name of organization.");
  s.Flag(&TokenCmd::Token, "token")
      .Short('t')
      .Env({"QO_TOKEN"})
      .Help("Token used to execute command. Overrides the token present in the profile.");
}

Status TokenCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, morvane::Context& c) const {
  auto client = sdk::auth::NewClient(c.BuildSDKAuthConfig());
  // A token given by flag or QO_TOKEN wins; an empty one counts as not given and the profile's
  // session is used.
  const std::string& subject = Token.empty() ? c.Profile.Session : Token;
  auto token = client.GetOrgScopedToken(ctx, Name, subject);
  if (!token) {
    // A token of the command line is not the profile's session: the cloud's
    // own answer names what it refused.
    if (!Token.empty() && Is(token.error(), morvane::kSessionRefused)) {
      // Unwrap gives the cause beneath the session error. If there is none, the wrapped error is
      // reported below.
      if (auto raw = token.error().Unwrap()) return Fail(*raw);
    }
    return Fail(token.error());
  }
  std::string text = QO_TRY(ExecCredentialJSON(*token, std::chrono::system_clock::now()));
  // The credential is printed as the JSON text it already is, even under --format yaml.
  printer.PrintResult(text);
  return Ok();
}

}  // namespace qo::cmd::organization
