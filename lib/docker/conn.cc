/*
 * Opens a stream socket to a Docker engine over a unix path or TCP, adds TLS when asked, and moves
 * bytes over it. Dial parses the host text, connects a non-blocking socket and, for TLS, runs
 * Handshake before it hands out the connection. When a read, write or handshake step would block,
 * Wait sleeps on the socket and the context together, and the step is then tried again. Whether
 * ssl_ is null picks the plain or the TLS path in Read, Write and CloseWrite. TLS functions are
 * reached through the table from Tls(), whose ok flag Handshake checks before it uses them.
 */
#include "lib/docker/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <dlfcn.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace qo::docker {

namespace {

// Copies the text into a string, as strerror may reuse its buffer on a later call. Pass errno
// straight from the failed call, before anything else can change it.
std::string ErrnoText(int err) { return std::strerror(err); }

// libssl is opened when the first TLS connection is made, not at every
// start of the program: most engines are reached over a unix socket.
struct TlsApi {
  // decltype takes each signature from the OpenSSL headers without calling or linking the
  // function, so the pointers keep the exact types while the program starts without libssl.
  decltype(&::ERR_get_error) ERR_get_error = nullptr;
  decltype(&::ERR_error_string_n) ERR_error_string_n = nullptr;
  decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
  decltype(&::ERR_peek_error) ERR_peek_error = nullptr;
  decltype(&::SSL_free) SSL_free = nullptr;
  decltype(&::SSL_CTX_free) SSL_CTX_free = nullptr;
  decltype(&::SSL_CTX_new) SSL_CTX_new = nullptr;
  decltype(&::TLS_client_method) TLS_client_method = nullptr;
  decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl = nullptr;
  decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify = nullptr;
  decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations = nullptr;
  decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths = nullptr;
  decltype(&::SSL_CTX_use_certificate_chain_file) SSL_CTX_use_certificate_chain_file = nullptr;
  decltype(&::SSL_CTX_use_PrivateKey_file) SSL_CTX_use_PrivateKey_file = nullptr;
  decltype(&::SSL_CTX_check_private_key) SSL_CTX_check_private_key = nullptr;
  decltype(&::SSL_new) SSL_new = nullptr;
  decltype(&::SSL_set_fd) SSL_set_fd = nullptr;
  decltype(&::SSL_ctrl) SSL_ctrl = nullptr;
  decltype(&::SSL_get0_param) SSL_get0_param = nullptr;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc = nullptr;
  decltype(&::X509_VERIFY_PARAM_set1_host) X509_VERIFY_PARAM_set1_host = nullptr;
  decltype(&::SSL_connect) SSL_connect = nullptr;
  decltype(&::SSL_get_error) SSL_get_error = nullptr;
  decltype(&::SSL_get_verify_result) SSL_get_verify_result = nullptr;
  decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string = nullptr;
  decltype(&::SSL_read) SSL_read = nullptr;
  decltype(&::SSL_write) SSL_write = nullptr;
  decltype(&::SSL_shutdown) SSL_shutdown = nullptr;
  // True only when the library was opened and every pointer above was found. The pointers may be
  // called only then; code that runs after Handshake relies on a non-null ssl_ or ssl_ctx_ as
  // proof of it.
  bool ok = false;
};

// Fills the table once per process; call_once makes other threads wait until it is complete. A
// failed load is remembered too: the lambda returns normally, so later calls get the same table
// with ok false and do not try again.
const TlsApi& Tls() {
  static TlsApi t;
  static std::once_flag once;
  std::call_once(once, [] {
    // The handle is never closed, so the pointers stay valid until the process ends. RTLD_LOCAL
    // keeps the library's symbols out of the lookup for libraries loaded later.
    void* h = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return;
    // dlsym on a handle also searches the libraries it depends on, which is how the ERR_ and X509_
    // functions of libcrypto are found through libssl.
    t.ERR_get_error = reinterpret_cast<decltype(t.ERR_get_error)>(dlsym(h, "ERR_get_error"));
    t.ERR_error_string_n = reinterpret_cast<decltype(t.ERR_error_string_n)>(dlsym(h, "ERR_error_string_n"));
    t.ERR_clear_error = reinterpret_cast<decltype(t.ERR_clear_error)>(dlsym(h, "ERR_clear_error"));
    t.ERR_peek_error = reinterpret_cast<decltype(t.ERR_peek_error)>(dlsym(h, "ERR_peek_error"));
    t.SSL_free = reinterpret_cast<decltype(t.SSL_free)>(dlsym(h, "SSL_free"));
    t.SSL_CTX_free = reinterpret_cast<decltype(t.SSL_CTX_free)>(dlsym(h, "SSL_CTX_free"));
    t.SSL_CTX_new = reinterpret_cast<decltype(t.SSL_CTX_new)>(dlsym(h, "SSL_CTX_new"));
    t.TLS_client_method = reinterpret_cast<decltype(t.TLS_client_method)>(dlsym(h, "TLS_client_method"));
    t.SSL_CTX_ctrl = reinterpret_cast<decltype(t.SSL_CTX_ctrl)>(dlsym(h, "SSL_CTX_ctrl"));
    t.SSL_CTX_set_verify = reinterpret_cast<decltype(t.SSL_CTX_set_verify)>(dlsym(h, "SSL_CTX_set_verify"));
    t.SSL_CTX_load_verify_locations = reinterpret_cast<decltype(t.SSL_CTX_load_verify_locations)>(dlsym(h, "SSL_CTX_load_verify_locations"));
    t.SSL_CTX_set_default_verify_paths = reinterpret_cast<decltype(t.SSL_CTX_set_default_verify_paths)>(dlsym(h, "SSL_CTX_set_default_verify_paths"));
    t.SSL_CTX_use_certificate_chain_file = reinterpret_cast<decltype(t.SSL_CTX_use_certificate_chain_file)>(dlsym(h, "SSL_CTX_use_certificate_chain_file"));
    t.SSL_CTX_use_PrivateKey_file = reinterpret_cast<decltype(t.SSL_CTX_use_PrivateKey_file)>(dlsym(h, "SSL_CTX_use_PrivateKey_file"));
    t.SSL_CTX_check_private_key = reinterpret_cast<decltype(t.SSL_CTX_check_private_key)>(dlsym(h, "SSL_CTX_check_private_key"));
    t.SSL_new = reinterpret_cast<decltype(t.SSL_new)>(dlsym(h, "SSL_new"));
    t.SSL_set_fd = reinterpret_cast<decltype(t.SSL_set_fd)>(dlsym(h, "SSL_set_fd"));
    t.SSL_ctrl = reinterpret_cast<decltype(t.SSL_ctrl)>(dlsym(h, "SSL_ctrl"));
    t.SSL_get0_param = reinterpret_cast<decltype(t.SSL_get0_param)>(dlsym(h, "SSL_get0_param"));
    t.X509_VERIFY_PARAM_set1_ip_asc = reinterpret_cast<decltype(t.X509_VERIFY_PARAM_set1_ip_asc)>(dlsym(h, "X509_VERIFY_PARAM_set1_ip_asc"));
    t.X509_VERIFY_PARAM_set1_host = reinterpret_cast<decltype(t.X509_VERIFY_PARAM_set1_host)>(dlsym(h, "X509_VERIFY_PARAM_set1_host"));
    t.SSL_connect = reinterpret_cast<decltype(t.SSL_connect)>(dlsym(h, "SSL_connect"));
    t.SSL_get_error = reinterpret_cast<decltype(t.SSL_get_error)>(dlsym(h, "SSL_get_error"));
    t.SSL_get_verify_result = reinterpret_cast<decltype(t.SSL_get_verify_result)>(dlsym(h, "SSL_get_verify_result"));
    t.X509_verify_cert_error_string = reinterpret_cast<decltype(t.X509_verify_cert_error_string)>(dlsym(h, "X509_verify_cert_error_string"));
    t.SSL_read = reinterpret_cast<decltype(t.SSL_read)>(dlsym(h, "SSL_read"));
    t.SSL_write = reinterpret_cast<decltype(t.SSL_write)>(dlsym(h, "SSL_write"));
    t.SSL_shutdown = reinterpret_cast<decltype(t.SSL_shutdown)>(dlsym(h, "SSL_shutdown"));
    // A new member of TlsApi needs its own dlsym line above and a term here; otherwise ok could be
    // true while that pointer is still null.
    t.ok = t.ERR_get_error && t.ERR_error_string_n && t.ERR_clear_error && t.ERR_peek_error && t.SSL_free && t.SSL_CTX_free && t.SSL_CTX_new && t.TLS_client_method && t.SSL_CTX_ctrl && t.SSL_CTX_set_verify && t.SSL_CTX_load_verify_locations && t.SSL_CTX_set_default_verify_paths && t.SSL_CTX_use_certificate_chain_file && t.SSL_CTX_use_PrivateKey_file && t.SSL_CTX_check_private_key && t.SSL_new && t.SSL_set_fd && t.SSL_ctrl && t.SSL_get0_param && t.X509_VERIFY_PARAM_set1_ip_asc && t.X509_VERIFY_PARAM_set1_host && t.SSL_connect && t.SSL_get_error && t.SSL_get_verify_result && t.X509_verify_cert_error_string && t.SSL_read && t.SSL_write && t.SSL_shutdown;
  });
  return t;
}


// Takes the oldest entry of this thread's OpenSSL error queue, then empties the queue so that
// leftovers are not blamed on a later call. An empty queue gives a fixed text. Needs a loaded
// table.
std::string SslErrorText() {
  unsigned long e = Tls().ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  Tls().ERR_error_string_n(e, buf, sizeof buf);
  Tls().ERR_clear_error();
  return buf;
}

// The class keeps its OpenSSL objects as void*, which spares users of conn.h the OpenSSL headers;
// the type is put back here.
SSL* AsSsl(void* p) { return static_cast<SSL*>(p); }

}  // namespace

