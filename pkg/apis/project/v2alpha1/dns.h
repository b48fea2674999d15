// Kubernetes' DNS-1123 subdomain and DNS-1035 label checks, with Kubernetes'
// own messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qo::project {

inline constexpr size_t kDNS1123SubdomainMaxLength = 253;

// The problems of `value` as a lower-case RFC 1123 subdomain: none when it is
// one; otherwise "must be no more than 253 characters" and/or the pattern
// message, in that order.
std::vector<std::string> IsDNS1123Subdomain(std::string_view value);

inline constexpr size_t kDNS1035LabelMaxLength = 63;

// The problems of `value` as a DNS-1035 label (lower-case letters, digits
// and '-', starting with a letter, ending with a letter or digit): none
// when it is one; otherwise "must be no more than 63 characters" and/or the
// pattern message, in that order.
std::vector<std::string> IsDNS1035Label(std::string_view value);

}  // namespace qo::project
