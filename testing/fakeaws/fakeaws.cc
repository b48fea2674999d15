/*
 * Answers IAM and STS requests posted to "/" from in-memory maps. Handle checks the signature,
 * logs the call and parses the form body; Dispatch then runs the action on the stored providers
 * and roles, and Handle wraps its result or error in an XML envelope. Tests can read and seed the
 * same state directly, so the maps, the call log and the request counter are guarded by mu_. That
 * mutex is not recursive: a function that locks it must not be called while it is held.
 */
#include "testing/fakeaws/fakeaws.h"

#include <fmt/format.h>

#include "lib/aws/sigv4.h"
#include "lib/gofmt/time.h"
#include "lib/http/url.h"

namespace qo::fakeaws {

namespace {

// Works on one input character at a time, so the ampersands it writes are not escaped again:
// `a<b&c` becomes `a&lt;b&amp;c`.
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::multimap<std::string, std::string> ParseForm(std::string_view body) {
  std::multimap<std::string, std::string> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string_view::npos) end = body.size();
    std::string_view kv = body.substr(at, end - at);
    at = end + 1;
    // Skips the empty piece between two ampersands, as in "a=1&&b=2". A key without "=" is kept
    // with an empty value.
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    out.emplace(http::Unescape(kv.substr(0, eq), true),
                eq == std::string_view::npos ? "" : http::Unescape(kv.substr(eq + 1), true));
  }
  return out;
}

std::string Param(const std::multimap<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? "" : it->second;
}

// "Name.member.1", "Name.member.2", ... in order.
std::vector<std::string> Members(const std::multimap<std::string, std::string>& params, const std::string& name) {
  std::vector<std::string> out;
  // Numbering starts at 1 and the first gap ends the list: with members 1 and 3 present, only
  // member 1 is returned. No members at all gives an empty vector.
  for (int i = 1;; ++i) {
    auto it = params.find(fmt::format("{}.member.{}", name, i));
    if (it == params.end()) return out;
    out.push_back(it->second);
  }
}

std::string MemberList(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += "<member>" + XMLEscape(v) + "</member>";
  return out;
}

// The RoleId suffix is the length of the name, so "dev" gives AROAFAKE3 and names of equal length
// share an ID. The trust policy is URI-encoded before it is XML-escaped, as IAM returns policy
// documents in URL-encoded form.
std::string RoleXML(const Role& r) {
  return fmt::format(
      "<Role><Path>/</Path><RoleName>{}</RoleName><RoleId>AROAFAKE{}</RoleId><Arn>{}</Arn>"
      "<CreateDate>2024-01-01T00:00:00Z</CreateDate><AssumeRolePolicyDocument>{}</AssumeRolePolicyDocument></Role>",
      XMLEscape(r.name), r.name.size(), XMLEscape(r.arn),
      XMLEscape(aws::URIEncode(r.trust_policy, false)));
}

}  // namespace

FakeAWS::FakeAWS() {
  server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
    Answer a = Handle(req);
    res.status = a.status;
    res.set_content(a.body, "text/xml");
  });
}

Status FakeAWS::Start() { return server_.Start(); }

std::string FakeAWS::AddOpenIDConnectProvider(Provider p) {
  std::lock_guard<std::mutex> lock(mu_);
  // The ARN has to be built before p is moved into the map, because it reads p.url. An entry with
  // the same URL is replaced here, whereas the CreateOpenIDConnectProvider action answers 409.
  std::string arn = fmt::format("arn:aws:iam::{}:oidc-provider/{}", kAccount, p.url);
  providers_[arn] = std::move(p);
  return arn;
}

std::map<std::string, Provider> FakeAWS::Providers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return providers_;
}

