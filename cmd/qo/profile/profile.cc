/*
 * Shows, lists, creates, changes and removes the named profiles in the configuration. Commands
 * that only read use the copy loaded into the Context, while those that edit pass a small function
 * to ChangeConfig, which applies it to a fresh copy under the lock and saves the result.
 * Cmd::AfterApply binds the shared flags first, because some subcommands take them as parameters.
 * Two commands also deal with kubeconfigs: `use` writes one for the chosen profile, and `create`
 * stores one inside a disconnected profile. Where whole profiles are printed, they are wrapped in
 * profile::Redacted first.
 */
#include "cmd/qo/profile/profile.h"

#include <algorithm>

#include "internal/config/config.h"
#include "internal/ctx/nav.h"
#include "internal/kube/writer.h"
#include "internal/morvane/space_extension.h"
#include "internal/qoterm/forms.h"
#include "lib/json/record.h"
#include "lib/kube/kubeconfig/loader.h"

namespace qo::cmd::profilecmd {

namespace {

// Changes the configuration under its lock: reads it afresh, lets `change`
// edit it (its errors are returned unchanged) and writes it ("PHRASE:
// CAUSE" on a write error). The Context's copy follows.
Status ChangeConfig(morvane::Context& c, const std::function<Status(config::Config&)>& change,
                    std::string_view phrase) {
  // Held in a local until the function returns, so that the read, the edit and the write happen as
  // one step. If it were released earlier, two qo processes could read the same state and the
  // later write would drop the other's change.
  auto lock = QO_TRY_WRAP(c.CfgSrc->Lock(), phrase);
  config::Config cfg = QO_TRY_WRAP(c.CfgSrc->GetConfig(), phrase);
  // An error leaves before the write, so both the file and the Context's copy stay as they were.
  QO_TRY(change(cfg));
  QO_TRY_WRAP(c.CfgSrc->UpdateConfig(cfg), phrase);
  // Done only after the write succeeded, so the Context's copy does not run ahead of the file.
  c.Cfg = std::move(cfg);
  return Ok();
}

struct CurrentProfile {
  std::string name;
  profile::Redacted profile;
  static constexpr std::string_view kName = "CurrentProfile";
  static constexpr auto kFields =
      json::Fields(json::Field(&CurrentProfile::name, "name"), json::Field(&CurrentProfile::profile, "profile"));
};

// One line of `qo profile list`: the table's columns, and the fields of
// each object with --format json or yaml.
struct ListedProfile {
  bool current = false;
  std::string name;
  std::string type;
  std::string organization;
  static constexpr std::string_view kName = "ListedProfile";
  static constexpr auto kFields =
      json::Fields(json::Field(&ListedProfile::current, "current"), json::Field(&ListedProfile::name, "name"),
                   json::Field(&ListedProfile::type, "type"), json::Field(&ListedProfile::organization, "organization"));
};

}  // namespace

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Cmd(&Cmd::current, "current").Help("Get the current active Morvane profile.");
  s.Cmd(&Cmd::list, "list").Help("List all configured Morvane profiles.");
  s.Cmd(&Cmd::use, "use").Help("Switch to a different Morvane profile.");
  s.Cmd(&Cmd::view, "view").Help("View all Morvane profiles in JSON format.");
  s.Cmd(&Cmd::set, "set").Help("Set configuration values for the current profile.");
  s.Cmd(&Cmd::create, "create").Help("Create a new Morvane profile.");
  s.Cmd(&Cmd::delete_, "delete").Help("Delete an existing Morvane profile.");
  s.Cmd(&Cmd::rename, "rename").Help("Rename an existing Morvane profile.");
}

// UseCmd::Run and both methods of CreateCmd receive these flags as a parameter, so the binding has
// to exist before they are called. The bound object is a copy: later changes to `requirer` do not
// reach it.
Status Cmd::AfterApply(qo::cli::Context& ctx) const {
  ctx.Bind(std::make_shared<morvane::Flags>(requirer.flags));
  return Ok();
}

// ---------------------------------------------------------------------------

Status CurrentCmd::Run(morvane::Context& c, qoterm::Printer& printer) const {
  auto [name, p] = QO_TRY(c.Cfg.GetDefaultMorvaneProfile());
  // The profile is wrapped before it is turned into text, so the session does not reach the
  // output. CurrentProfile places it under "profile", next to its "name".
  std::string text = QO_TRY(json::MarshalIndent(CurrentProfile{name, profile::Redacted{p}}, "", "    "));
  printer.PrintResult(text);
  return Ok();
}

