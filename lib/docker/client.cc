/*
 * Talks to a container engine over its HTTP API. The Client methods describe a call as a Request
 * and pass it to Send, Call, CallJSON or Hijack, which all end in RoundTrip. RoundTrip dials a new
 * connection for each request and hands it on: to a BodyReader that streams the answer, or to a
 * HijackedConn for raw traffic in both directions. Whoever holds that object holds the connection.
 * The state that calls share is the API version, settled on first need and guarded by mu_.
 * EncodeAuth and ReadJSONMessages work without a Client.
 */
#include "lib/docker/client.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "lib/http/beast_stream.h"
#include "lib/http/url.h"
#include "lib/json/base64.h"
#include "lib/json/parse.h"

namespace qo::docker {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

// Beast's synchronous stream concept over a Conn; it keeps the last
// transport error so the caller can report it instead of a generic code.
std::unique_ptr<::qo::http::BeastStream> StreamOver(Conn& c) {
  // Both callbacks hold a reference to the Conn, so it must outlive the stream. Moving the
  // unique_ptr that owns the Conn does no harm, since the Conn itself stays where it is.
  return std::make_unique<::qo::http::BeastStream>([&c](std::span<char> b) { return c.Read(b); },
                                                   [&c](std::string_view d) { return c.Write(d); });
}

// Writes each filter's values as the keys of an object: label with a and b becomes
// {"label":{"a":true,"b":true}}. A value given twice appears once.
std::string FiltersJSON(const Filters& filters) {
  json::Value v = json::Value::object();
  for (const auto& [k, vals] : filters) {
    json::Value m = json::Value::object();
    for (const auto& x : vals) m[x] = true;
    v[k] = std::move(m);
  }
  return v.dump();
}

// Builds the error for an answer of status 400 or above. The text is the "message" of a JSON body,
// else the raw body without its trailing line breaks, else the status with its standard reason,
// such as "404 Not Found".
Error EngineError(int status, std::string_view body) {
  std::string message;
  if (auto v = json::Parse(body); v && v->is_object()) {
    if (auto m = v->find("message"); m != v->end() && m->is_string()) message = m->get<std::string>();
  }
  if (message.empty()) {
    message = std::string(body);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (message.empty()) message = fmt::format("{} {}", status, http::obsolete_reason(static_cast<http::status>(status)));
  }
  // Statuses not listed below, the 5xx ones among them, are reported as kSystem.
  const ErrorKind* kind = &kSystem;
  switch (status) {
    case 400: kind = &kInvalidParameter; break;
    case 401: kind = &kUnauthorized; break;
    case 403: kind = &kForbidden; break;
    case 404: kind = &kNotFound; break;
    case 409: kind = &kConflict; break;
    default: break;
  }
  // The payload lets callers read the status and the bare message without taking the error text
  // apart.
  auto payload = std::make_shared<APIError>();
  payload->status = status;
  payload->message = message;
  return New(fmt::format("Error response from daemon: {}", message)).WithKind(*kind).WithPayload(payload);
}

// Splits a version into numbers and stops at the first character that is neither digit nor dot:
// "1.41-rc1" gives {1, 41}. A trailing dot adds no part, and text without a leading number gives
// {0}.
std::vector<int> VersionParts(std::string_view v) {
  std::vector<int> parts;
  int cur = 0;
  bool any = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      cur = cur * 10 + (c - '0');
      any = true;
    } else if (c == '.') {
      parts.push_back(cur);
      cur = 0;
      any = false;
    } else {
      break;
    }
  }
  if (any || parts.empty()) parts.push_back(cur);
  return parts;
}

const char* Bool(bool b) { return b ? "1" : "0"; }

// Shared by ExecCreate and NetworkCreate, which need just the new object's id from the answer.
struct IDResponse {
  std::string ID;
  static constexpr auto kFields = json::Fields(json::Field(&IDResponse::ID, "Id"));
};

// The engine wraps the volume list in an object, unlike the image, container and network lists,
// which are decoded as plain arrays.
struct VolumeListResponse {
  std::vector<Volume> Volumes;
  static constexpr auto kFields = json::Fields(json::Field(&VolumeListResponse::Volumes, "Volumes"));
};

}  // namespace

// Compares part by part as numbers, so 1.9 is below 1.41, where a text comparison would say the
// opposite. Missing parts count as 0, which makes "1.41" equal to "1.41.0".
int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = VersionParts(a);
  auto pb = VersionParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int x = i < pa.size() ? pa[i] : 0;
    int y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// BodyReader