Result<ParsedHost> ParseHost(std::string_view host, bool tls) {
  ParsedHost out;
  auto sep = host.find("://");
  if (sep == std::string_view::npos) {
    return Fail(Errorf("unable to parse docker host `{}`", host));
  }
  std::string_view scheme = host.substr(0, sep);
  std::string_view rest = host.substr(sep + 3);
  if (scheme == "unix") {
    if (rest.empty()) return Fail(Errorf("unable to parse docker host `{}`", host));
    out.scheme = "unix";
    out.path = std::string(rest);
    return out;
  }
  if (scheme == "tcp" || scheme == "http" || scheme == "https") {
    out.scheme = "tcp";
    out.https = scheme == "https" || tls;
    // Cuts a path or trailing slash: "example.com:3000/" becomes "example.com:3000". This must
    // come before the port is split off, or the slash would end up in the port and fail the digit
    // check.
    if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    if (rest.empty()) return Fail(Errorf("unable to parse docker host `{}`", host));
    std::string_view hostname = rest;
    std::string_view port;
    // An IPv6 address has colons of its own, so brackets mark where it ends. In "[::1]:2376" close
    // is 4: the name is the 3 characters from 1, "::1", and the port starts at close + 2 = 6.
    // After the bracket only a colon or the end of the text is accepted.
    if (rest.front() == '[') {
      auto close = rest.find(']');
      if (close == std::string_view::npos) return Fail(Errorf("unable to parse docker host `{}`", host));
      hostname = rest.substr(1, close - 1);
      if (close + 1 < rest.size()) {
        if (rest[close + 1] != ':') return Fail(Errorf("unable to parse docker host `{}`", host));
        port = rest.substr(close + 2);
      }
    } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      hostname = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    out.hostname = std::string(hostname);
    out.port = port.empty() ? (out.https ? "2376" : "2375") : std::string(port);
    for (char c : out.port) {
      if (c < '0' || c > '9') return Fail(Errorf("unable to parse docker host `{}`", host));
    }
    return out;
  }
  if (scheme == "ssh") {
    return Fail(Errorf("docker host `{}`: ssh connections need the docker command's connection helper, "
                       "which is not supported",
                       host));
  }
  return Fail(Errorf("protocol not available: docker host `{}`", host));
}

