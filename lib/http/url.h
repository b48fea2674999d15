// URL helpers over Boost.URL with Go's net/url vocabulary.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "lib/errors/errors.h"

namespace qo::http {

// Parses an absolute URL ("https://host/path?q"). The error reads like Go's:
// `parse "TEXT": <reason>`.
Result<boost::urls::url> ParseURL(std::string_view text);

// Resolves a reference (absolute URL, absolute path, relative path, query)
// against an absolute base URL, as RFC 3986 section 5 does.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// The host without brackets around an IPv6 literal, lower-cased.
std::string Hostname(const boost::urls::url_view& u);
// The explicit port, or the empty text.
std::string Port(const boost::urls::url_view& u);
// "host:port" with the scheme's default port when none is given (80 for
// http, 443 for https, 1080 for socks5); IPv6 hosts in brackets.
std::string CanonicalAddr(const boost::urls::url_view& u);
// Go's net.JoinHostPort: brackets around hosts that contain ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);
// Go's net.SplitHostPort. Returns false when `hostport` is not host:port.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// The URL text with a password shown as "***", for messages.
std::string Redacted(const boost::urls::url_view& u);
// The URL text without user information (for Referer headers).
std::string WithoutUserinfo(const boost::urls::url_view& u);

}  // namespace qo::http