struct BodyReader::Impl {
  // Declared before the stream, which refers to it: members are destroyed in reverse order, so the
  // stream goes first.
  std::unique_ptr<Conn> conn;
  // Holds bytes received but not yet parsed. It has to stay the same buffer from the header
  // through all body reads, or body bytes that came along with the header would be lost.
  beast::flat_buffer buffer;
  std::unique_ptr<::qo::http::BeastStream> stream;
  // With buffer_body the parser stores no body of its own; it writes into whatever memory Read
  // points it at.
  http::response_parser<http::buffer_body> parser;
  bool done = false;
};

BodyReader::BodyReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
BodyReader::~BodyReader() = default;

int BodyReader::StatusCode() const { return static_cast<int>(impl_->parser.get().result_int()); }

// Gives an empty string for a header that is absent, which callers cannot tell from one with an
// empty value. Beast compares header names without regard to case.
std::string BodyReader::Header(std::string_view name) const {
  const auto& h = impl_->parser.get();
  auto it = h.find(beast::string_view(name.data(), name.size()));
  if (it == h.end()) return {};
  return std::string(it->value());
}

// Returns 0 at the end of the body, and also for an empty buf, so a caller that loops until 0 must
// pass a buffer with room.
Result<size_t> BodyReader::Read(std::span<char> buf) {
  Impl& im = *impl_;
  if (buf.empty()) return size_t{0};
  while (!im.done) {
    // An answer without a body is complete as soon as its header is parsed, so this is checked
    // before reading.
    if (im.parser.is_done()) {
      im.done = true;
      break;
    }
    auto& body = im.parser.get().body();
    // The parser moves body.data forward and lowers body.size as it fills the caller's buffer.
    // With 100 bytes offered and 30 left over afterwards, 70 were received.
    body.data = buf.data();
    body.size = buf.size();
    boost::system::error_code ec;
    http::read(*im.stream, im.buffer, im.parser, ec);
    size_t got = buf.size() - im.parser.get().body().size;
    // This code says that the buffer is full while more body follows, which is normal here; the
    // next call offers a fresh buffer.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      // When the context has ended, the transport error is just a consequence, so the context's
      // error is reported instead.
      if (auto err = im.conn->Ctx().Err()) return Fail(*err);
      return Fail(Wrap(im.stream->ErrorFor(ec), "reading the engine's answer"));
    }
    // Zero bytes without an error do not yet mean the end, because 0 is the caller's end mark. The
    // loop goes round again and lets the parser decide.
    if (got > 0) return got;
  }
  return size_t{0};
}

