#include "lib/http/client.h"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/url/url.hpp>

#include "lib/gofmt/duration.h"
#include "lib/http/curl_api.h"
#include "lib/http/field_check.h"
#include "lib/http/proxy.h"
#include "lib/http/status.h"
#include "lib/http/url.h"

namespace qo::http {
namespace {

constexpr std::string_view kDefaultUserAgent = "Go-http-client/1.1";
constexpr size_t kMaxIdleSlots = 16;
// How much of a pulled body is buffered before the transfer pauses.
constexpr size_t kPullBuffer = 256 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { Curl().global_init(CURL_GLOBAL_DEFAULT); });
}

// The thread of PreloadCurl, joined by an exit handler: the libraries'
// destructors must not run while it is still initialising them. A child
// forked since has no such thread and does not wait for it.
std::thread* preloader = nullptr;
pid_t preloader_pid = 0;

void JoinPreloader() {
  if (preloader != nullptr && preloader_pid == ::getpid() && preloader->joinable()) preloader->join();
}

// Reads a whole file; false (with errno set) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = std::ferror(f) == 0;
  int err = errno;
  std::fclose(f);
  errno = err;
  return ok;
}

// Go's syscall error texts are the C library's with a lower-case start.
std::string ErrnoText(long err) {
  std::string s = std::strerror(static_cast<int>(err));
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A connection of the built-in HTTP/1.1 transport, which serves plain
// http:// requests made without a proxy: libcurl is not even loaded for them.
struct Conn {
  int fd = -1;
  std::string key;     // the "host:port" it was dialed for
  std::string local;   // "127.0.0.1:40000"
  std::string remote;  // "127.0.0.1:5000"
  bool reused = false;
  Conn() = default;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

constexpr size_t kMaxIdleConns = 32;
// The largest reply head read, as Go's default for MaxResponseHeaderBytes.
constexpr size_t kMaxReplyHead = 10 << 20;
// Bytes asked of a request body's reader at a time, and read from a socket.
constexpr size_t kUploadPiece = 128 * 1024;
constexpr size_t kReceivePiece = 256 * 1024;
// Request bodies up to this size are sent with the head in one write.
constexpr size_t kInlineBody = 16 * 1024;
// Bytes moved between two looks at the context and the limits.
constexpr size_t kStepBudget = 1 << 20;

// "host:port" of a socket address, numerically.
std::string SockAddrText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  return JoinHostPort(host, port);
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

struct InflateDeleter {
  void operator()(z_stream* z) const {
    ::inflateEnd(z);
    delete z;
  }
};

// One multi handle (it owns a connection cache) and one easy handle, used by
// one transfer at a time.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(Curl().multi_init()), easy(Curl().easy_init()) {}
  ~Slot() {
    if (easy) Curl().easy_cleanup(easy);
    if (multi) Curl().multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find(':') != std::string_view::npos || sub.find('%') != std::string_view::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

bool IsSensitiveHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Www-Authenticate") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Cookie2");
}

std::string_view TrimOWS(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// True when a comma-separated header value lists `token`.
bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& v : values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (EqualFold(TrimOWS(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// What the head of a reply decided.
struct Outcome {
  Response head;
  bool redirect = false;
  std::string location;
  std::string redirect_method;
  bool include_body = false;
};

// State of one request/reply exchange on the wire.
struct Hop {
  const Request* req = nullptr;
  bool initial_has_body = false;
  bool initial_replayable = false;
  std::string url;
  bool decompress = false;
  // Reply.
  int status = 0;
  std::string proto;
  std::string reason;
  Header header;
  Header trailer;
  bool head_done = false;
  Outcome outcome;
  const BodySink* sink = nullptr;
  const HeadHook* on_head = nullptr;
  std::shared_ptr<CookieJar> jar;
  // Request body.
  BodyReader reader;
  // An error raised by a callback (reader, sink, head hook).
  std::optional<Error> callback_error;
  // Bytes of the request body handed to curl, and the failure when the
  // reader ends before the declared length.
  int64_t body_sent = 0;
  std::optional<Error> length_error;
  // Pull mode: the body is kept here until read.
  bool pull = false;
  bool paused = false;
  std::string pull_buffer;
  size_t pull_pos = 0;
  // When a byte last moved either way (for the idle limit).
  ctx::Clock::time_point last_byte{};

  void Head();
  // Hands a piece of the reply body to the pulled buffer or the sink; a
  // redirect's body is dropped. A sink's error is kept and returned.
  Status Take(std::string_view data);
};

Status Hop::Take(std::string_view data) {
  if (data.empty() || outcome.redirect) return Ok();
  if (pull) {
    pull_buffer.append(data);
  } else if (sink && *sink) {
    if (auto st = (*sink)(data); !st) {
      callback_error = st.error();
      return Fail(st.error());
    }
  }
  // After the sink: time it spends is not the server's silence.
  last_byte = ctx::Clock::now();
  return Ok();
}

void Hop::Head() {
  head_done = true;
  Response& r = outcome.head;
  r.status_code = status;
  std::string_view text = reason.empty() ? StatusText(status) : std::string_view(reason);
  r.status = text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
  r.proto = proto;
  r.url = url;
  if (decompress && EqualFold(header.Get("Content-Encoding"), "gzip")) {
    header.Del("Content-Encoding");
    header.Del("Content-Length");
  }
  r.header = header;
  if (jar) {
    std::vector<Cookie> cookies;
    for (const std::string& v : header.Values("Set-Cookie")) {
      if (auto c = ParseSetCookie(v)) cookies.push_back(std::move(*c));
    }
    jar->SetCookies(url, cookies);
  }
  // The redirect decision, as Go's http.Client takes it.
  const std::string& m = req->method;
  bool should = false;
  std::string method = m;
  bool include_body = false;
  switch (status) {
    case 301:
    case 302:
    case 303:
      should = true;
      if (m != "GET" && m != "HEAD") method = "GET";
      break;
    case 307:
    case 308: {
      should = true;
      include_body = true;
      if (initial_has_body && !initial_replayable) should = false;
      break;
    }
    default:
      break;
  }
  std::string location = header.Get("Location");
  if (should && req->follow_redirects && !location.empty()) {
    outcome.redirect = true;
    outcome.location = location;
    outcome.redirect_method = method;
    outcome.include_body = include_body;
    return;
  }
  if (on_head && *on_head) {
    if (auto st = (*on_head)(r); !st) callback_error = st.error();
  }
}

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  Hop* hop = static_cast<Hop*>(user);
  size_t len = size * n;
  hop->last_byte = ctx::Clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (hop->head_done) {
    // Trailers.
    if (size_t colon = line.find(':'); colon != std::string_view::npos && !hop->outcome.redirect) {
      hop->trailer.Add(line.substr(0, colon), TrimOWS(line.substr(colon + 1)));
    }
    return len;
  }
  if (line.starts_with("HTTP/")) {
    hop->header = Header();
    hop->reason.clear();
    size_t sp = line.find(' ');
    std::string_view version = line.substr(5, sp == std::string_view::npos ? sp : sp - 5);
    hop->proto = version == "2" || version == "2.0" ? "HTTP/2.0"
                 : version == "3" ? "HTTP/3.0"
                                  : fmt::format("HTTP/{}", version);
    hop->status = 0;
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string code(rest.substr(0, sp2));
      hop->status = std::atoi(code.c_str());
      if (sp2 != std::string_view::npos) {
        std::string_view reason = rest.substr(sp2 + 1);
        while (!reason.empty() && reason.back() == ' ') reason.remove_suffix(1);
        hop->reason = std::string(reason);
      }
    }
    return len;
  }
  if (line.empty()) {
    if (hop->status >= 200 || hop->status == 101) {
      hop->Head();
      if (hop->callback_error) return 0;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  hop->header.Add(line.substr(0, colon), TrimOWS(line.substr(colon + 1)));
  return len;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  Hop* hop = static_cast<Hop*>(user);
  size_t len = size * n;
  if (!hop->head_done) {
    // A reply without a blank line after its head (HTTP/0.9 style); treat
    // the head as complete.
    hop->Head();
    if (hop->callback_error) return 0;
  }
  if (hop->pull && !hop->outcome.redirect && hop->pull_buffer.size() - hop->pull_pos >= kPullBuffer) {
    hop->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  return hop->Take(std::string_view(data, len)) ? len : 0;
}

size_t ReadCallback(char* buf, size_t size, size_t n, void* user) {
  Hop* hop = static_cast<Hop*>(user);
  auto r = hop->reader(buf, size * n);
  if (!r) {
    hop->callback_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  size_t got = std::min(*r, size * n);
  hop->body_sent += static_cast<int64_t>(got);
  hop->last_byte = ctx::Clock::now();
  int64_t want = hop->req->content_length;
  if (got == 0 && want >= 0 && hop->body_sent < want) {
    hop->length_error = Errorf("http: ContentLength={} with Body length {}", want, hop->body_sent);
    return CURL_READFUNC_ABORT;
  }
  return got;
}

// Builds the cause of a failed exchange from curl's result.
Error TransportCause(CURL* easy, CURLcode code, const char* errbuf, const boost::urls::url& url,
                     const std::string& proxy, const std::string& unix_socket,
                     const std::string& server_name) {
  long os_errno = 0;
  Curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  std::string detail = errbuf[0] ? errbuf : Curl().easy_strerror(code);
  auto remote = [&]() -> std::string {
    if (!proxy.empty()) {
      auto p = ParseURL(proxy);
      if (p) return CanonicalAddr(*p);
    }
    char* ip = nullptr;
    long port = 0;
    Curl().easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    Curl().easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip && *ip && port > 0) return JoinHostPort(ip, std::to_string(port));
    return CanonicalAddr(url);
  };
  auto local = [&]() -> std::string {
    char* ip = nullptr;
    long port = 0;
    Curl().easy_getinfo(easy, CURLINFO_LOCAL_IP, &ip);
    Curl().easy_getinfo(easy, CURLINFO_LOCAL_PORT, &port);
    if (ip && *ip) return JoinHostPort(ip, std::to_string(port));
    return "";
  };
  std::string net = unix_socket.empty() ? "tcp" : "unix";
  std::string proxy_prefix = proxy.empty() ? "" : "proxyconnect tcp: ";
  auto tls_alert = [&]() -> std::optional<Error> {
    static constexpr std::pair<std::string_view, std::string_view> kAlerts[] = {
        {"alert certificate required", "remote error: tls: certificate required"},
        {"alert bad certificate", "remote error: tls: bad certificate"},
        {"alert unknown ca", "remote error: tls: unknown certificate authority"},
        {"alert handshake failure", "remote error: tls: handshake failure"},
    };
    for (auto [needle, text] : kAlerts) {
      if (detail.find(needle) != std::string::npos) return Error::Make(std::string(text), {}, kTLS);
    }
    return std::nullopt;
  };
  if (auto alert = tls_alert()) return *alert;
  switch (code) {
    case CURLE_COULDNT_CONNECT: {
      std::string addr = unix_socket.empty() ? remote() : unix_socket;
      std::string reason = os_errno ? ErrnoText(os_errno) : detail;
      const ErrorKind& kind = os_errno == ECONNREFUSED ? kConnectionRefused : kPlainError;
      return Error::Make(fmt::format("{}dial {} {}: connect: {}", proxy_prefix, net, addr, reason),
                         {}, kind);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::Make(fmt::format("dial tcp: lookup {}: no such host", Hostname(url)), {},
                         kHostNotFound);
    case CURLE_COULDNT_RESOLVE_PROXY: {
      std::string host;
      if (auto p = ParseURL(proxy)) host = Hostname(*p);
      return Error::Make(fmt::format("proxyconnect tcp: dial tcp: lookup {}: no such host", host),
                         {}, kHostNotFound);
    }
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Make(fmt::format("{}dial {} {}: i/o timeout", proxy_prefix, net,
                                     unix_socket.empty() ? remote() : unix_socket),
                         {}, kTimeout);
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      Curl().easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      std::string why;
      switch (verify) {
        case 2:
        case 18:
        case 19:
        case 20:
        case 21:
          why = "x509: certificate signed by unknown authority";
          break;
        case 9:
        case 10:
          why = "x509: certificate has expired or is not yet valid";
          break;
        default:
          why = detail;
      }
      if (verify == 62 || detail.find("subject name") != std::string::npos) {
        std::string host = server_name.empty() ? Hostname(url) : server_name;
        why = fmt::format("x509: certificate is not valid for {}", host);
      }
      return Error::Make("tls: failed to verify certificate: " + why, {}, kTLS);
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
      return Error::Make("tls: " + detail, {}, kTLS);
    case CURLE_GOT_NOTHING:
      return Error::Make("EOF", {}, kConnectionDropped);
    case CURLE_PARTIAL_FILE:
      return Error::Make("unexpected EOF", {}, kConnectionDropped);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      long connect_code = 0;
      Curl().easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      if (!proxy.empty() && connect_code >= 300) {
        std::string_view text = StatusText(static_cast<int>(connect_code));
        return Error::Make(text.empty() ? "unknown status code" : std::string(text), {}, kPlainError);
      }
      const char* op = code == CURLE_RECV_ERROR ? "read" : "write";
      if (os_errno) {
        std::string loc = local();
        std::string addrs = loc.empty() ? remote() : loc + "->" + remote();
        return Error::Make(
            fmt::format("{} {} {}: {}: {}", op, net, addrs, op, ErrnoText(os_errno)), {},
            kConnectionDropped);
      }
      return Error::Make(detail, {}, kConnectionDropped);
    }
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Error::Make(detail, {}, kConnectionDropped);
    default:
      return Error::Make(detail, {}, kPlainError);
  }
}

}  // namespace

void PreloadCurl() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      preloader = new std::thread([] { GlobalInit(); });
      preloader_pid = ::getpid();
    } catch (const std::system_error&) {
      return;  // no thread: the first request loads libcurl itself
    }
    std::atexit(JoinPreloader);
  });
}

Result<std::chrono::milliseconds> IdleTimeoutFromEnvironment() {
  const char* v = std::getenv(std::string(kIdleTimeoutEnv).c_str());
  if (v == nullptr || *v == '\0') return kDefaultIdleTimeout;
  auto d = gofmt::ParseDuration(v);
  if (!d) return Fail(Wrapf(d.error(), "invalid {}", kIdleTimeoutEnv));
  if (d->count() < 0) return Fail(Errorf("invalid {}: negative duration {:?}", kIdleTimeoutEnv, v));
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*d);
  return ms;
}