Conn::~Conn() { Close(); }

// Frees the TLS objects before the descriptor they work on. SSL_set_fd leaves the descriptor to
// its caller, so it is closed here, once. Each member is reset after its release, which makes a
// second call, such as the destructor's after an explicit Close, do nothing.
void Conn::Close() {
  if (ssl_ != nullptr) {
    Tls().SSL_free(AsSsl(ssl_));
    ssl_ = nullptr;
  }
  if (ssl_ctx_ != nullptr) {
    Tls().SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
    ssl_ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Sleeps without a time limit until the socket has one of the events or the context ends. The
// caller then repeats its call: readiness is only a hint, and the repeated call gives the real
// outcome.
Status Conn::Wait(short events) {
  if (fd_ < 0) return Fail("use of closed network connection");
  if (auto err = ctx_.Err()) return Fail(*err);
  // The context's descriptor sits beside the socket, so the end of the context wakes the poll. The
  // context is also asked just before, so one that has already ended fails without sleeping.
  pollfd p[2] = {{fd_, events, 0}, {ctx_.WaitFd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("poll: {}", ErrnoText(errno)));
    }
    // The context is looked at first, so its error wins when both descriptors are ready. If it
    // reports no error, the socket is still checked and the loop goes on.
    if (p[1].revents != 0) {
      if (auto err = ctx_.Err()) return Fail(*err);
    }
    // Any bit counts, including POLLERR and POLLHUP, which poll reports unasked. The caller's next
    // call on the socket then returns the error itself.
    if (p[0].revents != 0) return Ok();
  }
}

// Holds the half-built connection in a unique_ptr from the start, so each early return runs Close
// through the destructor and releases whatever was opened so far. ctx_ is set before connecting
// because Wait uses it.
Result<std::unique_ptr<Conn>> Conn::Dial(const ctx::Ctx& ctx, const Endpoint& ep) {
  auto host = QO_TRY(ParseHost(ep.host, ep.tls.has_value()));
  std::unique_ptr<Conn> c(new Conn());
  c->ctx_ = ctx;
  if (auto err = ctx.Err()) return Fail(*err);
  if (host.scheme == "unix") {
    sockaddr_un addr{};
    // The address is zeroed and the path must be shorter than the field, so at least one zero byte
    // follows it. With the 108 bytes of Linux, a path of 107 fits and one of 108 is refused.
    if (host.path.size() >= sizeof addr.sun_path) {
      return Fail(Errorf("dial unix {}: socket path too long", host.path));
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, host.path.data(), host.path.size());
    c->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c->fd_ < 0) return Fail(Errorf("dial unix {}: socket: {}", host.path, ErrnoText(errno)));
    if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS &&
        errno != EAGAIN) {
      return Fail(Errorf("dial unix {}: connect: {}", host.path, ErrnoText(errno)));
    }
    if (errno == EINPROGRESS || errno == EAGAIN) {
      QO_TRY(c->Wait(POLLOUT));
    }
    return c;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.hostname.c_str(), host.port.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf("dial tcp {}:{}: lookup {}: {}", host.hostname, host.port, host.hostname, gai_strerror(rc)));
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoText(errno);
      continue;
    }
    // Stored before connect, since Wait polls fd_. A failed attempt must set it back to -1: the
    // check after the loop reads -1 as no connection, and Close would otherwise close the number a
    // second time.
    c->fd_ = fd;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = ErrnoText(errno);
        ::close(fd);
        c->fd_ = -1;
        continue;
      }
      // Only the end of the context or a failed poll lands here, and neither is cured by another
      // address, so the dial stops. The address list is freed by hand; the socket goes with c.
      if (auto w = c->Wait(POLLOUT); !w) {
        ::freeaddrinfo(res);
        return Fail(w.error());
      }
      // A writable socket means that the connect attempt is over, not that it succeeded. SO_ERROR
      // holds the outcome: 0 for connected, else the errno of the failure.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = ErrnoText(soerr);
        ::close(fd);
        c->fd_ = -1;
        continue;
      }
    }
    break;
  }
  ::freeaddrinfo(res);
  if (c->fd_ < 0) return Fail(Errorf("dial tcp {}:{}: connect: {}", host.hostname, host.port, last));
  // Turns off Nagle's algorithm, so a small write is sent without waiting for the acknowledgement
  // of earlier data.
  int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (host.https) {
    // An https host without TLS settings gets the defaults: the server is verified against the
    // system's roots and no client certificate is sent.
    TLSConfig tls = ep.tls.value_or(TLSConfig{});
    QO_TRY(c->Handshake(tls, host.hostname));
  }
  return c;
}

