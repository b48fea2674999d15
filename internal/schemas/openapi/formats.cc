/*
 * Decides whether a string value fits a named string format such as "date", "cidr" or "uuid". A
 * caller first turns a format name into its registry key with KnownFormat, then passes that key
 * and a value to FormatValid, which looks up the check and runs it. The checks mix whole-string
 * patterns with hand-written parsing where a pattern can't express the rule, such as days in a
 * month, checksums or numeric limits. They keep no state between calls: the patterns and the
 * registry are built on first use and only read afterwards.
 */
#include "internal/schemas/openapi/formats.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace qo::schemas::openapi {
namespace {

// The whole value has to match, which is why the patterns in this file carry no anchors.
bool Matches(std::string_view value, const RE2& re) { return RE2::FullMatch(value, re); }

// Accepts ASCII digits only and refuses empty text. Callers lean on both before std::stoi, which
// throws on text without a number, and to reject empty fields such as the one in "1..2.3".
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The month must be 1 to 12, since it indexes the table. Century years are leap only when
// divisible by 400: 2000 gives 29 days for February, 1900 gives 28.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A full date "2006-01-02": four-digit year, two-digit month and day, the
// day within its month.
bool IsDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!IsDigits(s.substr(0, 4)) || !IsDigits(s.substr(5, 2)) || !IsDigits(s.substr(8, 2))) return false;
  int year = std::stoi(std::string(s.substr(0, 4)));
  int month = std::stoi(std::string(s.substr(5, 2)));
  int day = std::stoi(std::string(s.substr(8, 2)));
  // The order matters: the month range is tested before DaysIn uses the month as an index.
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(year, month);
}

// A date, "t" (any case), and a time of day with an optional fraction and
// a zone "z" or "+hh:mm".
bool IsDateTime(std::string_view str) {
  if (str.size() < 4) return false;
  std::string lower(str);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string_view> parts;
  std::string_view rest = lower;
  // Cuts the lowered text at each "t", so "2006-01-02T15:04:05Z" gives "2006-01-02" and
  // "15:04:05z". The pieces are views into `lower`, which must stay unchanged while they are in
  // use.
  for (size_t at; (at = rest.find('t')) != std::string_view::npos; rest = rest.substr(at + 1)) parts.push_back(rest.substr(0, at));
  parts.push_back(rest);
  if (parts.size() < 2 || !IsDate(parts[0])) return false;
  static const RE2 kTime(R"(([0-9]{2}):([0-9]{2}):([0-9]{2})(.[0-9]+)?(z|([+-][0-9]{2}:[0-9]{2})))");
  std::string h, m, sec;
  if (!RE2::FullMatch(parts[1], kTime, &h, &m, &sec)) return false;
  // Comparing as text gives the numeric order because each field is exactly two digits. A seconds
  // field of 60 is refused.
  return h <= "23" && m <= "59" && sec <= "59";
}

bool IsHostname(std::string_view s) {
  // The letter and symbol classes under counted repetition need more room
  // than RE2's default to run as a DFA.
  static const RE2::Options kOptions = [] {
    RE2::Options o;
    o.set_max_mem(int64_t{64} << 20);
    o.set_log_errors(false);
    return o;
  }();
  // The first branch takes a single label such as "localhost". The second takes dotted names and
  // wants a last label of at least two letters, so "a.1" fails.
  static const RE2 kHostname(
      R"(([a-zA-Z0-9\p{S}\p{L}]((-?[a-zA-Z0-9\p{S}\p{L}]{0,62})?)|([a-zA-Z0-9\p{S}\p{L}](([a-zA-Z0-9-\p{S}\p{L}]{0,61}[a-zA-Z0-9\p{S}\p{L}])?)(\.)){1,}([a-zA-Z\p{L}]){2,63}))",
      kOptions);
  if (!Matches(s, kHostname) || s.size() > 255) return false;
  // The pattern counts characters while this loop counts bytes, so a label of multi-byte letters
  // can match above and still exceed the 63-byte limit here.
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    size_t end = dot == std::string_view::npos ? s.size() : dot;
    if (end - start > 63) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Dotted IPv4 whose fields may carry leading zeros.
bool IsSloppyIPv4(std::string_view s) {
  int fields = 0;
  size_t at = 0;
  while (true) {
    size_t dot = s.find('.', at);
    std::string_view f = s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (!IsDigits(f)) return false;
    int64_t n = 0;
    for (char c : f) {
      n = n * 10 + (c - '0');
      // Testing inside the loop stops a long run of digits before `n` can overflow, while "007"
      // still reads as 7.
      if (n > 255) return false;
    }
    ++fields;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return fields == 4;
}

// inet_pton needs a terminated string, hence the copy of the view. It returns 1 only for a valid
// address.
bool IsIPv6Text(std::string_view s) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, std::string(s).c_str(), buf) == 1;
}