std::string MethodOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) >= 0x80) return std::string(method);
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

class Exchange;

class Client::Impl {
 public:
  // libcurl (and OpenSSL under it) is set up on the first request, so that
  // building a client costs a command nothing until it sends one.
  Impl() = default;
  ~Impl() {
    idle_.clear();
    if (share_) Curl().share_cleanup(share_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Sends the request, following redirects, and returns the exchange of the
  // final reply: finished when `pull` is false, at the start of its body
  // otherwise.
  // `body` is the request's body (req.body is not read); it must outlive
  // the returned exchange.
  Result<std::unique_ptr<Exchange>> Run(const Options& o, const ctx::Ctx& ctx, const Request& req,
                                        const std::string* body,
                                        const BodySink* sink, const HeadHook& on_head, bool pull);

  std::unique_ptr<Slot> Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    share();  // libcurl is set up before its first handle
    return std::make_unique<Slot>();
  }
  void Release(std::unique_ptr<Slot> s) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleSlots) idle_.push_back(std::move(s));
  }

  // An idle connection of the built-in transport to `key`, the most recent
  // first; one the server has closed meanwhile (or written to unasked) is
  // dropped.
  std::unique_ptr<Conn> TakeConn(const std::string& key) {
    std::lock_guard lock(mu_);
    for (size_t i = idle_conns_.size(); i-- > 0;) {
      if (idle_conns_[i]->key != key) continue;
      auto c = std::move(idle_conns_[i]);
      idle_conns_.erase(idle_conns_.begin() + static_cast<std::ptrdiff_t>(i));
      pollfd p{c->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) continue;
      c->reused = true;
      return c;
    }
    return nullptr;
  }
  void PutConn(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    if (idle_conns_.size() >= kMaxIdleConns) idle_conns_.erase(idle_conns_.begin());
    idle_conns_.push_back(std::move(c));
  }

  const ProxySelector& EnvProxy() {
    std::call_once(env_once_, [&] { env_proxy_.emplace(ProxyConfig::FromEnvironment()); });
    return *env_proxy_;
  }

  CURLSH* share() {
    std::call_once(share_once_, [this] {
      GlobalInit();
      share_ = Curl().share_init();
      Curl().share_setopt(share_, CURLSHOPT_LOCKFUNC, &Impl::Lock);
      Curl().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
      Curl().share_setopt(share_, CURLSHOPT_USERDATA, this);
      Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share_;
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks_[data].unlock();
  }

  std::once_flag share_once_;
  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
  std::vector<std::unique_ptr<Conn>> idle_conns_;
  std::once_flag env_once_;
  std::optional<ProxySelector> env_proxy_;
};

// One request and its reply on a pooled handle. Not movable: curl's
// callbacks point into it.
class Exchange {
 public:
  Exchange(Client::Impl& impl, const Options& o, ctx::Ctx ctx,
           std::optional<ctx::Clock::time_point> client_deadline, std::chrono::milliseconds idle, std::string op)
      : impl_(impl),
        o_(o),
        ctx_(std::move(ctx)),
        client_deadline_(client_deadline),
        idle_(idle),
        op_(std::move(op)) {}
  ~Exchange() { Finish(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Prepares the transfer of `req` to `url` and starts it. Failures carry
  // the `Op "URL": ` prefix.
  Status Start(Request req, const std::string* body, const boost::urls::url& url, bool initial_has_body,
               bool initial_replayable,
               const BodySink* sink, const HeadHook* on_head, bool pull);

  // Runs the transfer until `until()` holds or the transfer ends. Returns the
  // transfer's failure once it has one.
  Status Drive(const std::function<bool()>& until);

  // Lets a paused pull transfer go on.
  void Resume() {
    if (hop_.paused && slot_) {
      hop_.paused = false;
      Curl().easy_pause(slot_->easy, CURLPAUSE_CONT);
    }
  }

  bool finished() const { return finished_; }
  Hop& hop() { return hop_; }

  // The server's certificates (PEM, leaf first) when the request asked for
  // them, kept when the transfer concluded.
  const std::vector<std::string>& PeerCertificates() const { return peer_certificates_; }

  // Gives the handle back to the pool, abandoning an unfinished transfer.
  void Finish() {
    if (native_) {
      conn_.reset();  // a connection not given back mid-exchange is closed
      return;
    }
    if (!slot_) return;
    wake_.Stop();
    Curl().multi_remove_handle(slot_->multi, slot_->easy);
    // Nothing of this request may stay referenced by the reused handle.
    Curl().easy_reset(slot_->easy);
    impl_.Release(std::move(slot_));
  }

 private:
  Error URLError(const Error& cause) const {
    return Error::Make(fmt::format("{} \"{}\": {}", op_, shown_url_, cause.Message()), {cause}, kURLError);
  }
  void Conclude(CURLcode result);
  // The context's end, the client's time-out and the idle limit: the error
  // that ends the exchange now, or nothing with `wait_ms` cut to the time
  // left.
  std::optional<Error> Limits(int& wait_ms) const;

  // The built-in HTTP/1.1 transport. Step moves the exchange on as far as
  // it can without waiting and says what the connection waits for (0 while
  // a pulled body waits for its reader); DriveNative waits for that.
  enum class Phase { kConnect, kSend, kHead, kBody, kDone };
  enum class Framing { kNone, kLength, kChunked, kClose };
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };
  Status StartNative(const std::string* body);
  Status DriveNative(const std::function<bool()>& until);
  Status Step(short& events);
  Status Dial();
  Status Connected();
  void QueueRequest();
  bool OutEmpty() const {
    return out_head_pos_ == out_head_.size() && out_data_len_ == 0 && out_tail_pos_ == out_tail_.size();
  }
  Status Refill();
  Status SendSome(short& events);
  // Reads what the socket has; false when nothing is there yet.
  Result<bool> Receive();
  Status ParseHead(bool& done);
  Status ParseBody(short& events);
  Status Deliver(std::string_view data);
  void Complete();
  bool CanRetry() const;
  Status Retry();
  Error SocketError(const char* op, int err) const;

  Client::Impl& impl_;
  const Options& o_;
  ctx::Ctx ctx_;
  std::optional<ctx::Clock::time_point> client_deadline_;
  std::chrono::milliseconds idle_;
  std::string op_;
  std::string shown_url_;
  boost::urls::url url_;
  std::string scheme_;
  Request req_;
  std::unique_ptr<Slot> slot_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  Hop hop_;
  std::string wire_url_;
  std::string proxy_;
  std::string curl_proxy_;
  Slist connect_to_;
  Slist headers_;
  curl_blob ca_blob_{}, cert_blob_{}, key_blob_{};
  std::string ca_bundle_;  // the roots with the extra files, for ca_blob_
  std::string ca_dirs_;
  ctx::CallbackHandle wake_;
  bool finished_ = false;
  std::optional<Error> failure_;
  std::vector<std::string> peer_certificates_;

  bool native_ = false;
  Phase phase_ = Phase::kConnect;
  std::unique_ptr<Conn> conn_;
  std::string dial_host_, dial_port_, dial_key_;
  std::unique_ptr<addrinfo, AddrInfoDeleter> addrs_;
  addrinfo* next_addr_ = nullptr;
  bool connecting_ = false;
  std::string trying_;  // the address being connected to
  int connect_errno_ = 0;
  std::optional<ctx::Clock::time_point> connect_deadline_;
  short last_revents_ = 0;
  // The request: its head (with a small body), then the rest in pieces.
  const std::string* body_ = nullptr;
  std::string head_text_;
  std::string out_head_;
  size_t out_head_pos_ = 0;
  const char* out_data_ = nullptr;
  size_t out_data_len_ = 0;
  std::string out_tail_;
  size_t out_tail_pos_ = 0;
  std::unique_ptr<char[]> upload_buf_;
  bool chunked_upload_ = false;
  bool body_complete_ = false;  // every byte of the request is queued
  bool reader_called_ = false;
  bool request_close_ = false;
  std::optional<Error> write_error_;
  bool reply_early_ = false;  // the reply came before the request was sent
  bool retried_ = false;
  // Bytes a Step may still move before it returns.
  size_t budget_ = 0;
  // The reply: bytes read and not yet taken are rx_[rx_lo_, rx_hi_).
  std::unique_ptr<char[]> rx_;
  size_t rx_cap_ = 0, rx_lo_ = 0, rx_hi_ = 0;
  bool eof_ = false;
  bool got_bytes_ = false;
  Framing framing_ = Framing::kNone;
  Chunk chunk_ = Chunk::kSize;
  uint64_t remaining_ = 0;
  bool keep_alive_ = false;
  std::unique_ptr<z_stream, InflateDeleter> inflate_;
  bool inflate_done_ = false;
};

Status Exchange::Start(Request req, const std::string* body, const boost::urls::url& url,
                       bool initial_has_body, bool initial_replayable, const BodySink* sink, const HeadHook* on_head, bool pull) {
  req_ = std::move(req);
  url_ = url;
  shown_url_ = Redacted(url_);
  std::string url_text(url_.buffer());
  scheme_ = std::string(url_.scheme());
  if (scheme_ != "http" && scheme_ != "https") {
    return Fail(URLError(Errorf("unsupported protocol scheme \"{}\"", scheme_)));
  }

  // Header fields that cannot go on the wire as they are fail the request
  // (the value is left out of the message: it may be a secret).
  if (auto st = CheckFields(req_.header); !st) return Fail(URLError(st.error()));

  // The proxy for this request.
  if (o_.unix_socket.empty()) {
    if (o_.proxy) {
      proxy_ = *o_.proxy;
    } else {
      auto p = impl_.EnvProxy().ProxyFor(url_text);
      if (!p) return Fail(URLError(p.error()));
      proxy_ = p->value_or("");
    }
  }
  curl_proxy_ = proxy_.starts_with("socks5://") ? "socks5h://" + proxy_.substr(9) : proxy_;

  hop_.req = &req_;
  hop_.initial_has_body = initial_has_body;
  hop_.initial_replayable = initial_replayable;
  hop_.url = url_text;
  hop_.sink = sink;
  hop_.on_head = on_head;
  hop_.jar = o_.jar;
  hop_.pull = pull;

  // Plain HTTP/1.1 straight to the server is spoken by the built-in
  // transport; TLS, proxies, unix sockets, h2c and credentials in the URL
  // go through libcurl.
  native_ = scheme_ == "http" && proxy_.empty() && o_.unix_socket.empty() &&
            o_.http_version != HTTPVersion::kHTTP2PriorKnowledge && !url_.has_userinfo();
  if (native_) return StartNative(body);

  if (const CurlAPI& api = Curl(); !api.ok()) return Fail(URLError(New(api.error)));
  slot_ = impl_.Acquire();
  CURL* easy = slot_->easy;
  Curl().easy_reset(easy);

  // The URL on the wire, and the connect-to mappings.
  wire_url_ = url_text;
  Header& header = req_.header;
  auto add_connect_to = [&](const std::string& line) {
    curl_slist* l = Curl().slist_append(connect_to_.get(), line.c_str());
    if (l) {
      (void)connect_to_.release();
      connect_to_.reset(l);
    }
  };
  if (scheme_ == "https" && !o_.tls.server_name.empty()) {
    boost::urls::url u(url_);
    std::string orig_host(url_.encoded_host_address());
    if (orig_host.find(':') != std::string::npos) orig_host = "[" + orig_host + "]";
    std::string port = Port(url_).empty() ? "443" : Port(url_);
    u.set_host(o_.tls.server_name);
    wire_url_ = std::string(u.buffer());
    add_connect_to(fmt::format("{}:{}:{}:{}", o_.tls.server_name, port, orig_host, port));
    if (!header.Has("Host")) header.Set("Host", url_.encoded_host_and_port());
  }
  for (const auto& [from, to] : o_.connect_to) {
    std::string fh, fp, th, tp;
    if (!SplitHostPort(from, fh, fp) || !SplitHostPort(to, th, tp)) continue;
    if (th.find(':') != std::string::npos) th = "[" + th + "]";
    add_connect_to(fmt::format("{}:{}:{}:{}", fh, fp, th, tp));
  }

  Curl().easy_setopt(easy, CURLOPT_URL, wire_url_.c_str());
  Curl().easy_setopt(easy, CURLOPT_SHARE, impl_.share());
  Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_);
  Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  Curl().easy_setopt(easy, CURLOPT_HEADERDATA, &hop_);
  Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteCallback);
  Curl().easy_setopt(easy, CURLOPT_WRITEDATA, &hop_);
  Curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o_.connect_timeout.count()));
  Curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  Curl().easy_setopt(easy, CURLOPT_PROXY, curl_proxy_.c_str());
  if (connect_to_) Curl().easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to_.get());
  if (!o_.unix_socket.empty()) Curl().easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, o_.unix_socket.c_str());
  Curl().easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   o_.http_version == HTTPVersion::kHTTP1                  ? CURL_HTTP_VERSION_1_1
                   : o_.http_version == HTTPVersion::kHTTP2PriorKnowledge ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE
                                                                           : CURL_HTTP_VERSION_2TLS);

  // TLS.
  const TLSOptions& tls = o_.tls;
  if (!tls.extra_ca_files.empty()) {
    // One bundle: the roots, then every extra file.
    std::string roots = tls.ca_pem;
    std::string roots_file = tls.ca_file;
    if (roots.empty() && roots_file.empty()) {
      char* builtin = nullptr;
      if (Curl().easy_getinfo(easy, CURLINFO_CAINFO, &builtin) == CURLE_OK && builtin != nullptr) roots_file = builtin;
    }
    if (roots.empty() && !roots_file.empty()) {
      // The system's bundle may be missing (its folder may serve instead);
      // a file the caller named may not.
      if (!ReadWholeFile(roots_file, roots) && !tls.ca_file.empty()) {
        return Fail(URLError(Errorf("open {}: {}", roots_file, ErrnoText(errno))));
      }
    }
    for (const std::string& extra : tls.extra_ca_files) {
      std::string pem;
      if (!ReadWholeFile(extra, pem)) return Fail(URLError(Errorf("open {}: {}", extra, ErrnoText(errno))));
      roots += "\n" + pem;
    }
    ca_bundle_ = std::move(roots);
    ca_blob_ = {ca_bundle_.data(), ca_bundle_.size(), CURL_BLOB_NOCOPY};
    Curl().easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca_blob_);
    if (!tls.ca_pem.empty() || !tls.ca_file.empty()) Curl().easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  } else if (!tls.ca_pem.empty()) {
    ca_blob_ = {const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_NOCOPY};
    Curl().easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca_blob_);
    Curl().easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  } else if (!tls.ca_file.empty()) {
    Curl().easy_setopt(easy, CURLOPT_CAINFO, tls.ca_file.c_str());
    Curl().easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (!tls.extra_ca_dirs.empty()) {
    // OpenSSL searches a list of folders separated by ':'.
    std::string dirs;
    if (tls.ca_pem.empty() && tls.ca_file.empty()) {
      char* builtin = nullptr;
      if (Curl().easy_getinfo(easy, CURLINFO_CAPATH, &builtin) == CURLE_OK && builtin != nullptr) dirs = builtin;
    }
    for (const std::string& d : tls.extra_ca_dirs) dirs += (dirs.empty() ? "" : ":") + d;
    ca_dirs_ = std::move(dirs);
    Curl().easy_setopt(easy, CURLOPT_CAPATH, ca_dirs_.c_str());
  }
  if (!tls.cert_pem.empty()) {
    cert_blob_ = {const_cast<char*>(tls.cert_pem.data()), tls.cert_pem.size(), CURL_BLOB_NOCOPY};
    Curl().easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert_blob_);
    Curl().easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
  } else if (!tls.cert_file.empty()) {
    Curl().easy_setopt(easy, CURLOPT_SSLCERT, tls.cert_file.c_str());
    Curl().easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls.key_pem.empty()) {
    key_blob_ = {const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_NOCOPY};
    Curl().easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key_blob_);
    Curl().easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  } else if (!tls.key_file.empty()) {
    Curl().easy_setopt(easy, CURLOPT_SSLKEY, tls.key_file.c_str());
    Curl().easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (tls.peer_certificates) Curl().easy_setopt(easy, CURLOPT_CERTINFO, 1L);
  if (tls.insecure_skip_verify) {
    Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  // Method and body. POST, PUT and PATCH always carry a length, as in Go.
  const std::string& method = req_.method;
  bool has_body = body != nullptr || static_cast<bool>(req_.body_reader);
  bool needs_length = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    Curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (has_body || needs_length) {
    Curl().easy_setopt(easy, CURLOPT_POST, 1L);
    if (req_.body_reader) {
      hop_.reader = req_.body_reader;
      Curl().easy_setopt(easy, CURLOPT_READFUNCTION, &ReadCallback);
      Curl().easy_setopt(easy, CURLOPT_READDATA, &hop_);
      Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.content_length));
      if (req_.content_length < 0) header.Set("Transfer-Encoding", "chunked");
    } else {
      static const std::string kNoBody;
      const std::string& data = body ? *body : kNoBody;
      Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, data.data());
    }
    if (method != "POST") Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Header fields; curl's own defaults that Go does not send are removed.
  if (!header.Has("User-Agent")) {
    header.Set("User-Agent", o_.user_agent.empty() ? kDefaultUserAgent : o_.user_agent);
  }
  if (!header.Has("Accept-Encoding") && !header.Has("Range") && method != "HEAD") {
    Curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    hop_.decompress = true;
  }
  auto append = [&](const std::string& line) {
    curl_slist* l = Curl().slist_append(headers_.get(), line.c_str());
    if (l) {
      (void)headers_.release();
      headers_.reset(l);
    }
  };
  for (const auto& [name, value] : header) {
    if (EqualFold(name, "Content-Length")) continue;
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!header.Has("Accept")) append("Accept:");
  if (!header.Has("Expect")) append("Expect:");
  if (!header.Has("Content-Type")) append("Content-Type:");
  Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());

  Curl().multi_add_handle(slot_->multi, easy);
  CURLM* multi = slot_->multi;
  wake_ = ctx_.OnCancel([multi] { Curl().multi_wakeup(multi); });
  return Ok();
}

