// The usage stores of the billing export: the store client of a provider
// with its credentials, and the window iterator over it.
#pragma once

#include <memory>
#include <string>

#include "internal/usage/event/event.h"
#include "internal/usage/time/time.h"
#include "lib/ctx/ctx.h"

namespace qo::cmd::space::billing {

struct StoreOptions {
  std::string provider;
  std::string bucket;
  std::string endpoint;
  std::string account;
  std::string azure_storage_account;
  std::string azure_blob_endpoint;
};

// The client and the hourly iterator over it (destroyed first).
struct UsageSource {
  std::shared_ptr<void> client;
  std::unique_ptr<usage::event::WindowIterator> iterator;
};

// Fails with "error loading aws config: ", "error creating storage client: ",
// the Azure credential's failure, or "%q is not supported".
Result<UsageSource> NewUsageSource(const ctx::Ctx& ctx, const StoreOptions& opts, const usage::time::Range& period);

}  // namespace qo::cmd::space::billing
