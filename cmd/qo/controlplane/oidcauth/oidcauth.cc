/*
 * Lets the AWS provider of a control plane assume an IAM role through web identity, without stored
 * AWS keys. Run finds or creates the identity provider, creates a role that trusts it, attaches
 * the managed policy and applies a ProviderConfig naming the role. Each step hands an ARN to the
 * next, so their order is fixed. The dry run prints equivalent shell commands instead, and builds
 * its trust policy and ProviderConfig with the same helpers as the real run, so a change to either
 * document shows in both.
 */
#include "cmd/qo/controlplane/oidcauth/oidcauth.h"

#include <cstdlib>

#include <fmt/format.h>

#include "internal/qoterm/forms.h"
#include "internal/spaces/pem.h"
#include "lib/crypto/sha1.h"
#include "lib/http/client.h"
#include "lib/json/write.h"
#include "lib/proc/shell.h"
#include "lib/yaml/marshal.h"

namespace qo::cmd::oidcauth {

namespace {

const kube::GroupVersionResource kProviderConfigs{"aws.morvane.io", "v1beta1", "providerconfigs"};
// Takes the place of the account number in dry-run ARNs, since the number would only be known
// after a call to AWS.
constexpr std::string_view kAccountPlaceholder = "ACCOUNT_ID";

// The host and port a provider name is reached at: "host" of "host[:port][/path]",
// and "host:port" (port 443 when the name gives none).
std::pair<std::string, std::string> HostAndPort(std::string_view name) {
  // The path is cut off first, so a colon inside it cannot be taken for a port. Without a slash,
  // find gives npos and the whole name is kept.
  std::string_view host_port = name.substr(0, name.find('/'));
  size_t colon = host_port.rfind(':');
  // A closing bracket after the last colon means the colon belongs to an IPv6 address. "[::1]"
  // therefore gets :443 added, while "[::1]:8443" splits into "[::1]" and the full text.
  if (colon != std::string_view::npos && host_port.find(']', colon) == std::string_view::npos) {
    return {std::string(host_port.substr(0, colon)), std::string(host_port)};
  }
  return {std::string(host_port), std::string(host_port) + ":443"};
}

// Run applies this object to the control plane, and the dry run prints it as YAML.
json::Value ProviderConfig(std::string_view name, std::string_view role_arn) {
  return {{"apiVersion", "aws.morvane.io/v1beta1"},
          {"kind", "ProviderConfig"},
          {"metadata", {{"name", name}}},
          {"spec", {{"credentials", {{"source", "Morvane"}, {"morvane", {{"webIdentity", {{"roleARN", role_arn}}}}}}}}}};
}

}  // namespace

// With the organization acme and the subject my-ctp, the role can be assumed only by a token whose
// sub is exactly "mcp:acme/my-ctp:provider:provider-aws". The provider name goes in without a
// scheme, because IAM builds its condition keys from the bare issuer name.
Result<std::string> BuildTrustPolicy(std::string_view provider_arn, std::string_view oidc_provider_name,
                                     std::string_view organization, std::string_view subject) {
  std::string sub = fmt::format("mcp:{}/{}:provider:provider-aws", organization, subject);
  // IAM expands wildcards under StringLike but compares literally under StringEquals. The subject
  // "dev-*" thus selects StringLike, and "dev-1" the exact comparison.
  std::string op = subject.ends_with('*') ? "StringLike" : "StringEquals";
  // Both keys sit under one operator, and IAM requires all of them to match: the right control
  // plane and the STS audience.
  json::Value condition = {{op,
                            {{fmt::format("{}:sub", oidc_provider_name), sub},
                             {fmt::format("{}:aud", oidc_provider_name), kSTSAudience}}}};
  json::Value statement = {{"Effect", "Allow"},
                           {"Principal", {{"Federated", provider_arn}}},
                           {"Action", "sts:AssumeRoleWithWebIdentity"},
                           {"Condition", condition}};
  // The version names IAM's policy language and is not a date to keep current. array() is spelled
  // out because braces around a single JSON value may be read as a copy of it instead of a
  // one-element list.
  json::Value policy = {{"Version", "2012-10-17"}, {"Statement", json::Value::array({statement})}};
  auto text = json::Marshal(policy);
  if (!text) return Fail(Wrap(text.error(), "failed to marshal trust policy"));
  return *text;
}

// Contacts the issuer over TLS and returns the SHA-1 of the first certificate in the response's
// list, as hex digits. A connection that fails returns its error through QO_TRY.
Result<std::string> GetSHA1Thumbprint(const ctx::Ctx& ctx, std::string_view name) {
  auto [host, host_port] = HostAndPort(name);
  (void)host;
  // Peer certificates are requested explicitly, since the thumbprint is computed from them.
  http::Client client = http::Client().With([](http::Options& o) {
    o.tls.peer_certificates = true;
    // The system's roots, as every TLS client of the system reads them.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
      // An unset or empty variable leaves the client's own choice of roots in place.
      o.tls.ca_file = bundle;
    }
  });
  http::Request req;
  // HEAD avoids fetching a body nobody reads. Only the host and port of the name are used, and the
  // request goes to the root path.
  req.method = "HEAD";
  req.url = "https://" + host_port + "/";
  // Any answer will do: the handshake is what counts.
  http::Response resp = QO_TRY(client.Do(ctx, req));
  if (resp.peer_certificates.empty()) return Fail("no certificates found");
  auto block = spaces::DecodePEM(resp.peer_certificates.front(), nullptr);
  if (!block || block->type != "CERTIFICATE") return Fail("no certificates found");
  // The hash covers the decoded bytes, not the PEM text, because a certificate fingerprint is
  // defined over its DER form.
  return crypto::Sha1Hex(block->bytes);
}

