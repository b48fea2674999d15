/*
 * Keeps the tool's settings as one Config value that is read whole, changed in memory and written
 * back whole. FSSource turns the file's text into that value through Parse and back through
 * Encode, while the Config methods touch only the maps in memory. A change therefore runs Lock,
 * GetConfig, one or more edits, then UpdateConfig, with the lock held throughout. Initialize has
 * to come first on a new machine, since neither reading nor updating creates the file. The flag
 * registry is separate, fixed data: a lookup in Config does not consult it, so callers pass the
 * fallback themselves.
 */
#include "internal/config/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/gofmt/quote.h"

namespace qo::config {

namespace {

Error ProfileNotFound(std::string_view name) { return Errorf("profile not found with identifier: {}", name); }

}  // namespace

Status Config::AddOrUpdateMorvaneProfile(const std::string& name, const profile::Profile& p) {
  // Validation comes before the map is touched, so a rejected profile leaves an existing one of
  // that name as it was.
  QO_TRY(p.Validate());
  Morvane.Profiles[name] = p;
  // Deleting profiles never resets this, which lets GetMorvaneProfiles tell an emptied map from
  // one that never existed.
  Morvane.HasProfilesMap = true;
  return Ok();
}

Status Config::DeleteMorvaneProfile(const std::string& name) {
  auto& profiles = Morvane.Profiles;
  auto it = profiles.find(name);
  if (it == profiles.end()) return Fail(ProfileNotFound(name));
  profiles.erase(it);
  if (Morvane.Default == name) {
    // The erase has already happened, so begin() cannot be the deleted name.
    Morvane.Default = profiles.empty() ? std::string() : profiles.begin()->first;
  }
  return Ok();
}

Status Config::RenameMorvaneProfile(const std::string& from, const std::string& to) {
  auto& profiles = Morvane.Profiles;
  auto it = profiles.find(from);
  if (it == profiles.end()) return Fail(ProfileNotFound(from));
  // Placed after the lookup, so renaming a missing profile to itself still fails, and before the
  // clash check, which would otherwise find the profile itself.
  if (from == to) return Ok();
  if (profiles.contains(to)) return Fail(Errorf("profile already exists with identifier: {}", to));
  // The value is moved out first because erasing destroys the entry that `it` points to.
  profile::Profile p = std::move(it->second);
  profiles.erase(it);
  profiles.emplace(to, std::move(p));
  if (Morvane.Default == from) Morvane.Default = to;
  return Ok();
}

Result<std::pair<std::string, profile::Profile>> Config::GetDefaultMorvaneProfile() const {
  if (Morvane.Default.empty()) return Fail("no default profile specified");
  auto it = Morvane.Profiles.find(Morvane.Default);
  if (it == Morvane.Profiles.end()) return Fail("profile specified as default does not exist");
  // The pair holds copies, so changing it does not change this Config.
  return std::pair{it->first, it->second};
}

Result<profile::Profile> Config::GetMorvaneProfile(const std::string& name) const {
  auto it = Morvane.Profiles.find(name);
  if (it == Morvane.Profiles.end()) return Fail(ProfileNotFound(name));
  return it->second;
}

Result<std::map<std::string, profile::Profile>*> Config::GetMorvaneProfiles() {
  // Either sign is enough: the flag covers a map that is now empty, and a non-empty map counts
  // even if it was filled directly without the flag. The returned pointer refers to the member, so
  // it is valid only as long as this Config.
  if (!Morvane.HasProfilesMap && Morvane.Profiles.empty()) return Fail("no profiles found");
  return &Morvane.Profiles;
}

Status Config::SetDefaultMorvaneProfile(const std::string& name) {
  if (!Morvane.Profiles.contains(name)) return Fail(ProfileNotFound(name));
  Morvane.Default = name;
  return Ok();
}

std::string Config::GetBaseConfigurationValue(const std::string& key, std::string_view fallback) const {
  auto it = Morvane.Configuration.find(key);
  if (it == Morvane.Configuration.end()) return std::string(fallback);
  return it->second;
}

void Config::SetBaseConfiguration(const std::string& key, const std::string& value) {
  if (value.empty()) {
    Morvane.Configuration.erase(key);
  } else {
    Morvane.Configuration[key] = value;
  }
}

Result<Config> Parse(std::string_view text) {
  Config c;
  // Empty text is not a JSON document, yet it is what Initialize leaves behind, so it is handled
  // before the parser sees it.
  if (text.empty()) return c;
  json::Value doc = QO_TRY(json::Parse(text));
  QO_TRY(json::DecodeInto(doc, c));
  // Keys match regardless of ASCII case, as the decoder matches them.
  auto find = [](const json::Value& obj, std::string_view key) -> const json::Value* {
    if (!obj.is_object()) return nullptr;
    for (const auto& [k, v] : obj.items()) {
      if (k.size() == key.size() &&
          std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        // Points into `doc`, which must outlive its use. The first matching member wins.
        return &v;
      }
    }
    return nullptr;
  };
  // After decoding, a missing "profiles" and an empty {} both give an empty map, so the document
  // itself is searched to set the flag. A null member does not count as a map.
  if (const json::Value* m = find(doc, "morvane")) {
    if (const json::Value* p = find(*m, "profiles"); p && p->is_object()) c.Morvane.HasProfilesMap = true;
  }
  return c;
}

Result<std::string> Encode(const Config& c) { return json::MarshalIndent(c, "", "  "); }

const std::map<std::string, ConfigurationFlag, std::less<>>& ConfigurationFlags() {
  // Built once, on the first call, and never freed, so references to it stay valid until the
  // process ends, static destructors included.
  static const auto* flags = [] {
    auto* m = new std::map<std::string, ConfigurationFlag, std::less<>>();
    auto add = [m](std::string_view name, bool internal, std::string def, std::string description) {
      (*m)[std::string(name)] = ConfigurationFlag{
          .Internal = internal, .Description = std::move(description), .Name = std::string(name), .Default = std::move(def)};
    };
    add(kTelemetryDisabled, false, "false", "Set to true to disable telemetry.");
    add(kTelemetryEndpoint, true, "otlp.morvane.io:443", "Endpoint to send telemetry to.");
    add(kTelemetryDebug, true, "false", "Set to true to enable debug logging.");
    add(kTelemetryKey, true, "4c0d6a4e-8f3b-4d2a-9e61-2b7f5c9a1d38", "Key to authenticate with the telemetry endpoint.");
    add(kTelemetryInsecure, true, "false", "Set to true to use insecure mode for the telemetry endpoint.");
    add(kTelemetryIdentity, true, "", "Identity to send with the telemetry.");
    // The result of find is dereferenced unchecked, so a key listed here must also be added above.
    for (auto key : {kTelemetryDisabled, kTelemetryDebug, kTelemetryInsecure}) m->find(key)->second.Boolean = true;
    return m;
  }();
  return *flags;
}

const std::vector<std::string>& BooleanValues() {
  static const std::vector<std::string> values = {"true", "false", "1", "0", "t", "f",
                                                  "T",    "F",     "TRUE", "FALSE", "True", "False"};
  return values;
}

Status CheckConfigurationValue(const ConfigurationFlag& flag, std::string_view value) {
  if (!flag.Boolean || value.empty()) return Ok();
  const auto& values = BooleanValues();
  if (std::find(values.begin(), values.end(), value) != values.end()) return Ok();
  std::string list;
  for (size_t i = 0; i < values.size(); ++i) {
    // The last separator differs: with twelve values, i = 11 gives " and ", so the text ends in
    // "True and False".
    if (i > 0) list += i + 1 == values.size() ? " and " : ", ";
    list += values[i];
  }
  return Fail(Errorf("invalid value {} for {}: accepted values are {}", gofmt::Quote(value), flag.Name, list));
}

Result<std::string> GetQoConfigDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  return fs::Join(home, ".qo");
}