std::optional<Error> Exchange::Limits(int& wait_ms) const {
  if (auto err = ctx_.Err()) return *err;
  if (client_deadline_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*client_deadline_ - ctx::Clock::now());
    if (left.count() <= 0) {
      return Error::Make(hop_.head_done ? "context deadline exceeded (Client.Timeout or context "
                                          "cancellation while reading body)"
                                        : "context deadline exceeded (Client.Timeout exceeded while "
                                          "awaiting headers)",
                         {ctx::DeadlineExceeded()}, kTimeout);
    }
    wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count()));
  }
  if (idle_.count() > 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(hop_.last_byte + idle_ - ctx::Clock::now());
    if (left.count() <= 0) {
      return Error::Make(fmt::format("no data from {} for {}", CanonicalAddr(url_),
                                     gofmt::FormatDuration(std::chrono::duration_cast<gofmt::Duration>(idle_))),
                         {}, kTimeout);
    }
    wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count()));
  }
  return std::nullopt;
}

Status Exchange::Drive(const std::function<bool()>& until) {
  if (native_) return DriveNative(until);
  // Silence counts from here: a pulled body waits while its reader is away.
  hop_.last_byte = ctx::Clock::now();
  while (!finished_) {
    if (until && until()) return Ok();
    int running = 0;
    Curl().multi_perform(slot_->multi, &running);
    int queued = 0;
    std::optional<CURLcode> result;
    while (CURLMsg* msg = Curl().multi_info_read(slot_->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_->easy) result = msg->data.result;
    }
    if (result) {
      Conclude(*result);
      break;
    }
    if (until && until()) return Ok();
    int wait_ms = 1000;
    std::optional<Error> abort = Limits(wait_ms);
    if (abort) {
      failure_ = hop_.head_done ? *abort : URLError(*abort);
      finished_ = true;
      Finish();
      break;
    }
    Curl().multi_poll(slot_->multi, nullptr, 0, wait_ms, nullptr);
  }
  if (failure_) return Fail(*failure_);
  return Ok();
}

