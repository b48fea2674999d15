/*
 * Checks names against the two Kubernetes patterns with hand-written matchers instead of a regex
 * engine. Each public function tests length and pattern separately and collects a message for each
 * failed test, so an empty result means the value is valid.
 */
#include "pkg/apis/project/v2alpha1/dns.h"

#include <fmt/format.h>

namespace qo::project {

namespace {

// Only quoted in the message; MatchesSubdomain does the matching, so the two must change together.
// The same holds for kLabelFmt and MatchesLabel.
constexpr std::string_view kSubdomainFmt = R"([a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*)";
constexpr std::string_view kSubdomainMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
    "start and end with an alphanumeric character";

constexpr std::string_view kLabelFmt = "[a-z]([-a-z0-9]*[a-z0-9])?";
constexpr std::string_view kLabelMsg =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic "
    "character, and end with an alphanumeric character";

bool AlphaNum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One or more labels of [a-z0-9-], separated by '.', each starting and
// ending with [a-z0-9].
bool MatchesSubdomain(std::string_view v) {
  if (v.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    // For "a..b" the second label starts and ends at index 2 and is empty, so the value is
    // refused. For "a." the last label starts at the end of the string, where substr still gives
    // an empty view.
    std::string_view label = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !AlphaNum(label.front()) || !AlphaNum(label.back())) return false;
    for (char c : label) {
      if (!AlphaNum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool MatchesLabel(std::string_view v) {
  // The empty test must come first, since front() and back() need at least one character.
  if (v.empty() || v.front() < 'a' || v.front() > 'z' || !AlphaNum(v.back())) return false;
  for (char c : v) {
    if (!AlphaNum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> IsDNS1035Label(std::string_view value) {
  std::vector<std::string> errs;
  // No early return: 64 capital letters break both rules and give both messages, length first.
  if (value.size() > kDNS1035LabelMaxLength) {
    errs.push_back(fmt::format("must be no more than {} characters", kDNS1035LabelMaxLength));
  }
  if (!MatchesLabel(value)) {
    errs.push_back(fmt::format("{} (e.g. 'my-name',  or 'abc-123', regex used for validation is '{}')", kLabelMsg,
                               kLabelFmt));
  }
  return errs;
}

std::vector<std::string> IsDNS1123Subdomain(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kDNS1123SubdomainMaxLength) {
    errs.push_back(fmt::format("must be no more than {} characters", kDNS1123SubdomainMaxLength));
  }
  if (!MatchesSubdomain(value)) {
    errs.push_back(fmt::format("{} (e.g. 'example.com', regex used for validation is '{}')", kSubdomainMsg,
                               kSubdomainFmt));
  }
  return errs;
}

}  // namespace qo::project