Result<std::string> GetDefaultPath() {
  std::string dir = QO_TRY(GetQoConfigDir());
  return fs::Join(dir, "config.json");
}

FSSource::FSSource(std::vector<Option> options) : fs_(fs::NewOsFs()) {
  // Options are applied in order, so a later one overrides an earlier one of the same kind.
  for (auto& o : options) o(*this);
}

FSSource::Option FSSource::WithFS(fs::FsPtr fs) {
  return [fs = std::move(fs)](FSSource& s) { s.fs_ = fs; };
}

FSSource::Option FSSource::WithPath(std::string_view path) {
  return [p = fs::Clean(path)](FSSource& s) { s.path_ = p; };
}

std::shared_ptr<FSSource> NewFSSource(std::vector<FSSource::Option> options) {
  return std::make_shared<FSSource>(std::move(options));
}

Status FSSource::ResolvePath() {
  // Resolved on first use and then kept. With WithPath, $HOME is never read; without it, path() is
  // empty until an operation has run, and a later change of $HOME has no effect.
  if (path_.empty()) path_ = QO_TRY(GetDefaultPath());
  return Ok();
}

Result<fs::FileLockPtr> FSSource::Lock() {
  QO_TRY(ResolvePath());
  return fs::LockFile(*fs_, path_);
}

Status FSSource::Initialize() {
  QO_TRY(ResolvePath());
  auto st = fs_->Stat(path_);
  if (st) return Ok();
  // Only "does not exist" leads to creating the file; another Stat error is returned as it is.
  if (!Is(st.error(), fs::kNotExist)) return Fail(st.error());
  QO_TRY(fs_->MkdirAll(fs::Dir(path_), 0755));
  // There is no O_TRUNC, so a file that appeared after the Stat keeps its content.
  auto f = QO_TRY(fs_->OpenFile(path_, O_WRONLY | O_CREAT, 0600));
  return f->Close();
}

Result<Config> FSSource::GetConfig() {
  QO_TRY(ResolvePath());
  std::string text = QO_TRY(fs::ReadUserFile(*fs_, path_, kConfigFileKind));
  auto parsed = Parse(text);
  if (!parsed) return Fail(Wrapf(parsed.error(), "invalid configuration file {}", path_));
  // Done here and not in Parse, so a Config parsed straight from text keeps its empty domains.
  for (auto& [name, p] : parsed->Morvane.Profiles) {
    if (p.Domain.empty()) p.Domain = kDefaultDomain;
  }
  return parsed;
}

Status FSSource::UpdateConfig(const Config& c) {
  QO_TRY(ResolvePath());
  // The file must exist: a configuration removed meanwhile is not recreated.
  {
    // Opened only as a check: without O_CREAT a missing file fails and the mode 0 goes unused, and
    // without O_TRUNC the old content stays.
    auto f = QO_TRY(fs_->OpenFile(path_, O_RDWR, 0));
    QO_TRY(f->Close());
  }
  // Encoding finishes before the write starts, so a failure here leaves the stored file untouched.
  std::string text = QO_TRY(Encode(c));
  return fs::WriteUserFile(*fs_, path_, text, 0600);
}

}  // namespace qo::config