Result<std::string> BodyReader::ReadAll() {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // A failure part way through drops what was collected, so the caller gets the whole body or an
    // error.
    size_t n = QO_TRY(Read(buf));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

// ---------------------------------------------------------------------------
// HijackedConn

HijackedConn::HijackedConn(std::unique_ptr<Conn> conn, std::string leftover)
    : conn_(std::move(conn)), leftover_(std::move(leftover)) {}
HijackedConn::~HijackedConn() = default;

Result<size_t> HijackedConn::Read(std::span<char> buf) {
  // Bytes that arrived together with the answer's header already belong to the raw stream and come
  // first. The call returns them without touching the connection, even if buf has room for more.
  if (pos_ < leftover_.size()) {
    size_t n = std::min(buf.size(), leftover_.size() - pos_);
    std::memcpy(buf.data(), leftover_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Leftover bytes are still handed out after Close; this failure comes once they are used up.
  if (!conn_) return Fail("use of closed network connection");
  return conn_->Read(buf);
}

Status HijackedConn::Write(std::string_view data) {
  if (!conn_) return Fail("use of closed network connection");
  return conn_->Write(data);
}

Status HijackedConn::CloseWrite() {
  if (!conn_) return Fail("use of closed network connection");
  return conn_->CloseWrite();
}

// Releases the connection. Later writes fail with an error rather than reaching a null pointer,
// and closing twice has no effect.
void HijackedConn::Close() { conn_.reset(); }

// ---------------------------------------------------------------------------
// Client

Client::Client(Endpoint endpoint) : endpoint_(std::move(endpoint)) {
  // A version fixed by the endpoint fills version_ at once, so APIVersion returns it without
  // asking the engine.
  if (!endpoint_.api_version.empty()) version_ = endpoint_.api_version;
}

Result<std::unique_ptr<Client>> Client::FromEnv(const EnvOptions& opts) {
  auto ep = EndpointFromEnv(opts);
  if (!ep) return Fail(Wrap(ep.error(), "failed to create docker client"));
  return std::make_unique<Client>(std::move(*ep));
}

// Sends one request and reads the answer's header. Status 400 and above becomes an error;
// otherwise the body is left unread in the returned reader. With upgrade set, a switched
// connection goes to *hijacked, early bytes go to *leftover, and the returned reader is null. Both
// pointers must be valid in that case and are not used otherwise.
Result<std::unique_ptr<BodyReader>> Client::RoundTrip(const ctx::Ctx& ctx, const Request& req, bool upgrade,
                                                      std::unique_ptr<Conn>* hijacked, std::string* leftover) {
  std::string target;
  if (req.versioned) {
    // The first versioned request may send a ping from here, which enters RoundTrip again. That
    // inner call is unversioned, so the nesting stops there.
    std::string version = QO_TRY(APIVersion(ctx));
    target = "/v" + version;
  }
  target += req.path;
  // The first pair follows '?', later ones '&'. A key may repeat, as ImageSave does with "names".
  char sep = '?';
  for (const auto& [k, v] : req.query) {
    target += sep;
    target += qo::http::QueryEscape(k);
    target += '=';
    target += qo::http::QueryEscape(v);
    sep = '&';
  }

  auto conn = QO_TRY(Conn::Dial(ctx, endpoint_));
  auto impl = std::make_unique<BodyReader::Impl>();
  // The stream is tied to the Conn while the local variable still owns it; ownership moves into
  // impl once the header is read. Until then an early return drops both.
  impl->stream = StreamOver(*conn);
  ::qo::http::BeastStream& stream = *impl->stream;
  // Prefers the context's error, so that a cancelled call is reported as cancelled and not as a
  // broken connection.
  auto fail = [&](const boost::system::error_code& ec, std::string_view what) -> Error {
    if (auto err = ctx.Err()) return *err;
    return Wrap(stream.ErrorFor(ec), what);
  };

  auto parsed = QO_TRY(ParseHost(endpoint_.host, endpoint_.tls.has_value()));
  // A unix socket has no host name, yet HTTP/1.1 requires a Host header, so a fixed word fills it.
  std::string host_header = parsed.scheme == "unix" ? "docker" : parsed.hostname + ":" + parsed.port;
  http::request<http::string_body> r{http::string_to_verb(req.method), target, 11};
  r.set(http::field::host, host_header);
  r.set(http::field::user_agent, "qo-docker-client");
  // Set before the content type defaults below, which apply only if the caller gave none. The
  // upgrade headers come afterwards and replace any the caller set.
  for (const auto& [k, v] : req.headers) r.set(k, v);
  if (upgrade) {
    r.set(http::field::connection, "Upgrade");
    r.set(http::field::upgrade, "tcp");
  }
  boost::system::error_code ec;
  if (req.body_source != nullptr) {
    if (r.find(http::field::content_type) == r.end()) r.set(http::field::content_type, "application/x-tar");
    // The length of a streamed body is not known in advance, so it goes out in chunks as the
    // source yields them.
    r.set(http::field::transfer_encoding, "chunked");
    http::request_serializer<http::string_body> sr(r);
    // Sends the header alone; the body is written by hand in the loop below.
    http::write_header(stream, sr, ec);
    if (ec) return Fail(fail(ec, "sending the request"));
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = req.body_source->Read(buf);
      // Leaving without the last chunk drops the connection in the middle of the body, so the
      // engine cannot take the partial upload for a complete one.
      if (!n) return Fail(n.error());
      // An empty read is the end of the source. It must not be sent as a chunk, because a chunk of
      // length zero is what ends the body.
      if (*n == 0) break;
      net::write(stream, http::make_chunk(net::buffer(buf.data(), *n)), ec);
      if (ec) {
        // The engine may have answered early (an error) and closed its side.
        if (auto err = ctx.Err()) return Fail(*err);
        break;
      }
    }
    if (!ec) net::write(stream, http::make_chunk_last(), ec);
    if (ec && ctx.Err()) return Fail(*ctx.Err());
    // A failed write is forgotten on purpose: the engine's answer, read next, may explain why it
    // stopped listening. If there is no answer, reading the header fails and that error is
    // returned.
    ec = {};
  } else {
    if (!req.body.empty()) {
      if (r.find(http::field::content_type) == r.end()) r.set(http::field::content_type, "application/json");
      r.body() = req.body;
    }
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    r.prepare_payload();
    http::write(stream, r, ec);
    if (ec) return Fail(fail(ec, "sending the request"));
  }

  // Beast limits the size of a body by default, which image archives and long logs would exceed.
  impl->parser.body_limit(boost::none);
  impl->parser.header_limit(1 << 20);
  http::read_header(stream, impl->buffer, impl->parser, ec);
  if (ec) return Fail(fail(ec, "reading the engine's answer"));
  int status = static_cast<int>(impl->parser.get().result_int());
  impl->conn = std::move(conn);
  // Either status counts as a switched connection. What the buffer holds beyond the header is the
  // start of the raw stream and has to be saved before impl is destroyed.
  if (upgrade && (status == 101 || status == 200)) {
    *leftover = beast::buffers_to_string(impl->buffer.data());
    *hijacked = std::move(impl->conn);
    return std::unique_ptr<BodyReader>();
  }
  std::unique_ptr<BodyReader> reader(new BodyReader(std::move(impl)));
  if (status >= 400) {
    std::string body;
    std::vector<char> buf(16 * 1024);
    // The size is checked before each read, so the text can pass 1 MiB by up to one 16 KiB buffer.
    // A read that fails just ends the loop, since the status alone is enough to build an error.
    while (body.size() < (1 << 20)) {
      auto n = reader->Read(buf);
      if (!n || *n == 0) break;
      body.append(buf.data(), *n);
    }
    return Fail(EngineError(status, body));
  }
  return reader;
}

Result<std::unique_ptr<BodyReader>> Client::Send(const ctx::Ctx& ctx, const Request& req) {
  return RoundTrip(ctx, req, false, nullptr, nullptr);
}

// For answers wanted as a whole. The reader, and the connection with it, is released on return.
Result<std::string> Client::Call(const ctx::Ctx& ctx, const Request& req) {
  auto reader = QO_TRY(Send(ctx, req));
  return reader->ReadAll();
}

template <typename T>
Result<T> Client::CallJSON(const ctx::Ctx& ctx, const Request& req) {
  // The whole answer is in memory before parsing starts, so this does not suit streams that stay
  // open.
  std::string body = QO_TRY(Call(ctx, req));
  auto v = json::Parse(body);
  if (!v) return Fail(Wrap(v.error(), "decoding the engine's answer"));
  auto out = json::FromJSON<T>(std::move(*v));
  if (!out) return Fail(Wrap(out.error(), "decoding the engine's answer"));
  return out;
}

Result<std::unique_ptr<HijackedConn>> Client::Hijack(const ctx::Ctx& ctx, const Request& req) {
  std::unique_ptr<Conn> conn;
  std::string leftover;
  auto reader = QO_TRY(RoundTrip(ctx, req, true, &conn, &leftover));
  // Error statuses have already failed inside RoundTrip. This catches the rest, such as 204, where
  // RoundTrip returns a reader and leaves conn empty.
  if (!conn) return Fail(Errorf("the engine did not switch protocols (status {})", reader->StatusCode()));
  return std::unique_ptr<HijackedConn>(new HijackedConn(std::move(conn), std::move(leftover)));
}

Result<PingResult> Client::Ping(const ctx::Ctx& ctx) {
  // Must stay unversioned: APIVersion calls Ping to learn the version, and a versioned ping would
  // call APIVersion again without end.
  auto reader = QO_TRY(Send(ctx, {.method = "GET", .path = "/_ping", .versioned = false}));
  PingResult p;
  p.APIVersion = reader->Header("API-Version");
  p.OSType = reader->Header("OSType");
  p.Experimental = reader->Header("Docker-Experimental") == "true";
  QO_TRY(reader->ReadAll());
  return p;
}

// Returns the version for request paths, asking the engine the first time. A failed ping stores
// nothing, so the next call tries again.
Result<std::string> Client::APIVersion(const ctx::Ctx& ctx) {
  {
    // The lock covers only the look at version_ and is released before the ping, so other callers
    // are not held up by the network.
    std::lock_guard lock(mu_);
    if (!version_.empty()) return version_;
  }
  auto ping = QO_TRY(Ping(ctx));
  // An engine that does not name its version is taken to speak 1.24. A version above
  // kMaxAPIVersion is lowered to it, and an older one is used as it is.
  std::string v = ping.APIVersion.empty() ? "1.24" : ping.APIVersion;
  if (CompareVersions(v, kMaxAPIVersion) > 0) v = kMaxAPIVersion;
  std::lock_guard lock(mu_);
  // Several threads may have pinged at the same time. The first one to store its result wins, and
  // the others return that value too.
  if (version_.empty()) version_ = v;
  return version_;
}

Result<ServerVersion> Client::Version(const ctx::Ctx& ctx) {
  return CallJSON<ServerVersion>(ctx, {.path = "/version"});
}

// Returns the parsed JSON as it came instead of mapping it to a struct.
Result<json::Value> Client::Info(const ctx::Ctx& ctx) {
  std::string body = QO_TRY(Call(ctx, {.path = "/info"}));
  auto v = json::Parse(body);
  if (!v) return Fail(Wrap(v.error(), "decoding the engine's answer"));
  return std::move(*v);
}

// Images ---------------------------------------------------------------------

Result<ImageInspectResult> Client::ImageInspect(const ctx::Ctx& ctx, std::string_view image) {
  return CallJSON<ImageInspectResult>(ctx,
                                      {.path = "/images/" + QO_TRY(qo::http::PathSegments("image", image)) + "/json"});
}

Result<std::unique_ptr<BodyReader>> Client::ImagePull(const ctx::Ctx& ctx, std::string_view ref,
                                                      const PullOptions& opts) {
  // fromImage carries the name, tag the tag or digest.
  std::string image(ref);
  std::string tag;
  if (auto at = image.find('@'); at != std::string::npos) {
    // The digest is looked for first because it contains a colon itself: "alpine@sha256:ab" gives
    // the image "alpine" and the tag "sha256:ab".
    tag = image.substr(at + 1);
    image.resize(at);
  } else if (auto colon = image.rfind(':'); colon != std::string::npos && image.find('/', colon) == std::string::npos) {
    // A colon counts as a tag mark only with no slash after it. "localhost:5000/app" keeps its
    // port and has no tag, while "localhost:5000/app:v1" gives the tag "v1".
    tag = image.substr(colon + 1);
    image.resize(colon);
  }
  Request req{.method = "POST", .path = "/images/create", .query = {{"fromImage", image}}};
  if (!tag.empty()) req.query.emplace_back("tag", tag);
  if (!opts.platform.empty()) req.query.emplace_back("platform", opts.platform);
  if (!opts.registry_auth.empty()) req.headers.emplace_back("X-Registry-Auth", opts.registry_auth);
  // The reader carries the progress messages. A pull can still fail after a good status, so the
  // caller has to read the stream, for instance with ReadJSONMessages, to learn how it ended.
  return Send(ctx, req);
}

// Reads messages separated by line breaks until the stream ends and fails at the first one that
// reports an error. Without keep the result is empty and the call serves to wait and to detect
// errors.
Result<std::vector<JSONMessage>> ReadJSONMessages(tar::Source& stream, bool keep) {
  std::vector<JSONMessage> out;
  std::string pending;
  std::vector<char> buf(32 * 1024);
  auto handle = [&](std::string_view line) -> Status {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) return Ok();
    auto v = json::Parse(line);
    if (!v) return Fail(Wrap(v.error(), "decoding the engine's progress"));
    auto msg = json::FromJSON<JSONMessage>(*v);
    if (!msg) return Fail(Wrap(msg.error(), "decoding the engine's progress"));
    // The error text may be found only in errorDetail.message, so that is consulted when Error is
    // empty.
    if (msg->Error.empty() && v->is_object()) {
      if (auto d = v->find("errorDetail"); d != v->end() && d->is_object()) {
        if (auto m = d->find("message"); m != d->end() && m->is_string()) msg->Error = m->get<std::string>();
      }
    }
    // Stops reading at once; messages kept so far are dropped with the result.
    if (!msg->Error.empty()) return Fail(New(msg->Error));
    if (keep) out.push_back(std::move(*msg));
    return Ok();
  };
  for (;;) {
    size_t n = QO_TRY(stream.Read(buf));
    if (n == 0) break;
    pending.append(buf.data(), n);
    size_t start = 0;
    // A read can end in the middle of a message, so only the parts closed by a line break are
    // handled. The views point into pending, which must not change until this loop is over.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      QO_TRY(handle(std::string_view(pending).substr(start, nl - start)));
    }
    // Keeps the unfinished tail for the next read: after {"a":1}, a line break and {"b, the text
    // {"b remains.
    pending.erase(0, start);
  }
  // The last message may come without a line break; an empty remainder is skipped by handle.
  QO_TRY(handle(pending));
  return out;
}

