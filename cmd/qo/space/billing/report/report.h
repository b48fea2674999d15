// `qo space billing report update`: merges a newly exported billing report
// into a report kept in a local file or in an S3 or Google Cloud Storage
// bucket.
#pragma once

#include <string>

#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/temp.h"

namespace qo::cmd::space::billing::report {

// --provider: aws, gcp, or empty for a local target.
struct ProviderFlag {
  std::string value;
  Status Decode(std::string_view text);
  // Passes "aws" and "gcp"; "provider not supported: %s" otherwise.
  Status Validate() const;
  bool empty() const { return value.empty(); }
};

struct UpdateCmd {
  std::string Target;
  std::string Source;
  ProviderFlag Provider;
  std::string Bucket;
  std::string Endpoint;

  // The absolute local target, set by AfterApply.
  std::string target_abs_;

  static void Describe(qo::cli::Schema<UpdateCmd>& s);
  Status Validate() const;
  Status AfterApply();
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const;
};

struct Cmd {
  UpdateCmd update;
  static void Describe(qo::cli::Schema<Cmd>& s) {
    s.Cmd(&Cmd::update, "update")
        .Help("Create or update an existing billing report by merging data from a local billing report tarball.");
  }
};

// The name of the folder that a merge adds to the unpacked target in
// `root`: "report" followed by the number of entries whose names begin
// with "report", or the next free number when that name is taken.
Result<std::string> NextReportDirName(const std::string& root);

// Merges the report folder of the archive `source` into a copy of the
// archive `target` as the folder that NextReportDirName gives, and packs
// the result as a new gzip-compressed tar in the folder `out_dir`
// ("report-updated-PID-RANDOM.tgz"); returns it, removed when dropped
// unless kept. Neither input changes. The work is unpacked in the user's
// temporary folder (fs::UserTempDir, "report-update-PID-RANDOM"), removed
// when the merge ends.
Result<fs::TempPath> MergeReports(const std::string& target, const std::string& source, const std::string& out_dir);

// A gzip stream of a tar stream without entries.
Result<std::string> EmptyReport();

}  // namespace qo::cmd::space::billing::report
