// `qo space billing`: billing reports built from the usage records that a
// Space keeps in an object-store bucket.
#pragma once

#include <optional>
#include <string>

#include "cmd/qo/space/billing/report/report.h"
#include "internal/qoterm/printer.h"
#include "internal/usage/time/time.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/gofmt/time.h"

namespace qo::cmd::space::billing {

// --billing-month: a calendar month, "2006-01" (UTC).
struct MonthFlag {
  gofmt::Time Month;
  Status Decode(std::string_view text);
};

// --billing-custom: an inclusive range of days, "2006-01-02/2006-01-02".
struct DateRange {
  gofmt::Time Start;
  gofmt::Time End;
  Status Decode(std::string_view text);
};

// Reads "2006-01-02" (with_day) or "2006-01" as midnight UTC, with Go's
// time.Parse texts for what does not read.
Result<gofmt::Time> ParseDate(std::string_view text, bool with_day);

// `qo space billing export`.
struct ExportCmd {
  std::string Out = "morvane_billing_report.tgz";
  std::string Provider;
  std::string Bucket;
  std::string Endpoint;
  std::string Account;
  std::string AzureStorageAccount;
  // The blob service address in place of the storage account's public one
  // (an emulator's); hidden.
  std::string AzureBlobEndpoint;
  std::optional<MonthFlag> BillingMonth;
  std::optional<DateRange> BillingCustom;
  bool ForceIncomplete = false;

  // Set by Validate.
  mutable std::string out_abs_;
  mutable usage::time::Range period_;

  static void Describe(qo::cli::Schema<ExportCmd>& s);
  Status Validate() const;
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const;

  // The billing period: "billing period is not set" without a month or range.
  Result<usage::time::Range> GetBillingPeriod() const;
  // The current time, for the incomplete-period check; tests replace it.
  static gofmt::Time (*now)();
};

struct Cmd {
  ExportCmd export_;
  report::Cmd report;

  static void Describe(qo::cli::Schema<Cmd>& s);
};

}  // namespace qo::cmd::space::billing
