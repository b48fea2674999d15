/*
 * Collects one account's usage over a billing period and saves it as a gzip-compressed tar.
 * Validate works out the period and the absolute output path and stores them in mutable members
 * that Run reads, so it has to succeed before Run is called. Run then opens the usage source,
 * creates the output file and streams the report through the tar and gzip writers into it. If a
 * step fails after the file was created, Run removes the file and returns the first error.
 */
#include <fcntl.h>

#include <chrono>

#include <fmt/format.h>

#include "cmd/qo/space/billing/billing.h"
#include "cmd/qo/space/billing/stores.h"
#include "internal/usage/report/file/tar/writer.h"
#include "internal/usage/report/report.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/quote.h"
#include "lib/tar/gzip.h"

namespace qo::cmd::space::billing {

gofmt::Time (*ExportCmd::now)() = [] { return gofmt::Now(); };

namespace {

constexpr const char* kStorage = "Storage";
constexpr const char* kPeriod = "Billing period";

// Chains the writers so that the report goes to tar, tar to gzip and gzip to the file, without
// building the archive in memory first. The file stays open and is closed by the caller.
Status WriteReport(const ctx::Ctx& ctx, fs::File& f, usage::event::WindowIterator& it, const std::string& account,
                   const usage::time::Range& period) {
  tar::FileSink sink(f);
  tar::GzipWriter gz(sink);
  tar::Writer tw(gz);
  auto w = usage::report::file::tar::NewWriter(tw, account, period, gofmt::LocalNow());
  if (!w) return Fail(Wrap(w.error(), "error creating report"));
  QO_TRY(usage::report::MaxResourceCountPerGVKPerMXP(ctx, it, **w));
  // Closing runs from the inside out, because each Close may still write into the next layer: the
  // report, then the tar trailer, then the gzip trailer. In another order the archive would be cut
  // short.
  QO_TRY((*w)->Close());
  QO_TRY(tw.Close());
  return gz.Close();
}

}  // namespace

void ExportCmd::Describe(qo::cli::Schema<ExportCmd>& s) {
  s.DeclareGroup(kStorage, "Storage");
  s.DeclareGroup(kPeriod, "Billing period");
  s.Flag(&ExportCmd::Out, "out")
      .Short('o')
      .Env({"QO_BILLING_OUT"})
      .Default("morvane_billing_report.tgz")
      .Help("Name of the output file.");
  s.Flag(&ExportCmd::Provider, "provider")
      .Env({"QO_BILLING_PROVIDER"})
      .Enum({"aws", "gcp", "azure"})
      .Required()
      .Group(kStorage)
      .Help("Storage provider. Must be one of: aws, gcp, azure.");
  s.Flag(&ExportCmd::Bucket, "bucket").Env({"QO_BILLING_BUCKET"}).Required().Group(kStorage).Help("Storage bucket.");
  s.Flag(&ExportCmd::Endpoint, "endpoint").Env({"QO_BILLING_ENDPOINT"}).Group(kStorage).Help("Custom storage endpoint.");
  s.Flag(&ExportCmd::Account, "account")
      .Env({"QO_BILLING_ACCOUNT"})
      .Required()
      .Group(kStorage)
      .Help("Name of the Morvane account whose billing report is being collected.");
  s.Flag(&ExportCmd::AzureStorageAccount, "azure-storage-account")
      .Env({"QO_AZURE_STORAGE_ACCOUNT"})
      .Group(kStorage)
      .Help("Name of the Azure storage account. Required for --provider=azure.");
  s.Flag(&ExportCmd::AzureBlobEndpoint, "azure-blob-endpoint")
      .Env({"QO_AZURE_BLOB_ENDPOINT"})
      .Hidden()
      .Help("Blob service address of the storage account.");
  // Shares the Xor group "period" with billing-custom, so the parser refuses the two together.
  // Neither is marked as required; a command line with none of them is caught in GetBillingPeriod.
  s.Flag(&ExportCmd::BillingMonth, "billing-month")
      .Env({"QO_BILLING_MONTH"})
      .Xor("period")
      .Group(kPeriod)
      .Help("Export a report for a billing period of one calendar month. Format: 2006-01.");
  s.Flag(&ExportCmd::BillingCustom, "billing-custom")
      .Env({"QO_BILLING_CUSTOM"})
      .Xor("period")
      .Group(kPeriod)
      .Placeholder("DATE-RANGE")
      .Help("Export a report for a custom billing period. Date range is inclusive. Format: 2006-01-02/2006-01-02.");
  s.Flag(&ExportCmd::ForceIncomplete, "force-incomplete")
      .Env({"QO_BILLING_FORCE_INCOMPLETE"})
      .Group(kPeriod)
      .Help("Export a report for an incomplete billing period.");
}

// Gives a half-open range, with the end as the first moment after the period. The month is looked
// at first, though flag parsing does not let both through.
Result<usage::time::Range> ExportCmd::GetBillingPeriod() const {
  if (BillingMonth) {
    gofmt::Time start = BillingMonth->Month;
    std::chrono::sys_days d{std::chrono::days(start.unix_seconds / 86400)};
    std::chrono::year_month_day ymd(d);
    // Calendar arithmetic takes care of month lengths and the turn of the year: 2024-02 ends at
    // 2024-03-01 and 2024-12 at 2025-01-01.
    auto next = std::chrono::year_month_day(ymd.year() / ymd.month() / std::chrono::day(1)) + std::chrono::months(1);
    gofmt::Time end;
    end.unix_seconds = static_cast<int64_t>(std::chrono::sys_days(next).time_since_epoch().count()) * 86400;
    return usage::time::Range{start, end};
  }
  // The last day is inclusive, so a day is added: 2024-01-01/2024-01-15 ends at 2024-01-16 00:00
  // UTC.
  if (BillingCustom) return usage::time::Range{BillingCustom->Start, BillingCustom->End.Add(std::chrono::hours(24))};
  return Fail("billing period is not set");
}

Status ExportCmd::Validate() const {
  // Rules that depend on the provider's value and so are not part of the flag declarations.
  if (Provider == "azure") {
    if (AzureStorageAccount.empty()) return Fail("--azure-storage-account must be set for --provider=azure");
    if (!Endpoint.empty()) return Fail("--endpoint is not supported for --provider=azure");
  }
  auto period = GetBillingPeriod();
  if (!period) return Fail(Wrap(period.error(), "error getting billing period"));
  period_ = *period;
  gofmt::Time t = now();
  // Incomplete means that now lies strictly between start and end; a period that ends at this very
  // moment passes.
  if (!ForceIncomplete && period->Start.Before(t) && t.Before(period->End)) {
    return Fail("billing period is incomplete, use --force-incomplete to continue");
  }
  out_abs_ = QO_TRY(fs::Abs(Out));
  auto osfs = fs::NewOsFs();
  // Lstat looks at the name itself, so a symbolic link with a missing target counts as existing
  // too.
  auto info = osfs->Lstat(out_abs_);
  if (info || !Is(info.error(), fs::kNotExist)) return Fail(fmt::format("file \"{}\" already exists", Out));
  return Ok();
}

Status ExportCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  printer.Printfln("Exporting billing report for Morvane account %s from %s to %s.", Account,
                   gofmt::FormatRFC3339(period_.Start.UTC()), gofmt::FormatRFC3339(period_.End.UTC()));
  printer.Println();
  printer.Printfln("Reading usage data from storage...");
  printer.Printfln("Provider: %s", Provider);
  printer.Printfln("Bucket: %s", Bucket);
  if (!Endpoint.empty()) printer.Printfln("Endpoint: %s", Endpoint);

