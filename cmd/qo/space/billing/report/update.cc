/*
 * Implements the report update command: it obtains the target archive, adds the source's report
 * folder under a free name, and puts the repacked archive where the target was. UpdateCmd::Run
 * drives the work; it gets a local copy of the target, calls MergeReports, then either renames the
 * result over the local target or uploads it through CloudStore. MergeReports unpacks both
 * archives into one scratch folder and packs that folder again. Intermediate files are held by
 * fs::TempPath values, so an early return drops them, and the target is replaced only as the last
 * step.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/qo/space/billing/report/report.h"
#include "cmd/qo/space/billing/report/cloud.h"
#include "internal/tar/extract.h"
#include "lib/cli/values.h"
#include "lib/fs/fs.h"
#include "lib/fs/temp.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"

namespace qo::cmd::space::billing::report {

namespace {

constexpr const char* kStorage = "Storage";

// Temporary work of the command outside the target's folder goes to the
// user's own temporary folder, named by the process (fs::OwnedName): what
// a killed run left there is removed by the next.
Result<std::string> TempRoot() { return fs::UserTempDir(); }

// A new empty file in `dir` named by `pattern` with its "*" replaced by the
// process's ID and a random part; files of the pattern left by processes
// that are gone are removed first.
Result<fs::TempPath> CreateTemp(const std::string& dir, std::string_view pattern) {
  // The pattern must contain a star, because both halves are cut around its position:
  // "report-updated-*.tgz" gives the prefix "report-updated-" and the suffix ".tgz".
  size_t star = pattern.find('*');
  return fs::MakeOwnedTempFile(fs::NewOsFs(), dir, pattern.substr(0, star), pattern.substr(star + 1));
}

// Runs `fn` over the decompressed content of the local archive `path`.
Status ReadGzip(const std::string& path, const std::function<Status(tar::Source&)>& fn) {
  auto osfs = fs::NewOsFs();
  auto f = QO_TRY(osfs->Open(path));
  tar::FileSource file(*f);
  tar::GzipReader gz(file);
  // The callback's status is kept until the file is closed, so a failed extraction also closes it.
  // The result of Close is dropped because the file was only read.
  auto s = fn(gz);
  (void)f->Close();
  return s;
}

// Packs the folder `root` (lexical order, root left out) into a new archive
// in `out_dir`.
Result<fs::TempPath> CreateTarGzip(const std::string& root, const std::string& out_dir) {
  // From here on the archive belongs to a TempPath, so a failure while writing removes the partly
  // written file instead of leaving it in the output folder.
  fs::TempPath out = QO_TRY(CreateTemp(out_dir, "report-updated-*.tgz"));
  const std::string& path = out.Path();
  auto osfs = fs::NewOsFs();
  auto write = [&]() -> Status {
    // CreateTemp has already made the file, so the open needs no O_CREAT and no mode.
    auto f = QO_TRY(osfs->OpenFile(path, O_WRONLY | O_TRUNC, 0));
    tar::FileSink sink(*f);
    tar::GzipWriter gz(sink);
    tar::Writer tw(gz);
    auto walked = fs::Walk(*osfs, root, [&](const std::string& p, const fs::FileInfo* info, const Error* err) -> Status {
      if (err) return Fail(*err);
      // The walk also reports the starting folder, which must not become an entry of its own.
      if (p == root) return Ok();
      std::string rel = QO_TRY(fs::Rel(root, p));
      // A symbolic link or a device stops the packing with an error; skipping it would silently
      // lose content of the report.
      if (!info->IsDir() && !info->IsRegular()) return Fail("tar: cannot add non-regular file");
      tar::Header h = QO_TRY(tar::FileInfoHeader(*info, ""));
      // The header is given the path relative to the root in place of the bare file name, and
      // folders end in a slash as tar expects. A folder becomes "report1/", a file in it
      // "report1/usage.json".
      h.name = rel + (info->IsDir() ? "/" : "");
      QO_TRY(tw.WriteHeader(h));
      if (info->IsRegular()) {
        auto in = QO_TRY(osfs->Open(p));
        tar::FileSource src(*in);
        // The copy's status is checked after the input is closed, so a failed copy does not keep
        // the file open.
        auto copied = tw.WriteFrom(src);
        (void)in->Close();
        QO_TRY(copied);
      }
      return Ok();
    });
    QO_TRY(walked);
    // The closing order matters: the tar writer puts its end marker into the gzip stream, the gzip
    // writer then flushes its data and trailer into the file, and the file is closed last. In
    // another order the archive would be cut short.
    QO_TRY(tw.Close());
    QO_TRY(gz.Close());
    return f->Close();
  };
  QO_TRY(write());
  return out;
}

}  // namespace

// Closes a tar writer that was given no entries, which leaves just the end of the archive in the
// gzip stream. The bytes are read from the sink after both writers are closed, since they are
// incomplete before that.
Result<std::string> EmptyReport() {
  tar::StringSink out;
  tar::GzipWriter gz(out);
  tar::Writer tw(gz);
  if (auto s = tw.Close(); !s) {
    (void)gz.Close();
    return Fail(Wrap(s.error(), "failed to close tar writer"));
  }
  if (auto s = gz.Close(); !s) return Fail(Wrap(s.error(), "failed to close gzip writer"));
  return out.data();
}

// Counts the direct entries of the folder whose names begin with "report", files included, and
// raises the number until the name is free. With "report" and "report2" the count is 2, "report2"
// is taken, and the result is "report3". The folder itself is not created here.
Result<std::string> NextReportDirName(const std::string& root) {
  auto osfs = fs::NewOsFs();
  auto entries = osfs->ReadDir(root);
  if (!entries) return Fail(Wrap(entries.error(), "failed to determine dest report dir"));
  std::set<std::string> names;
  size_t count = 0;
  for (const auto& e : *entries) {
    names.insert(e.name);
    if (e.name.starts_with("report")) ++count;
  }
  // The count names the folder; when a gap in the numbering makes that name
  // taken, the next free number is used so nothing is written over.
  while (names.count("report" + std::to_string(count))) ++count;
  return "report" + std::to_string(count);
}

// Unpacks the target at the top of a scratch folder, adds the source's report folder beside its
// entries, and packs everything into a new archive in `out_dir`. The inputs are opened for reading
// only, which lets the caller pass the real target as `target`.
Result<fs::TempPath> MergeReports(const std::string& target, const std::string& source, const std::string& out_dir) {
  auto osfs = fs::NewOsFs();
  // The inner function lets both possible failures, finding the temporary folder and creating the
  // scratch folder in it, receive the same message below.
  auto made = [&]() -> Result<fs::TempPath> {
    std::string root = QO_TRY(TempRoot());
    return fs::MakeOwnedTempDir(osfs, root, "report-update-");
  }();
  if (!made) return Fail(Wrap(made.error(), "failed to create temporary working directory"));
  // Removed with its content when the merge ends, whatever the outcome.
  fs::TempPath scratch = std::move(*made);
  const std::string& work = scratch.Path();
  return [&]() -> Result<fs::TempPath> {
    // Both extractions go through a file system based at the scratch folder, so entry names are
    // taken relative to it.
    auto root = fs::NewBasePathFs(osfs, work);
    if (auto s = ReadGzip(target, [&](tar::Source& in) { return tar::ExtractAll(in, *root); }); !s) {
      return Fail(Wrap(s.error(), "failed to extract target report"));
    }
    // The name must be chosen between the two extractions: it depends on what the target
    // contained, and the source must not be counted. A target that holds only "report" gives
    // "report1".
    std::string dir = QO_TRY(NextReportDirName(work));
    // The source's "report" folder is written under the chosen name, so its files do not mix with
    // those of the target's own "report" folder.
    if (auto s = ReadGzip(source, [&](tar::Source& in) { return tar::ExtractTo(in, *root, "report", dir); }); !s) {
      return Fail(Wrap(s.error(), "failed to extract source report"));
    }
    auto packed = CreateTarGzip(work, out_dir);
    if (!packed) return Fail(Wrap(packed.error(), "failed to create updated report"));
    return packed;
  }();
}

Status ProviderFlag::Decode(std::string_view text) {
  if (text != "aws" && text != "gcp" && !text.empty()) {
    return Fail(fmt::format("must be one of \"aws\",\"gcp\" but got \"{}\"", text));
  }
  value = std::string(text);
  return Ok();
}

// Accepts the empty value too, because it stands for a local target.
Status ProviderFlag::Validate() const {
  if (value.empty() || value == "aws" || value == "gcp") return Ok();
  return Fail(fmt::format("provider not supported: {}", value));
}

void UpdateCmd::Describe(qo::cli::Schema<UpdateCmd>& s) {
  s.DeclareGroup(kStorage, "Storage");
  s.Arg(&UpdateCmd::Target, "target")
      .Help("Path to billing report to update (local file path or cloud storage object key).");
  s.Arg(&UpdateCmd::Source, "source").Type("path").Help("Path to local billing report containing new data.");
  s.Flag(&UpdateCmd::Provider, "provider")
      .Env({"QO_BILLING_PROVIDER"})
      .Group(kStorage)
      .Help("Storage provider (required for cloud storage). Must be one of: aws, gcp.");
  s.Flag(&UpdateCmd::Bucket, "bucket")
      .Env({"QO_BILLING_BUCKET"})
      .Group(kStorage)
      .Help("Storage bucket (required for cloud storage).");
  s.Flag(&UpdateCmd::Endpoint, "endpoint").Env({"QO_BILLING_ENDPOINT"}).Group(kStorage).Help("Custom storage endpoint.");
}

// The provider and the bucket must be given together or both left out. The endpoint is not checked
// here, and a local update does not use it.
Status UpdateCmd::Validate() const {
  if (!Provider.empty() && Bucket.empty()) return Fail("--bucket is required when --provider is specified");
  if (Provider.empty() && !Bucket.empty()) return Fail("--provider is required when --bucket is specified");
  return Ok();
}

Status UpdateCmd::AfterApply() {
  // For a cloud target the name is an object key, not a path, so it is left unresolved and
  // target_abs_ stays empty.
  if (Provider.empty()) {
    auto abs = fs::Abs(Target);
    if (!abs) return Fail(Wrap(abs.error(), "failed to get absolute path of target file"));
    target_abs_ = *abs;
  }
  return Ok();
}

// Runs the update from start to end. The stages are obtaining the target, merging, and storing the
// result; a failure in one returns before the next begins, so the stored target is still the old
// one when the merge fails.
Status UpdateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  printer.Printfln("Source file: %s", Source);
  bool cloud = !Provider.empty();
  if (cloud) {
    printer.Printfln("Target object: %s", Target);
    printer.Printfln("Target bucket: %s", Bucket);
    printer.Printfln("Target provider: %s", Provider.value);
    if (!Endpoint.empty()) printer.Printfln("Endpoint: %s", Endpoint);
  } else {
    printer.Printfln("Target file: %s", target_abs_);
  }
  printer.Println();

  auto osfs = fs::NewOsFs();
  // The archive the merge starts from: the target itself, or a temporary
  // copy (downloaded, or a new empty report) removed when the command ends.
  std::string copy;
  // Declared at this level so that the temporary copy outlives the branch that creates it;
  // MergeReports still has to read it further down.
  fs::TempPath copy_file;
  std::optional<CloudStore> store;
  if (cloud) {
    printer.Printfln("Downloading target from cloud storage...");
    // The store is kept for the whole run because the upload after the merge uses the same client
    // and bucket.
    store.emplace(QO_TRY(CloudStore::New(ctx, Provider.value, Bucket, Endpoint)));
    auto tmp = [&]() -> Result<fs::TempPath> {
      std::string root = QO_TRY(TempRoot());
      return CreateTemp(root, "billing_report_target_*.tgz");
    }();
    if (!tmp) return Fail(Wrap(tmp.error(), "failed to create temporary file"));
    copy_file = std::move(*tmp);
    copy = copy_file.Path();
    if (auto s = store->Download(ctx, Target, copy); !s) {
      return Fail(Wrap(s.error(), "failed to download report from cloud storage"));
    }
  } else {
    // Three outcomes are told apart: an existing target is read directly, a missing one is
    // replaced by an empty report, and another error, such as a denied permission, ends the
    // command rather than passing for a missing file.
    auto info = osfs->Stat(target_abs_);
    if (info) {
      copy = target_abs_;
    } else if (Is(info.error(), fs::kNotExist)) {
      // A missing target starts from an empty report, written next to it
      // and put in place only when the merge succeeds.
      auto empty = EmptyReport();
      if (!empty) return Fail(Wrap(empty.error(), "failed to create empty report"));
      // The leading dot keeps the placeholder out of ordinary folder listings. Creating it beside
      // the target also shows early whether that folder can be written to.
      auto tmp = CreateTemp(fs::Dir(target_abs_), ".billing_report_target_*.tgz");
      if (!tmp) return Fail(Wrap(tmp.error(), "failed to open target file"));
      copy_file = std::move(*tmp);
      copy = copy_file.Path();
      if (auto s = fs::WriteFile(*osfs, copy, *empty, 0640); !s) {
        return Fail(Wrap(s.error(), "failed to create empty report"));
      }
    } else {
      return Fail(Wrap(info.error(), "failed to stat target file"));
    }
  }
  printer.Printfln("Updating target report...");
  // The new archive is made in the target's own folder, so that the rename
  // that replaces the target never crosses file systems.
  std::string out_dir = fs::Dir(target_abs_);
  // With a cloud target target_abs_ is empty and names no useful folder, so the new archive goes
  // to the user's temporary folder until it is uploaded.
  if (cloud) out_dir = QO_TRY(TempRoot());
  fs::TempPath merged = QO_TRY(MergeReports(copy, Source, out_dir));
  if (!cloud) {
    // The mode is set before the rename, so the target does not appear under its final name with
    // the temporary file's permissions.
    if (auto s = osfs->Chmod(merged.Path(), 0640); !s) return Fail(Wrap(s.error(), "failed to replace target file"));
    if (auto s = osfs->Rename(merged.Path(), target_abs_); !s) {
      return Fail(Wrap(s.error(), "failed to replace target file"));
    }
    // After the rename the file belongs to the user. Keep stops the TempPath from trying to remove
    // its old name when it is dropped. The cloud branch does not call it, so the uploaded
    // archive's local file is removed.
    merged.Keep();
  } else {
    printer.Printfln("Uploading updated report to cloud storage...");
    auto up = store->Upload(ctx, Target, merged.Path());
    if (!up) return Fail(Wrap(up.error(), "failed to upload updated report to cloud storage"));
  }
  printer.Printfln("\nBilling report updated successfully");
  return Ok();
}

std::string UpdateCmd::Help() const {
  return "Take a billing report produced by 'qo space billing export' and add its data to a target billing "
         "report. An existing target is updated in place; a missing one is created from the source tarball. The "
         "target may be on the local file system or in cloud storage.\n"
         "\n"
         "Credentials come from each store's usual sources.\n"
         "\n"
         "#### AWS S3\n"
         "\n"
         "Set `AWS_REGION`, `AWS_ACCESS_KEY_ID` and `AWS_SECRET_ACCESS_KEY`. See "
         "https://docs.aws.amazon.com/sdkref/latest/guide/creds-config-files.html.\n"
         "\n"
         "#### GCP Cloud Storage\n"
         "\n"
         "Set `GOOGLE_APPLICATION_CREDENTIALS`. See "
         "https://cloud.google.com/docs/authentication/application-default-credentials.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "Update a local report with a newly exported one:\n"
         "\n"
         "    qo space billing report update morvane_billing_report.tgz new_report.tgz\n"
         "\n"
         "Update a report kept under a key in a folder of an S3 bucket:\n"
         "\n"
         "    qo space billing report update reports/billing.tgz new_report.tgz --provider=aws --bucket=my-bucket\n"
         "\n"
         "Update a report kept in a Google Cloud Storage bucket:\n"
         "\n"
         "    qo space billing report update reports/billing.tgz new_report.tgz --provider=gcp --bucket=my-bucket\n";
}

}  // namespace qo::cmd::space::billing::report