void Exchange::Conclude(CURLcode result) {
  finished_ = true;
  if (o_.tls.peer_certificates && slot_) {
    curl_certinfo* info = nullptr;
    if (Curl().easy_getinfo(slot_->easy, CURLINFO_CERTINFO, &info) == CURLE_OK && info != nullptr) {
      for (int i = 0; i < info->num_of_certs; ++i) {
        for (curl_slist* f = info->certinfo[i]; f != nullptr; f = f->next) {
          std::string_view field(f->data);
          if (field.starts_with("Cert:")) peer_certificates_.emplace_back(field.substr(5));
        }
      }
    }
  }
  if (hop_.length_error) {
    failure_ = URLError(*hop_.length_error);
  } else if (hop_.callback_error) {
    failure_ = *hop_.callback_error;
  } else if (result != CURLE_OK) {
    Error cause = TransportCause(slot_->easy, result, errbuf_, url_, proxy_, o_.unix_socket,
                                 scheme_ == "https" ? o_.tls.server_name : std::string());
    failure_ = hop_.head_done ? cause : URLError(cause);
  } else if (!hop_.head_done) {
    failure_ = URLError(Error::Make("EOF", {}, kConnectionDropped));
  }
  Finish();
}

// ---- The built-in HTTP/1.1 transport ----