std::string CurrentCmd::Help() const {
  return "Shows the active profile as JSON: its name, type, organization, domain and other settings, with sensitive "
         "data such as the session redacted.\n\n#### Examples\n\n```shell\nqo profile current\n```\n";
}

Status ListCmd::Run(qoterm::Printer& printer, morvane::Context& c) const {
  auto profiles = c.Cfg.GetMorvaneProfiles();
  // An error and an empty map are treated alike: having no profiles is a message and exit code 0,
  // not a failure.
  if (!profiles || (*profiles)->empty()) {
    printer.Println("No profiles found");
    return Ok();
  }
  std::vector<std::string> names;
  for (const auto& [name, p] : **profiles) names.push_back(name);
  // The names are sorted on their own and then looked up again, so the order does not depend on
  // the container. The `at` below cannot miss, as the names come from the same map.
  std::sort(names.begin(), names.end());
  // Asked only once profiles are known to exist, so that an empty configuration gets the message
  // above and not an error from here.
  auto [current, unused] = QO_TRY(c.Cfg.GetDefaultMorvaneProfile());
  std::vector<ListedProfile> rows;
  for (const auto& name : names) {
    const profile::Profile& p = (*profiles)->at(name);
    rows.push_back({.current = name == current, .name = name, .type = p.Type, .organization = p.Organization});
  }
  // The function builds the table cells and must return them in the order of the four headings.
  // The rows themselves keep `current` as a true or false value, which the table shows as "*" or
  // blank.
  return printer.PrintObject(rows, {"CURRENT", "NAME", "TYPE", "ORGANIZATION"}, [](const ListedProfile& row) {
    return std::vector<std::string>{row.current ? "*" : "", row.name, row.type, row.organization};
  });
}

std::string ListCmd::Help() const {
  return "Lists the profiles in alphabetical order with the columns CURRENT (an asterisk marks the active profile), "
         "NAME, TYPE and ORGANIZATION (may be empty for disconnected profiles).\n\n#### Examples\n\n```shell\n"
         "qo profile list\n```\n";
}

void UseCmd::Describe(qo::cli::Schema<UseCmd>& s) {
  // "profiles" is the key under which RegisterPredictors files the predictor for stored profile
  // names.
  s.Arg(&UseCmd::Name, "name").Help("Name of the Profile to use.").Predictor("profiles");
}

Status UseCmd::Run(const qo::ctx::Ctx& ctx, morvane::Context& c, const morvane::Flags& flags,
                   qoterm::Printer& printer) const {
  // The new default is saved before the kubeconfig is touched, so if a later step fails, the
  // profile has still been switched.
  QO_TRY(ChangeConfig(c, [&](config::Config& cfg) { return cfg.SetDefaultMorvaneProfile(Name); },
                      "unable to update profile"));
  printer.Printfln("Using profile %q", Name);
  // The Context passed in was built for the profile active until now. A second one is built from
  // the same flags with only the profile replaced, so that the steps below work with the settings
  // of the profile just chosen.
  morvane::Flags chosen = flags;
  chosen.Profile = Name;
  std::shared_ptr<morvane::Context> fresh = QO_TRY(morvane::NewFromFlags(chosen));
  const std::string path = fresh->Profile.CurrentKubeContext;
  // Nothing was selected under this profile yet, so the kubeconfig is left alone and the command
  // succeeds.
  if (path.empty()) return Ok();
  kubeconfig::Config config =
      QO_TRY_WRAP(navctx::GetKubeconfigForPath(ctx, fresh, path), "failed to get kubeconfig for profile's context");
  // This is the name of the entry written to the kubeconfig, not the path selected with `qo ctx`.
  // Without a context flag the entry is called "morvane".
  std::string kube_context = flags.Kube.Context.empty() ? "morvane" : flags.Kube.Context;
  auto writer = kubewriter::NewFileWriter(fresh, flags.Kube.Kubeconfig, kube_context);
  QO_TRY_WRAP(writer->Write(ctx, config), "failed to write kubeconfig for profile's context");
  printer.Printfln("Selected Morvane kubeconfig context %q", path);
  return Ok();
}

std::string UseCmd::Help() const {
  return "Makes the profile the default and switches the kubeconfig to the context last selected with `qo ctx` under "
         "it; without a stored context only the profile switches.\n\n#### Examples\n\n```shell\n"
         "qo profile use prod\n```\n";
}

