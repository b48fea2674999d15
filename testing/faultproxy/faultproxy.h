// A reverse proxy for tests that sits in front of a registry (or any HTTP
// server on 127.0.0.1) and refuses the first N blob uploads it sees, so that
// code which retries pushes can be tested against a real registry.
//
//   QO_REQUIRE_REGISTRY(reg, {});
//   faultproxy::FaultProxy proxy(reg->Port(), {.fail_uploads = 2});
//   ASSERT_TRUE(proxy.Start());
//   ... push to "127.0.0.1:" + std::to_string(proxy.port()) + "/acme/app:v1" ...
//   EXPECT_EQ(proxy.FailedUploads(), 2);
//
// Every connection carries one request (the proxy asks both sides to close
// after it), so each request is seen. An upload start (POST to a path with
// "/blobs/uploads/") among the first `fail_uploads` is answered 400 with a
// registry error (a status clients do not retry on their own) and never
// reaches the registry; everything else is relayed byte for byte.
#pragma once

#include <atomic>
#include <string>

#include "lib/errors/errors.h"
#include "testing/httptest/listener.h"

namespace qo::faultproxy {

struct Options {
  int fail_uploads = 0;
};

class FaultProxy {
 public:
  FaultProxy(int upstream_port, Options options) : upstream_port_(upstream_port), options_(options) {}
  ~FaultProxy() { listener_.Stop(); }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Listens on 127.0.0.1 with a free port.
  Status Start();
  int port() const { return listener_.port(); }
  // "127.0.0.1:PORT".
  std::string Host() const { return "127.0.0.1:" + std::to_string(port()); }

  // Upload starts refused so far, and upload starts relayed.
  int FailedUploads() const { return failed_.load(); }
  int RelayedUploads() const { return relayed_.load(); }

 private:
  void Handle(int fd);
  int upstream_port_;
  Options options_;
  httptest::Listener listener_;
  std::atomic<int> seen_{0};
  std::atomic<int> failed_{0};
  std::atomic<int> relayed_{0};
};

}  // namespace qo::faultproxy
