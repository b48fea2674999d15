// The AWS configuration chain: region and credentials from the environment
// and the shared configuration files, as the AWS command line reads them.
//
//   auto cfg = QO_TRY(aws::LoadDefaultConfig());
//   aws::S3Client s3(cfg, {.endpoint = "http://127.0.0.1:4568"});
//
// Order: AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY (and
// AWS_SESSION_TOKEN); then the profile (AWS_PROFILE, else "default") of the
// shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else
// ~/.aws/credentials); then that profile in the shared config file
// (AWS_CONFIG_FILE, else ~/.aws/config, sections "[default]" and
// "[profile NAME]"). The region: AWS_REGION, AWS_DEFAULT_REGION, then the
// profile's "region" in the config file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "lib/errors/errors.h"

namespace qo::aws {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  // Where they came from, for messages ("environment", "shared credentials file").
  std::string Source;
  bool empty() const { return AccessKeyID.empty() || SecretAccessKey.empty(); }
};

struct Config {
  std::string Region;
  std::string Profile;
  // Empty when no source holds any; requests then fail with
  // kNoCredentials.
  aws::Credentials Credentials;
  // Endpoint overrides: AWS_ENDPOINT_URL_<ID> for the services "IAM", "STS"
  // and "S3" (ServiceEndpoints, by ID), else AWS_ENDPOINT_URL, else the
  // profile's "endpoint_url" in the config file (EndpointURL).
  std::map<std::string, std::string> ServiceEndpoints;
  std::string EndpointURL;

  // The endpoint for the service of that ID; empty for the service's own.
  std::string EndpointFor(std::string_view service_id) const;
};

// Requests made without credentials.
inline constexpr ErrorKind kNoCredentials{"aws.NoCredentials"};

using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// Reads the chain. Fails only when a file that exists cannot be read or a
// named profile (AWS_PROFILE) is in neither file: "failed to get shared
// config profile, NAME".
Result<Config> LoadDefaultConfig(const Getenv& getenv = nullptr);

// The sections of an INI file ("[name]", "key = value", comments with "#"
// or ";"), names and keys as written, values trimmed.
std::map<std::string, std::map<std::string, std::string>> ParseINI(std::string_view text);

}  // namespace qo::aws
