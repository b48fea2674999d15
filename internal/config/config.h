// The configuration file `~/.qo/config.json`: stored profiles, the name of
// the default profile and the global configuration keys, read and written
// whole through a `Source`.
//
// File format: {"morvane": {"default": ..., "profiles": {...},
// "configuration": {...}}}, indented by two spaces, no final newline;
// "profiles" and "configuration" only when not empty, their members in
// byte order of their names. An empty file is an empty configuration.
// Members the format does not name are dropped at the next write.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/profile/profile.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::config {

// The Morvane domain used when neither a flag nor the profile names one.
inline constexpr std::string_view kDefaultDomain = "https://morvane.io";

struct Morvane {
  // The name of the default profile; may be empty.
  std::string Default;
  std::map<std::string, profile::Profile> Profiles;
  // Global configuration keys set by the user.
  std::map<std::string, std::string> Configuration;
  // Whether a profiles map exists at all (read from the file or made by
  // storing a profile), as opposed to none ever having been stored.
  bool HasProfilesMap = false;

  static constexpr std::string_view kName = "Morvane";
  static constexpr auto kFields =
      json::Fields(json::Field(&Morvane::Default, "default"),
                   json::Field(&Morvane::Profiles, "profiles", json::kOmitEmpty),
                   json::Field(&Morvane::Configuration, "configuration", json::kOmitEmpty));
  bool operator==(const Morvane&) const = default;
};

// The whole file. Operations change it in place; none of them writes the
// file (the caller does, with Source::UpdateConfig). Profile names are
// compared exactly.
struct Config {
  qo::config::Morvane Morvane;

  static constexpr std::string_view kName = "Config";
  static constexpr auto kFields = json::Fields(json::Field(&Config::Morvane, "morvane"));
  bool operator==(const Config&) const = default;

  // Validates `p` (profile::Profile::Validate) and stores it under `name`,
  // replacing a profile of that name. The default is not changed.
  Status AddOrUpdateMorvaneProfile(const std::string& name, const profile::Profile& p);
  // Removes the profile; when it was the default, the first remaining name
  // in byte order becomes the default (empty when none remain).
  // "profile not found with identifier: NAME".
  Status DeleteMorvaneProfile(const std::string& name);
  // Moves the profile (and the default with it). Same name: nothing.
  // "profile not found with identifier: FROM",
  // "profile already exists with identifier: TO".
  Status RenameMorvaneProfile(const std::string& from, const std::string& to);
  // "no default profile specified", "profile specified as default does not
  // exist".
  Result<std::pair<std::string, profile::Profile>> GetDefaultMorvaneProfile() const;
  // "profile not found with identifier: NAME".
  Result<profile::Profile> GetMorvaneProfile(const std::string& name) const;
  // The stored map itself. "no profiles found" when there are none.
  Result<std::map<std::string, profile::Profile>*> GetMorvaneProfiles();
  // "profile not found with identifier: NAME".
  Status SetDefaultMorvaneProfile(const std::string& name);

  std::map<std::string, std::string>& GetBaseConfiguration() { return Morvane.Configuration; }
  // The stored value of `key`, else `fallback`.
  std::string GetBaseConfigurationValue(const std::string& key, std::string_view fallback) const;
  // Stores the value; an empty value removes the key.
  void SetBaseConfiguration(const std::string& key, const std::string& value);
};

// Reads the file form. An empty text is an empty configuration.
Result<Config> Parse(std::string_view text);
// The file form: indented by two spaces, no final newline.
Result<std::string> Encode(const Config& c);

// One global configuration key.
struct ConfigurationFlag {
  // Accepted by `qo config set` but not listed to users.
  bool Internal = false;
  std::string Description;
  std::string Name;
  // Applies when the file does not set the key; never written to the file.
  std::string Default;
  // The value is a boolean: one of BooleanValues() (empty removes the key).
  bool Boolean = false;
};

// The texts a boolean key accepts, as its reader parses them: "true",
// "false" and the other forms of Go's strconv.ParseBool.
const std::vector<std::string>& BooleanValues();

// Checks `value` for the key `flag`: a boolean key takes one of
// BooleanValues() or the empty value. Fails with "invalid value %q for
// KEY: accepted values are true, false, ...".
Status CheckConfigurationValue(const ConfigurationFlag& flag, std::string_view value);

inline constexpr std::string_view kTelemetryDisabled = "telemetry.disabled";
inline constexpr std::string_view kTelemetryEndpoint = "telemetry.endpoint";
inline constexpr std::string_view kTelemetryDebug = "telemetry.debug";
inline constexpr std::string_view kTelemetryKey = "telemetry.key";
inline constexpr std::string_view kTelemetryInsecure = "telemetry.insecure";
inline constexpr std::string_view kTelemetryIdentity = "telemetry.identity";

// The registry of global configuration keys, by name.
const std::map<std::string, ConfigurationFlag, std::less<>>& ConfigurationFlags();

// `$HOME/.qo`, or "$HOME is not defined".
Result<std::string> GetQoConfigDir();
// GetQoConfigDir() + "/config.json".
Result<std::string> GetDefaultPath();

// A configuration store.
class Source {
 public:
  virtual ~Source() = default;
  // Makes sure the store exists.
  virtual Status Initialize() = 0;
  // Reads the whole configuration.
  virtual Result<Config> GetConfig() = 0;
  // Replaces the stored configuration.
  virtual Status UpdateConfig(const Config& c) = 0;
  // Holds the store against other writers (other processes included) until
  // the returned lock is released: a read-modify-write takes it around
  // GetConfig and UpdateConfig, so that no other writer's change is lost.
  virtual Result<fs::FileLockPtr> Lock() = 0;
};

// The largest configuration file read.
inline constexpr fs::UserFileKind kConfigFileKind{"configuration file", 16 << 20};

// The configuration in a file.
class FSSource : public Source {
 public:
  using Option = std::function<void(FSSource&)>;

  // The operating system's file system and the default path, then `options`.
  explicit FSSource(std::vector<Option> options = {});

  // The file system holding the file.
  static Option WithFS(fs::FsPtr fs);
  // The file's path, lexically cleaned.
  static Option WithPath(std::string_view path);

  // Creates the folder (0755) and an empty file (0600) when the file is
  // missing; an existing file is left alone.
  Status Initialize() override;
  // Reads and decodes the file (a regular file of at most kConfigFileKind's
  // size); profiles without a domain get the default domain. A file that
  // does not decode fails naming the file.
  Result<Config> GetConfig() override;
  // Replaces the file with its new content in one step (fs::WriteUserFile):
  // the file holds the old or the new configuration, never a part; a link
  // stays a link and its target is written; the file keeps its mode. A
  // missing file fails (it is not created).
  Status UpdateConfig(const Config& c) override;
  // The lock file `<path>.lock` (fs::LockFile).
  Result<fs::FileLockPtr> Lock() override;

  const std::string& path() const { return path_; }

 private:
  Status ResolvePath();

  fs::FsPtr fs_;
  std::string path_;
};

std::shared_ptr<FSSource> NewFSSource(std::vector<FSSource::Option> options = {});

}  // namespace qo::config
