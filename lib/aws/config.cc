/*
 * Builds the AWS settings from environment variables and two INI files. LoadDefaultConfig settles
 * the profile name first, because both files are searched by it, then reads each file through
 * ReadOptional and ParseINI and keeps just that profile's section. Region, credentials and the
 * general endpoint are then taken from the environment first, with the saved sections as fallback.
 * EndpointFor later answers from the finished Config without reading the environment again.
 */
#include "lib/aws/config.h"

#include <cstdlib>

#include <fmt/format.h>

#include "lib/fs/fs.h"

namespace qo::aws {

namespace {

// Strips the carriage return too, so files with CRLF line ends parse like the others; a blank
// input gives an empty string.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The file's text; nothing when it does not exist.
Result<std::optional<std::string>> ReadOptional(const std::string& path) {
  auto osfs = fs::NewOsFs();
  auto data = fs::ReadFile(*osfs, path);
  if (!data) {
    if (Is(data.error(), fs::kNotExist)) return std::optional<std::string>();
    // Other read failures go to the caller, so an existing file that cannot be read stops the load
    // instead of passing for an absent one.
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

}  // namespace

std::map<std::string, std::map<std::string, std::string>> ParseINI(std::string_view text) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::string section;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line = Trim(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = Trim(std::string_view(line).substr(1, line.size() - 2));
      // Registers a section even when it has no keys, so a profile that is present but bare still
      // counts as found.
      out[section];
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || section.empty()) continue;
    // The first "=" splits, so "a = b=c" gives "a" the value "b=c"; a repeated key takes the later
    // value.
    out[section][Trim(std::string_view(line).substr(0, eq))] = Trim(std::string_view(line).substr(eq + 1));
  }
  return out;
}

Result<Config> LoadDefaultConfig(const Getenv& getenv_in) {
  Getenv getenv = getenv_in ? getenv_in : [](const std::string& k) -> std::optional<std::string> {
    const char* v = std::getenv(k.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  auto env = [&](const char* k) { return getenv(k).value_or(""); };
  Config cfg;
  std::string named_profile = env("AWS_PROFILE");
  cfg.Profile = named_profile.empty() ? "default" : named_profile;
  std::string home = env("HOME");
  std::string cred_path = env("AWS_SHARED_CREDENTIALS_FILE");
  if (cred_path.empty() && !home.empty()) cred_path = home + "/.aws/credentials";
  std::string config_path = env("AWS_CONFIG_FILE");
  if (config_path.empty() && !home.empty()) config_path = home + "/.aws/config";

  std::map<std::string, std::string> cred_section, config_section;
  bool found_profile = false;
  if (!cred_path.empty()) {
    auto text = QO_TRY(ReadOptional(cred_path));
    if (text) {
      auto ini = ParseINI(*text);
      if (auto it = ini.find(cfg.Profile); it != ini.end()) {
        cred_section = it->second;
        found_profile = true;
      }
    }
  }
  if (!config_path.empty()) {
    auto text = QO_TRY(ReadOptional(config_path));
    if (text) {
      auto ini = ParseINI(*text);
      // The config file prefixes named profiles, so "dev" is looked up as "profile dev" here but
      // as "dev" in the credentials file.
      std::string name = cfg.Profile == "default" ? "default" : "profile " + cfg.Profile;
      auto it = ini.find(name);
      if (it == ini.end() && cfg.Profile == "default") it = ini.find("profile default");
      if (it != ini.end()) {
        config_section = it->second;
        found_profile = true;
      }
    }
  }
  // Only a profile named through AWS_PROFILE has to exist; the implicit "default" may be absent
  // from both files.
  if (!named_profile.empty() && !found_profile) {
    return Fail(fmt::format("failed to get shared config profile, {}", named_profile));
  }

  cfg.Region = env("AWS_REGION");
  if (cfg.Region.empty()) cfg.Region = env("AWS_DEFAULT_REGION");
  if (cfg.Region.empty()) cfg.Region = config_section["region"];

  auto from = [](std::map<std::string, std::string>& s, std::string source) {
    Credentials c{s["aws_access_key_id"], s["aws_secret_access_key"], s["aws_session_token"], std::move(source)};
    return c;
  };
  Credentials c{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN"), "environment"};
  if (c.AccessKeyID.empty()) c.AccessKeyID = env("AWS_ACCESS_KEY");
  if (c.SecretAccessKey.empty()) c.SecretAccessKey = env("AWS_SECRET_KEY");
  // A source counts only when it has both key and secret. With an access key but no secret in the
  // environment, that whole set is dropped, its session token included, so parts of two sources
  // never mix.
  if (c.empty()) c = from(cred_section, "shared credentials file");
  if (c.empty()) c = from(config_section, "shared config file");
  if (!c.empty()) cfg.Credentials = std::move(c);

  for (const char* id : {"IAM", "STS", "S3"}) {
    std::string url = env((std::string("AWS_ENDPOINT_URL_") + id).c_str());
    if (!url.empty()) cfg.ServiceEndpoints[id] = url;
  }
  cfg.EndpointURL = env("AWS_ENDPOINT_URL");
  if (cfg.EndpointURL.empty()) cfg.EndpointURL = config_section["endpoint_url"];
  return cfg;
}

std::string Config::EndpointFor(std::string_view service_id) const {
  if (auto it = ServiceEndpoints.find(std::string(service_id)); it != ServiceEndpoints.end()) return it->second;
  return EndpointURL;
}

}  // namespace qo::aws
