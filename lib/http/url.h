// URL helpers over Boost.URL with Go's net/url vocabulary.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "lib/errors/errors.h"

namespace qo::http {

// Go's url.Parse: an absolute URL ("https://user@host:443/p?q#f") or a
// reference ("relative/path", "/abs", "mailto:x@y"). It refuses what Go
// refuses, with Go's texts: `parse "TEXT": net/url: invalid control
// character in URL`, `invalid URL escape "%zz"`, `invalid port ":p" after
// host`, `missing protocol scheme`. The one URL parser of the code base:
// flags, configuration and clients all read URLs through it.
Result<boost::urls::url> Parse(std::string_view text);

// The scheme of a URL text as Go's url.Parse finds it: a letter, then
// letters, digits, "+", "-" or ".", up to a ":". Gives the scheme as written
// (empty when the text starts otherwise) and the text after its ":" (the
// whole text when there is no scheme). A text starting with ":" fails with
// "missing protocol scheme".
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view text);

// Parses an absolute URL ("https://host/path?q"): Parse, and a URL without
// a scheme and host is refused with `parse "TEXT": missing protocol scheme`
// (or boost's reason when the text is no URL at all).
Result<boost::urls::url> ParseURL(std::string_view text);

// Go's url.PathEscape: `s` as one path segment, "/", "?", "#", ";", ",",
// "%" and everything outside the unreserved set (and "$&+:=@")
// percent-encoded.
std::string PathEscape(std::string_view s);
// Go's url.QueryEscape: "+" for a space, everything outside the unreserved
// set percent-encoded. The one query escaper of the code base.
std::string QueryEscape(std::string_view s);
// Undoes the percent-encoding of `s` (and, for query text, "+" as a space).
// A malformed escape is kept as it stands, as lenient servers read it.
std::string Unescape(std::string_view s, bool plus_is_space);
// An application/x-www-form-urlencoded body of the pairs, in their order.
std::string EncodeForm(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// A path segment made from a name (an account, a namespace, an object...):
// the name escaped as one segment (PathEscape), so that no name can change
// which resource a request addresses. Refuses the empty name and the names
// "." and "..": `invalid WHAT name "..": must not be "." or ".."`. Every
// name that enters a request path goes through this function (or
// PathSegments).
Result<std::string> PathSegment(std::string_view what, std::string_view name);
// A name whose "/" separate segments (a nested repository "team/app"):
// each part a PathSegment, joined by "/". Refuses a name with an empty,
// "." or ".." part (so "a//b", "a/" and "a/../b" never reach a server).
Result<std::string> PathSegments(std::string_view what, std::string_view name);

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
