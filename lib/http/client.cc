#include "lib/http/client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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
// Bytes of a request body curl asks its reader for at a time.
constexpr long kUploadBuffer = 16 * 1024;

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

// What the head of a reply decided.
struct Outcome {
  Response head;
  bool redirect = false;
  std::string location;
  std::string redirect_method;
  bool include_body = false;
};

// The most bytes of header and trailer fields a reply may send, interim
// replies included (Go's default for MaxResponseHeaderBytes).
constexpr int64_t kMaxHeadBytes = 10 << 20;
// The most interim (1xx) replies before the final one, as Go allows.
constexpr int kMaxInterimReplies = 5;
// The most of a redirect's body read so that its connection can serve the
// next request, as in Go; past it the connection is given up.
constexpr int64_t kMaxRedirectBody = 2 << 10;

// State of one request/reply exchange on the wire.
struct Hop {
  const Request* req = nullptr;
  bool initial_has_body = false;
  bool initial_replayable = false;
  std::string url;
  // "host:port" of the server, for the texts of the limits below.
  std::string addr;
  bool decompress = false;
  CURL* easy = nullptr;
  // The exchange's context: callbacks stop the transfer once it ends.
  const ctx::Ctx* ctx = nullptr;
  // Reply.
  int status = 0;
  std::string proto;
  Header header;
  Header trailer;
  bool head_done = false;
  // The next header line curl hands over starts a reply head.
  bool status_line_next = true;
  int interim_replies = 0;
  int64_t head_bytes = 0;
  // The Content-Length of the reply being read, once one was seen.
  std::optional<std::string> content_length;
  // Body bytes taken so far, and the most taken before the exchange fails
  // (0: no limit).
  int64_t body_bytes = 0;
  int64_t max_body = 0;
  Outcome outcome;
  const BodySink* sink = nullptr;
  const HeadHook* on_head = nullptr;
  std::shared_ptr<CookieJar> jar;
  // Request body.
  BodyReader reader;
  // An error raised by a callback (reader, sink, head hook).
  std::optional<Error> callback_error;
  // A limit the reply broke, or the context's end, seen in a callback.
  std::optional<Error> bound_error;
  // Bytes of the request body handed to curl, and the failure when the
  // reader ends before the declared length.
  int64_t body_sent = 0;
  std::optional<Error> length_error;
  // Pull mode: the body goes straight into the buffer of the Read that
  // waits for it (`dest`, `dest_len` bytes, `dest_got` filled); the part of
  // a piece from curl that does not fit waits in `spill`. Without a waiting
  // Read, or while `spill` holds something, the transfer pauses (curl then
  // keeps the one piece it could not hand over), so a pulled body holds at
  // most two of curl's pieces whatever the reader's pace.
  bool pull = false;
  bool paused = false;
  char* dest = nullptr;
  size_t dest_len = 0;
  size_t dest_got = 0;
  std::string spill;
  size_t spill_pos = 0;
  // When a byte last moved either way (for the idle limit), and how many
  // have moved (for the transfer rate).
  ctx::Clock::time_point last_byte{};
  int64_t moved = 0;

  void Moved(size_t n) {
    last_byte = ctx::Clock::now();
    moved += static_cast<int64_t>(n);
  }
  // True (with bound_error set) once the context has ended.
  bool Cancelled() {
    if (ctx == nullptr || !ctx->Done()) return false;
    if (!bound_error) bound_error = ctx->Err();
    return true;
  }
  // Takes one header or trailer line as curl hands it over; false (with
  // bound_error or callback_error set) ends the transfer.
  bool HeaderLine(std::string_view line);
  void Head();
  // Hands a piece of the reply body to the pulled buffer or the sink; a
  // redirect's body is dropped. A sink's error is kept and returned.
  Status Take(std::string_view data);
};