bool IsIPv4(std::string_view s) {
  if (s.find('.') == std::string_view::npos) return false;
  return s.find(':') != std::string_view::npos ? IsIPv6Text(s) : IsSloppyIPv4(s);
}

bool IsIPv6(std::string_view s) { return s.find(':') != std::string_view::npos && IsIPv6Text(s); }

bool IsCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = s.substr(0, slash), mask = s.substr(slash + 1);
  int bits;
  if (addr.find(':') != std::string_view::npos) {
    if (!IsIPv6Text(addr)) return false;
    bits = 128;
  } else {
    if (!IsSloppyIPv4(addr)) return false;
    bits = 32;
  }
  if (!IsDigits(mask) || mask.size() > 3) return false;
  return std::stoi(std::string(mask)) <= bits;
}

// The cast is needed because isxdigit is undefined for negative char values, which bytes above
// 0x7f can be.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// IEEE 802 addresses of 6, 8 or 20 octets: pairs split by ":" or "-", or
// groups of four split by ".".
bool IsMAC(std::string_view s) {
  // The shortest accepted form, "0000.5e00.5301", has 14 characters. This test also makes reading
  // s[2] and s[4] below valid.
  if (s.size() < 14) return false;
  size_t n;
  if (s[2] == ':' || s[2] == '-') {
    // Each octet takes three characters except the last, which has no separator. Adding one evens
    // that out: 17 characters give 18 / 3 = 6 octets.
    if ((s.size() + 1) % 3 != 0) return false;
    n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return false;
    for (size_t i = 0, x = 0; i < n; ++i, x += 3) {
      if (!IsHex(s[x]) || !IsHex(s[x + 1])) return false;
      if (x + 2 < s.size() && s[x + 2] != s[2]) return false;
    }
    return true;
  }
  if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return false;
    // Each group of four digits holds two octets and takes five characters with its dot: 14
    // characters give 2 * 15 / 5 = 6.
    n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return false;
    for (size_t x = 0; x < s.size(); x += 5) {
      for (size_t k = 0; k < 4; ++k)
        if (!IsHex(s[x + k])) return false;
      if (x + 4 < s.size() && s[x + 4] != '.') return false;
    }
    return true;
  }
  return false;
}

std::string Strip(std::string_view s, const RE2& re) {
  std::string out(s);
  RE2::GlobalReplace(&out, re, "");
  return out;
}

// Drops everything but digits, matches the card number patterns, then applies the Luhn checksum
// from the right, doubling every second digit. For "4111 1111 1111 1111" the doubled digits add up
// to 22 and the others to 8, and 30 is divisible by 10.
bool IsCreditCard(std::string_view s) {
  static const RE2 kNotNumber("[^0-9]+");
  static const RE2 kCard(
      R"((?:4[0-9]{12}(?:[0-9]{3})?|5[1-5][0-9]{14}|6(?:011|5[0-9][0-9])[0-9]{12}|3[47][0-9]{13}|3(?:0[0-5]|[68][0-9])[0-9]{11}|(?:2131|1800|35\d{3})\d{11}))");
  std::string d = Strip(s, kNotNumber);
  if (!Matches(d, kCard)) return false;
  int sum = 0;
  bool twice = false;
  for (size_t i = d.size(); i-- > 0;) {
    int n = d[i] - '0';
    if (twice) {
      n *= 2;
      // A doubled digit of 10 or more counts as the sum of its own digits: 8 becomes 16, which
      // adds 7.
      sum += n >= 10 ? n % 10 + 1 : n;
    } else {
      sum += n;
    }
    twice = !twice;
  }
  return sum % 10 == 0;
}

bool IsISBN(std::string_view s, int version) {
  static const RE2 kSpaceMinus(R"([\s-]+)");
  static const RE2 kTen("(?:[0-9]{9}X|[0-9]{10})");
  static const RE2 kThirteen("(?:[0-9]{13})");
  std::string d = Strip(s, kSpaceMinus);
  if (version == 10) {
    if (!Matches(d, kTen)) return false;
    int sum = 0;
    for (int i = 0; i < 9; ++i) sum += (i + 1) * (d[i] - '0');
    // The tenth digit has weight 10 and "X" stands for ten, hence 100. For "0306406152" the first
    // nine digits give 145 and the last adds 20; 165 is divisible by 11.
    sum += d[9] == 'X' ? 100 : 10 * (d[9] - '0');
    return sum % 11 == 0;
  }
  if (!Matches(d, kThirteen)) return false;
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (i % 2 == 0 ? 1 : 3) * (d[i] - '0');
  // The outer remainder turns a computed check digit of 10 into 0. For "9780306406157" the
  // weighted sum is 93, so the check digit must be 10 - 3 = 7.
  return (d[12] - '0') - (10 - sum % 10) % 10 == 0;
}