Result<std::vector<JSONMessage>> Client::ImageLoad(const ctx::Ctx& ctx, tar::Source& archive) {
  // The archive is streamed from its source, so its size does not matter for memory. Load errors
  // sent as messages after a good status surface in ReadJSONMessages.
  auto reader = QO_TRY(Send(ctx, {.method = "POST", .path = "/images/load", .query = {{"quiet", "1"}},
                                  .body_source = &archive}));
  return ReadJSONMessages(*reader);
}

Result<std::unique_ptr<BodyReader>> Client::ImageSave(const ctx::Ctx& ctx, const std::vector<std::string>& images) {
  Request req{.path = "/images/get"};
  // Repeats the key for each image, as in names=a&names=b, so that one archive holds them all.
  for (const auto& i : images) req.query.emplace_back("names", i);
  return Send(ctx, req);
}

Status Client::ImageTag(const ctx::Ctx& ctx, std::string_view source, std::string_view target) {
  std::string repo(target);
  std::string tag;
  // The same rule as in ImagePull: a colon followed by a slash belongs to a registry port and
  // stays in the repository name.
  if (auto colon = repo.rfind(':'); colon != std::string::npos && repo.find('/', colon) == std::string::npos) {
    tag = repo.substr(colon + 1);
    repo.resize(colon);
  }
  Request req{.method = "POST",
              .path = "/images/" + QO_TRY(qo::http::PathSegments("image", source)) + "/tag",
              .query = {{"repo", repo}}};
  if (!tag.empty()) req.query.emplace_back("tag", tag);
  QO_TRY(Call(ctx, req));
  return Ok();
}

