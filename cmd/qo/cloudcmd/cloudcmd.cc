/*
 * Helpers for the cloud account commands: confirmation, account lookup, table texts and token
 * files. The table helpers turn missing or malformed data into "n/a", an empty text or the raw
 * identifier, so one odd entry does not spoil a listing. For tokens, Prepare checks the target
 * before the token is made, and HandOverToken later takes the text from the API's answer and
 * writes it there.
 */
#include "cmd/qo/cloudcmd/cloudcmd.h"

#include <unistd.h>

#include <cstdio>

#include "internal/morvane/helpers.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/duration.h"
#include "lib/gofmt/quote.h"

namespace qo::cmd::cloudcmd {

namespace {
constexpr std::string_view kOrganizationType = "organization";

}  // namespace

// Success means go on; refusal is an error, so a caller can stop with QO_TRY alone.
Status Confirm(input::Prompter& prompter, std::string_view question) {
  std::string answer = QO_TRY(prompter.Prompt(question, false));
  if (!input::InputYes(answer)) return Fail("operation canceled");
  return Ok();
}

Result<uint64_t> OrganizationID(const ctx::Ctx& ctx, const sdk::accounts::Client& accounts, std::string_view name,
                                std::string_view not_organization) {
  auto account = QO_TRY(accounts.Get(ctx, name));
  if (account.account.type != kOrganizationType) return Fail(std::string(not_organization));
  // The type alone does not prove the details are present, and reading the empty optional would be
  // undefined.
  if (!account.organization) return Fail(std::string(not_organization));
  return account.organization->id;
}

// Picks the form by length alone, then strips any wrapping so that the 36-character form is left
// for the final loop. The 32-digit form returns on its own.
Result<std::string> ParseUUID(std::string_view text) {
  std::string_view s = text;
  switch (s.size()) {
    case 36:
      break;
    case 45:  // urn:uuid:
      // The prefix must be all lower or all upper case; "Urn:uuid:" is refused.
      if (s.substr(0, 9) != "urn:uuid:" && s.substr(0, 9) != "URN:UUID:") return Fail("invalid urn prefix: " + std::string(s.substr(0, 9)));
      s.remove_prefix(9);
      break;
    case 38:  // {...}
      if (s.front() != '{' || s.back() != '}') return Fail("invalid UUID format");
      s = s.substr(1, 36);
      break;
    case 32: {
      std::string out;
      for (size_t i = 0; i < 32; ++i) {
        if (gofmt::HexDigitValue(s[i]) < 0) return Fail("invalid UUID format");
        // Dashes go in before digits 8, 12, 16 and 20: "0123456789ABCDEF0123456789ABCDEF" becomes
        // "01234567-89ab-cdef-0123-456789abcdef".
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))));
      }
      return out;
    }
    default:
      return Fail("invalid UUID length: " + std::to_string(text.size()));
  }
  std::string out;
  for (size_t i = 0; i < 36; ++i) {
    // These offsets count the dashes themselves, unlike the digit offsets of the form without
    // dashes.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (s[i] != '-') return Fail("invalid UUID format");
    } else if (gofmt::HexDigitValue(s[i]) < 0) {
      return Fail("invalid UUID format");
    }
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))));
  }
  return out;
}

std::string UUIDText(std::string_view id) {
  auto parsed = ParseUUID(id);
  return parsed ? *parsed : std::string(id);
}

std::string Age(const gofmt::Time& t, const gofmt::Time& now) { return gofmt::HumanDuration(now.Sub(t)); }

std::string Age(const sdk::Time& t, const gofmt::Time& now) { return Age(t.time, now); }

std::string Age(const std::optional<sdk::Time>& t, const gofmt::Time& now) {
  if (!t) return "n/a";
  return Age(*t, now);
}

std::string AgeOf(const json::Value* value, const gofmt::Time& now) {
  if (value == nullptr || !value->is_string()) return "n/a";
  auto t = gofmt::ParseRFC3339(value->get<std::string>());
  if (!t) return "n/a";
  return Age(*t, now);
}

// Numbers, booleans, lists and objects come out as compact JSON, such as 5 or true.
std::string Text(const json::Value* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

// The pointer goes into `map` and is valid only while that entry exists.
const json::Value* Member(const std::map<std::string, json::Value>& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

Result<TokenFileTarget> TokenFileTarget::Prepare(std::string_view path) {
  TokenFileTarget t;
  // The path stays empty, which is how ToStdout knows the target.
  if (path == "-") return t;
  t.path_ = fs::Clean(path);
  auto fail = [&](std::string_view reason) { return Fail("open " + t.path_ + ": " + std::string(reason)); };
  auto osfs = fs::NewOsFs();
  // A failed Stat is no error here, since the file need not exist yet.
  if (auto info = osfs->Stat(t.path_); info && info->IsDir()) return fail("is a directory");
  std::string dir = t.path_;
  auto slash = dir.rfind('/');
  // "token.json" gives ".", "/token.json" gives "/", and "out/token.json" gives "out".
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  auto dir_info = osfs->Stat(dir);
  if (!dir_info) return fail("no such file or directory");
  if (!dir_info->IsDir()) return fail("not a directory");
  if (access(dir.c_str(), W_OK) != 0) return fail("permission denied");
  return t;
}

Status TokenFileTarget::Write(std::string_view access_id, std::string_view token) const {
  morvane::TokenFile file{.AccessID = std::string(access_id), .Token = std::string(token)};
  std::string text = QO_TRY(json::Marshal(file));
  text.push_back('\n');
  if (ToStdout()) {
    // Flushes earlier output first; the flush after the write brings out errors that buffering
    // would hide.
    std::fflush(stdout);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
      return Fail("write /dev/stdout: cannot write the token");
    }
    return Ok();
  }
  auto osfs = fs::NewOsFs();
  // Mode 0600 lets only the owner read the token.
  return fs::WriteFileAtomic(*osfs, path_, text, 0600);
}

std::string TokenName(const sdk::common::DataSet& t) { return Text(Member(t.attribute_set, "name")); }

std::vector<std::string> TokenFields(const sdk::common::DataSet& t) {
  return {TokenName(t), UUIDText(t.id), AgeOf(Member(t.meta, "createdAt"), gofmt::Now())};
}

Status HandOverToken(qoterm::Printer& printer, const TokenFileTarget& target, const sdk::common::DataSet& created,
                     std::string_view label) {
  const json::Value* jwt = Member(created.meta, "jwt");
  // Checked before anything is printed, so "created" is not announced without a token to hand
  // over.
  if (jwt == nullptr || !jwt->is_string() || jwt->get<std::string>().empty()) {
    return Fail("the cloud returned no token text for " + std::string(label));
  }
  // Skips the "created" line, so standard output carries just the JSON and can be piped.
  if (target.ToStdout()) return target.Write(UUIDText(created.id), jwt->get<std::string>());
  printer.Printfln("%s created", label);
  return target.Write(UUIDText(created.id), jwt->get<std::string>());
}

}  // namespace qo::cmd::cloudcmd