Status Exchange::StartNative(const std::string* body) {
  Header& header = req_.header;
  if (!header.Has("User-Agent")) {
    header.Set("User-Agent", o_.user_agent.empty() ? kDefaultUserAgent : o_.user_agent);
  }
  const std::string& method = req_.method;

  // Where to connect: the URL's host and port, or what connect_to maps them
  // to.
  dial_host_ = Hostname(url_);
  dial_port_ = Port(url_).empty() ? "80" : Port(url_);
  for (const auto& [from, to] : o_.connect_to) {
    std::string fh, fp, th, tp;
    if (!SplitHostPort(from, fh, fp) || !SplitHostPort(to, th, tp)) continue;
    if (EqualFold(fh, dial_host_) && fp == dial_port_) {
      dial_host_ = th;
      dial_port_ = tp;
      break;
    }
  }
  dial_key_ = JoinHostPort(dial_host_, dial_port_);

  // The head. POST, PUT and PATCH always carry a length, as in Go.
  bool has_body = body != nullptr || static_cast<bool>(req_.body_reader);
  bool needs_length = method == "POST" || method == "PUT" || method == "PATCH";
  bool send_body = method != "HEAD" && (has_body || needs_length);
  std::string target(url_.encoded_path());
  if (target.empty()) target = "/";
  if (url_.has_query()) {
    target += '?';
    target += url_.encoded_query();
  }
  std::string& h = head_text_;
  h.reserve(512);
  h += method;
  h += ' ';
  h += target;
  h += " HTTP/1.1\r\nHost: ";
  if (header.Has("Host")) {
    h += header.Get("Host");
  } else {
    h += url_.encoded_host_and_port();
  }
  h += "\r\n";
  for (const auto& [name, value] : header) {
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    if (EqualFold(name, "Connection") && EqualFold(value, "close")) request_close_ = true;
    h += name;
    h += value.empty() ? ":" : ": ";
    h += value;
    h += "\r\n";
  }
  if (!header.Has("Accept-Encoding") && !header.Has("Range") && method != "HEAD") {
    h += "Accept-Encoding: gzip\r\n";
    hop_.decompress = true;
  }
  if (send_body) {
    if (req_.body_reader && body == nullptr) {
      hop_.reader = req_.body_reader;
      chunked_upload_ = req_.content_length < 0;
      if (chunked_upload_) {
        h += "Transfer-Encoding: chunked\r\n";
      } else {
        h += fmt::format("Content-Length: {}\r\n", req_.content_length);
      }
    } else {
      body_ = body;
      h += fmt::format("Content-Length: {}\r\n", body ? body->size() : 0);
    }
  }
  h += "\r\n";

  if (o_.connect_timeout.count() > 0) connect_deadline_ = ctx::Clock::now() + o_.connect_timeout;
  QueueRequest();
  conn_ = impl_.TakeConn(dial_key_);
  phase_ = conn_ ? Phase::kSend : Phase::kConnect;
  return Ok();
}

// Puts the whole request in the queue to send (again, for a retry).
void Exchange::QueueRequest() {
  out_head_ = head_text_;
  out_head_pos_ = 0;
  out_data_ = nullptr;
  out_data_len_ = 0;
  out_tail_.clear();
  out_tail_pos_ = 0;
  if (body_ != nullptr) {
    if (body_->size() <= kInlineBody) {
      out_head_ += *body_;
    } else {
      out_data_ = body_->data();
      out_data_len_ = body_->size();
    }
  }
  body_complete_ = !hop_.reader;
  hop_.body_sent = 0;
  reader_called_ = false;
  write_error_.reset();
  reply_early_ = false;
  rx_lo_ = rx_hi_ = 0;
  eof_ = false;
  got_bytes_ = false;
}

Error Exchange::SocketError(const char* op, int err) const {
  std::string addrs = conn_->local.empty() ? conn_->remote : conn_->local + "->" + conn_->remote;
  return Error::Make(fmt::format("{} tcp {}: {}: {}", op, addrs, op, ErrnoText(err)), {}, kConnectionDropped);
}

// Starts connecting to the next address of the server.
Status Exchange::Dial() {
  if (!addrs_) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(dial_host_.c_str(), dial_port_.c_str(), &hints, &res); rc != 0 || res == nullptr) {
      return Fail(Error::Make(fmt::format("dial tcp: lookup {}: no such host", dial_host_), {}, kHostNotFound));
    }
    addrs_.reset(res);
    next_addr_ = res;
  }
  while (next_addr_ != nullptr) {
    addrinfo* a = next_addr_;
    next_addr_ = a->ai_next;
    trying_ = SockAddrText(a->ai_addr, a->ai_addrlen);
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      connect_errno_ = errno;
      continue;
    }
    conn_ = std::make_unique<Conn>();
    conn_->fd = fd;
    conn_->key = dial_key_;
    conn_->remote = trying_;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return Connected();
    if (errno == EINPROGRESS) {
      connecting_ = true;
      return Ok();
    }
    connect_errno_ = errno;
    conn_.reset();
  }
  return Fail(Error::Make(fmt::format("dial tcp {}: connect: {}", trying_, ErrnoText(connect_errno_)), {},
                          connect_errno_ == ECONNREFUSED ? kConnectionRefused : kPlainError));
}

Status Exchange::Connected() {
  connecting_ = false;
  int one = 1;
  ::setsockopt(conn_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(conn_->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(conn_->fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    conn_->local = SockAddrText(reinterpret_cast<sockaddr*>(&local), len);
  }
  phase_ = Phase::kSend;
  return Ok();
}

// Queues the next piece of a streamed request body.
Status Exchange::Refill() {
  int64_t want = req_.content_length;
  if (!hop_.reader || (want >= 0 && hop_.body_sent >= want)) {
    body_complete_ = true;
    return Ok();
  }
  size_t cap = kUploadPiece;
  if (want >= 0) cap = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), want - hop_.body_sent));
  if (!upload_buf_) upload_buf_.reset(new char[kUploadPiece]);
  reader_called_ = true;
  auto r = hop_.reader(upload_buf_.get(), cap);
  if (!r) {
    hop_.callback_error = r.error();
    return Fail(r.error());
  }
  size_t got = std::min(*r, cap);
  hop_.body_sent += static_cast<int64_t>(got);
  hop_.last_byte = ctx::Clock::now();
  out_head_.clear();
  out_head_pos_ = 0;
  out_tail_.clear();
  out_tail_pos_ = 0;
  if (got == 0) {
    if (want >= 0 && hop_.body_sent < want) {
      hop_.length_error = Errorf("http: ContentLength={} with Body length {}", want, hop_.body_sent);
      return Fail(*hop_.length_error);
    }
    if (chunked_upload_) out_head_ = "0\r\n\r\n";
    body_complete_ = true;
    return Ok();
  }
  if (chunked_upload_) {
    out_head_ = fmt::format("{:x}\r\n", got);
    out_tail_ = "\r\n";
  }
  out_data_ = upload_buf_.get();
  out_data_len_ = got;
  return Ok();
}