Status ViewCmd::Run(qoterm::Printer& printer, morvane::Context& c) const {
  auto profiles = c.Cfg.GetMorvaneProfiles();
  // As in the list command, an error and an empty map both end in the message and a success.
  if (!profiles || (*profiles)->empty()) {
    printer.Println("No profiles found");
    return Ok();
  }
  // Holds redacted values only, so the text is never built from the plain profiles. An std::map
  // also sorts the keys, which keeps the output in alphabetical order.
  std::map<std::string, profile::Redacted> redacted;
  for (const auto& [name, p] : **profiles) redacted.emplace(name, profile::Redacted{p});
  std::string text = QO_TRY(json::MarshalIndent(redacted, "", "    "));
  printer.PrintResult(text);
  return Ok();
}

std::string ViewCmd::Help() const {
  return "Prints all profiles as indented JSON keyed by name, with sensitive data redacted.\n\n#### Examples\n\n"
         "```shell\nqo profile view\nqo profile view | jq '.prod'\n```\n";
}

void SetCmd::Describe(qo::cli::Schema<SetCmd>& s) {
  // Limits the key to two words, which is why Run can treat whatever is not "domain" as the
  // organization.
  s.Arg(&SetCmd::Key, "key").Enum({"organization", "domain"}).Help("The configuration key to set.");
  s.Arg(&SetCmd::Value, "value").Help("The configuration value to set.");
}

Status SetCmd::Run(morvane::Context& c) const {
  // A profile is always stored under a name: the empty name could never be
  // chosen again.
  if (c.ProfileName.empty()) return Fail("no profile selected: name one with --profile or make one the default");
  return ChangeConfig(
      c,
      [&](config::Config& cfg) -> Status {
        // Starts from the Context's profile but prefers the one just read under the lock, so that
        // a change saved by another process in the meantime is kept. The first value remains when
        // no profile of that name is stored yet, and the command then creates it.
        profile::Profile p = c.Profile;
        if (auto stored = cfg.GetMorvaneProfile(c.ProfileName)) p = std::move(*stored);
        if (Key == "domain") {
          p.Domain = Value;
        } else {
          p.Organization = Value;
          // The account is dropped together with the old organization, so that a value stored for
          // the former one does not stay beside the new one.
          p.Account.clear();
        }
        // A profile without a type reads back as a cloud profile.
        if (p.Type.empty()) p.Type = std::string(profile::kTypeCloud);
        QO_TRY(cfg.AddOrUpdateMorvaneProfile(c.ProfileName, p));
        // Comes last because `p` is emptied by the move, and AddOrUpdateMorvaneProfile still
        // needed it.
        c.Profile = std::move(p);
        return Ok();
      },
      "unable to update profile");
}

std::string SetCmd::Help() const {
  return "Sets a key of the current profile, or of the profile named by `--profile`.\n\nKeys:\n\n"
         "- `organization`: the organization of a cloud profile.\n- `domain`: the Morvane domain.\n\n"
         "#### Examples\n\n```shell\nqo profile set organization acme\nqo profile set organization acme --profile "
         "prod\n```\n";
}

void CreateCmd::Describe(qo::cli::Schema<CreateCmd>& s) {
  s.Arg(&CreateCmd::Name, "name").Help("Name of the profile to create.");
  s.Flag(&CreateCmd::Use, "use").Default("true").Help("Use the new profile after it's created. Defaults to true.");
  s.Flag(&CreateCmd::Type, "type")
      .Default("cloud")
      .Enum({"cloud", "disconnected"})
      .Help("Type of profile to create: cloud or disconnected.");
}

Status CreateCmd::AfterApply(const morvane::Flags& flags, morvane::Context& c) const {
  // Only cloud profiles need an organization; a disconnected one takes its connection from a
  // kubeconfig instead.
  if (Type == profile::kTypeCloud && flags.Organization.empty()) {
    return Fail("organization is required for cloud profiles");
  }
  // Run stores the profile with AddOrUpdateMorvaneProfile, which SetCmd uses to overwrite, so a
  // name that is taken has to be refused here.
  if (c.Cfg.GetMorvaneProfile(Name)) {
    return Fail(Errorf("a profile named \"{}\" already exists; use `qo profile set` to update it if desired", Name));
  }
  return Ok();
}

