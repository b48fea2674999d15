// What the cloud account commands (organizations, tokens, robots, teams,
// repositories) share: the delete confirmation, the organization check,
// identifiers and ages as the tables print them, and token files.
//
//   QO_TRY(cloudcmd::Confirm(*prompter, "Are you sure you want to delete this robot? [y/n]"));
//   uint64_t org = QO_TRY(cloudcmd::OrganizationID(ctx, accounts, "acme", "robots are not ..."));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/input/input.h"
#include "internal/qoterm/printer.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/time.h"
#include "lib/json/json.h"
#include "sdk/service/accounts/accounts.h"
#include "sdk/service/common/common.h"
#include "sdk/time.h"

namespace qo::cmd::cloudcmd {

// Asks `question` (not sensitive). An answer starting with "y" or "Y" goes
// on; any other answer, the empty one included, fails with "operation
// canceled". A failure of the prompt itself is returned unchanged.
Status Confirm(input::Prompter& prompter, std::string_view question);

// The numeric identifier of the organization account `name` (accounts Get).
// An account of another type than "organization" fails with
// `not_organization`; the API's errors are returned unchanged.
Result<uint64_t> OrganizationID(const ctx::Ctx& ctx, const sdk::accounts::Client& accounts, std::string_view name,
                                std::string_view not_organization);

// A UUID text in its canonical lower-case 8-4-4-4-12 form. Accepts that form
// in any case, the 32 digits alone, and the "urn:uuid:" and braced forms.
// Errors: "invalid UUID length: N", "invalid UUID format".
Result<std::string> ParseUUID(std::string_view text);
// The canonical form of `id`, or `id` unchanged when it is no UUID.
std::string UUIDText(std::string_view id);

// The time since `t` as kubectl's AGE column prints it.
std::string Age(const gofmt::Time& t, const gofmt::Time& now);
std::string Age(const sdk::Time& t, const gofmt::Time& now);
// "n/a" when absent.
std::string Age(const std::optional<sdk::Time>& t, const gofmt::Time& now);
// The age of an RFC 3339 text held in a JSON value; "n/a" when the value is
// missing, not a text or not such a time.
std::string AgeOf(const json::Value* value, const gofmt::Time& now);

// The text form of a JSON value as Go's %v prints it in a table (a text
// without quotes; nothing for null or a missing value).
std::string Text(const json::Value* value);
// The member `key` of `map`, or null.
const json::Value* Member(const std::map<std::string, json::Value>& map, std::string_view key);

// Where a created token goes: a file (written whole, mode 0600, also when it
// existed), or standard output for "-".
class TokenFileTarget {
 public:
  // Checks the target before any token is made: "-" is standard output;
  // otherwise the path, cleaned lexically, must not be a folder and its
  // folder must exist and be writable. Errors read like the opening would:
  // "open PATH: no such file or directory", "open PATH: is a directory",
  // "open PATH: permission denied".
  static Result<TokenFileTarget> Prepare(std::string_view path);

  bool ToStdout() const { return path_.empty(); }
  const std::string& Path() const { return path_; }

  // Writes {"accessId":..,"token":..} and a newline.
  Status Write(std::string_view access_id, std::string_view token) const;

 private:
  std::string path_;  // empty: standard output
};

// The name of a token entry: the text of its attribute "name".
std::string TokenName(const sdk::common::DataSet& t);
// A token's table row: NAME, ID (UUID text), CREATED (the age of meta
// "createdAt"; "n/a" when missing or not an RFC 3339 time).
std::vector<std::string> TokenFields(const sdk::common::DataSet& t);

// Hands a created token over: its token file alone on standard output, or
// the line "LABEL created" and then the file. An answer without the token
// text (meta "jwt") fails, naming the token.
Status HandOverToken(qoterm::Printer& printer, const TokenFileTarget& target, const sdk::common::DataSet& created,
                     std::string_view label);

}  // namespace qo::cmd::cloudcmd