bool IsBSONObjectID(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s)
    if (!IsHex(c)) return false;
  return true;
}

// An e-mail address as a mail header holds one: "local@domain", optionally
// inside "Display Name <...>".
bool IsEmail(std::string_view s) {
  static const RE2 kAtom(R"([A-Za-z0-9!#$%&'*+\-/=?^_`{|}~\x{80}-\x{10FFFF}]+)");
  // Each piece between dots must be a non-empty atom, so a leading, trailing or doubled dot fails.
  auto dot_atom = [&](std::string_view part) {
    if (part.empty()) return false;
    size_t at = 0;
    while (true) {
      size_t dot = part.find('.', at);
      std::string_view atom = part.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
      if (!Matches(atom, kAtom)) return false;
      if (dot == std::string_view::npos) return true;
      at = dot + 1;
    }
  };
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  std::string_view addr = trim(s);
  if (size_t lt = addr.find('<'); lt != std::string_view::npos) {
    if (addr.back() != '>') return false;
    std::string_view name = trim(addr.substr(0, lt));
    for (char c : name)
      if (c == '<' || c == '>' || c == '@' || c == ',' || c == ';' || c == ':') return false;
    addr = addr.substr(lt + 1, addr.size() - lt - 2);
  }
  // Atoms can't contain "@", so an address with a second one fails in the local part.
  size_t at = addr.rfind('@');
  if (at == std::string_view::npos) return false;
  return dot_atom(addr.substr(0, at)) && dot_atom(addr.substr(at + 1));
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both hex digits must lie within the text, so "%4" at the end fails while "%41" passes.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool ValidHost(std::string_view host) {
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view port = host.substr(close + 1);
    // After the bracket there may be nothing, a lone ":" or ":" with digits.
    if (!port.empty() && (port[0] != ':' || !(port.size() == 1 || IsDigits(port.substr(1))))) return false;
    return true;
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (!port.empty() && !IsDigits(port)) return false;
    host = host.substr(0, colon);
  }
  for (char c : host) {
    if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos ||
        static_cast<unsigned char>(c) >= 0x80) {
      continue;
    }
    return false;
  }
  // The character set above lets "%" through, so its escapes still need checking.
  return ValidEscapes(host);
}

// An absolute URI or an absolute path, as a request line may carry it.
bool IsRequestURI(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  std::string_view rest = s;
  bool has_scheme = false;
  if (std::isalpha(static_cast<unsigned char>(s[0]))) {
    for (size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == ':') {
        has_scheme = true;
        rest = s.substr(i + 1);
        break;
      }
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
    }
  } else if (s[0] == ':') {
    return false;
  }
  // The query is cut off first, so its escapes are not examined.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // Without a leading slash, only text with a scheme counts, such as "mailto:x"; "foo/bar" fails.
  if (!rest.starts_with("/")) return has_scheme;
  if (has_scheme && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    return ValidHost(authority) && ValidEscapes(path);
  }
  return ValidEscapes(rest);
}

// A Go duration ("1h30m", "-1.5s") or numbers with unit words ("3 days").
bool IsDuration(std::string_view s) {
  static const RE2 kGo(R"([-+]?(([0-9]+(\.[0-9]*)?|\.[0-9]+)(ns|us|µs|μs|ms|s|m|h))+)");
  if (s == "0" || s == "+0" || s == "-0" || Matches(s, kGo)) return true;
  static const RE2 kPart(R"(((\d+)\s*([A-Za-zµ]+)))");
  static const std::vector<std::vector<std::string>> kUnits = {
      {"ns", "nano"}, {"us", "µs", "micro"}, {"ms", "milli"}, {"s", "sec"},
      {"m", "min"},   {"h", "hr", "hour"},   {"d", "day"},    {"w", "wk", "week"}};
  re2::StringPiece input(s.data(), s.size());
  std::string whole, digits, unit;
  bool ok = false;
  while (RE2::FindAndConsume(&input, kPart, &whole, &digits, &unit)) {
    if (digits.size() > 18) return false;
    std::string u = unit;
    for (char& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& variants : kUnits) {
      for (size_t i = 0; i < variants.size(); ++i) {
        // Only the last spelling in each list matches as a prefix; the others must be exact. So "5
        // minutes" passes through "min", while "5 months" is not taken for "m".
        if ((i + 1 == variants.size() && u.starts_with(variants[i])) || u == variants[i]) ok = true;
      }
    }
  }
  return ok;
}

