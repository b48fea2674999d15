/*
 * Turns the text of the billing period flags into UTC midnights and registers the export and
 * report subcommands. Both flag decoders go through ParseDate, which checks the shape of the text
 * from left to right and the calendar ranges last, so an error names the first part that does not
 * read.
 */
#include "cmd/qo/space/billing/billing.h"

#include <chrono>

#include <fmt/format.h>

namespace qo::cmd::space::billing {

namespace {

// Refuses empty text and signs, so std::stoi below is handed plain digits and cannot throw.
bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<gofmt::Time> ParseDate(std::string_view text, bool with_day) {
  std::string_view layout = with_day ? "2006-01-02" : "2006-01";
  auto err = [&](std::string_view what) {
    return Fail(fmt::format("parsing time \"{}\" as \"{}\": {}", text, layout, what));
  };
  if (text.size() < 4 || !Digits(text.substr(0, 4))) return err(fmt::format("cannot parse \"{}\" as \"2006\"", text));
  if (text.size() < 7 || text[4] != '-' || !Digits(text.substr(5, 2))) {
    return err(fmt::format("cannot parse \"{}\" as \"{}\"", text.substr(4), layout.substr(4)));
  }
  int year = std::stoi(std::string(text.substr(0, 4)));
  int month = std::stoi(std::string(text.substr(5, 2)));
  int day = 1;
  size_t used = 7;
  if (with_day) {
    if (text.size() < 10 || text[7] != '-' || !Digits(text.substr(8, 2))) {
      return err(fmt::format("cannot parse \"{}\" as \"-02\"", text.substr(7)));
    }
    day = std::stoi(std::string(text.substr(8, 2)));
    used = 10;
  }
  // Comes before the range checks: "2024-13x" is reported as extra text, not as a bad month.
  if (text.size() > used) return err(fmt::format("extra text: \"{}\"", text.substr(used)));
  if (month < 1 || month > 12) return err("month out of range");
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // Catches day 0 and days the month lacks, such as 2023-02-29.
  if (!ymd.ok()) return err("day out of range");
  // Whole days since 1970-01-01: 2024-01-01 is day 19723, which gives 1704067200 seconds.
  auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  gofmt::Time t;
  t.unix_seconds = static_cast<int64_t>(days) * 86400;
  return t;
}

Status MonthFlag::Decode(std::string_view text) {
  Month = QO_TRY(ParseDate(text, false));
  return Ok();
}

Status DateRange::Decode(std::string_view text) {
  // Splits at the first slash; a second one lands in the end date and fails there as extra text.
  // The order of the two dates is not checked here.
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return Fail(fmt::format("invalid format: expected YYYY-MM-DD/YYYY-MM-DD, got {}", text));
  }
  Start = QO_TRY(ParseDate(text.substr(0, slash), true));
  End = QO_TRY(ParseDate(text.substr(slash + 1), true));
  return Ok();
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::export_, "export").Help("Export a billing report for submission to Morvane.");
  s.Cmd(&Cmd::report, "report").Help("Manage billing reports.");
}

}  // namespace qo::cmd::space::billing