Result<std::vector<ImageDeleteItem>> Client::ImageRemove(const ctx::Ctx& ctx, std::string_view image, bool force,
                                                         bool prune_children) {
  // The engine's flag has the opposite sense of prune_children, so true is sent as noprune=0.
  return CallJSON<std::vector<ImageDeleteItem>>(
      ctx, {.method = "DELETE",
            .path = "/images/" + QO_TRY(qo::http::PathSegments("image", image)),
            .query = {{"force", Bool(force)}, {"noprune", Bool(!prune_children)}}});
}

Result<std::vector<ImageSummary>> Client::ImageList(const ctx::Ctx& ctx, bool all, const Filters& filters) {
  Request req{.path = "/images/json", .query = {{"all", Bool(all)}}};
  if (!filters.empty()) req.query.emplace_back("filters", FiltersJSON(filters));
  return CallJSON<std::vector<ImageSummary>>(ctx, req);
}

// Containers -----------------------------------------------------------------

Result<ContainerCreateResponse> Client::ContainerCreate(const ctx::Ctx& ctx, const ContainerConfig& config,
                                                        const HostConfig* host_config,
                                                        const NetworkingConfig* networking, std::string_view name,
                                                        std::string_view platform) {
  // The container's own settings form the top level of the body, with the host and network
  // settings nested beside them. A null pointer leaves its key out altogether.
  json::OrderedValue body = json::ToJSON(config);
  if (host_config != nullptr) body["HostConfig"] = json::ToJSON(*host_config);
  if (networking != nullptr) body["NetworkingConfig"] = json::ToJSON(*networking);
  Request req{.method = "POST", .path = "/containers/create", .body = body.dump()};
  if (!name.empty()) req.query.emplace_back("name", std::string(name));
  if (!platform.empty()) req.query.emplace_back("platform", std::string(platform));
  return CallJSON<ContainerCreateResponse>(ctx, req);
}

