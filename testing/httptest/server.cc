/*
 * Wraps an httplib server, plain or TLS, that records the requests it receives and can also be
 * reached through a unix socket. The pre-routing handler appends a record and leaves its index in
 * thread-local variables; the route wrapper, on the same thread, adds the body to it. Routes are
 * registered first, then Start() binds and serves, and ServeUnix() may follow. The records are
 * guarded by the mutex, as request threads write them while a test reads.
 */
#include "testing/httptest/server.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace qo::httptest {
namespace {

// The index of the request being handled on this thread, set by the
// pre-routing handler so that route wrappers can add the body.
thread_local const void* current_server = nullptr;
// Means something only while current_server is the server that is looking.
thread_local size_t current_index = 0;

// Returning false leaves the TLS server invalid, which Start() reports. Just the first certificate
// in cert_pem is used, so a chain after it is not sent.
bool LoadPem(SSL_CTX& ctx, const Server::Options& o) {
  BIO* cb = BIO_new_mem_buf(o.cert_pem.data(), static_cast<int>(o.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(o.key_pem.data(), static_cast<int>(o.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(&ctx, key) == 1;
  // The context holds its own references, so both are released on success and failure alike; the
  // free functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return false;
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  if (!o.client_ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
    BIO* b = BIO_new_mem_buf(o.client_ca_pem.data(), static_cast<int>(o.client_ca_pem.size()));
    // Reads until no certificate is left, so a bundle of two adds both.
    while (X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, ca);
      X509_free(ca);
    }
    BIO_free(b);
    // With SSL_VERIFY_PEER alone, a client that presents no certificate would still be let in.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return true;
}

}  // namespace

Server::Server() : Server(Options{}) {}

Server::Server(Options options) {
  if (!options.cert_pem.empty()) {
    tls_ = true;
    server_ = std::make_unique<httplib::SSLServer>(
        [options](SSL_CTX& ctx) { return LoadPem(ctx, options); });
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Idle kept-alive connections hold up Stop() for this long.
  server_->set_keep_alive_timeout(1);
  // As a Kubernetes API server or a registry does, a connection serves any
  // number of requests (the library's default closes it after five).
  server_->set_keep_alive_max_count(100000);
  // Replies go out in several writes; without this, Nagle's algorithm and
  // delayed acknowledgements add tens of milliseconds to each exchange.
  server_->set_tcp_nodelay(true);
  // Runs before a route is chosen and before the body is read, so requests without a matching
  // route are recorded too, and the body is still empty here.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) r.header.Add(k, v);
    r.remote_addr = req.remote_addr;
    r.remote_port = req.remote_port;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    current_server = this;
    current_index = requests_.size() - 1;
    // Unhandled lets normal routing go on.
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

Server::~Server() { Stop(); }

Server::Handler Server::Recording(Handler h) {
  return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    if (current_server == this) {
      std::lock_guard lock(mu_);
      // ClearRequests() may have run since the record was made, so the index is checked; if it is
      // out of range the body is dropped.
      if (current_index < requests_.size()) requests_[current_index].body = req.body;
    }
    // The handler runs after the body is stored, so a test that has its reply finds the body in
    // the record.
    h(req, res);
  };
}

Server& Server::Get(const std::string& pattern, Handler h) {
  server_->Get(pattern, Recording(std::move(h)));
  return *this;
}
Server& Server::Post(const std::string& pattern, Handler h) {
  server_->Post(pattern, Recording(std::move(h)));
  return *this;
}
Server& Server::Put(const std::string& pattern, Handler h) {
  server_->Put(pattern, Recording(std::move(h)));
  return *this;
}
Server& Server::Patch(const std::string& pattern, Handler h) {
  server_->Patch(pattern, Recording(std::move(h)));
  return *this;
}
Server& Server::Delete(const std::string& pattern, Handler h) {
  server_->Delete(pattern, Recording(std::move(h)));
  return *this;
}

// The handler reads the body itself, in pieces, so it is not wrapped in Recording() and the
// recorded body stays empty. Any other method aborts the test program.
Server& Server::Stream(const std::string& method, const std::string& pattern, StreamHandler h) {
  if (method == "POST") server_->Post(pattern, std::move(h));
  else if (method == "PUT") server_->Put(pattern, std::move(h));
  else if (method == "PATCH") server_->Patch(pattern, std::move(h));
  else if (method == "DELETE") server_->Delete(pattern, std::move(h));
  else std::abort();  // GET bodies are not streamed
  return *this;
}

Status Server::Start() {
  if (!server_->is_valid()) return Fail("test server: invalid TLS material");
  // Binding comes before the thread starts, so the port is known and a failure can be returned to
  // the caller.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return Fail("test server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits at most 500 times 2 ms, about a second, for the thread to begin serving.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!server_->is_running()) return Fail("test server: did not start");
  return Ok();
}

Status Server::ServeUnix(const std::string& path) {
  unix_ = std::make_unique<Listener>();
  QO_TRY(unix_->ListenUnix(path));
  Listener* l = unix_.get();
  // The port is copied here, so Start() has to come first.
  int port = port_;
  // The raw pointer holds because the Listener joins its handlers before it goes away.
  unix_->Serve([l, port](int fd) {
    int upstream = DialLoopback(port);
    if (upstream >= 0) {
      Splice(fd, upstream, l->stop_fd());
      close(upstream);
    }
    close(fd);
  });
  return Ok();
}

void Server::Stop() {
  // Relays from the unix socket hold connections to the server, so they are ended first. A
  // repeated call finds the listener stopped and the thread joined.
  if (unix_) unix_->Stop();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Server::URL() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

std::string Server::LocalhostURL() const {
  return fmt::format("{}://localhost:{}", tls_ ? "https" : "http", port_);
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(mu_);
  // A copy made under the lock, so the caller can walk it while more requests arrive.
  return {requests_.begin(), requests_.end()};
}

RecordedRequest Server::Last() const {
  std::lock_guard lock(mu_);
  // With nothing recorded, the result is an empty record and not an error.
  if (requests_.empty()) return {};
  return requests_.back();
}

void Server::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace qo::httptest