Status CreateCmd::Run(const morvane::Flags& flags, morvane::Context& c) const {
  profile::Profile p;
  p.Type = Type;
  p.Organization = flags.Organization;
  // The text of the whole URL is stored, scheme and port included.
  p.Domain = std::string(c.Domain.buffer());
  if (Type == profile::kTypeDisconnected) {
    // Works on a loaded configuration in memory; the steps below trim this object and write
    // nothing back to the user's kubeconfig file.
    kubeconfig::Config raw = QO_TRY_WRAP(c.Kubecfg->RawConfig(), "failed to get kubeconfig");
    // --kubecontext chooses the Space's context, as the help says.
    if (!c.Kubecfg->ContextOverride().empty()) raw.current_context = c.Kubecfg->ContextOverride();
    // Keeps the current context with the cluster and user it refers to, so credentials for other
    // clusters do not end up in the profile.
    QO_TRY_WRAP(kubeconfig::MinifyConfig(raw), "failed to create kubeconfig for disconnected profile");
    auto ext = QO_TRY_WRAP(morvane::GetSpaceExtension(raw.FindContext(raw.current_context)),
                           "failed to check kuebconfig for spaces extension");
    // A context that carries the extension was written by `qo ctx` and may lead somewhere other
    // than the top level of a Space, so the user is asked. Refusing ends the command before the
    // configuration has been changed.
    if (ext) {
      bool yes = QO_TRY(qoterm::Confirm(
          "Current kubeconfig context was generated by `qo ctx`.\nAre you sure you want to use it as the top-level "
          "Space kubeconfig for your new profile?",
          false));
      if (!yes) return Fail("operation canceled");
    }
    // The entries are about to live inside the profile, so the note of which file they were loaded
    // from is cleared in all three maps. The loops take references, since clearing copies would
    // change nothing.
    for (auto& [name, e] : raw.clusters) e.location_of_origin.clear();
    for (auto& [name, e] : raw.auth_infos) e.location_of_origin.clear();
    for (auto& [name, e] : raw.contexts) e.location_of_origin.clear();
    p.SpaceKubeconfig = std::move(raw);
  }
  return ChangeConfig(
      c,
      [&](config::Config& cfg) -> Status {
        // Stored before it is made the default, because the default has to name a profile that
        // exists.
        QO_TRY(cfg.AddOrUpdateMorvaneProfile(Name, p));
        auto all = cfg.GetMorvaneProfiles();
        // The count already includes the new profile. With --use=false and one profile stored
        // before, it is 2 and the default stays; with none before, it is 1 and the new profile
        // becomes the default anyway, so the first profile does not leave the configuration
        // without one.
        if (!Use && all && (*all)->size() > 1) return Ok();
        QO_TRY_WRAP(cfg.SetDefaultMorvaneProfile(Name), "failed to use new profile");
        return Ok();
      },
      "unable to create profile");
}

std::string CreateCmd::Help() const {
  return "Creates a profile. There are two types:\n\n"
         "- `cloud` (the default): a profile for the Morvane cloud. It needs `--organization`; `qo login` also "
         "creates cloud profiles.\n"
         "- `disconnected`: a profile for a disconnected Space, using the current kubeconfig context as the Space's "
         "kubeconfig.\n\nThe new profile becomes the current one unless `--use=false` is given.\n\n"
         "#### Examples\n\n```shell\n"
         "qo profile create prod --organization acme\n"
         "qo profile create my-space --type disconnected\n"
         "qo profile create my-space --type disconnected --kubecontext space-admin\n"
         "qo profile create staging --organization acme --use=false\n```\n";
}

void DeleteCmd::Describe(qo::cli::Schema<DeleteCmd>& s) {
  s.Arg(&DeleteCmd::Name, "name").Help("Name of the profile to delete.").Predictor("profiles");
}

Status DeleteCmd::Run(morvane::Context& c) const {
  // An error from DeleteMorvaneProfile itself reaches the user as it is; the phrase is added only
  // when locking, reading or writing fails.
  return ChangeConfig(c, [&](config::Config& cfg) { return cfg.DeleteMorvaneProfile(Name); },
                      "unable to delete profile");
}

std::string DeleteCmd::Help() const {
  return "Deletes a profile permanently.\n\n#### Examples\n\n```shell\nqo profile delete staging\n```\n";
}

void RenameCmd::Describe(qo::cli::Schema<RenameCmd>& s) {
  s.Arg(&RenameCmd::From, "from").Help("Name of the profile to rename.").Predictor("profiles");
  s.Arg(&RenameCmd::To, "to").Help("New name for the profile.");
}

Status RenameCmd::Run(morvane::Context& c) const {
  // The old name goes and the new one comes in a single write under the lock, so the file is not
  // saved with both names or with neither.
  return ChangeConfig(c, [&](config::Config& cfg) { return cfg.RenameMorvaneProfile(From, To); },
                      "unable to rename profile");
}

std::string RenameCmd::Help() const {
  return "Renames a profile and keeps its settings; an active profile stays active. The new name must not be "
         "taken.\n\n#### Examples\n\n```shell\nqo profile rename default prod\n```\n";
}

}  // namespace qo::cmd::profilecmd