Status Hop::Take(std::string_view data) {
  if (data.empty()) return Ok();
  body_bytes += static_cast<int64_t>(data.size());
  if (outcome.redirect) {
    if (body_bytes > kMaxRedirectBody) return Fail("redirect body too long to keep the connection");
    Moved(data.size());
    return Ok();
  }
  if (max_body > 0 && body_bytes > max_body) {
    bound_error = Errorf("reply from {}: body exceeds {} bytes", addr, max_body);
    return Fail(*bound_error);
  }
  if (pull) {
    size_t n = std::min(data.size(), dest_len - dest_got);
    if (n > 0) std::memcpy(dest + dest_got, data.data(), n);
    dest_got += n;
    spill.append(data.substr(n));
  } else if (sink && *sink) {
    if (auto st = (*sink)(data); !st) {
      callback_error = st.error();
      return Fail(st.error());
    }
  }
  // After the sink: time it spends is not the server's silence.
  Moved(data.size());
  return Ok();
}

void Hop::Head() {
  head_done = true;
  Response& r = outcome.head;
  r.status_code = status;
  std::string_view text = StatusText(status);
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

// The protocol version of the reply curl is reading.
std::string ProtoOf(CURL* easy) {
  long version = 0;
  Curl().easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2.0";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3.0";
    default:
      return "HTTP/1.1";
  }
}

