// An in-process HTTP(S) test server on 127.0.0.1 that records the requests
// it receives.
//
//   httptest::Server srv;
//   srv.Get("/v1/things", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content(R"({"items":[]})", "application/json");
//   });
//   ASSERT_TRUE(srv.Start());
//   ... srv.URL() + "/v1/things" ...
//   EXPECT_EQ(srv.Requests().at(0).header.Get("User-Agent"), "...");
//
// Routes are added before Start(). Handlers run on the server's threads.
#pragma once

#include <httplib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/http/header.h"
#include "testing/httptest/listener.h"

namespace qo::httptest {

// A request as the server saw it.
struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: path and query
  std::multimap<std::string, std::string> query;
  http::Header header;
  // The body, for routes registered through Server's own methods (streamed
  // routes registered on http() directly leave it empty).
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
};

class Server {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using StreamHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                           const httplib::ContentReader&)>;

  struct Options {
    // Serve HTTPS with this certificate and key (PEM); plain HTTP when empty.
    std::string cert_pem;
    std::string key_pem;
    // Require client certificates issued by this CA (PEM).
    std::string client_ca_pem;
  };

  Server();
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes (patterns are httplib's regular expressions). GET routes also
  // answer HEAD.
  Server& Get(const std::string& pattern, Handler h);
  Server& Post(const std::string& pattern, Handler h);
  Server& Put(const std::string& pattern, Handler h);
  Server& Patch(const std::string& pattern, Handler h);
  Server& Delete(const std::string& pattern, Handler h);
  // A route whose handler reads the request body itself, as it arrives.
  Server& Stream(const std::string& method, const std::string& pattern, StreamHandler h);

  // The underlying server, for anything else httplib offers.
  httplib::Server& http() { return *server_; }

  // Binds 127.0.0.1 on a free port and starts serving.
  Status Start();
  // Also serves on a unix socket at `path`.
  Status ServeUnix(const std::string& path);
  void Stop();

  int port() const { return port_; }
  bool tls() const { return tls_; }
  // "http://127.0.0.1:PORT" or "https://...".
  std::string URL() const;
  // The same with the host "localhost".
  std::string LocalhostURL() const;

  std::vector<RecordedRequest> Requests() const;
  // The last request; fails the calling test's expectations when none came.
  RecordedRequest Last() const;
  void ClearRequests();

 private:
  Handler Recording(Handler h);
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::unique_ptr<Listener> unix_;
  mutable std::mutex mu_;
  std::deque<RecordedRequest> requests_;
};

}  // namespace qo::httptest