// Sets up the context, then the session, then loops on SSL_connect. Both objects go into members
// as soon as they exist, so an error return leaves them for Close to free. fd_ must already be
// connected, and server_name is the host without brackets or port.
Status Conn::Handshake(const TLSConfig& tls, const std::string& server_name) {
  if (!Tls().ok) return Fail("tls: cannot load libssl.so.3");
  SSL_CTX* sctx = Tls().SSL_CTX_new(Tls().TLS_client_method());
  if (sctx == nullptr) return Fail(Errorf("tls: {}", SslErrorText()));
  ssl_ctx_ = sctx;
  // SSL_CTX_set_min_proto_version is a macro over this call. The table holds only real functions,
  // so the macro's expansion is written out; the same goes for SSL_ctrl and the server name below.
  Tls().SSL_CTX_ctrl(sctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  if (!tls.insecure_skip_verify) {
    Tls().SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
    if (!tls.ca_file.empty()) {
      if (Tls().SSL_CTX_load_verify_locations(sctx, tls.ca_file.c_str(), nullptr) != 1) {
        return Fail(Errorf("could not read CA certificate {}: {}", tls.ca_file, SslErrorText()));
      }
    } else {
      Tls().SSL_CTX_set_default_verify_paths(sctx);
    }
  } else {
    Tls().SSL_CTX_set_verify(sctx, SSL_VERIFY_NONE, nullptr);
  }
  if (!tls.cert_file.empty()) {
    if (Tls().SSL_CTX_use_certificate_chain_file(sctx, tls.cert_file.c_str()) != 1) {
      return Fail(Errorf("could not load X509 key pair {}: {}", tls.cert_file, SslErrorText()));
    }
    // The certificate is loaded first so that the key can be compared with it. A key that belongs
    // to another certificate fails here and not in the middle of the handshake.
    if (Tls().SSL_CTX_use_PrivateKey_file(sctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        Tls().SSL_CTX_check_private_key(sctx) != 1) {
      return Fail(Errorf("could not load X509 key pair {}: {}", tls.key_file, SslErrorText()));
    }
  }
  SSL* ssl = Tls().SSL_new(sctx);
  if (ssl == nullptr) return Fail(Errorf("tls: {}", SslErrorText()));
  ssl_ = ssl;
  Tls().SSL_set_fd(ssl, fd_);
  in6_addr a6;
  in_addr a4;
  // Only the success of the parse matters; a4 and a6 are not read. The answer decides both whether
  // a server name is sent, as SNI allows no IP literals, and which kind of name the certificate
  // must carry.
  bool is_ip = ::inet_pton(AF_INET, server_name.c_str(), &a4) == 1 ||
               ::inet_pton(AF_INET6, server_name.c_str(), &a6) == 1;
  if (!is_ip) {
    Tls().SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(server_name.c_str()));
  }
  if (!tls.insecure_skip_verify) {
    // A valid chain alone proves only that some trusted authority signed the certificate. This
    // ties it to the host dialled, as an address or a DNS name, and must be set before
    // SSL_connect.
    X509_VERIFY_PARAM* param = Tls().SSL_get0_param(ssl);
    if (is_ip) {
      Tls().X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    } else {
      Tls().X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
    }
  }
  for (;;) {
    int rc = Tls().SSL_connect(ssl);
    if (rc == 1) return Ok();
    int e = Tls().SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ) {
      QO_TRY(Wait(POLLIN));
    } else if (e == SSL_ERROR_WANT_WRITE) {
      QO_TRY(Wait(POLLOUT));
    } else {
      // A rejected certificate is reported with its own reason, such as an expired date, which
      // says more than the general text of the error queue.
      long verify = Tls().SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return Fail(Errorf("tls: failed to verify certificate: {}", Tls().X509_verify_cert_error_string(verify)));
      }
      return Fail(Errorf("tls handshake: {}", SslErrorText()));
    }
  }
}