Status Client::ContainerStart(const ctx::Ctx& ctx, std::string_view id) {
  QO_TRY(Call(ctx,
              {.method = "POST", .path = "/containers/" + QO_TRY(qo::http::PathSegment("container", id)) + "/start"}));
  return Ok();
}

// The engine finishes its answer when the container meets the condition, so the call can last as
// long as the container runs; ctx is the way to end it early.
Result<WaitResponse> Client::ContainerWait(const ctx::Ctx& ctx, std::string_view id, std::string_view condition) {
  Request req{.method = "POST", .path = "/containers/" + QO_TRY(qo::http::PathSegment("container", id)) + "/wait"};
  if (!condition.empty()) req.query.emplace_back("condition", std::string(condition));
  return CallJSON<WaitResponse>(ctx, req);
}

Result<std::unique_ptr<BodyReader>> Client::ContainerLogs(const ctx::Ctx& ctx, std::string_view id,
                                                          const LogsOptions& opts) {
  // The bytes reach the caller as the engine sends them; nothing here separates stdout from
  // stderr. With follow the engine keeps the answer open for new output.
  Request req{.path = "/containers/" + QO_TRY(qo::http::PathSegment("container", id)) + "/logs",
              .query = {{"stdout", Bool(opts.stdout)},
                        {"stderr", Bool(opts.stderr)},
                        {"follow", Bool(opts.follow)},
                        {"timestamps", Bool(opts.timestamps)}}};
  if (!opts.tail.empty()) req.query.emplace_back("tail", opts.tail);
  if (!opts.since.empty()) req.query.emplace_back("since", opts.since);
  return Send(ctx, req);
}

Result<std::unique_ptr<HijackedConn>> Client::ContainerAttach(const ctx::Ctx& ctx, std::string_view id,
                                                              const AttachOptions& opts) {
  // The options are sent as query flags, and the returned connection then carries the container's
  // streams directly.
  return Hijack(ctx, {.method = "POST",
                      .path = "/containers/" + QO_TRY(qo::http::PathSegment("container", id)) + "/attach",
                      .query = {{"stream", Bool(opts.stream)},
                                {"stdin", Bool(opts.stdin)},
                                {"stdout", Bool(opts.stdout)},
                                {"stderr", Bool(opts.stderr)},
                                {"logs", Bool(opts.logs)}}});
}

Result<ContainerJSON> Client::ContainerInspect(const ctx::Ctx& ctx, std::string_view id) {
  return CallJSON<ContainerJSON>(ctx,
                                 {.path = "/containers/" + QO_TRY(qo::http::PathSegment("container", id)) + "/json"});
}

Result<std::vector<ContainerSummary>> Client::ContainerList(const ctx::Ctx& ctx, const ContainerListOptions& opts) {
  Request req{.path = "/containers/json", .query = {{"all", Bool(opts.all)}}};
  if (!opts.filters.empty()) req.query.emplace_back("filters", FiltersJSON(opts.filters));
  return CallJSON<std::vector<ContainerSummary>>(ctx, req);
}