// Gives a copy, so the caller's Role does not change when a later request attaches a policy.
std::optional<Role> FakeAWS::GetRole(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = roles_.find(name);
  if (it == roles_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeAWS::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

FakeAWS::Answer FakeAWS::Handle(const httplib::Request& req) {
  // Takes mu_ for the request counter, so it must be called with the mutex released. It also
  // escapes the message, which is why error texts are passed in raw.
  auto error = [this](int status, std::string_view code, std::string_view message) {
    std::lock_guard<std::mutex> lock(mu_);
    return Answer{status, fmt::format("<ErrorResponse><Error><Type>Sender</Type><Code>{}</Code><Message>{}</Message>"
                                      "</Error><RequestId>req-{}</RequestId></ErrorResponse>",
                                      code, XMLEscape(message), ++request_ids_)};
  };
  aws::ReceivedRequest received{req.method, req.target, {}, req.body};
  for (const auto& [k, v] : req.headers) received.header.Add(k, v);
  auto scope = aws::VerifySignature(
      received,
      [this](std::string_view key) -> std::optional<std::string> {
        // Just one access key resolves to a secret; for another key the verifier gets nullopt.
        if (key == AccessKeyID()) return SecretAccessKey();
        return std::nullopt;
      },
      gofmt::Now());
  if (!scope) {
    std::string message = scope.error().Message();
    // Splits the verifier's message at its first colon: the part before it becomes the error code
    // and the log entry, the part after the colon and a space becomes the message.
    std::string code = message.substr(0, message.find(':'));
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back("DENIED:" + code);
    }
    return error(403, code, message.substr(message.find(':') + 2));
  }
  auto params = ParseForm(req.body);
  std::string action = Param(params, "Action");
  // Both services share one endpoint, so the service is taken from the signature's scope. A name
  // other than "sts" or "iam" is kept as signed and refused by Dispatch.
  std::string service = scope->service == "sts" ? "STS" : scope->service == "iam" ? "IAM" : scope->service;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before the action runs, so a GetRole that ends in 404 still appears as "IAM:GetRole".
    calls_.push_back(service + ":" + action);
  }
  Answer a = Dispatch(service, action, params);
  if (a.status >= 400) {
    // Undoes the "Code: message" form: "NoSuchEntity: OpenIDConnect provider not found" yields the
    // code NoSuchEntity and the text after the space.
    size_t colon = a.body.find(':');
    return error(a.status, a.body.substr(0, colon), a.body.substr(colon + 2));
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::string ns = service == "STS" ? "https://sts.amazonaws.com/doc/2011-06-15/" : "https://iam.amazonaws.com/doc/2010-05-08/";
  // The action names the elements: GetRole gives GetRoleResponse around GetRoleResult. The body
  // goes in unescaped because it is already XML, so Dispatch has to escape the values it inserts.
  // The counter is shared with error answers, so request IDs run on across both.
  return Answer{200, fmt::format("<{0}Response xmlns=\"{1}\"><{0}Result>{2}</{0}Result><ResponseMetadata><RequestId>req-{3}"
                                 "</RequestId></ResponseMetadata></{0}Response>",
                                 action, ns, a.body, ++request_ids_)};
}

// The result element's content, or status >= 400 with "Code: message".
FakeAWS::Answer FakeAWS::Dispatch(const std::string& service, const std::string& action,
                                  const std::multimap<std::string, std::string>& params) {
  // Held for the whole action, so the existence check and the insert of a create cannot be split
  // by another request. Code below must use the maps directly, since the public accessors lock mu_
  // too.
  std::lock_guard<std::mutex> lock(mu_);
  if (service == "STS" && action == "GetCallerIdentity") {
    return {200, fmt::format("<Arn>{}</Arn><UserId>AIDAFAKETESTER</UserId><Account>{}</Account>", CallerARN(), kAccount)};
  }
  // Past this point the service is IAM. Any STS action other than GetCallerIdentity ends here.
  if (service != "IAM") return {400, "InvalidAction: " + action + " is not a known action of " + service};
  if (action == "ListOpenIDConnectProviders") {
    std::string list;
    for (const auto& [arn, p] : providers_) list += "<member><Arn>" + XMLEscape(arn) + "</Arn></member>";
    return {200, "<OpenIDConnectProviderList>" + list + "</OpenIDConnectProviderList>"};
  }
  if (action == "GetOpenIDConnectProvider") {
    auto it = providers_.find(Param(params, "OpenIDConnectProviderArn"));
    if (it == providers_.end()) return {404, "NoSuchEntity: OpenIDConnect provider not found"};
    return {200, fmt::format("<Url>{}</Url><ClientIDList>{}</ClientIDList><ThumbprintList>{}</ThumbprintList>"
                             "<CreateDate>2024-01-01T00:00:00Z</CreateDate>",
                             XMLEscape(it->second.url), MemberList(it->second.client_ids),
                             MemberList(it->second.thumbprints))};
  }
  if (action == "CreateOpenIDConnectProvider") {
    std::string url = Param(params, "Url");
    if (!url.starts_with("https://")) return {400, "ValidationError: the URL must begin with https://"};
    url = url.substr(8);
    std::string arn = fmt::format("arn:aws:iam::{}:oidc-provider/{}", kAccount, url);
    if (providers_.count(arn) != 0) return {409, "EntityAlreadyExists: Provider with url https://" + url + " already exists."};
    providers_[arn] = Provider{url, Members(params, "ClientIDList"), Members(params, "ThumbprintList")};
    return {200, "<OpenIDConnectProviderArn>" + XMLEscape(arn) + "</OpenIDConnectProviderArn>"};
  }
  if (action == "CreateRole") {
    std::string name = Param(params, "RoleName");
    if (roles_.count(name) != 0) return {409, "EntityAlreadyExists: Role with name " + name + " already exists."};
    Role r{name, fmt::format("arn:aws:iam::{}:role/{}", kAccount, name), Param(params, "AssumeRolePolicyDocument"), {}};
    roles_[name] = r;
    return {200, RoleXML(r)};
  }
  if (action == "GetRole") {
    auto it = roles_.find(Param(params, "RoleName"));
    if (it == roles_.end()) return {404, "NoSuchEntity: The role with name " + Param(params, "RoleName") + " cannot be found."};
    return {200, RoleXML(it->second)};
  }
  if (action == "ListRoles") {
    std::string list;
    for (const auto& [name, r] : roles_) {
      std::string x = RoleXML(r);
      // Turns a Role element into a member element by cutting "<Role>" (6 characters) from the
      // front and "</Role>" (7) from the end, 13 in total. A change to the outer tag in RoleXML
      // must be matched here.
      list += "<member>" + x.substr(6, x.size() - 13) + "</member>";
    }
    return {200, "<IsTruncated>false</IsTruncated><Roles>" + list + "</Roles>"};
  }
  if (action == "AttachRolePolicy") {
    auto it = roles_.find(Param(params, "RoleName"));
    if (it == roles_.end()) return {404, "NoSuchEntity: The role with name " + Param(params, "RoleName") + " cannot be found."};
    std::string policy = Param(params, "PolicyArn");
    // Checks just the prefix; whether the policy exists is not looked up.
    if (!policy.starts_with("arn:aws:iam::")) return {400, "InvalidInput: ARN " + policy + " is not valid."};
    it->second.attached_policies.push_back(policy);
    return {200, ""};
  }
  if (action == "ListAttachedRolePolicies") {
    auto it = roles_.find(Param(params, "RoleName"));
    if (it == roles_.end()) return {404, "NoSuchEntity: The role with name " + Param(params, "RoleName") + " cannot be found."};
    std::string list;
    for (const auto& p : it->second.attached_policies) {
      // The policy name is what follows the last slash: "arn:aws:iam::aws:policy/ReadOnlyAccess"
      // gives "ReadOnlyAccess". Without a slash, rfind returns npos, adding 1 wraps to 0, and the
      // whole ARN is used.
      list += "<member><PolicyName>" + XMLEscape(p.substr(p.rfind('/') + 1)) + "</PolicyName><PolicyArn>" + XMLEscape(p) +
              "</PolicyArn></member>";
    }
    return {200, "<IsTruncated>false</IsTruncated><AttachedPolicies>" + list + "</AttachedPolicies>"};
  }
  return {400, "InvalidAction: " + action + " is not a known action of IAM"};
}

}  // namespace qo::fakeaws