Result<size_t> Conn::Read(std::span<char> buf) {
  // An empty buffer gives 0, the same value as the end of the stream, so a caller that takes 0 as
  // the end must pass a buffer with room.
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (fd_ < 0) return Fail("use of closed network connection");
    if (auto err = ctx_.Err()) return Fail(*err);
    if (ssl_ != nullptr) {
      // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
      // could turn a plain retry into a failure.
      Tls().ERR_clear_error();
      // SSL_read takes an int, so the length is capped at 1 << 30, or 1073741824. A larger buffer
      // is just filled less, which Read permits.
      int n = Tls().SSL_read(AsSsl(ssl_), buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
      if (n > 0) return static_cast<size_t>(n);
      int e = Tls().SSL_get_error(AsSsl(ssl_), n);
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (e == SSL_ERROR_WANT_READ) {
        QO_TRY(Wait(POLLIN));
        continue;
      }
      // TLS may have to send protocol messages of its own before it can read on, so a read can
      // wait for the socket to be writable. Write has the reverse case.
      if (e == SSL_ERROR_WANT_WRITE) {
        QO_TRY(Wait(POLLOUT));
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && Tls().ERR_peek_error() == 0) return size_t{0};  // unclean end
      return Fail(Errorf("read: {}", SslErrorText()));
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      QO_TRY(Wait(POLLIN));
      continue;
    }
    return Fail(Errorf("read: {}", ErrnoText(errno)));
  }
}

