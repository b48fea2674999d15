// A forward HTTP proxy for tests: CONNECT tunnels and absolute-form
// requests (one per connection), every target reached on 127.0.0.1 whatever
// host it names.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "testing/httptest/listener.h"

namespace qo::httptest {

class ForwardProxy {
 public:
  ForwardProxy() = default;
  ~ForwardProxy() { listener_.Stop(); }

  // Listens on 127.0.0.1 with a free port.
  Status Start();
  int port() const { return listener_.port(); }
  // "http://127.0.0.1:PORT".
  std::string URL() const;

  // The targets asked for, in order: "host:port" for CONNECT, the absolute
  // URL for plain requests.
  std::vector<std::string> Targets() const;
  // The "Proxy-Authorization" values received, in order.
  std::vector<std::string> Authorizations() const;
  // Answer CONNECT requests with this status instead of tunnelling (0: tunnel).
  void RejectConnectWith(int status) { reject_status_ = status; }

 private:
  void Handle(int fd);
  Listener listener_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::string> auths_;
  std::atomic<int> reject_status_{0};
};

}  // namespace qo::httptest