// Returns the ARN of the account's provider for this issuer and creates one only when none
// matches. The thumbprint comes from a function argument, so the issuer is contacted only when a
// provider has to be created.
Result<std::string> OidcProvider(const ctx::Ctx& ctx, const aws::IAMClient& iam, std::string_view name,
                                 const std::function<Result<std::string>(const ctx::Ctx&, std::string_view)>& thumbprint) {
  auto arns = iam.ListOpenIDConnectProviders(ctx);
  if (!arns) return Fail(Wrap(arns.error(), "failed to list OIDC providers"));
  for (const auto& arn : *arns) {
    auto provider = iam.GetOpenIDConnectProvider(ctx, arn);
    // A provider whose details cannot be read is passed over, so that one such entry does not stop
    // the search.
    if (!provider) continue;
    if (provider->url == name) return arn;
  }
  auto print = thumbprint(ctx, name);
  if (!print) return Fail(Wrapf(print.error(), "failed to get thumbprint for {}", name));
  auto created = iam.CreateOpenIDConnectProvider(ctx, fmt::format("https://{}", name),
                                                  {std::string(kSTSAudience)}, {*print});
  if (!created) return Fail(Wrap(created.error(), "failed to create OIDC provider"));
  return *created;
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirement);
  s.Cmd(&Cmd::AWS, "aws").Help("Create OIDC ProviderConfig and AWS Resources");
}

Status Cmd::BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const {
  return feature::HideMaturity(element, maturity);
}

void AwsCmd::Describe(qo::cli::Schema<AwsCmd>& s) {
  s.Arg(&AwsCmd::Name, "name").Help("AWS IAM Role Name");
  s.Arg(&AwsCmd::Policy, "policy").Help("AWS IAM Policy ARN");
  s.Flag(&AwsCmd::OIDCProviderName, "oidc-provider-name")
      .Default(std::string(kDefaultOIDCProviderName))
      .Help("AWS Identity Provider - OIDC Provider Name");
  s.Flag(&AwsCmd::ProviderConfigName, "provider-config-name")
      .Default("default")
      .Help("Provider AWS ProviderConfigName");
  s.Flag(&AwsCmd::Sub, "sub")
      .Help("Define the control plane name that the IAM Role trust policy will use in the 'sub' claim. Supports "
            "wildcards (using StringLike).");
  s.Flag(&AwsCmd::Yes, "yes").Default("false").Help("When set to true, automatically accepts any confirmation prompts.");
  s.Flag(&AwsCmd::DryRun, "dry-run").Default("false").Help("Print what changes would be made but do not take action.");
}