Status Exchange::SendSome(short& events) {
  for (;;) {
    if (OutEmpty()) {
      if (body_complete_) {
        phase_ = Phase::kHead;
        return Ok();
      }
      QO_TRY(Refill());
      continue;
    }
    iovec iov[3];
    int n_iov = 0;
    if (out_head_pos_ < out_head_.size()) {
      iov[n_iov++] = {out_head_.data() + out_head_pos_, out_head_.size() - out_head_pos_};
    }
    if (out_data_len_ > 0) iov[n_iov++] = {const_cast<char*>(out_data_), out_data_len_};
    if (out_tail_pos_ < out_tail_.size()) {
      iov[n_iov++] = {out_tail_.data() + out_tail_pos_, out_tail_.size() - out_tail_pos_};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n_iov);
    ssize_t n = ::sendmsg(conn_->fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        events = POLLOUT | POLLIN;
        return Ok();
      }
      // The server may have answered and closed: its reply, if any, wins.
      write_error_ = SocketError("write", errno);
      phase_ = Phase::kHead;
      return Ok();
    }
    hop_.last_byte = ctx::Clock::now();
    budget_ -= std::min(budget_, static_cast<size_t>(n));
    if (budget_ == 0) events = POLLOUT | POLLIN;
    auto left = static_cast<size_t>(n);
    size_t k = std::min(left, out_head_.size() - out_head_pos_);
    out_head_pos_ += k;
    left -= k;
    k = std::min(left, out_data_len_);
    out_data_ += k;
    out_data_len_ -= k;
    left -= k;
    out_tail_pos_ += std::min(left, out_tail_.size() - out_tail_pos_);
    if (budget_ == 0) return Ok();  // the context and the limits are looked at again
  }
}

Result<bool> Exchange::Receive() {
  if (rx_lo_ == rx_hi_) rx_lo_ = rx_hi_ = 0;
  if (rx_hi_ == rx_cap_) {
    if (rx_lo_ > 0) {
      std::memmove(rx_.get(), rx_.get() + rx_lo_, rx_hi_ - rx_lo_);
      rx_hi_ -= rx_lo_;
      rx_lo_ = 0;
    } else {
      size_t cap = rx_cap_ == 0 ? kReceivePiece : rx_cap_ * 2;
      std::unique_ptr<char[]> grown(new char[cap]);
      if (rx_hi_ > 0) std::memcpy(grown.get(), rx_.get(), rx_hi_);
      rx_ = std::move(grown);
      rx_cap_ = cap;
    }
  }
  for (;;) {
    ssize_t n = ::recv(conn_->fd, rx_.get() + rx_hi_, rx_cap_ - rx_hi_, 0);
    if (n > 0) {
      rx_hi_ += static_cast<size_t>(n);
      budget_ -= std::min(budget_, static_cast<size_t>(n));
      got_bytes_ = true;
      hop_.last_byte = ctx::Clock::now();
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return Fail(SocketError("read", errno));
  }
}


Status Exchange::ParseHead(bool& done) {
  done = false;
  std::string_view buf(rx_.get() + rx_lo_, rx_hi_ - rx_lo_);
  // The head ends at an empty line (CRLF, or a bare LF as Go accepts).
  size_t end = std::string_view::npos;
  size_t head_len = 0;
  for (size_t pos = 0; (pos = buf.find('\n', pos)) != std::string_view::npos; ++pos) {
    size_t next = pos + 1;
    if (next < buf.size() && buf[next] == '\n') {
      end = pos + 1;
      head_len = next + 1;
      break;
    }
    if (next + 1 < buf.size() && buf[next] == '\r' && buf[next + 1] == '\n') {
      end = pos + 1;
      head_len = next + 2;
      break;
    }
  }
  if (end == std::string_view::npos) {
    if (buf.size() > kMaxReplyHead) {
      return Fail(Errorf("net/http: server response headers exceeded {} bytes; aborted", kMaxReplyHead));
    }
    return Ok();
  }
  std::string_view head = buf.substr(0, end);
  rx_lo_ += head_len;

  // The status line: "HTTP/1.1 200 OK".
  size_t nl = head.find('\n');
  std::string_view line = TrimOWS(head.substr(0, nl));
  head.remove_prefix(nl + 1);
  auto malformed = [&] { return Fail(Errorf("malformed HTTP response {:?}", std::string(line))); };
  if (!line.starts_with("HTTP/")) return malformed();
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return malformed();
  std::string_view version = line.substr(5, sp - 5);
  std::string_view rest = line.substr(sp + 1);
  size_t sp2 = rest.find(' ');
  std::string_view code = rest.substr(0, sp2);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return malformed();
  }
  int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  Header header;
  std::string last_name;
  while (!head.empty()) {
    nl = head.find('\n');
    std::string_view l = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) continue;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = l.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) continue;
    header.Add(name, TrimOWS(l.substr(colon + 1)));
  }

  // An interim reply (100 Continue, 103 Early Hints) is dropped; a request
  // it cut short goes on.
  if (status >= 100 && status < 200 && status != 101) {
    if (!write_error_ && (!body_complete_ || !OutEmpty())) {
      reply_early_ = false;
      last_revents_ = 0;
      phase_ = Phase::kSend;
    }
    done = true;
    return Ok();
  }

  hop_.status = status;
  hop_.proto = fmt::format("HTTP/{}", version);
  hop_.reason = sp2 == std::string_view::npos ? "" : std::string(TrimOWS(rest.substr(sp2 + 1)));
  hop_.header = std::move(header);
  const Header& hd = hop_.header;

  if (req_.method == "HEAD" || status == 204 || status == 304 || status == 101) {
    framing_ = Framing::kNone;
  } else if (HasToken(hd.Values("Transfer-Encoding"), "chunked")) {
    framing_ = Framing::kChunked;
    chunk_ = Chunk::kSize;
  } else if (hd.Has("Content-Length")) {
    std::string cl = std::string(TrimOWS(hd.Get("Content-Length")));
    uint64_t n = 0;
    bool ok = !cl.empty() && cl.size() <= 18 &&
              std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; });
    for (char c : cl) n = n * 10 + static_cast<uint64_t>(c - '0');
    if (!ok) return Fail(Errorf("bad Content-Length {:?}", cl));
    framing_ = Framing::kLength;
    remaining_ = n;
  } else {
    framing_ = Framing::kClose;
  }
  bool http11 = version == "1.1";
  const auto connection = hd.Values("Connection");
  keep_alive_ = http11 ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");
  if (framing_ == Framing::kClose || status == 101 || request_close_ || reply_early_ || write_error_) {
    keep_alive_ = false;
  }
  if (hop_.decompress && framing_ != Framing::kNone && EqualFold(hd.Get("Content-Encoding"), "gzip")) {
    inflate_.reset(new z_stream{});
    if (::inflateInit2(inflate_.get(), 16 + MAX_WBITS) != Z_OK) {
      inflate_.reset();
      return Fail(New("gzip: cannot start decoding"));
    }
  }
  hop_.Head();
  if (hop_.callback_error) return Fail(*hop_.callback_error);
  done = true;
  phase_ = Phase::kBody;
  if (framing_ == Framing::kNone || (framing_ == Framing::kLength && remaining_ == 0)) Complete();
  return Ok();
}

Status Exchange::Deliver(std::string_view data) {
  if (!inflate_) return hop_.Take(data);
  if (inflate_done_) return Ok();
  z_stream& z = *inflate_;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char out[64 * 1024];
  while (z.avail_in > 0) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    int rc = ::inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return Fail(Errorf("gzip: {}", z.msg ? z.msg : "invalid data"));
    }
    QO_TRY(hop_.Take(std::string_view(out, sizeof out - z.avail_out)));
    if (rc == Z_STREAM_END) {
      inflate_done_ = true;
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_out != 0) break;
  }
  return Ok();
}

