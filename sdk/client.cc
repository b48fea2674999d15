/*
 * Builds HTTP requests from a base URL, sends them, and turns each reply into a decoded result or
 * an error. Call makes the request and passes it to Do, which opens the stream, wraps it in a
 * Reply, lets the error handler judge it, and only then gives the body to the decoder. The body is
 * meant to be read once, so a handler that reads it and still reports success has to put it back.
 * The path and query helpers at the end keep URLs in one normal form.
 */
#include "sdk/client.h"

#include <algorithm>
#include <chrono>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "lib/gofmt/quote.h"
#include "lib/http/status.h"
#include "lib/http/url.h"
#include "sdk/http/request/request.h"

namespace qo::sdk {

Reply::Reply(std::unique_ptr<http::ResponseStream> stream) : stream_(std::move(stream)) {
  head_ = stream_->head();
}

// The body moves into held_, so ReadAll serves it without a stream. The clear is needed because a
// moved-from string has no specified content.
Reply::Reply(http::Response whole) : head_(std::move(whole)) {
  held_ = std::move(head_.body);
  head_.body.clear();
}

// Covers the early exits of Do, where a handler fails or no decoder is given and the body may be
// unread.
Reply::~Reply() {
  if (stream_) stream_->Close();
}

// Held bytes go before the stream and are given out once. For a reply built from a whole response,
// a second call returns an empty string, not an error.
Result<std::string> Reply::ReadAll() {
  read_ = true;
  if (held_) {
    std::string out = std::move(*held_);
    held_.reset();
    return out;
  }
  if (!stream_) return std::string();
  return stream_->ReadAll();
}

// Replaces any held bytes, and the next ReadAll returns these instead of reading the stream.
void Reply::PutBack(std::string bytes) {
  read_ = true;
  held_ = std::move(bytes);
}

Status DefaultErrorHandler::Handle(Reply& reply) const {
  int code = reply.status_code();
  // A success leaves the body unread, so Do can still pass it to the decoder.
  if (code >= 200 && code <= 299) return Ok();
  auto body = reply.ReadAll();
  if (body) {
    auto decoded = json::Unmarshal<errors::Error>(*body);
    // JSON that decodes but leaves the status at 0 is not accepted as an API error; the HTTP code
    // is used below instead.
    if (decoded && decoded->status != 0) return Fail(decoded->ToError());
  }
  // A 404 with a plain text body becomes status 404, title "Not Found" and the text as detail. If
  // reading the body failed, only the detail is missing.
  errors::Error e;
  e.status = code;
  e.title = std::string(http::StatusText(code));
  if (body && !body->empty()) e.detail = std::string(BodyForMessage(*body));
  return Fail(e.ToError());
}

Status HTTPClient::Do(const Request& req, const ResultDecoder& result) const {
  auto stream = http.Open(req.ctx, req.http);
  if (!stream) {
    return Fail(Wrap(stream.error(),
                     fmt::format("failed to perform request with ID: {}", request::IDFromContext(req.ctx))));
  }
  Reply reply(std::move(*stream));
  static const DefaultErrorHandler kDefault;
  const ResponseErrorHandler& handler = error_handler ? *error_handler : kDefault;
  QO_TRY(handler.Handle(reply));
  // Without a decoder the body is not read here, and the Reply's destructor closes the stream.
  if (!result) return Ok();
  std::string body = QO_TRY(reply.ReadAll());
  return result(body);
}

Result<Request> HTTPClient::NewRequestText(const ctx::Ctx& ctx, std::string_view method,
                                           std::string_view prefix, std::string_view path,
                                           std::optional<std::string> body) const {
  std::string joined = JoinPath({prefix, path});
  std::string url = QO_TRY(ResolveReference(base_url, joined));
  Request r;
  r.ctx = ctx;
  r.http.method = std::string(method);
  r.http.url = std::move(url);
  r.http.header.Set("User-Agent", user_agent);
  // An empty string still counts as a body and sets the content type; only nullopt leaves the
  // header out.
  if (body) {
    r.http.body = std::move(*body);
    r.http.header.Set("Content-Type", "application/json");
  }
  return r;
}

std::shared_ptr<Client> HTTPClient::With(const std::vector<ClientModifierFn>& modifiers) const {
  // The modifiers act on a copy, so this client keeps its settings. They run in order, and a later
  // one can override an earlier one.
  auto c = std::make_shared<HTTPClient>(*this);
  for (const auto& m : modifiers) m(*c);
  return c;
}

http::Client DefaultHTTP() {
  http::Options o;
  o.timeout = std::chrono::seconds(10);
  // The ID is added from the request's context, the same context Do reads when it names the ID in
  // a failure.
  o.on_request = [](const ctx::Ctx& ctx, http::Request& req) { request::AddID(ctx, req); };
  return http::Client(std::move(o));
}

std::shared_ptr<HTTPClient> NewClient(const std::vector<ClientModifierFn>& modifiers) {
  auto c = std::make_shared<HTTPClient>();
  // Defaults are set before the modifiers run, so a modifier can replace the handler or the HTTP
  // client.
  c->error_handler = std::make_shared<DefaultErrorHandler>();
  c->http = DefaultHTTP();
  for (const auto& m : modifiers) m(*c);
  return c;
}

Config NewConfig(const std::vector<ConfigOption>& options) {
  Config cfg;
  cfg.client = NewClient();
  for (const auto& o : options) o(cfg);
  return cfg;
}

namespace {

// Go's path.Clean.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // After a trailing slash i equals the size; substr then gives an empty segment, which is
  // skipped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skipped
    } else if (seg == "..") {
      // A ".." removes the segment before it. With none left, a relative path keeps it and a
      // rooted one drops it: a/../../b gives ../b, but /a/../../b gives /b.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

// Empty elements are skipped. For example, "/v1/" and "a/../b?x=../y" join to "/v1//a/../b?x=../y"
// and come out as "/v1/b?x=../y".
std::string JoinPath(const std::vector<std::string_view>& elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return joined;
  // The query is cut off before cleaning, since its slashes and dots are data and must not be
  // folded.
  size_t q = joined.find('?');
  std::string query;
  if (q != std::string::npos) {
    query = joined.substr(q);
    joined.resize(q);
  }
  // Clean turns an empty path into ".", so it is bypassed when only a query is present: "?a=1"
  // stays as it is.
  std::string cleaned = joined.empty() ? std::string() : Clean(joined);
  return cleaned + query;
}

std::string EncodeParams(Params params) {
  // A stable sort keeps the values of a repeated key in their given order: b=2, a=1, b=1 becomes
  // a=1&b=2&b=1.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

Status Call(const Client& client, const ctx::Ctx& ctx, std::string_view method, std::string_view prefix,
            std::string_view path, const ResultDecoder& result) {
  Request req = QO_TRY(client.NewRequest(ctx, method, prefix, path));
  return client.Do(req, result);
}

// Merges the new parameters with those already in the URL and sorts them together: "?b=1" plus a=2
// gives "?a=2&b=1". Repeated keys are kept, existing values first.
Status AddQuery(Request& req, const Params& params) {
  boost::system::result<boost::urls::url> parsed = boost::urls::parse_uri_reference(req.http.url);
  if (!parsed) return Fail(fmt::format("parse {}: invalid URL", gofmt::Quote(req.http.url)));
  boost::urls::url u = *parsed;
  Params all;
  if (u.has_query()) {
    // Values are read decoded, with "+" as a space, because EncodeParams escapes them again; raw
    // values would be escaped twice.
    for (auto p : u.params(boost::urls::encoding_opts(true))) {
      all.emplace_back(std::string(p.key), std::string(p.value));
    }
  }
  all.insert(all.end(), params.begin(), params.end());
  std::string q = EncodeParams(std::move(all));
  if (q.empty()) {
    // Setting an empty query would leave a bare "?" on the URL.
    u.remove_query();
  } else {
    u.set_encoded_query(q);
  }
  req.http.url = std::string(u.buffer());
  return Ok();
}

}  // namespace qo::sdk