std::string AwsCmd::Help() const {
  return "Creates the IAM OpenID Connect identity provider of the control planes' issuer when the AWS account lacks "
         "it, an IAM role that the AWS provider of the current control plane may assume with the given managed "
         "policy attached, and a ProviderConfig in the control plane that uses the role. AWS is reached with the "
         "credentials and region of the environment and the shared AWS configuration files.\n\n"
         "Examples:\n\n"
         "    # Create the role with an AWS managed policy.\n"
         "    qo controlplane oidc-auth aws my-role arn:aws:iam::aws:policy/AmazonS3ReadOnlyAccess\n\n"
         "    # Let every control plane whose name starts with \"dev-\" assume the role.\n"
         "    qo controlplane oidc-auth aws my-role arn:aws:iam::aws:policy/AmazonS3ReadOnlyAccess --sub 'dev-*'\n\n"
         "    # Trust another OIDC issuer.\n"
         "    qo controlplane oidc-auth aws my-role arn:aws:iam::aws:policy/AmazonS3ReadOnlyAccess "
         "--oidc-provider-name oidc.example.com\n\n"
         "    # Show the aws and kubectl commands instead of running them.\n"
         "    qo controlplane oidc-auth aws my-role arn:aws:iam::aws:policy/AmazonS3ReadOnlyAccess --dry-run\n";
}

// Refuses only a Space context that names no control plane. When no Space scope is found the
// command goes on, and ctp takes the group and control plane as the scope gives them.
Status AwsCmd::AfterApply(const morvane::Context& mctx) {
  auto scope = mctx.GetCurrentSpaceContextScope();
  if (scope.found && scope.control_plane.empty()) {
    return Fail("no control plane context is defined. Use 'qo ctx' to set an control plane inside a group context");
  }
  ctp = {scope.group, scope.control_plane};
  return Ok();
}

// Makes no AWS or cluster call, so it works without credentials. Names supplied by the user pass
// through ShellWord, so that the printed lines can be pasted into a shell.
Status AwsCmd::RunDryRun(const morvane::Context& mctx, qoterm::Printer& printer) const {
  using proc::ShellQuote;
  using proc::ShellWord;
  printer.PrintInfo("Dry-run mode: Showing CLI commands that would be executed");
  printer.Println();
  const std::string& name = OIDCProviderName;
  // An IAM provider's ARN is made of the account number and the issuer name, so it can be written
  // down without asking AWS.
  std::string provider_arn = fmt::format("arn:aws:iam::{}:oidc-provider/{}", kAccountPlaceholder, name);
  auto policy = BuildTrustPolicy(provider_arn, name, mctx.Organization, SubjectName());
  // The policy and the YAML are both built before the first command is printed, so an error does
  // not leave half a list of steps.
  if (!policy) return Fail(Wrap(policy.error(), "failed to build trust policy"));
  std::string role_arn = fmt::format("arn:aws:iam::{}:role/{}", kAccountPlaceholder, Name);
  auto yaml = yaml::Marshal(ProviderConfig(ProviderConfigName, role_arn));
  if (!yaml) return Fail(Wrap(yaml.error(), "failed to marshal ProviderConfig to YAML"));
  auto [host, host_port] = HostAndPort(name);

  // The text is passed as an argument and not as the format, so a percent sign in a name or policy
  // is printed as it is.
  auto line = [&](const std::string& text) { printer.Printfln("%s", text); };
  printer.Println("1. Check for existing OIDC provider:");
  line("aws iam list-open-id-connect-providers");
  line("aws iam get-open-id-connect-provider --open-id-connect-provider-arn " + ShellWord(provider_arn));
  printer.Println();
  printer.Println("2. Create OIDC provider (if not exists):");
  line("# Get thumbprint for the OIDC provider");
  // openssl prints a line such as "SHA1 Fingerprint=AA:BB"; sed removes the colons, and awk takes
  // the part after the equals sign in lower case, giving "aabb". The server name is the host
  // alone, while the connection needs the port too. The doubled braces are fmt's escape for awk's
  // single ones.
  line(fmt::format("THUMBPRINT=$(echo | openssl s_client -servername {} -showcerts -connect {} 2>/dev/null | openssl "
                   "x509 -fingerprint -sha1 -noout | sed 's/://g' | awk -F= '{{print tolower($2)}}')",
                   ShellWord(host), ShellWord(host_port)));
  printer.Println();
  line("aws iam create-open-id-connect-provider \\");
  line("  --url " + ShellWord("https://" + name) + " \\");
  line("  --client-id-list " + std::string(kSTSAudience) + " \\");
  // Double quotes, because here the shell must expand the variable set by the previous command.
  line("  --thumbprint-list \"$THUMBPRINT\"");
  printer.Println();
  printer.Println("3. Create IAM role with trust policy:");
  line("aws iam create-role \\");
  line("  --role-name " + ShellWord(Name) + " \\");
  // The policy is JSON full of double quotes, so it is quoted as a whole to reach aws as one
  // argument.
  line("  --assume-role-policy-document " + ShellQuote(*policy));
  printer.Println();
  printer.Println("4. Attach policy to role:");
  line("aws iam attach-role-policy \\");
  line("  --role-name " + ShellWord(Name) + " \\");
  line("  --policy-arn " + ShellWord(Policy));
  printer.Println();
  printer.Println("5. Create ProviderConfig in ControlPlane:");
  // A quoted delimiter: the shell expands nothing inside the document.
  line("cat <<'EOF' | kubectl apply -f -\n" + *yaml + "EOF");
  return Ok();
}

