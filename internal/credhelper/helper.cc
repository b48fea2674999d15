/*
 * Serves credentials read-only from the session stored in a configuration profile. New applies the
 * options to a Helper and fills in a default source. Get then checks the server, loads the
 * configuration, picks a profile and returns its session if it is still usable. The operations
 * that would store, delete or list credentials fail with one shared message.
 */
#include "internal/credhelper/helper.h"

#include <chrono>

#include "internal/credhelper/host.h"
#include "internal/profile/session.h"

namespace qo::credhelper {

namespace {
constexpr std::string_view kNotImplemented = "operation is not implemented";
}  // namespace

Helper::Option Helper::WithDomain(std::string domain) {
  return [domain = std::move(domain)](Helper& h) { h.domain_ = domain; };
}

Helper::Option Helper::WithProfile(std::string name) {
  return [name = std::move(name)](Helper& h) { h.profile_ = name; };
}

Helper::Option Helper::WithSource(std::shared_ptr<config::Source> src) {
  return [src = std::move(src)](Helper& h) { h.src_ = src; };
}

std::shared_ptr<Helper> New(std::vector<Helper::Option> options) {
  std::shared_ptr<Helper> h(new Helper());
  for (auto& o : options) o(*h);
  // Runs after the options, so a source they supplied is kept and a null one is replaced.
  if (h->src_ == nullptr) h->src_ = config::NewFSSource();
  return h;
}

Result<std::pair<std::string, std::string>> Helper::Get(const ctx::Ctx&, std::string_view server_url) {
  // Checked first, so a request for another server does not touch the configuration.
  if (!Serves(server_url, domain_)) return Fail("supplied server URL is not supported");
  if (auto st = src_->Initialize(); !st) return Fail(Wrap(st.error(), "unable to initialize source"));
  auto cfg = src_->GetConfig();
  if (!cfg) return Fail(Wrap(cfg.error(), "unable to extract config"));
  profile::Profile p;
  // An empty profile name means the configuration's default profile.
  if (!profile_.empty()) {
    auto named = cfg->GetMorvaneProfile(profile_);
    if (!named) return Fail(Wrap(named.error(), "unable to get specified profile in config"));
    p = std::move(*named);
  } else {
    auto def = cfg->GetDefaultMorvaneProfile();
    if (!def) return Fail(Wrap(def.error(), "unable to get default profile in config"));
    p = std::move(def->second);
  }
  auto usable = profile::SessionUsable(p.Session, std::chrono::system_clock::now());
  // A failed check and an unusable session give the same error, so callers see both as missing
  // credentials.
  if (!usable || !*usable) return Fail(authn::ErrCredentialsNotFound());
  return std::pair<std::string, std::string>{std::string(kTokenUser), p.Session};
}

Status Helper::Add(const Credentials&) { return Fail(std::string(kNotImplemented)); }
Status Helper::Delete(std::string_view) { return Fail(std::string(kNotImplemented)); }
Result<std::map<std::string, std::string>> Helper::List() { return Fail(std::string(kNotImplemented)); }

}  // namespace qo::credhelper