using Check = std::function<bool(std::string_view)>;

// Keys must be written without dashes, because KnownFormat strips them before its lookup. The
// transparent comparator lets a string_view be looked up without building a string.
const std::map<std::string, Check, std::less<>>& Registry() {
  static const RE2 kUUID(R"((?i)[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12})");
  static const RE2 kUUID3(R"((?i)[0-9a-f]{8}-?[0-9a-f]{4}-?3[0-9a-f]{3}-?[0-9a-f]{4}-?[0-9a-f]{12})");
  static const RE2 kUUID4(R"((?i)[0-9a-f]{8}-?[0-9a-f]{4}-?4[0-9a-f]{3}-?[89ab][0-9a-f]{3}-?[0-9a-f]{12})");
  static const RE2 kUUID5(R"((?i)[0-9a-f]{8}-?[0-9a-f]{4}-?5[0-9a-f]{3}-?[89ab][0-9a-f]{3}-?[0-9a-f]{12})");
  static const RE2 kHexColor("#?([0-9a-fA-F]{3}|[0-9a-fA-F]{6})");
  // The last group is required, so empty text fails. Padding is allowed only there, as in "YWI=".
  static const RE2 kByte(R"((?:[A-Za-z0-9+\/]{4})*(?:[A-Za-z0-9+\/]{2}==|[A-Za-z0-9+\/]{3}=|[A-Za-z0-9+\/]{4}))");
  static const RE2 kSSN(R"(\d{3}[- ]?\d{2}[- ]?\d{4})");
  static const RE2 kRGB(
      R"(rgb\(\s*(0|[1-9]\d?|1\d\d?|2[0-4]\d|25[0-5])\s*,\s*(0|[1-9]\d?|1\d\d?|2[0-4]\d|25[0-5])\s*,\s*(0|[1-9]\d?|1\d\d?|2[0-4]\d|25[0-5])\s*\))");
  static const std::map<std::string, Check, std::less<>> kFormats = {
      {"bsonobjectid", IsBSONObjectID},
      {"byte", [](std::string_view v) { return Matches(v, kByte); }},
      {"cidr", IsCIDR},
      {"creditcard", IsCreditCard},
      {"date", IsDate},
      {"datetime", IsDateTime},
      {"duration", IsDuration},
      {"email", IsEmail},
      {"hexcolor", [](std::string_view v) { return Matches(v, kHexColor); }},
      {"hostname", IsHostname},
      {"ipv4", IsIPv4},
      {"ipv6", IsIPv6},
      {"isbn", [](std::string_view v) { return IsISBN(v, 10) || IsISBN(v, 13); }},
      {"isbn10", [](std::string_view v) { return IsISBN(v, 10); }},
      {"isbn13", [](std::string_view v) { return IsISBN(v, 13); }},
      {"mac", IsMAC},
      {"password", [](std::string_view) { return true; }},
      {"rgbcolor", [](std::string_view v) { return Matches(v, kRGB); }},
      {"ssn", [](std::string_view v) { return Matches(v, kSSN); }},
      {"uri", IsRequestURI},
      {"uuid", [](std::string_view v) { return Matches(v, kUUID); }},
      {"uuid3", [](std::string_view v) { return Matches(v, kUUID3); }},
      {"uuid4", [](std::string_view v) { return Matches(v, kUUID4); }},
      {"uuid5", [](std::string_view v) { return Matches(v, kUUID5); }},
  };
  return kFormats;
}

}  // namespace

// Dashes are ignored, so "date-time" gives "datetime". Case is kept, and a name without a check
// gives nullopt.
std::optional<std::string> KnownFormat(std::string_view format) {
  std::string name;
  for (char c : format)
    if (c != '-') name += c;
  if (!Registry().contains(name)) return std::nullopt;
  return name;
}

// Expects the name as KnownFormat returns it. Dashes are not removed here, and a name that isn't
// registered accepts every value.
bool FormatValid(std::string_view name, std::string_view value) {
  auto it = Registry().find(name);
  return it == Registry().end() || it->second(value);
}

}  // namespace qo::schemas::openapi
