/*
 * Builds the source of usage data for a billing export: a storage client for AWS, GCP or Azure,
 * and an iterator that goes through the requested period in windows of one hour. The provider name
 * selects the branch, and each branch loads the default credentials, creates the client and builds
 * the iterator on it.
 */
#include "cmd/qo/space/billing/stores.h"

#include <fmt/format.h>

#include "internal/usage/aws/aws.h"
#include "internal/usage/azure/azure.h"
#include "internal/usage/gcp/gcp.h"
#include "lib/aws/config.h"
#include "lib/aws/s3.h"
#include "lib/azure/azure.h"
#include "lib/gcs/gcs.h"
#include "lib/gofmt/quote.h"
#include "lib/http/url.h"

namespace qo::cmd::space::billing {

Result<UsageSource> NewUsageSource(const ctx::Ctx&, const StoreOptions& opts, const usage::time::Range& period) {
  UsageSource src;
  const auto hour = std::chrono::hours(1);
  if (opts.provider == "aws") {
    auto cfg = aws::LoadDefaultConfig();
    if (!cfg) return Fail(Wrap(cfg.error(), "error loading aws config"));
    auto client = std::make_shared<aws::S3Client>(*cfg, aws::S3Options{.endpoint = opts.endpoint});
    src.iterator = QO_TRY(usage::aws::NewWindowIterator(*client, opts.bucket, opts.account, hour, period.Start, period.End));
    // The iterator was built from the client object itself, so the client is stored beside it to
    // keep it alive. The other branches do the same.
    src.client = client;
    return src;
  }
  if (opts.provider == "gcp") {
    auto creds = gcs::FindDefaultCredentials();
    if (!creds) return Fail(Wrap(creds.error(), "error creating storage client"));
    auto client = std::make_shared<gcs::Client>(gcs::ClientOptions{.endpoint = opts.endpoint, .credentials = *creds});
    // The window length comes last here and for Azure, but before the period for AWS.
    src.iterator = QO_TRY(usage::gcp::NewWindowIterator({client.get(), opts.bucket}, opts.account, period.Start,
                                                        period.End, hour));
    src.client = client;
    return src;
  }
  if (opts.provider == "azure") {
    auto cred = QO_TRY(azure::NewDefaultAzureCredential(opts.azure_storage_account));
    std::string service = opts.azure_blob_endpoint.empty() ? azure::BlobServiceURL(opts.azure_storage_account)
                                                           : opts.azure_blob_endpoint;
    // The container name is appended directly, so the service address must end in exactly one
    // separator; an endpoint given with a trailing slash is left as it is.
    if (service.back() != '/') service.push_back('/');
    // The bucket option serves as the container name and is turned into a single path segment
    // before it joins the address.
    std::string container = QO_TRY(http::PathSegment("container", opts.bucket));
    auto client = std::make_shared<azure::ContainerClient>(service + container, cred);
    src.iterator = QO_TRY(usage::azure::NewWindowIterator(*client, opts.account, period.Start, period.End, hour));
    src.client = client;
    return src;
  }
  return Fail(fmt::format("{} is not supported", gofmt::Quote(opts.provider)));
}

}  // namespace qo::cmd::space::billing