Status Exchange::ParseBody(short& events) {
  while (phase_ == Phase::kBody) {
    // A pulled body waits for its reader once enough of it is buffered.
    if (hop_.pull && hop_.pull_buffer.size() - hop_.pull_pos >= kPullBuffer) {
      events = 0;
      return Ok();
    }
    std::string_view avail(rx_.get() + rx_lo_, rx_hi_ - rx_lo_);
    bool need_more = false;
    switch (framing_) {
      case Framing::kNone:
        Complete();
        continue;
      case Framing::kLength:
      case Framing::kClose:
        if (framing_ == Framing::kLength && remaining_ == 0) {
          Complete();
          continue;
        }
        if (avail.empty()) {
          if (eof_ && framing_ == Framing::kClose) {
            Complete();
            continue;
          }
          need_more = true;
          break;
        } else {
          size_t n = framing_ == Framing::kClose ? avail.size()
                                                 : static_cast<size_t>(std::min<uint64_t>(avail.size(), remaining_));
          rx_lo_ += n;
          if (framing_ == Framing::kLength) remaining_ -= n;
          QO_TRY(Deliver(avail.substr(0, n)));
        }
        break;
      case Framing::kChunked: {
        if (chunk_ == Chunk::kData) {
          if (remaining_ == 0) {
            chunk_ = Chunk::kDataEnd;
            continue;
          }
          if (avail.empty()) {
            need_more = true;
            break;
          }
          size_t n = static_cast<size_t>(std::min<uint64_t>(avail.size(), remaining_));
          rx_lo_ += n;
          remaining_ -= n;
          QO_TRY(Deliver(avail.substr(0, n)));
          break;
        }
        size_t nl = avail.find('\n');
        if (nl == std::string_view::npos) {
          if (avail.size() > 64 * 1024) return Fail(New("malformed chunked encoding"));
          need_more = true;
          break;
        }
        std::string_view line = avail.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        rx_lo_ += nl + 1;
        if (chunk_ == Chunk::kDataEnd) {
          if (!line.empty()) return Fail(New("malformed chunked encoding"));
          chunk_ = Chunk::kSize;
        } else if (chunk_ == Chunk::kSize) {
          std::string_view size = TrimOWS(line.substr(0, line.find(';')));
          uint64_t n = 0;
          if (size.empty() || size.size() > 15) return Fail(New("malformed chunked encoding"));
          for (char c : size) {
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return Fail(New("malformed chunked encoding"));
            n = n * 16 + static_cast<uint64_t>(d);
          }
          remaining_ = n;
          chunk_ = n == 0 ? Chunk::kTrailer : Chunk::kData;
        } else {  // trailer fields, up to an empty line
          if (line.empty()) {
            Complete();
            continue;
          }
          size_t colon = line.find(':');
          if (colon != std::string_view::npos && !hop_.outcome.redirect) {
            hop_.trailer.Add(line.substr(0, colon), TrimOWS(line.substr(colon + 1)));
          }
        }
        break;
      }
    }
    if (!need_more) continue;
    if (eof_) return Fail(Error::Make("unexpected EOF", {}, kConnectionDropped));
    if (budget_ == 0) {  // the context and the limits are looked at again
      events = POLLIN;
      return Ok();
    }
    if (!QO_TRY(Receive())) {
      events = POLLIN;
      return Ok();
    }
  }
  return Ok();
}

// The reply is complete: the connection serves the next request when both
// sides are done with it.
void Exchange::Complete() {
  phase_ = Phase::kDone;
  finished_ = true;
  if (conn_ && keep_alive_ && !eof_ && rx_lo_ == rx_hi_ && body_complete_ && OutEmpty() && !write_error_) {
    conn_->reused = false;
    impl_.PutConn(std::move(conn_));
  }
  conn_.reset();
}

// A connection taken from the pool may have been closed by the server just
// then; a request that got no byte of reply on it is sent again once on a
// new connection, when its body can be sent again.
bool Exchange::CanRetry() const {
  return conn_ && conn_->reused && !retried_ && !got_bytes_ &&
         (!hop_.reader || !reader_called_ || static_cast<bool>(req_.get_body));
}

Status Exchange::Retry() {
  retried_ = true;
  conn_.reset();
  if (hop_.reader && reader_called_) {
    auto r = req_.get_body();
    if (!r) {
      hop_.callback_error = r.error();
      return Fail(r.error());
    }
    hop_.reader = *r;
  }
  QueueRequest();
  phase_ = Phase::kConnect;
  return Ok();
}

Status Exchange::Step(short& events) {
  for (;;) {
    switch (phase_) {
      case Phase::kConnect:
        if (connecting_) {
          pollfd p{conn_->fd, POLLOUT, 0};
          if (::poll(&p, 1, 0) == 0) {
            events = POLLOUT;
            return Ok();
          }
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(conn_->fd, SOL_SOCKET, SO_ERROR, &err, &len);
          connecting_ = false;
          if (err == 0) {
            QO_TRY(Connected());
            continue;
          }
          connect_errno_ = err;
          conn_.reset();
        }
        QO_TRY(Dial());
        if (connecting_) {
          events = POLLOUT;
          return Ok();
        }
        continue;
      case Phase::kSend:
        // A reply that comes while the request is still going out ends the
        // sending (a server refusing an upload answers before reading it).
        if ((last_revents_ & POLLIN) != 0 && !OutEmpty()) {
          last_revents_ = 0;
          reply_early_ = true;
          phase_ = Phase::kHead;
          continue;
        }
        QO_TRY(SendSome(events));
        if (phase_ == Phase::kSend) return Ok();
        continue;
      case Phase::kHead: {
        bool done = false;
        if (rx_hi_ > rx_lo_) QO_TRY(ParseHead(done));
        if (done) continue;
        if (eof_) {
          if (CanRetry()) {
            QO_TRY(Retry());
            continue;
          }
          if (write_error_) return Fail(*write_error_);
          return Fail(Error::Make(got_bytes_ ? "unexpected EOF" : "EOF", {}, kConnectionDropped));
        }
        auto got = Receive();
        if (!got) {
          if (CanRetry()) {
            QO_TRY(Retry());
            continue;
          }
          if (write_error_) return Fail(*write_error_);
          return Fail(got.error());
        }
        if (!*got) {
          events = POLLIN;
          return Ok();
        }
        continue;
      }
      case Phase::kBody:
        QO_TRY(ParseBody(events));
        if (phase_ == Phase::kBody) return Ok();
        continue;
      case Phase::kDone:
        return Ok();
    }
  }
}

Status Exchange::DriveNative(const std::function<bool()>& until) {
  // Silence counts from here: a pulled body waits while its reader is away.
  hop_.last_byte = ctx::Clock::now();
  while (!finished_) {
    if (until && until()) return Ok();
    short events = 0;
    budget_ = kStepBudget;
    if (auto st = Step(events); !st) {
      if (hop_.length_error) {
        failure_ = URLError(*hop_.length_error);
      } else if (hop_.callback_error) {
        failure_ = *hop_.callback_error;
      } else {
        failure_ = hop_.head_done ? st.error() : URLError(st.error());
      }
      finished_ = true;
      Finish();
      break;
    }
    if (finished_) break;
    if (until && until()) return Ok();
    if (events == 0) return Ok();  // a pulled body waits for its reader
    int wait_ms = 1000;
    std::optional<Error> abort = Limits(wait_ms);
    if (!abort && phase_ == Phase::kConnect && connect_deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*connect_deadline_ - ctx::Clock::now());
      if (left.count() <= 0) {
        abort = Error::Make(fmt::format("dial tcp {}: i/o timeout", trying_), {}, kTimeout);
      } else {
        wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count()));
      }
    }
    if (abort) {
      failure_ = hop_.head_done ? *abort : URLError(*abort);
      finished_ = true;
      Finish();
      break;
    }
    pollfd fds[2] = {{conn_->fd, events, 0}, {ctx_.WaitFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, wait_ms);
    last_revents_ = n > 0 ? fds[0].revents : 0;
  }
  if (failure_) return Fail(*failure_);
  return Ok();
}

