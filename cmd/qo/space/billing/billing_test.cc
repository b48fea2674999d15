#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "lib/aws/s3.h"
#include "lib/azure/azure.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/cmdtest/killsoak.h"
#include "testing/fakegcs/fakegcs.h"
#include "testing/objectstore/objectstore.h"

namespace qo::cmd::space::billing {
namespace {

// The folder comes from the environment if QO_TEST_SRCDIR is set, else from the path compiled in.
// A file that does not open yields a message in place of the content, so the caller's comparison
// fails and shows the path.
std::string Golden(std::string_view name) {
  peer::TempDir unused;
  std::string path = std::string(std::getenv("QO_TEST_SRCDIR") ? std::getenv("QO_TEST_SRCDIR") : QO_TEST_SRCDIR_PATH) +
                     "/testdata/" + std::string(name);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "missing golden " + path;
  std::string out = peer::ReadAll(f);
  std::fclose(f);
  return out;
}

// The entries of a gzip-compressed tar, name to content; folders as "/".
std::vector<std::pair<std::string, std::string>> Entries(const std::string& tgz) {
  std::vector<std::pair<std::string, std::string>> out;
  auto data = tar::Gunzip(tgz);
  // Failures come back as an entry named "error", so a comparison of names or counts in the caller
  // fails without a separate error path.
  if (!data) return {{"error", data.error().Message()}};
  tar::StringSource src(*data);
  tar::Reader r(src);
  while (true) {
    auto h = r.Next();
    if (!h) return {{"error", h.error().Message()}};
    // A successful read without a header marks the end of the archive.
    if (!*h) return out;
    auto body = r.ReadAll();
    out.emplace_back((*h)->name, body ? *body : "error");
  }
}

// Builds one usage event as JSON; the doubled braces are fmt's escape for literal ones. The format
// takes name, kind, mxp and value, which is not the order of the parameters. The timestamps are
// fixed, so an event stored under another hour or day still carries those of the first hour of
// 2024-01-01. The default name is the one the export accepts.
std::string Event(std::string_view mxp, std::string_view kind, double value, std::string_view name = "kube_managedresource_uid") {
  return fmt::format(R"({{"name":"{}","tags":{{"customresource_group":"aws.upbound.io","customresource_version":"v1beta1",)"
                     R"("customresource_kind":"{}","morvane_account":"acme","mxp_id":"{}"}},)"
                     R"("timestamp":"2024-01-01T00:00:00Z","timestamp_end":"2024-01-01T01:00:00Z","value":{}}})",
                     name, kind, mxp, value);
}

class BillingExportTest : public ::testing::Test {
 protected:
  void Put(aws::S3Client& client, const std::string& key, const std::string& body) {
    auto put = client.PutObject(ctx::Background(), "usage", key, body);
    // A fatal assertion in a helper returns from the helper alone; the test that called it goes
    // on.
    ASSERT_TRUE(put) << put.error().Message();
  }
};

// One long scenario whose steps build on each other: the exported file is later the existing
// output that gets refused, then the source of the local updates and of the S3 update. Moving or
// renaming a step changes what the later ones find in the work folder.
TEST_F(BillingExportTest, ExportsFromS3AndMergesReports) {
  QO_REQUIRE_S3RVER(s3, std::vector<std::string>{"usage"});
  aws::Config cfg;
  cfg.Region = objectstore::S3rver::kRegion;
  cfg.Credentials = {objectstore::S3rver::kAccessKey, objectstore::S3rver::kSecretKey, "", "test"};
  aws::S3Client client(cfg, {.endpoint = s3->URL()});
  // For ctp-1 and Bucket, hour 00 holds 3 and 7 in this object and 5 in the gzip-compressed one,
  // and hour 23 holds 4. The value 2.9 covers fractions and the empty object covers a file without
  // JSON. The objects of account other and of 2024-01-02 lie outside the account and day that the
  // first run asks for.
  Put(client, "account=acme/date=2024-01-01/hour=00/a.json",
      "[" + Event("ctp-1", "Bucket", 3) + "," + Event("ctp-1", "Bucket", 7) + "," + Event("ctp-2", "Bucket", 2.9) + "]");
  auto gz = tar::Gzip("[" + Event("ctp-1", "Bucket", 5) + "," + Event("ctp-1", "VPC", 1) + "]");
  ASSERT_TRUE(gz);
  Put(client, "account=acme/date=2024-01-01/hour=00/b.json.gz", *gz);
  Put(client, "account=acme/date=2024-01-01/hour=23/c.json", "[" + Event("ctp-1", "Bucket", 4) + "]");
  Put(client, "account=acme/date=2024-01-01/hour=05/empty.json", "");
  Put(client, "account=other/date=2024-01-01/hour=00/x.json", "[" + Event("ctp-9", "Bucket", 9) + "]");
  Put(client, "account=acme/date=2024-01-02/hour=00/next-day.json", "[" + Event("ctp-1", "Bucket", 8) + "]");

  cmdtest::Sandbox sb;
  // Cuts at the first equals sign, so a value may contain more of them.
  for (const auto& kv : s3->ClientEnv()) sb.SetEnv(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
  sb.SetEnv("TZ", "UTC");
  auto r = sb.Run({"space", "billing", "export", "--provider=aws", "--bucket=usage", "--account=acme",
                   "--endpoint=" + s3->URL(), "--billing-custom=2024-01-01/2024-01-01"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::string out_path = (sb.WorkDir() / "morvane_billing_report.tgz").string();
  // The end is printed as the exclusive bound: the single inclusive day 2024-01-01 runs to
  // midnight of 2024-01-02.
  EXPECT_EQ(r.stdout_text, fmt::format("Exporting billing report for Morvane account acme from 2024-01-01T00:00:00Z to "
                                       "2024-01-02T00:00:00Z.\n\nReading usage data from storage...\nProvider: aws\n"
                                       "Bucket: usage\nEndpoint: {}\n\nBilling report saved to {}\n",
                                       s3->URL(), out_path));
  auto report = sb.ReadFile("work/morvane_billing_report.tgz");
  ASSERT_TRUE(report);
  auto entries = Entries(*report);
  // The export writes the two files without an entry for their folder, unlike the updated archives
  // further down.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "report/meta.json");
  std::string meta = entries[0].second;
  // The collection time differs from run to run, so it is masked before the comparison. The
  // searched text is 17 characters long, hence at + 17 is the first character of the value, and
  // the replacement stops before the closing quote.
  size_t at = meta.find("\"collected_at\": \"");
  ASSERT_NE(at, std::string::npos) << meta;
  meta.replace(at + 17, meta.find('"', at + 17) - (at + 17), "COLLECTED_AT");
  EXPECT_EQ(meta, Golden("meta.json"));
  EXPECT_EQ(entries[1].first, "report/usage.json");
  EXPECT_EQ(entries[1].second, Golden("usage.json"));

  // An existing --out is refused before anything is read.
  auto again = sb.Run({"space", "billing", "export", "--provider=aws", "--bucket=usage", "--account=acme",
                       "--endpoint=" + s3->URL(), "--billing-custom=2024-01-01/2024-01-01"});
  EXPECT_EQ(again.exit_code, 80) << again.Describe();
  EXPECT_EQ(again.stderr_text, "qo: error: file \"morvane_billing_report.tgz\" already exists\n");

  // A bad event ends the run and its file is removed.
  Put(client, "account=acme/date=2024-01-02/hour=03/bad.json", "[" + Event("ctp-1", "Bucket", 1, "other") + "]");
  auto bad = sb.Run({"space", "billing", "export", "--provider=aws", "--bucket=usage", "--account=acme", "-o", "bad.tgz",
                     "--endpoint=" + s3->URL(), "--billing-custom=2024-01-02/2024-01-02"});
  EXPECT_EQ(bad.exit_code, 1) << bad.Describe();
  EXPECT_EQ(bad.stderr_text, "qo: error: expected event name kube_managedresource_uid, got other\n");
  EXPECT_FALSE(sb.ReadFile("work/bad.tgz"));

  // Local report updates: report, report1, report2.
  for (int i = 1; i <= 2; ++i) {
    auto up = sb.Run({"space", "billing", "report", "update", "merged.tgz", "morvane_billing_report.tgz"});
    ASSERT_EQ(up.exit_code, 0) << up.Describe();
  }
  auto merged = sb.ReadFile("work/merged.tgz");
  ASSERT_TRUE(merged);
  std::vector<std::string> names;
  for (const auto& [name, body] : Entries(*merged)) names.push_back(name);
  // merged.tgz did not exist before the first update. In a target that the update creates,
  // numbering starts at report0, so two updates give report0 and report1.
  EXPECT_EQ(names, (std::vector<std::string>{"report0/", "report0/meta.json", "report0/usage.json", "report1/",
                                             "report1/meta.json", "report1/usage.json"}));
  // A target made by the export gains report1, then report2.
  sb.WriteFile("work/target.tgz", *report);
  for (int i = 1; i <= 2; ++i) {
    auto up = sb.Run({"space", "billing", "report", "update", "target.tgz", "morvane_billing_report.tgz"});
    ASSERT_EQ(up.exit_code, 0) << up.Describe();
  }
  auto target = sb.ReadFile("work/target.tgz");
  ASSERT_TRUE(target);
  names.clear();
  for (const auto& [name, body] : Entries(*target)) names.push_back(name);
  // Here the target already held a report folder. It keeps its name, gains a folder entry that the
  // export had not written, and the added copies count from report1.
  EXPECT_EQ(names, (std::vector<std::string>{"report/", "report/meta.json", "report/usage.json", "report1/",
                                             "report1/meta.json", "report1/usage.json", "report2/", "report2/meta.json",
                                             "report2/usage.json"}));
  // An exact listing, so it also shows that neither the failed export nor the updates left a
  // partial or temporary file in the work folder.
  EXPECT_EQ(sb.List("work"), (std::vector<std::string>{"merged.tgz", "morvane_billing_report.tgz", "target.tgz"}));

  // Source and target are swapped: merged.tgz holds report0 and report1 but no folder called
  // report, and the update does not accept it as a source.
  auto from_export = sb.Run({"space", "billing", "report", "update", "morvane_billing_report.tgz", "merged.tgz"});
  ASSERT_EQ(from_export.exit_code, 1) << from_export.Describe();
  EXPECT_EQ(from_export.stderr_text, "qo: error: failed to extract source report: not found\n");

  // An S3 target round-trips: created at the first update, merged at the second.
  for (int i = 0; i < 2; ++i) {
    // With a provider and bucket given, the first argument is an object key in that bucket, while
    // the source stays a local file.
    auto up = sb.Run({"space", "billing", "report", "update", "reports/acme.tgz", "morvane_billing_report.tgz",
                      "--provider=aws", "--bucket=usage", "--endpoint=" + s3->URL()});
    ASSERT_EQ(up.exit_code, 0) << up.Describe();
    if (i == 0) {
      // The source is printed as an absolute path and the target as typed. The text is compared on
      // the first pass, when the target does not exist yet.
      EXPECT_EQ(up.stdout_text, fmt::format("Source file: {}\nTarget object: reports/acme.tgz\nTarget bucket: usage\n"
                                            "Target provider: aws\nEndpoint: {}\n\nDownloading target from cloud storage...\n"
                                            "Updating target report...\nUploading updated report to cloud storage...\n\n"
                                            "Billing report updated successfully\n",
                                            (sb.WorkDir() / "morvane_billing_report.tgz").string(), s3->URL()));
    }
  }
  // Reads the object back with the test's own client, so the result does not rest on what the
  // command printed.
  auto obj = client.GetObject(ctx::Background(), "usage", "reports/acme.tgz");
  ASSERT_TRUE(obj) << obj.error().Message();
  auto body = obj->body->ReadAll();
  ASSERT_TRUE(body);
  names.clear();
  for (const auto& [name, content] : Entries(*body)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"report0/", "report0/meta.json", "report0/usage.json", "report1/",
                                             "report1/meta.json", "report1/usage.json"}));
}

// A gzip-compressed tar of `entries` (name to content, folders ending in "/").
std::string Tgz(const std::vector<std::pair<std::string, std::string>>& entries) {
  tar::StringSink out;
  tar::Writer tw(out);
  for (const auto& [name, body] : entries) {
    // A tar header states the size ahead of the content, so it is set from the body here, and
    // folders get size 0. The checks are EXPECT ones because the fatal ASSERT macros need a
    // function that returns void.
    tar::Header h;
    h.name = name;
    h.typeflag = name.ends_with('/') ? tar::kTypeDir : tar::kTypeReg;
    h.mode = name.ends_with('/') ? 0755 : 0644;
    h.size = name.ends_with('/') ? 0 : static_cast<int64_t>(body.size());
    EXPECT_TRUE(tw.WriteHeader(h));
    if (!body.empty()) {
      EXPECT_TRUE(tw.Write(body));
    }
  }
  // Close writes the end of the archive and has to come before the bytes are compressed.
  EXPECT_TRUE(tw.Close());
  auto gz = tar::Gzip(out.data());
  EXPECT_TRUE(gz);
  return gz.value_or("");
}

// Kills the update at different moments and checks what is left in the folders it touches, both
// with a target to merge into and without one.
TEST(BillingReportUpdateTest, KilledAtAnyMomentLeavesNothingTheNextRunKeeps) {
  cmdtest::Sandbox sb;
  // Usage large enough that a run spends its time unpacking and packing.
  std::string usage = "[";
  // 20000 events with distinct ids; the comma goes before each one except the first, which keeps
  // the array valid JSON.
  for (int i = 0; i < 20000; ++i) usage += (i ? "," : "") + Event(fmt::format("ctp-{}", i), "Bucket", i);
  usage += "]";
  // The source uses the folder name report, which an update looks for, and the target uses
  // report0, the name a target gets when the update creates it.
  const std::string source = Tgz({{"report/", ""}, {"report/meta.json", "{}"}, {"report/usage.json", usage}});
  const std::string target = Tgz({{"report0/", ""}, {"report0/meta.json", "{}"}, {"report0/usage.json", usage}});
  sb.WriteFile("work/new.tgz", source);
  const std::string tmp = cmdtest::UserTempFolder();
  cmdtest::KillSoakOptions o{
      .run = {.args = {"space", "billing", "report", "update", "reports/billing.tgz", "new.tgz"}},
      .watch = {"work", "work/reports", "tmp", tmp},
      .keep = {"work/new.tgz", "work/reports", "work/reports/billing.tgz", tmp},
      // Every other run starts without a target, which the update creates.
      .reset = [&, n = 0]() mutable {
        // The counter n lives in the closure and lasts from one reset to the next: calls 0, 2, 4
        // write a target, and calls 1, 3, 5 leave it absent. Removing a file that is not there is
        // no error, so the first call needs no check.
        std::filesystem::remove(sb.WorkDir() / "reports/billing.tgz");
        if (n++ % 2 == 0) sb.WriteFile("work/reports/billing.tgz", target);
        // Needed for the resets that write no target, so that the folder exists in both kinds of
        // run.
        std::filesystem::create_directories(sb.WorkDir() / "reports");
      }};
  cmdtest::ExpectKillsLeaveNothing(sb, o, "billing report update");
  auto merged = sb.ReadFile("work/reports/billing.tgz");
  ASSERT_TRUE(merged);
  std::vector<std::string> names;
  for (const auto& [name, body] : Entries(*merged)) names.push_back(name);
  // report0 is expected whichever kind of run came last: it is either the folder of the prepared
  // target or the first one in a target the update created.
  EXPECT_NE(std::find(names.begin(), names.end(), "report0/usage.json"), names.end());
}

TEST(BillingExportFlagsTest, RefusesBadCommandLines) {
  cmdtest::Sandbox sb;
  // The existing output file for the "out exists" case.
  sb.WriteFile("work/taken.tgz", "x");
  // The provider is left out on purpose, since the cases differ in it and add their own. The cases
  // end in flag parsing or validation, so they need no storage to talk to.
  const std::vector<std::string> base{"space", "billing", "export", "--bucket=b", "--account=a"};
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"no period", {"--provider=aws"}, "error getting billing period: billing period is not set"},
      {"both periods", {"--provider=aws", "--billing-month=2024-01", "--billing-custom=2024-01-01/2024-01-02"},
       "--billing-month and --billing-custom can't be used together"},
      {"custom without slash", {"--provider=aws", "--billing-custom=2024-01-01"},
       "--billing-custom: invalid format: expected YYYY-MM-DD/YYYY-MM-DD, got 2024-01-01"},
      {"bad month", {"--provider=aws", "--billing-month=2024-13"},
       "--billing-month: parsing time \"2024-13\" as \"2006-01\": month out of range"},
      {"azure without account", {"--provider=azure", "--billing-month=2024-01"},
       "--azure-storage-account must be set for --provider=azure"},
      {"azure with endpoint", {"--provider=azure", "--azure-storage-account=s", "--endpoint=http://x", "--billing-month=2024-01"},
       "--endpoint is not supported for --provider=azure"},
      {"out exists", {"--provider=aws", "--billing-month=2024-01", "-o", "taken.tgz"}, "file \"taken.tgz\" already exists"},
      {"incomplete", {"--provider=aws", "--billing-month=" + gofmt::FormatLayout(gofmt::Now(), "2006-01")},
       "billing period is incomplete, use --force-incomplete to continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = sb.Run(args);
    EXPECT_EQ(r.exit_code, 80) << r.Describe();
    // Compares the whole of stderr, so an additional warning or a second error would fail the case
    // too.
    EXPECT_EQ(r.stderr_text, "qo: error: " + c.error + "\n");
  }
  // Reversed dates pass validation, because the period is not one that now lies inside. The start
  // is 2024-01-15 and the end, moved on by a day, 2024-01-02, so the run itself fails, with exit
  // code 1 rather than 80.
  auto backwards = sb.Run({"space", "billing", "export", "--bucket=b", "--account=a", "--provider=aws",
                           "--billing-custom=2024-01-15/2024-01-01", "--endpoint=http://127.0.0.1:1"});
  EXPECT_EQ(backwards.exit_code, 1) << backwards.Describe();
  EXPECT_EQ(backwards.stderr_text, "qo: error: time range must be at least 1h\n");
  EXPECT_FALSE(sb.ReadFile("work/morvane_billing_report.tgz"));

  // For report update, provider and bucket go together: giving either one alone is refused, with a
  // message that names the other.
  auto no_bucket = sb.Run({"space", "billing", "report", "update", "t.tgz", "s.tgz", "--provider=aws"});
  EXPECT_EQ(no_bucket.exit_code, 80);
  EXPECT_EQ(no_bucket.stderr_text, "qo: error: --bucket is required when --provider is specified\n");
  auto no_provider = sb.Run({"space", "billing", "report", "update", "t.tgz", "s.tgz", "--bucket=b"});
  EXPECT_EQ(no_provider.exit_code, 80);
  EXPECT_EQ(no_provider.stderr_text, "qo: error: --provider is required when --bucket is specified\n");
}


// The same usage as the S3 test, for the stores that share its golden.
std::vector<std::pair<std::string, std::string>> GoldenUsage() {
  // If compression fails the object is stored empty, and the missing events then show up as a
  // difference from the golden file.
  auto gz = tar::Gzip("[" + Event("ctp-1", "Bucket", 5) + "," + Event("ctp-1", "VPC", 1) + "]");
  return {{"account=acme/date=2024-01-01/hour=00/a.json",
           "[" + Event("ctp-1", "Bucket", 3) + "," + Event("ctp-1", "Bucket", 7) + "," + Event("ctp-2", "Bucket", 2.9) + "]"},
          {"account=acme/date=2024-01-01/hour=00/b.json.gz", gz ? *gz : ""},
          {"account=acme/date=2024-01-01/hour=23/c.json", "[" + Event("ctp-1", "Bucket", 4) + "]"},
          {"account=acme/date=2024-01-01/hour=05/empty.json", ""},
          {"account=other/date=2024-01-01/hour=00/x.json", "[" + Event("ctp-9", "Bucket", 9) + "]"},
          {"account=acme/date=2024-01-02/hour=00/next-day.json", "[" + Event("ctp-1", "Bucket", 8) + "]"}};
}

// The usage entry of the report the run wrote, or why there is none.
std::string UsageEntry(const cmdtest::Sandbox& sb, const std::string& rel) {
  auto report = sb.ReadFile(rel);
  if (!report) return "no report";
  auto entries = Entries(*report);
  // The count goes into the returned text, so the caller's comparison prints it when it fails.
  if (entries.size() != 2) return "entries: " + std::to_string(entries.size());
  return entries[1].second;
}

TEST(BillingStoresTest, ExportsFromGoogleCloudStorageAndKeepsReportsThere) {
  fakegcs::Server gcs(2);
  ASSERT_TRUE(gcs.Start());
  for (const auto& [name, body] : GoldenUsage()) gcs.Put("usage", name, body);
  cmdtest::Sandbox sb;
  // The credentials reach the command as a file whose path is in the environment, the usual way
  // for Google's client libraries.
  sb.SetEnv("GOOGLE_APPLICATION_CREDENTIALS", sb.WriteFile("sa.json", gcs.ServiceAccountJSON()).string());
  auto r = sb.Run({"space", "billing", "export", "--provider=gcp", "--bucket=usage", "--account=acme",
                   "--endpoint=" + gcs.URL(), "--billing-custom=2024-01-01/2024-01-01"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(UsageEntry(sb, "work/morvane_billing_report.tgz"), Golden("usage.json"));
  // One listing (and its pages) per hourly window.
  EXPECT_GE(gcs.ListCalls(), 24);

  // The first pass creates the object and the second merges into it, with the same numbering as
  // for local files and S3.
  for (int i = 0; i < 2; ++i) {
    auto up = sb.Run({"space", "billing", "report", "update", "reports/acme.tgz", "morvane_billing_report.tgz",
                      "--provider=gcp", "--bucket=usage", "--endpoint=" + gcs.URL()});
    ASSERT_EQ(up.exit_code, 0) << up.Describe();
  }
  auto stored = gcs.Get("usage", "reports/acme.tgz");
  ASSERT_TRUE(stored);
  std::vector<std::string> names;
  for (const auto& [name, body] : Entries(stored->data)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"report0/", "report0/meta.json", "report0/usage.json", "report1/",
                                             "report1/meta.json", "report1/usage.json"}));

  // Without the variable no credentials are found. The source is opened before the output file is
  // created, so x.tgz must not appear.
  sb.UnsetEnv("GOOGLE_APPLICATION_CREDENTIALS");
  auto none = sb.Run({"space", "billing", "export", "--provider=gcp", "--bucket=usage", "--account=acme", "-o", "x.tgz",
                      "--endpoint=" + gcs.URL(), "--billing-custom=2024-01-01/2024-01-01"});
  EXPECT_EQ(none.exit_code, 1);
  // Compares the first 64 characters, up to "could not find"; the rest of the message is left
  // open.
  EXPECT_EQ(none.stderr_text.substr(0, 64), "qo: error: error creating storage client: google: could not find");
  EXPECT_FALSE(sb.ReadFile("work/x.tgz"));
}

TEST(BillingStoresTest, ExportsFromAzurite) {
  QO_REQUIRE_AZURITE(az);
  auto cred = azure::NewSharedKeyCredential(objectstore::Azurite::kAccount, objectstore::Azurite::kKey);
  ASSERT_TRUE(cred);
  // For Azure the bucket flag names a container, whose address is the account's address followed
  // by the container name.
  azure::ContainerClient container(az->AccountURL() + "/usage", *cred);
  ASSERT_TRUE(container.Create(ctx::Background()));
  for (const auto& [name, body] : GoldenUsage()) {
    auto up = container.UploadBlockBlob(ctx::Background(), name, body);
    ASSERT_TRUE(up) << up.error().Message();
  }
  cmdtest::Sandbox sb;
  // The key and the emulator's address go in through the environment. The address uses the
  // variable of the hidden blob endpoint flag, because --endpoint is refused for Azure.
  sb.SetEnv("AZURE_STORAGE_KEY", objectstore::Azurite::kKey);
  sb.SetEnv("QO_AZURE_BLOB_ENDPOINT", az->AccountURL());
  auto r = sb.Run({"space", "billing", "export", "--provider=azure", "--bucket=usage", "--account=acme",
                   "--azure-storage-account=" + std::string(objectstore::Azurite::kAccount),
                   "--billing-custom=2024-01-01/2024-01-01"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(UsageEntry(sb, "work/morvane_billing_report.tgz"), Golden("usage.json"));

  // A key other than the emulator's, so the requests are signed wrongly and answered with 403.
  sb.SetEnv("AZURE_STORAGE_KEY", "d3Jvbmcga2V5");
  auto refused = sb.Run({"space", "billing", "export", "--provider=azure", "--bucket=usage", "--account=acme", "-o",
                         "x.tgz", "--azure-storage-account=" + std::string(objectstore::Azurite::kAccount),
                         "--billing-custom=2024-01-01/2024-01-01"});
  EXPECT_EQ(refused.exit_code, 1);
  // The first 25 characters end just after the status code; what the service adds behind it is not
  // compared.
  EXPECT_EQ(refused.stderr_text.substr(0, 25), "qo: error: RESPONSE 403: ") << refused.stderr_text;
  EXPECT_FALSE(sb.ReadFile("work/x.tgz"));
}

}  // namespace
}  // namespace qo::cmd::space::billing
