// A hostile HTTP front for tests: a reverse proxy on 127.0.0.1 in front of a
// registry, an API server or any HTTP server on a loopback port, which
// relays every request byte for byte except those a rule picks, and answers
// those itself the way a broken or malicious server would.
//
//   QO_REQUIRE_REGISTRY(reg, {});
//   faultproxy::FaultProxy proxy(reg->Port(), {.fail_uploads = 2});
//   ASSERT_TRUE(proxy.Start());
//   ... push to proxy.Host() + "/acme/app:v1" ...
//   EXPECT_EQ(proxy.FailedUploads(), 2);
//
//   faultproxy::FaultProxy front(reg->Port(), {.rules = {{.method = "POST", .path = "/blobs/uploads/",
//                                                          .mode = faultproxy::Mode::kGzipBomb}}});
//
// Every connection carries one request (the proxy asks both sides to close
// after it), so each request is seen. An upload start (POST to a path with
// "/blobs/uploads/") among the first `fail_uploads` is answered 400 with a
// registry error (a status clients do not retry on their own) and never
// reaches the registry. A request a rule matches never reaches the upstream
// either; the first matching rule answers it. The upstream port may be 0
// when every request a test makes is answered by a rule.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "testing/httptest/listener.h"

namespace qo::faultproxy {

enum class Mode {
  // 200 with a chunked body of "{}", then trailer fields without end.
  kEndlessTrailers,
  // 200 with "Content-Encoding: gzip": about 4 MiB that inflate to 4 GiB of
  // zeros.
  kGzipBomb,
  // "100 Continue" replies without end.
  kEndlessContinue,
  // A whole reply of "{}", each byte of its head `drip` after the last.
  kDripHead,
  // The head of a reply of 1000 bytes at once, then its body a byte every
  // `drip`.
  kDripBody,
  // 200 with "Content-Length: 2" and "Content-Length: 3" and a body of "{}".
  kTwoContentLengths,
  // 401 with a Bearer challenge whose realm is this proxy's "/token" (for a
  // rule on "/token" to answer the token request that follows).
  kBearerChallenge,
};

struct Rule {
  // The request's method ("" for any) and a text its target contains ("" for
  // any).
  std::string method;
  std::string path;
  Mode mode = Mode::kEndlessTrailers;
};

struct Options {
  int fail_uploads = 0;
  std::vector<Rule> rules;
  // The pause between two bytes of a dripped reply.
  std::chrono::milliseconds drip{2000};
};

class FaultProxy {
 public:
  FaultProxy(int upstream_port, Options options) : upstream_port_(upstream_port), options_(std::move(options)) {}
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
  // Requests a rule has answered so far.
  int Answered() const { return answered_.load(); }

 private:
  void Handle(int fd);
  // Answers the request on `fd` as `mode` says, until the reply ends, the
  // client goes or the proxy stops.
  void Answer(int fd, Mode mode);
  int upstream_port_;
  Options options_;
  httptest::Listener listener_;
  std::atomic<int> seen_{0};
  std::atomic<int> failed_{0};
  std::atomic<int> relayed_{0};
  std::atomic<int> answered_{0};
};

}  // namespace qo::faultproxy