Result<std::unique_ptr<Exchange>> Client::Impl::Run(const Options& o, const ctx::Ctx& ctx, const Request& req,
                                                    const std::string* body,
                                                    const BodySink* sink, const HeadHook& on_head, bool pull) {
  std::string target = req.url;
  if (!o.base_url.empty()) {
    auto r = ResolveReference(o.base_url, req.url);
    if (!r) return Fail(r.error());
    target = *r;
  }
  auto parsed = ParseURL(target);
  if (!parsed) return Fail(parsed.error());
  std::string op = MethodOp(req.method);

  std::optional<ctx::Clock::time_point> client_deadline;
  auto timeout = req.timeout.count() != 0 ? req.timeout : o.timeout;
  if (timeout.count() > 0) client_deadline = ctx::Clock::now() + timeout;
  std::chrono::milliseconds idle = req.idle_timeout   ? *req.idle_timeout
                                   : o.idle_timeout ? *o.idle_timeout
                                                    : QO_TRY(IdleTimeoutFromEnvironment());

  const std::string initial_method = req.method.empty() ? "GET" : req.method;
  const bool initial_has_body = body ? !body->empty() : (req.body_reader && req.content_length != 0);
  const bool initial_replayable = body != nullptr || req.get_body != nullptr;
  // Requests on the wire never copy the body; `hop_body` points at it.
  Request cur;
  cur.url = req.url;
  cur.header = req.header;
  cur.body_reader = req.body_reader;
  cur.content_length = req.content_length;
  cur.get_body = req.get_body;
  cur.follow_redirects = req.follow_redirects;
  cur.timeout = req.timeout;
  const std::string* hop_body = body;
  cur.method = initial_method;
  boost::urls::url cur_url = *parsed;
  int redirects = 0;
  for (;;) {
    Request hop = std::move(cur);
    if (o.jar) {
      auto cookies = o.jar->Cookies(cur_url.buffer());
      if (!cookies.empty()) {
        std::string line = hop.header.Get("Cookie");
        for (const Cookie& c : cookies) {
          if (!line.empty()) line += "; ";
          line += CookiePair(c);
        }
        hop.header.Set("Cookie", line);
      }
    }
    if (o.on_request) o.on_request(ctx, hop);
    auto ex = std::make_unique<Exchange>(*this, o, ctx, client_deadline, idle, op);
    QO_TRY(ex->Start(std::move(hop), hop_body, cur_url, initial_has_body, initial_replayable, sink, &on_head,
                     pull));
    Exchange* e = ex.get();
    QO_TRY(ex->Drive([e] { return e->hop().head_done; }));
    Outcome& out = ex->hop().outcome;
    if (!out.redirect) {
      if (!pull) QO_TRY(ex->Drive(nullptr));
      return ex;
    }
    // The redirect's body is read and dropped, so that the connection can
    // serve the next request; a failure there does not matter.
    (void)ex->Drive(nullptr);
    std::string loc = out.location;
    std::string method = out.redirect_method;
    bool include_body = out.include_body;
    ex.reset();

    auto next = ResolveReference(cur_url.buffer(), loc);
    std::optional<boost::urls::url> next_url;
    if (next) {
      if (auto p = ParseURL(*next)) next_url = *p;
    }
    if (!next_url) {
      Error cause = Errorf("failed to parse Location header \"{}\": {}", loc,
                           next ? "invalid URL" : next.error().Message());
      return Fail(Error::Make(fmt::format("{} \"{}\": {}", op, Redacted(cur_url), cause.Message()), {cause},
                              kURLError));
    }
    if (++redirects > o.max_redirects) {
      Error cause = Error::Make(fmt::format("stopped after {} redirects", o.max_redirects), {}, kTooManyRedirects);
      return Fail(Error::Make(fmt::format("{} \"{}\": {}", op, loc, cause.Message()), {cause}, kURLError));
    }
    Request n;
    n.method = method;
    n.url = std::string(next_url->buffer());
    n.follow_redirects = req.follow_redirects;
    n.timeout = req.timeout;
    n.idle_timeout = req.idle_timeout;
    hop_body = nullptr;
    if (include_body) {
      if (body) {
        hop_body = body;
      } else if (req.get_body) {
        auto reader = req.get_body();
        if (!reader) return Fail(reader.error());
        n.body_reader = *reader;
        n.content_length = req.content_length;
        n.get_body = req.get_body;
      }
    }
    // Headers of the first request; credentials only within the domain of
    // the previous request.
    bool same = IsDomainOrSubdomain(Hostname(*next_url), Hostname(cur_url));
    for (const auto& [name, value] : req.header) {
      if (IsSensitiveHeader(name) && !same) continue;
      n.header.Add(name, value);
    }
    if (!(cur_url.scheme() == "https" && next_url->scheme() == "http")) {
      if (!n.header.Has("Referer")) n.header.Set("Referer", WithoutUserinfo(cur_url));
    } else {
      n.header.Del("Referer");
    }
    cur_url = *next_url;
    cur = std::move(n);
  }
}

struct ResponseStream::State {
  std::shared_ptr<Client::Impl> impl;
  std::shared_ptr<const Options> options;
  std::shared_ptr<const std::string> body;
  std::unique_ptr<Exchange> exchange;
  Response head;
};

ResponseStream::ResponseStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResponseStream::~ResponseStream() { Close(); }

const Response& ResponseStream::head() const { return state_->head; }

Result<size_t> ResponseStream::Read(char* buf, size_t len) {
  if (!state_->exchange) return size_t{0};
  Exchange& ex = *state_->exchange;
  Hop& hop = ex.hop();
  while (hop.pull_pos == hop.pull_buffer.size()) {
    hop.pull_buffer.clear();
    hop.pull_pos = 0;
    if (ex.finished()) {
      QO_TRY(ex.Drive(nullptr));
      return size_t{0};
    }
    ex.Resume();
    auto st = ex.Drive([&hop] { return hop.pull_pos < hop.pull_buffer.size(); });
    // Data that arrived before a failure is handed out first.
    if (!st && hop.pull_pos == hop.pull_buffer.size()) return Fail(st.error());
  }
  size_t n = std::min(len, hop.pull_buffer.size() - hop.pull_pos);
  std::memcpy(buf, hop.pull_buffer.data() + hop.pull_pos, n);
  hop.pull_pos += n;
  return n;
}

Result<std::string> ResponseStream::ReadAll() {
  std::string out;
  char buf[64 * 1024];
  while (true) {
    size_t n = QO_TRY(Read(buf, sizeof(buf)));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

void ResponseStream::Close() {
  if (state_ && state_->exchange) state_->exchange.reset();
}

Client::Client() : Client(Options{}) {}

Client::Client(Options options)
    : impl_(std::make_shared<Impl>()), options_(std::make_shared<const Options>(std::move(options))) {}

Client::Client(std::shared_ptr<Impl> impl, std::shared_ptr<const Options> options)
    : impl_(std::move(impl)), options_(std::move(options)) {}

const Options& Client::options() const { return *options_; }

Client Client::With(const std::function<void(Options&)>& modify) const {
  Options o = *options_;
  if (modify) modify(o);
  return Client(impl_, std::make_shared<const Options>(std::move(o)));
}

Result<Response> Client::Do(const ctx::Ctx& ctx, const Request& req) const {
  std::string body;
  BodySink sink = [&](std::string_view chunk) -> Status {
    body.append(chunk);
    return Ok();
  };
  auto ex = QO_TRY(impl_->Run(*options_, ctx, req, req.body ? &*req.body : nullptr, &sink, nullptr, false));
  Response r = std::move(ex->hop().outcome.head);
  r.body = std::move(body);
  r.trailer = std::move(ex->hop().trailer);
  if (options_->tls.peer_certificates) r.peer_certificates = ex->PeerCertificates();
  return r;
}

Result<Response> Client::Stream(const ctx::Ctx& ctx, const Request& req, const BodySink& sink,
                                const HeadHook& on_head) const {
  auto ex = QO_TRY(impl_->Run(*options_, ctx, req, req.body ? &*req.body : nullptr, &sink, on_head, false));
  Response r = std::move(ex->hop().outcome.head);
  r.trailer = std::move(ex->hop().trailer);
  return r;
}

Result<std::unique_ptr<ResponseStream>> Client::Open(const ctx::Ctx& ctx, const Request& req) const {
  // The body may still be on its way when Open returns: the stream keeps a
  // copy of it.
  std::shared_ptr<const std::string> body;
  if (req.body) body = std::make_shared<const std::string>(*req.body);
  auto ex = QO_TRY(impl_->Run(*options_, ctx, req, body.get(), nullptr, nullptr, true));
  // The head is in: nothing refers to Run's arguments any more.
  ex->hop().on_head = nullptr;
  ex->hop().sink = nullptr;
  auto state = std::make_unique<ResponseStream::State>();
  state->impl = impl_;
  state->options = options_;
  state->body = std::move(body);
  state->head = ex->hop().outcome.head;
  state->exchange = std::move(ex);
  return std::unique_ptr<ResponseStream>(new ResponseStream(std::move(state)));
}

}  // namespace qo::http