// Goes on until data is empty: if 10 bytes are given and send takes 4, the next pass offers the
// other 6. On an error some of the bytes may already have gone out, so sending the whole again
// could repeat them. Empty data succeeds without touching the connection.
Status Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (fd_ < 0) return Fail("use of closed network connection");
    if (auto err = ctx_.Err()) return Fail(*err);
    if (ssl_ != nullptr) {
      Tls().ERR_clear_error();
      int n = Tls().SSL_write(AsSsl(ssl_), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int e = Tls().SSL_get_error(AsSsl(ssl_), n);
      // data is left unchanged, so the next pass calls SSL_write with the same pointer and length,
      // as OpenSSL requires of a retry.
      if (e == SSL_ERROR_WANT_READ) {
        QO_TRY(Wait(POLLIN));
      } else if (e == SSL_ERROR_WANT_WRITE) {
        QO_TRY(Wait(POLLOUT));
      } else {
        return Fail(Errorf("write: {}", SslErrorText()));
      }
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      QO_TRY(Wait(POLLOUT));
      continue;
    }
    return Fail(Errorf("write: {}", ErrnoText(errno)));
  }
  return Ok();
}

// The descriptor and the TLS session stay open so that the answer can still be read; Close must
// still follow.
Status Conn::CloseWrite() {
  if (fd_ < 0) return Fail("use of closed network connection");
  if (ssl_ != nullptr) {
    for (;;) {
      int rc = Tls().SSL_shutdown(AsSsl(ssl_));
      // SSL_shutdown gives 0 once its own notice is sent and 1 when the peer's has arrived too.
      // Waiting for the second would hold up a caller who still has data to read.
      if (rc >= 0) return Ok();  // close_notify sent; the peer's may follow
      int e = Tls().SSL_get_error(AsSsl(ssl_), rc);
      if (e == SSL_ERROR_WANT_WRITE) {
        QO_TRY(Wait(POLLOUT));
      } else if (e == SSL_ERROR_WANT_READ) {
        return Ok();
      } else {
        return Fail(Errorf("close write: {}", SslErrorText()));
      }
    }
  }
  if (::shutdown(fd_, SHUT_WR) != 0) return Fail(Errorf("close write: {}", ErrnoText(errno)));
  return Ok();
}

}  // namespace qo::docker
