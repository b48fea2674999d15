#include "cmd/qo/space/billing/stores.h"

#include <fmt/format.h>

#include "internal/usage/aws/aws.h"
#include "lib/aws/config.h"
#include "lib/aws/s3.h"
#include "lib/gofmt/quote.h"

namespace qo::cmd::space::billing {

Result<UsageSource> NewUsageSource(const ctx::Ctx&, const StoreOptions& opts, const usage::time::Range& period) {
  UsageSource src;
  if (opts.provider == "aws") {
    auto cfg = aws::LoadDefaultConfig();
    if (!cfg) return Fail(Wrap(cfg.error(), "error loading aws config"));
    auto client = std::make_shared<aws::S3Client>(*cfg, aws::S3Options{.endpoint = opts.endpoint});
    src.iterator = QO_TRY(usage::aws::NewWindowIterator(*client, opts.bucket, opts.account, std::chrono::hours(1),
                                                        period.Start, period.End));
    src.client = client;
    return src;
  }
  return Fail(fmt::format("{} is not supported", gofmt::Quote(opts.provider)));
}

}  // namespace qo::cmd::space::billing