Status AwsCmd::Run(const ctx::Ctx& ctx, const kube::Client& client, const morvane::Context& mctx,
                   qoterm::Printer& printer) const {
  // Comes before the AWS configuration is loaded, so a dry run cannot fail for lack of one.
  if (DryRun) return RunDryRun(mctx, printer);

  auto cfg = aws::LoadDefaultConfig();
  if (!cfg) return Fail(Wrap(cfg.error(), "unable to load AWS SDK config"));
  aws::STSClient sts(*cfg);
  aws::IAMClient iam(*cfg);

  // Asked for before the prompt, so that the user sees which identity will be used. It also brings
  // out unusable credentials before anything is created.
  auto identity = sts.GetCallerIdentity(ctx);
  if (!identity) return Fail(Wrap(identity.error(), "failed to get caller identity"));

  if (!Yes) {
    auto yes = qoterm::Confirm(
        fmt::format("Do you want to create the IAM Identity Provider OIDC and IAM Role using the following identity? {}",
                    identity->arn),
        false);
    if (!yes) return Fail(Wrap(yes.error(), "failed to get user confirmation"));
    // Declining is returned as a failure, so a script can tell it from a completed run.
    if (!*yes) {
      printer.PrintError("Operation cancelled by user; creation aborted.");
      return Fail("operation cancelled by user");
    }
  }

  // Filled in by the step below through its reference capture and read by the next one. QO_TRY
  // leaves the function if the step fails, so later steps do not see it empty.
  std::string provider_arn;
  QO_TRY(printer.WrapWithSuccessSpinner("Find or Create IAM Identity Provider OIDC", [&]() -> Status {
    auto arn = OidcProvider(ctx, iam, OIDCProviderName, GetSHA1Thumbprint);
    if (!arn) return Fail(Wrap(arn.error(), "failed to find IAM Identity Provider OIDC"));
    provider_arn = *arn;
    return Ok();
  }));

  std::string role_arn;
  QO_TRY(printer.WrapWithSuccessSpinner("Create IAM Role with IAM Policy", [&]() -> Status {
    // Uses the real provider ARN found above, where the dry run has only the placeholder.
    auto policy = BuildTrustPolicy(provider_arn, OIDCProviderName, mctx.Organization, SubjectName());
    if (!policy) return Fail(Wrap(policy.error(), "failed to build trust policy"));
    // IAM rejects a second role of the same name, so when the role already exists the command
    // stops here, before attaching a policy or touching the control plane.
    auto role = iam.CreateRole(ctx, Name, *policy);
    if (!role) return Fail(Wrap(role.error(), "failed to create IAM role"));
    role_arn = role->arn;
    // The policy is attached before the ProviderConfig is applied, so the control plane is not
    // pointed at a role that still lacks its permissions.
    if (auto s = iam.AttachRolePolicy(ctx, Name, Policy); !s) {
      return Fail(Wrap(s.error(), "failed to attach managed policy to role"));
    }
    return Ok();
  }));

  QO_TRY(printer.WrapWithSuccessSpinner("Create ProviderConfig in ControlPlane", [&]() -> Status {
    // The namespace is empty because a ProviderConfig is cluster-scoped. Applying creates the
    // object or updates an existing one, and force takes over fields that another field manager
    // owns.
    auto applied = client.Apply(ctx, kProviderConfigs, "", ProviderConfig(ProviderConfigName, role_arn),
                                {.field_manager = "qo-ctp-auth-providerconfig", .force = true});
    if (!applied) return Fail(Wrap(applied.error(), "failed to create or update ProviderConfig"));
    return Ok();
  }));

  // Reached only when all three steps succeeded, so the summary lists resources that are in place.
  printer.PrintSuccess(fmt::format("OIDC Provider: {}", provider_arn));
  printer.PrintSuccess(fmt::format("IAM Role: {}", role_arn));
  printer.PrintSuccess(fmt::format("ProviderConfig: {}", ProviderConfigName));
  return Ok();
}

}  // namespace qo::cmd::oidcauth
