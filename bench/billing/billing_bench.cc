// Aggregates one month of hourly usage objects (744 objects) from s3rver
// into a billing report, as `qo space billing export` does, and prints
// events per second and the peak memory of the aggregation, for a smaller
// and a larger number of events: the reader streams, so the peak should not
// grow with the events. The usage objects hold 30 control plane and kind
// pairs whatever their size, so that the report (kept whole in memory until
// its tar entry is written) is the same size for both. Each aggregation runs in a fresh process of this
// program (`--aggregate URL BUCKET EVENTS`), so that its peak is its own.
//
//   build/bench/bench_billing [events ...]     (default: 25000 100000)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/usage/aws/aws.h"
#include "internal/usage/report/file/tar/writer.h"
#include "internal/usage/report/report.h"
#include "lib/aws/s3.h"
#include "lib/fs/fs.h"
#include "lib/proc/proc.h"
#include "lib/tar/gzip.h"
#include "testing/objectstore/objectstore.h"

namespace {

using namespace qo;

class NullSink : public tar::Sink {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

std::string Event(int mxp, int kind, int hour, int value) {
  return fmt::format(R"({{"name":"kube_managedresource_uid","tags":{{"customresource_group":"ec2.aws.upbound.io",)"
                     R"("customresource_version":"v1beta1","customresource_kind":"Kind{}","morvane_account":"acme",)"
                     R"("mxp_id":"ctp-{}"}},"timestamp":"2024-01-01T{:02d}:00:00Z","timestamp_end":"2024-01-01T{:02d}:59:59Z",)"
                     R"("value":{}}})",
                     kind, mxp, hour % 24, hour % 24, value);
}

Status Seed(const aws::S3Client& s3, const std::string& bucket, int events) {
  gofmt::Time start = *gofmt::ParseRFC3339("2024-01-01T00:00:00Z");
  for (int h = 0; h < 744; ++h) {
    int n = events / 744 + (h < events % 744 ? 1 : 0);
    std::string body = "[";
    for (int i = 0; i < n; ++i) body += (i ? "," : "") + Event(i % 10, i % 3, h, i % 50);
    body += "]";
    if (h % 2 == 1) body = QO_TRY(tar::Gzip(body));
    std::string key = usage::time::HourPrefix("acme", start.Add(std::chrono::hours(h))) + "usage.json";
    QO_TRY(s3.PutObject(ctx::Background(), bucket, key, std::move(body)));
  }
  return Ok();
}

// Aggregates the month from `bucket` and prints the figures.
int Aggregate(const aws::S3Client& s3, const std::string& bucket, int events) {
  auto start = std::chrono::steady_clock::now();
  gofmt::Time from = *gofmt::ParseRFC3339("2024-01-01T00:00:00Z");
  gofmt::Time to = *gofmt::ParseRFC3339("2024-02-01T00:00:00Z");
  auto run = [&]() -> Status {
    auto it = QO_TRY(usage::aws::NewWindowIterator(s3, bucket, "acme", std::chrono::hours(1), from, to));
    NullSink null;
    tar::GzipWriter gz(null);
    tar::Writer tw(gz);
    auto w = QO_TRY(usage::report::file::tar::NewWriter(tw, "acme", {from, to}, gofmt::LocalNow()));
    QO_TRY(usage::report::MaxResourceCountPerGVKPerMXP(ctx::Background(), *it, *w));
    QO_TRY(w->Close());
    QO_TRY(tw.Close());
    return gz.Close();
  };
  auto s = run();
  if (!s) {
    std::fprintf(stderr, "failed: %s\n", s.error().Message().c_str());
    return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%d events in 744 objects: %.2f s, %.0f events/s, peak RSS %ld KiB\n", events, secs, events / secs,
              ru.ru_maxrss);
  return 0;
}

aws::S3Client Client(const std::string& url) {
  aws::Config cfg;
  cfg.Region = objectstore::S3rver::kRegion;
  cfg.Credentials = {objectstore::S3rver::kAccessKey, objectstore::S3rver::kSecretKey, "", "bench"};
  return aws::S3Client(cfg, {.endpoint = url});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--aggregate") return Aggregate(Client(argv[2]), argv[3], std::atoi(argv[4]));
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {25000, 100000};
  auto program = peer::FindProgram("s3rver");
  if (!program) {
    std::fprintf(stderr, "%s\n", peer::MissingMessage("s3rver").c_str());
    return 1;
  }
  std::vector<std::string> buckets;
  for (size_t i = 0; i < sizes.size(); ++i) buckets.push_back(fmt::format("usage{}", i));
  auto s3 = objectstore::S3rver::Start(*program, buckets);
  if (!s3) {
    std::fprintf(stderr, "%s\n", s3.error().Message().c_str());
    return 1;
  }
  aws::S3Client client = Client((*s3)->URL());
  auto self = fs::Executable();
  if (!self) return 1;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (auto s = Seed(client, buckets[i], sizes[i]); !s) {
      std::fprintf(stderr, "seeding: %s\n", s.error().Message().c_str());
      return 1;
    }
    std::fflush(stdout);
    auto r = proc::Run(ctx::Background(), {.args = {*self, "--aggregate", (*s3)->URL(), buckets[i], std::to_string(sizes[i])},
                                           .stdout_sink = proc::Sink::Inherit(),
                                           .stderr_sink = proc::Sink::Inherit()});
    if (!r || !r->state.Success()) return 1;
  }
  return 0;
}
