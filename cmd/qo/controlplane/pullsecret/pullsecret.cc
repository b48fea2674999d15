/*
 * Writes registry credentials into a control plane as a Kubernetes image pull secret. AfterApply
 * must run first: it settles `user` and `pass` from the token file or the profile's session. Run
 * then builds the Docker configuration text from them, encodes it and applies the secret. The
 * embedded requirement supplies the client that Run uses.
 */
#include "cmd/qo/controlplane/pullsecret/pullsecret.h"

#include "internal/morvane/helpers.h"
#include "lib/json/base64.h"
#include "lib/json/write.h"

namespace qo::cmd::pullsecret {

namespace {

const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};

std::string Base64(std::string_view s) {
  std::string out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return out;
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s, /*escape_html=*/false);
  return out;
}

}  // namespace

// `auth` encodes the raw "user:pass" bytes, before any JSON escaping: "u" and "p" give "u:p" and
// then "dTpw". The credentials therefore appear both in plain fields and inside `auth`, and the
// two must agree.
std::string DockerConfigJSON(std::string_view registry, std::string_view user, std::string_view pass) {
  std::string auth = Base64(std::string(user) + ":" + std::string(pass));
  std::string out = "{\n";
  out += "\t\t\t\t\"auths\": {\n";
  out += "\t\t\t\t\t" + Quoted(registry) + ": {\n";
  out += "\t\t\t\t\t\t\"username\": " + Quoted(user) + ",\n";
  out += "\t\t\t\t\t\t\"password\": " + Quoted(pass) + ",\n";
  out += "\t\t\t\t\t\t\"auth\": " + Quoted(auth) + "\n";
  out += "\t\t\t\t\t}\n";
  out += "\t\t\t\t}\n";
  out += "\t\t\t}";
  return out;
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirement);
  s.Cmd(&Cmd::Create, "create").Help("Create a package pull secret.");
}

Status Cmd::BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const {
  return feature::HideMaturity(element, maturity);
}

void CreateCmd::Describe(qo::cli::Schema<CreateCmd>& s) {
  s.Arg(&CreateCmd::Name, "name").Help("Name of the pull secret.");
  s.Flag(&CreateCmd::File, "file")
      .Short('f')
      .Type("existingfile")
      .Help("Path to credentials file. Credentials from profile are used if not specified.");
  s.Flag(&CreateCmd::Namespace, "namespace")
      .Short('n')
      .EnvUnprefixed({"MORVANE_NAMESPACE"})
      .Default("crossplane-system")
      .Help("Kubernetes namespace for pull secret.");
}

Status CreateCmd::AfterApply(const morvane::Context& mctx, qoterm::Printer& printer) {
  // A token file takes precedence, and a failure to read it ends the command rather than falling
  // back to the session.
  if (!File.empty()) {
    morvane::TokenFile tf = QO_TRY(morvane::TokenFromPath(File));
    user = tf.AccessID;
    pass = tf.Token;
  }
  // Reached with both fields empty when no file was given. The session replaces user and password
  // together, so halves of different credentials are never mixed.
  if (user.empty() || pass.empty()) {
    if (mctx.Profile.Session.empty()) return Fail("current profile does not contain credentials");
    user = "_token";
    pass = mctx.Profile.Session;
    printer.PrintWarning("Using temporary user credentials that will expire within 30 days.");
  }
  return Ok();
}

Status CreateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const morvane::Context& mctx,
                      const kube::Client& client) const {
  std::string doc = DockerConfigJSON(mctx.RegistryEndpoint.encoded_host_and_port(), user, pass);
  // Values under "data" must be base64, so the whole document is encoded here, on top of the
  // encoding already inside its `auth` field.
  kube::Object secret = {{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", Name}, {"namespace", Namespace}}},
                         {"type", "kubernetes.io/dockerconfigjson"},
                         {"data", {{".dockerconfigjson", Base64(doc)}}}};
  // One apply covers both create and update, so repeating the command replaces the credentials.
  // `force` takes over fields that another field manager holds instead of failing with a conflict.
  auto applied = client.Apply(ctx, kSecrets, Namespace, secret, {.field_manager = "qo-ctp-pull-secret", .force = true});
  if (!applied) return Fail(Wrap(applied.error(), "failed to create or update pull secret"));
  printer.Printfln("Secret %s/%s created or updated", Namespace, Name);
  return Ok();
}

}  // namespace qo::cmd::pullsecret
