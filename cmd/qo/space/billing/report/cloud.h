// The report update's cloud targets: one object in an S3 or Google Cloud
// Storage bucket, downloaded into a local copy and uploaded again.
#pragma once

#include <memory>
#include <string>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::cmd::space::billing::report {

class CloudStore {
 public:
  // The store client of `provider` (aws or gcp) with its default
  // credentials: "failed to load AWS config", "failed to create S3 client",
  // "failed to create GCS client", or "unsupported provider: %s".
  static Result<CloudStore> New(const ctx::Ctx& ctx, const std::string& provider, const std::string& bucket,
                                const std::string& endpoint);
  // Writes the object `key` into the file `path`; a missing object writes
  // an empty report instead.
  Status Download(const ctx::Ctx& ctx, const std::string& key, const std::string& path) const;
  // Stores the file `path` as the object `key`.
  Status Upload(const ctx::Ctx& ctx, const std::string& key, const std::string& path) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qo::cmd::space::billing::report