  // Set once this run has created the file. If the exclusive open fails because another file is
  // there, it stays false and the cleanup leaves that file alone.
  bool created = false;
  auto collect = [&]() -> Status {
    // Comes before the output file is created, so a bad credential or setting that fails here
    // leaves nothing to clean up.
    UsageSource src = QO_TRY(NewUsageSource(ctx, {.provider = Provider,
                                                  .bucket = Bucket,
                                                  .endpoint = Endpoint,
                                                  .account = Account,
                                                  .azure_storage_account = AzureStorageAccount,
                                                  .azure_blob_endpoint = AzureBlobEndpoint},
                                            period_));
    auto osfs = fs::NewOsFs();
    // Never over a file that appeared since validation.
    auto f = osfs->OpenFile(out_abs_, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (!f) return Fail(Wrap(f.error(), "error creating report"));
    created = true;
    auto written = WriteReport(ctx, **f, *src.iterator, Account, period_);
    // Closes before looking at the write result, so the file is closed on failure as well and
    // before it is removed. A write error takes precedence over a close error.
    auto closed = (*f)->Close();
    QO_TRY(written);
    return closed;
  };
  if (auto s = collect(); !s) {
    if (created) {
      auto osfs = fs::NewOsFs();
      // A failed removal is printed and not returned, so the error that ended the export remains
      // the result. A file that is already gone counts as removed.
      if (auto r = osfs->Remove(out_abs_); !r && !Is(r.error(), fs::kNotExist)) {
        printer.PrintError("error cleaning up:", r.error().Message());
      }
    }
    return s;
  }
  printer.Println();
  printer.Printfln("Billing report saved to %s", out_abs_);
  return Ok();
}

std::string ExportCmd::Help() const {
  // Adjacent literals join into one string, so a line ends just where \n is written, and a
  // sentence split over two literals needs its space inside the quotes.
  return "Collect billing data from cloud storage and create a billing report for submission to Morvane.\n"
         "\n"
         "The storage location is given by `--provider`, `--bucket` and `--endpoint`. Credentials and other "
         "settings of each store come from that store's usual sources.\n"
         "\n"
         "#### AWS S3\n"
         "\n"
         "Set the region and credentials with the environment variables `AWS_REGION`, `AWS_ACCESS_KEY_ID` and "
         "`AWS_SECRET_ACCESS_KEY`, or in the shared configuration files. See "
         "https://docs.aws.amazon.com/sdkref/latest/guide/creds-config-files.html.\n"
         "\n"
         "#### GCP Cloud Storage\n"
         "\n"
         "Set `GOOGLE_APPLICATION_CREDENTIALS` to the location of a credential JSON file. See "
         "https://cloud.google.com/docs/authentication/application-default-credentials.\n"
         "\n"
         "#### Azure Blob Storage\n"
         "\n"
         "Set `AZURE_TENANT_ID`, `AZURE_CLIENT_ID` and `AZURE_CLIENT_SECRET`. See "
         "https://learn.microsoft.com/en-us/azure/developer/go/azure-sdk-authentication.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "Export the January 2024 report from S3 into `morvane_billing_report.tgz` in the current folder:\n"
         "\n"
         "    qo space billing export --provider=aws --bucket=my-bucket --account=my-account --billing-month=2024-01\n"
         "\n"
         "Export a report for 1 to 15 January 2024 from Google Cloud Storage (the range is inclusive):\n"
         "\n"
         "    qo space billing export --provider=gcp --bucket=my-bucket --account=my-account "
         "--billing-custom=2024-01-01/2024-01-15\n"
         "\n"
         "Export the February 2024 report from an Azure container into `report.tgz`:\n"
         "\n"
         "    qo space billing export --provider=azure --azure-storage-account=myaccount --bucket=my-container "
         "--account=my-account --billing-month=2024-02 -o report.tgz\n";
}

}  // namespace qo::cmd::space::billing