Status Client::ContainerStop(const ctx::Ctx& ctx, std::string_view id, std::optional<int> timeout_seconds) {
  Request req{.method = "POST", .path = "/containers/" + QO_TRY(qo::http::PathSegment("container", id)) + "/stop"};
  // An absent timeout leaves the choice to the engine, which is not the same as 0, sent as t=0.
  if (timeout_seconds) req.query.emplace_back("t", std::to_string(*timeout_seconds));
  QO_TRY(Call(ctx, req));
  return Ok();
}

Status Client::ContainerKill(const ctx::Ctx& ctx, std::string_view id, std::string_view signal) {
  Request req{.method = "POST", .path = "/containers/" + QO_TRY(qo::http::PathSegment("container", id)) + "/kill"};
  // Without a signal the parameter is left out and the engine uses its default.
  if (!signal.empty()) req.query.emplace_back("signal", std::string(signal));
  QO_TRY(Call(ctx, req));
  return Ok();
}

Status Client::ContainerRemove(const ctx::Ctx& ctx, std::string_view id, bool force, bool remove_volumes) {
  // The link flag is fixed at 0, so the request removes the container itself and not a link to it.
  QO_TRY(Call(ctx, {.method = "DELETE",
                    .path = "/containers/" + QO_TRY(qo::http::PathSegment("container", id)),
                    .query = {{"force", Bool(force)}, {"v", Bool(remove_volumes)}, {"link", "0"}}}));
  return Ok();
}

Result<std::pair<std::unique_ptr<BodyReader>, PathStat>> Client::CopyFromContainer(const ctx::Ctx& ctx,
                                                                                    std::string_view id,
                                                                                    std::string_view path) {
  auto reader = QO_TRY(Send(ctx, {.path = "/containers/" + QO_TRY(qo::http::PathSegment("container", id)) + "/archive",
                                  .query = {{"path", std::string(path)}}}));
  // The path's details travel in a header as base64 JSON, while the body is the archive. They are
  // optional: if the header is absent or cannot be decoded, stat keeps its defaults and the
  // archive is still returned.
  PathStat stat;
  std::string encoded = reader->Header("X-Docker-Container-Path-Stat");
  if (!encoded.empty()) {
    auto decoded = json::DecodeBase64(encoded);
    if (!decoded.bad_at) {
      std::string text(decoded.bytes.begin(), decoded.bytes.end());
      if (auto v = json::Parse(text); v) {
        if (auto s = json::FromJSON<PathStat>(*v)) stat = std::move(*s);
      }
    }
  }
  return std::make_pair(std::move(reader), std::move(stat));
}

Status Client::CopyToContainer(const ctx::Ctx& ctx, std::string_view id, std::string_view path,
                               tar::Source& archive, const CopyToContainerOptions& opts) {
  Request req{.method = "PUT",
              .path = "/containers/" + QO_TRY(qo::http::PathSegment("container", id)) + "/archive",
              .query = {{"path", std::string(path)}},
              .body_source = &archive};
  // The engine's flag forbids what the option allows, so it is sent unless the caller asked for
  // overwriting.
  if (!opts.allow_overwrite_dir_with_file) req.query.emplace_back("noOverwriteDirNonDir", "true");
  if (opts.copy_uid_gid) req.query.emplace_back("copyUIDGID", "true");
  QO_TRY(Call(ctx, req));
  return Ok();
}

// Exec -----------------------------------------------------------------------

Result<std::string> Client::ExecCreate(const ctx::Ctx& ctx, std::string_view container, const ExecConfig& config) {
  // Marshal can fail, and then nothing is sent.
  auto body = QO_TRY(json::Marshal(config));
  auto r = QO_TRY(CallJSON<IDResponse>(
      ctx, {.method = "POST",
            .path = "/containers/" + QO_TRY(qo::http::PathSegment("container", container)) + "/exec",
            .body = body}));
  return r.ID;
}

Result<std::unique_ptr<HijackedConn>> Client::ExecAttach(const ctx::Ctx& ctx, std::string_view exec_id, bool tty) {
  // Starting the command and attaching to it are a single request, so no output is missed in
  // between. The doubled braces are fmt escapes; with tty set the body is
  // {"Detach":false,"Tty":true}.
  return Hijack(ctx, {.method = "POST",
                      .path = "/exec/" + QO_TRY(qo::http::PathSegment("exec", exec_id)) + "/start",
                      .body = fmt::format(R"({{"Detach":false,"Tty":{}}})", tty ? "true" : "false")});
}

Result<ExecInspectResult> Client::ExecInspect(const ctx::Ctx& ctx, std::string_view exec_id) {
  return CallJSON<ExecInspectResult>(ctx,
                                     {.path = "/exec/" + QO_TRY(qo::http::PathSegment("exec", exec_id)) + "/json"});
}