bool Hop::HeaderLine(std::string_view line) {
  if (head_done) {
    // Trailers.
    if (size_t colon = line.find(':'); colon != std::string_view::npos && !outcome.redirect) {
      trailer.Add(line.substr(0, colon), TrimOWS(line.substr(colon + 1)));
    }
    return true;
  }
  if (status_line_next) {
    // curl has read the status line: it gives the code and the version.
    status_line_next = false;
    header = Header();
    content_length.reset();
    long code = 0;
    Curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    proto = ProtoOf(easy);
    return true;
  }
  if (line.empty()) {
    status_line_next = true;
    if (status >= 200 || status == 101) {
      Head();
      return !callback_error;
    }
    if (++interim_replies > kMaxInterimReplies) {
      bound_error = New("net/http: too many 1xx informational responses");
      return false;
    }
    return true;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimOWS(line.substr(colon + 1));
  if (EqualFold(name, "Content-Length")) {
    // A length that is not a number, or two that differ, leave the end of
    // the body open to interpretation: Go refuses both.
    bool digits = !value.empty() && value.size() <= 18 &&
                  std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      bound_error = Errorf("bad Content-Length {:?}", std::string(value));
      return false;
    }
    if (content_length && *content_length != value) {
      bound_error = Errorf("http: message cannot contain multiple Content-Length headers; got [{:?} {:?}]",
                           *content_length, std::string(value));
      return false;
    }
    content_length = std::string(value);
  }
  header.Add(name, value);
  return true;
}

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  Hop* hop = static_cast<Hop*>(user);
  size_t len = size * n;
  hop->Moved(len);
  if (hop->Cancelled()) return 0;
  hop->head_bytes += static_cast<int64_t>(len);
  if (hop->head_bytes > kMaxHeadBytes) {
    hop->bound_error = Errorf("reply from {}: header and trailer fields exceed {} bytes", hop->addr, kMaxHeadBytes);
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return hop->HeaderLine(line) ? len : 0;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  Hop* hop = static_cast<Hop*>(user);
  size_t len = size * n;
  if (hop->Cancelled()) return 0;
  if (!hop->head_done) {
    // A reply without a blank line after its head (HTTP/0.9 style); treat
    // the head as complete.
    hop->Head();
    if (hop->callback_error) return 0;
  }
  if (hop->pull && !hop->outcome.redirect && len > 0 &&
      (hop->dest_got == hop->dest_len || hop->spill_pos < hop->spill.size())) {
    hop->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  return hop->Take(std::string_view(data, len)) ? len : 0;
}

size_t ReadCallback(char* buf, size_t size, size_t n, void* user) {
  Hop* hop = static_cast<Hop*>(user);
  if (hop->Cancelled()) return CURL_READFUNC_ABORT;
  auto r = hop->reader(buf, size * n);
  if (!r) {
    hop->callback_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  size_t got = std::min(*r, size * n);
  hop->body_sent += static_cast<int64_t>(got);
  hop->Moved(got);
  int64_t want = hop->req->content_length;
  if (got == 0 && want >= 0 && hop->body_sent < want) {
    hop->length_error = Errorf("http: ContentLength={} with Body length {}", want, hop->body_sent);
    return CURL_READFUNC_ABORT;
  }
  return got;
}

// curl sends a request again on a new connection when the server closed
// the reused one before replying; a streamed body starts over from a fresh
// reader when the request can open one.
int SeekCallback(void* user, curl_off_t offset, int origin) {
  Hop* hop = static_cast<Hop*>(user);
  if (offset != 0 || origin != SEEK_SET || !hop->req->get_body) return CURL_SEEKFUNC_CANTSEEK;
  auto r = hop->req->get_body();
  if (!r) {
    hop->callback_error = r.error();
    return CURL_SEEKFUNC_FAIL;
  }
  hop->reader = std::move(*r);
  hop->body_sent = 0;
  return CURL_SEEKFUNC_OK;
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
    case CURLE_SEND_FAIL_REWIND:  // the server closed the connection, and the body cannot go again
      return Error::Make("EOF", {}, kConnectionDropped);
    case CURLE_PARTIAL_FILE:
      return Error::Make("unexpected EOF", {}, kConnectionDropped);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      if (detail.find("chunked-encoding") != std::string::npos) {
        return Error::Make("malformed chunked encoding", {}, kPlainError);
      }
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
    case CURLE_UNSUPPORTED_PROTOCOL:
      // A reply that does not start with a status line, or with one whose
      // code is not three digits.
      if (detail.find("HTTP") != std::string::npos) return New("malformed HTTP response");
      return Error::Make(detail, {}, kPlainError);
    case CURLE_WEIRD_SERVER_REPLY:
      if (detail.find("Content-Length") != std::string::npos) return New("bad Content-Length");
      return New("malformed HTTP response");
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
                                        const BodySink* sink, const HeadHook& on_head, bool pull,
                                        int64_t max_body = 0);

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
  // Drive's loop.
  Status DriveUntil(const std::function<bool()>& until);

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
  // The context's end, the client's time-out, the idle limit and the
  // transfer rate: the error that ends the exchange now, or nothing with
  // `wait_ms` cut to the time left.
  std::optional<Error> Limits(int& wait_ms);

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
  // (time, hop_.moved) taken while the exchange is driven, oldest first,
  // reaching back just over the idle limit; the times move on by the time
  // the exchange is not driven (since away_since_).
  std::deque<std::pair<ctx::Clock::time_point, int64_t>> rate_samples_;
  std::optional<ctx::Clock::time_point> away_since_;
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
  hop_.addr = CanonicalAddr(url_);
  hop_.ctx = &ctx_;

  if (const CurlAPI& api = Curl(); !api.ok()) return Fail(URLError(New(api.error)));
  slot_ = impl_.Acquire();
  CURL* easy = slot_->easy;
  Curl().easy_reset(easy);
  hop_.easy = easy;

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
  // curl's smallest upload buffer: a streamed body is read straight into
  // it, and an upload from a pulled body (a registry copy) then holds no
  // more than a piece of each side at a time; larger buffers sent no faster.
  Curl().easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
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
      Curl().easy_setopt(easy, CURLOPT_SEEKFUNCTION, &SeekCallback);
      Curl().easy_setopt(easy, CURLOPT_SEEKDATA, &hop_);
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

std::optional<Error> Exchange::Limits(int& wait_ms) {
  if (auto err = ctx_.Err()) return *err;
  const auto now = ctx::Clock::now();
  if (client_deadline_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*client_deadline_ - now);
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
    const std::string limit = gofmt::FormatDuration(std::chrono::duration_cast<gofmt::Duration>(idle_));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(hop_.last_byte + idle_ - now);
    if (left.count() <= 0) {
      return Error::Make(fmt::format("no data from {} for {}", hop_.addr, limit), {}, kTimeout);
    }
    wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count()));
    // The rate: bytes moved over the last idle limit (give or take a
    // thirty-second of it), once the exchange has been driven that long.
    const auto spacing = std::max(idle_ / 32, std::chrono::milliseconds(1));
    if (rate_samples_.empty() || now - rate_samples_.back().first >= spacing) {
      rate_samples_.emplace_back(now, hop_.moved);
    }
    while (rate_samples_.size() >= 2 && rate_samples_[1].first <= now - idle_) rate_samples_.pop_front();
    const auto& [since, base] = rate_samples_.front();
    if (now - since >= idle_) {
      int64_t want = std::max<int64_t>(1, kMinBytesPerSecond * idle_.count() / 1000);
      if (hop_.moved - base < want) {
        return Error::Make(fmt::format("less than {} bytes a second to or from {} for {}", kMinBytesPerSecond,
                                       hop_.addr, limit),
                           {}, kTimeout);
      }
    }
    wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, spacing.count()));
  }
  return std::nullopt;
}