// Networks -------------------------------------------------------------------

Result<std::string> Client::NetworkCreate(const ctx::Ctx& ctx, const NetworkCreateRequest& create) {
  auto body = QO_TRY(json::Marshal(create));
  auto r = QO_TRY(CallJSON<IDResponse>(ctx, {.method = "POST", .path = "/networks/create", .body = body}));
  return r.ID;
}

Result<NetworkResource> Client::NetworkInspect(const ctx::Ctx& ctx, std::string_view id) {
  return CallJSON<NetworkResource>(ctx, {.path = "/networks/" + QO_TRY(qo::http::PathSegment("network", id))});
}

Result<std::vector<NetworkResource>> Client::NetworkList(const ctx::Ctx& ctx, const Filters& filters) {
  Request req{.path = "/networks"};
  if (!filters.empty()) req.query.emplace_back("filters", FiltersJSON(filters));
  return CallJSON<std::vector<NetworkResource>>(ctx, req);
}

Status Client::NetworkRemove(const ctx::Ctx& ctx, std::string_view id) {
  QO_TRY(Call(ctx, {.method = "DELETE", .path = "/networks/" + QO_TRY(qo::http::PathSegment("network", id))}));
  return Ok();
}

Status Client::NetworkConnect(const ctx::Ctx& ctx, std::string_view network, std::string_view container,
                              const EndpointSettings* settings) {
  json::OrderedValue body = json::OrderedValue::object();
  body["Container"] = std::string(container);
  // Without settings the key is left out, and the engine picks the endpoint's configuration.
  if (settings != nullptr) body["EndpointConfig"] = json::ToJSON(*settings);
  QO_TRY(Call(ctx, {.method = "POST",
                    .path = "/networks/" + QO_TRY(qo::http::PathSegment("network", network)) + "/connect",
                    .body = body.dump()}));
  return Ok();
}

Status Client::NetworkDisconnect(const ctx::Ctx& ctx, std::string_view network, std::string_view container,
                                 bool force) {
  json::OrderedValue body = json::OrderedValue::object();
  body["Container"] = std::string(container);
  // Sent as a JSON boolean in the body, unlike the force flags of the remove calls, which are "1"
  // or "0" in the query.
  body["Force"] = force;
  QO_TRY(Call(ctx, {.method = "POST",
                    .path = "/networks/" + QO_TRY(qo::http::PathSegment("network", network)) + "/disconnect",
                    .body = body.dump()}));
  return Ok();
}

// Volumes --------------------------------------------------------------------

Result<Volume> Client::VolumeCreate(const ctx::Ctx& ctx, const VolumeCreateRequest& create) {
  auto body = QO_TRY(json::Marshal(create));
  return CallJSON<Volume>(ctx, {.method = "POST", .path = "/volumes/create", .body = body});
}

Result<Volume> Client::VolumeInspect(const ctx::Ctx& ctx, std::string_view name) {
  return CallJSON<Volume>(ctx, {.path = "/volumes/" + QO_TRY(qo::http::PathSegment("volume", name))});
}

Result<std::vector<Volume>> Client::VolumeList(const ctx::Ctx& ctx, const Filters& filters) {
  Request req{.path = "/volumes"};
  if (!filters.empty()) req.query.emplace_back("filters", FiltersJSON(filters));
  // Takes the list out of its wrapper object, so callers see a plain vector as with the other list
  // calls.
  auto r = QO_TRY(CallJSON<VolumeListResponse>(ctx, req));
  return std::move(r.Volumes);
}

Status Client::VolumeRemove(const ctx::Ctx& ctx, std::string_view name, bool force) {
  QO_TRY(Call(ctx, {.method = "DELETE",
                    .path = "/volumes/" + QO_TRY(qo::http::PathSegment("volume", name)),
                    .query = {{"force", Bool(force)}}}));
  return Ok();
}

// Encodes credentials as a JSON object in base64 for the X-Registry-Auth header. Empty fields are
// left out, so with no credentials at all the encoded text is "{}".
std::string EncodeAuth(std::string_view username, std::string_view password, std::string_view auth,
                       std::string_view server_address, std::string_view identity_token,
                       std::string_view registry_token) {
  json::OrderedValue v = json::OrderedValue::object();
  auto put = [&](const char* key, std::string_view val) {
    if (!val.empty()) v[key] = std::string(val);
  };
  put("username", username);
  put("password", password);
  put("auth", auth);
  put("serveraddress", server_address);
  put("identitytoken", identity_token);
  put("registrytoken", registry_token);
  std::string text = v.dump();
  std::string out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Switches to the URL-safe base64 alphabet, which the engine expects in this header: '+' becomes
  // '-' and '/' becomes '_'.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace qo::docker