Status Exchange::Drive(const std::function<bool()>& until) {
  // Silence counts from here, and the rate goes on as if the time away had
  // not passed: a pulled body waits while its reader is away.
  const auto now = ctx::Clock::now();
  hop_.last_byte = now;
  if (away_since_) {
    const auto away = now - *away_since_;
    for (auto& sample : rate_samples_) sample.first += away;
  }
  Status st = DriveUntil(until);
  away_since_ = ctx::Clock::now();
  return st;
}

Status Exchange::DriveUntil(const std::function<bool()>& until) {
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
  } else if (hop_.bound_error) {
    failure_ = hop_.head_done ? *hop_.bound_error : URLError(*hop_.bound_error);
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

Result<std::unique_ptr<Exchange>> Client::Impl::Run(const Options& o, const ctx::Ctx& ctx, const Request& req,
                                                    const std::string* body,
                                                    const BodySink* sink, const HeadHook& on_head, bool pull,
                                                    int64_t max_body) {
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
    ex->hop().max_body = max_body;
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
    // serve the next request; a failure there (a body past
    // kMaxRedirectBody included) only costs the connection.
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
  if (len == 0) return size_t{0};
  if (hop.spill_pos < hop.spill.size()) {
    size_t n = std::min(len, hop.spill.size() - hop.spill_pos);
    std::memcpy(buf, hop.spill.data() + hop.spill_pos, n);
    hop.spill_pos += n;
    if (hop.spill_pos == hop.spill.size()) {
      hop.spill.clear();
      hop.spill_pos = 0;
    }
    return n;
  }
  if (ex.finished()) {
    QO_TRY(ex.Drive(nullptr));
    return size_t{0};
  }
  // curl writes into `buf` from here on: the piece it kept while paused
  // (handed over by Resume), then what the transfer brings.
  hop.dest = buf;
  hop.dest_len = len;
  hop.dest_got = 0;
  ex.Resume();
  auto st = ex.Drive([&hop] { return hop.dest_got > 0; });
  size_t got = hop.dest_got;
  hop.dest = nullptr;
  hop.dest_len = 0;
  hop.dest_got = 0;
  // Data that arrived before a failure is handed out first.
  if (got > 0) return got;
  if (!st) return Fail(st.error());
  return size_t{0};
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
  const int64_t max_body = req.max_body_bytes == 0 ? kDefaultMaxBodyBytes : req.max_body_bytes;
  std::string body;
  BodySink sink = [&](std::string_view chunk) -> Status {
    if (size_t need = body.size() + chunk.size(); need > body.capacity()) {
      // Grown by doubling, but never past the limit: the largest body held
      // takes no more room than the limit.
      size_t grown = std::max(need, 2 * body.capacity());
      if (max_body > 0) grown = std::max(need, std::min(grown, static_cast<size_t>(max_body)));
      body.reserve(grown);
    }
    body.append(chunk);
    return Ok();
  };
  auto ex = QO_TRY(impl_->Run(*options_, ctx, req, req.body ? &*req.body : nullptr, &sink, nullptr, false,
                              std::max<int64_t>(max_body, 0)));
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
