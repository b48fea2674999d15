#include "lib/http/client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "lib/ctx/ctx.h"
#include "lib/proc/proc.h"
#include "testing/faultproxy/faultproxy.h"
#include "testing/httptest/listener.h"
#include "testing/httptest/proxy.h"
#include "testing/httptest/server.h"
#include "testing/httptest/tls.h"
#include "testing/peer/peer.h"

namespace qo::http {
namespace {

using namespace std::chrono_literals;
using httptest::Server;

ctx::Ctx Bg() { return ctx::Background(); }

// A server with the routes most tests use.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Multi", "a");
      res.set_header("X-Multi", "b");
      res.set_content("hello", "text/plain");
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    };
    srv_.Get("/echo", echo).Post("/echo", echo).Put("/echo", echo).Patch("/echo", echo).Delete("/echo", echo);
    srv_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
    });
    auto redirect = [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", req.has_param("to") ? req.get_param_value("to") : "/echo");
    };
    srv_.Get(R"(/redirect/(\d+))", redirect).Post(R"(/redirect/(\d+))", redirect);
    srv_.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    ASSERT_TRUE(srv_.Start());
  }

  std::string URL(std::string_view path) const { return srv_.URL() + std::string(path); }

  Server srv_;
  Client client_;
};

TEST_F(ClientTest, MethodsSendTheirBodiesAndNoCurlDefaults) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string content_type;
    std::string want_length;  // "" when no Content-Length is expected
  };
  const Case cases[] = {
      {"GET", std::nullopt, "", ""},
      {"POST", std::string(R"({"a":"<b>"})"), "application/json", "11"},
      {"POST", std::nullopt, "", "0"},
      {"PUT", std::string("put body"), "text/plain", "8"},
      {"PATCH", std::string("patch"), "", "5"},
      {"DELETE", std::nullopt, "", ""},
      {"DELETE", std::string("gone"), "", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.value_or("<none>"));
    srv_.ClearRequests();
    Request req{.method = c.method, .url = URL("/echo"), .body = c.body};
    if (!c.content_type.empty()) req.header.Set("Content-Type", c.content_type);
    auto resp = client_.Do(Bg(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->body, c.method + " " + c.body.value_or(""));
    auto got = srv_.Last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(got.header.Get("Content-Type"), c.content_type);
    EXPECT_EQ(got.header.Get("Content-Length"), c.want_length);
    EXPECT_FALSE(got.header.Has("Accept"));
    EXPECT_FALSE(got.header.Has("Expect"));
    EXPECT_FALSE(got.header.Has("Transfer-Encoding"));
    EXPECT_EQ(got.header.Get("User-Agent"), "Go-http-client/1.1");
  }
}

TEST_F(ClientTest, ResponseCarriesStatusHeadersAndURL) {
  Client c({.base_url = srv_.URL() + "/api/", .user_agent = "qo-cli/1.0 (linux; amd64)"});
  // A relative reference replaces the base's last segment; an absolute path
  // replaces the base path.
  auto resp = c.Do(Bg(), {.url = "../hello"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(resp->url, URL("/hello"));
  EXPECT_EQ(resp->header.Get("content-type"), "text/plain");
  EXPECT_EQ(resp->header.Values("x-multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(srv_.Last().header.Get("User-Agent"), "qo-cli/1.0 (linux; amd64)");

  auto st = c.Do(Bg(), {.url = "/status/418"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->status_code, 418);
  EXPECT_EQ(st->status, "418 I'm a teapot");
}

TEST_F(ClientTest, RequestHeadersAndHookReachTheServer) {
  std::atomic<int> n{0};
  Client c({.on_request = [&](const ctx::Ctx&, Request& r) {
    r.header.Add("x-request-id", "id-" + std::to_string(++n));
  }});
  Request req{.url = URL("/redirect/302?to=/hello")};
  req.header.Add("X-Two", "1");
  req.header.Add("X-Two", "2");
  req.header.Add("x-request-id", "caller");
  auto resp = c.Do(Bg(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Every request sent, redirects included, runs the hook once.
  EXPECT_EQ(reqs[0].header.Values("X-Request-Id"), (std::vector<std::string>{"caller", "id-1"}));
  EXPECT_EQ(reqs[1].header.Values("X-Request-Id"), (std::vector<std::string>{"caller", "id-2"}));
  EXPECT_EQ(reqs[1].header.Values("X-Two"), (std::vector<std::string>{"1", "2"}));
}

// A peer that reads one request head, keeps its bytes and answers 204.
class RawPeer {
 public:
  RawPeer() {
    EXPECT_TRUE(listener_.ListenTCP());
    listener_.Serve([this](int fd) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        head_ = head;
      }
      httptest::WriteAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
      close(fd);
    });
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/raw", listener_.port()); }
  std::string Head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  httptest::Listener listener_;
  std::mutex mu_;
  std::string head_;
};

TEST(ClientWireTest, HeaderLinesAsSent) {
  RawPeer peer;
  Request req{.url = peer.URL()};
  req.header.Set("X-Empty", "");
  req.header.Set("X-Tab", "a\tb");
  auto resp = Client().Do(Bg(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 204);
  std::string head = peer.Head();
  EXPECT_NE(head.find("\r\nX-Empty:\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Tab: a\tb\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("\r\nAccept:"), std::string::npos) << head;
}

TEST(ClientWireTest, InvalidHeaderFieldsFailTheRequest) {
  RawPeer peer;
  struct Case {
    std::string name, value, want;
  };
  const Case cases[] = {
      {"X-Evil", "a\r\nX-Injected: yes", "net/http: invalid header field value for \"X-Evil\""},
      {"X-Nul", std::string("a\0b", 3), "net/http: invalid header field value for \"X-Nul\""},
      {"Bad Name", "v", "net/http: invalid header field name \"Bad Name\""},
      {"Bad:Name", "v", "net/http: invalid header field name \"Bad:Name\""},
  };
  for (const Case& c : cases) {
    Request req{.url = peer.URL()};
    req.header.Add(c.name, c.value);
    auto resp = Client().Do(Bg(), req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().Message(), fmt::format("Get \"{}\": {}", peer.URL(), c.want));
  }
  EXPECT_EQ(peer.Head(), "");  // nothing was sent
}

// A peer that answers each request of a connection with the reply its
// script gives for (connection, request): bytes to write, then optionally
// the end of the connection. Request bodies are read by their
// Content-Length; a reply marked `early` is sent as soon as the head is in
// and the rest of the request is read and dropped.
class ScriptedPeer {
 public:
  struct Reply {
    std::string bytes;
    bool close = false;
    bool early = false;
  };
  using Script = std::function<Reply(int conn, int req)>;

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    EXPECT_TRUE(listener_.ListenTCP());
    listener_.Serve([this](int fd) { Serve(fd); });
  }
  std::string URL(std::string_view path = "/") const {
    return fmt::format("http://127.0.0.1:{}{}", listener_.port(), path);
  }
  int connections() {
    std::lock_guard lock(mu_);
    return conns_;
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  int64_t body_bytes() {
    std::lock_guard lock(mu_);
    return body_bytes_;
  }

 private:
  void Serve(int fd) {
    int conn;
    {
      std::lock_guard lock(mu_);
      conn = conns_++;
    }
    std::string in;
    char buf[64 * 1024];
    auto fill = [&]() -> bool {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    };
    for (int req = 0;; ++req) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) {
          close(fd);
          return;
        }
      }
      std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      int64_t length = 0;
      if (size_t at = head.find("\r\nContent-Length: "); at != std::string::npos) {
        length = std::stoll(head.substr(at + 18));
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      Reply reply = script_(conn, req);
      if (reply.early) {
        httptest::WriteAll(fd, reply.bytes);
        shutdown(fd, SHUT_WR);
        int64_t n = static_cast<int64_t>(in.size());
        while (fill()) n += static_cast<int64_t>(in.size()), in.clear();
        std::lock_guard lock(mu_);
        body_bytes_ += n;
        close(fd);
        return;
      }
      while (static_cast<int64_t>(in.size()) < length) {
        if (!fill()) break;
      }
      size_t take = std::min(in.size(), static_cast<size_t>(length));
      in.erase(0, take);
      {
        std::lock_guard lock(mu_);
        body_bytes_ += static_cast<int64_t>(take);
      }
      httptest::WriteAll(fd, reply.bytes);
      if (reply.close) {
        close(fd);
        return;
      }
    }
  }

  Script script_;
  httptest::Listener listener_;
  std::mutex mu_;
  int conns_ = 0;
  std::vector<std::string> heads_;
  int64_t body_bytes_ = 0;
};

constexpr std::string_view kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Each way a reply may frame its body, followed on the same client by a
// second request: on the same connection when the first left it usable.
TEST(ClientWireTest, ReplyFramingsAndConnectionReuse) {
  struct Case {
    std::string name;
    std::string reply;
    bool close;  // the peer ends the connection after the reply
    int status;
    std::string body;
    Header trailer;
    int connections;  // connections the two requests took
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", {}, 1},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nhel\r\nA\r\nlo, world!\r\n0\r\nX-Sum: 9\r\n\r\n",
       false, 200, "hello, world!", {{"X-Sum", "9"}}, 1},
      {"until close, HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nuntil the end", true, 200, "until the end", {}, 2},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true, 200, "ok",
       {}, 2},
      {"keep-alive the server drops", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 200, "ok", {}, 2},
      {"bare line feeds", "HTTP/1.1 201 Created\nContent-Length: 2\n\nhi", false, 201, "hi", {}, 1},
      {"interim replies first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                                "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       false, 200, "x", {}, 1},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", {}, 1},
      {"not modified with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", false, 304, "", {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](int conn, int req) -> ScriptedPeer::Reply {
      if (conn == 0 && req == 0) return {c.reply, c.close};
      return {std::string(kOK)};
    });
    Client client;
    auto first = client.Do(Bg(), {.url = peer.URL("/first")});
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->status_code, c.status);
    EXPECT_EQ(first->proto, c.reply.substr(0, 8));
    EXPECT_EQ(first->body, c.body);
    EXPECT_EQ(first->trailer, c.trailer);
    // Whether or not the server's close has reached the client yet, the
    // second request ends on a connection of its own.
    auto second = client.Do(Bg(), {.url = peer.URL("/second")});
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(second->body, "ok");
    EXPECT_EQ(peer.connections(), c.connections);
  }
}

TEST(ClientWireTest, MalformedRepliesFail) {
  struct Case {
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {"SSH-2.0-OpenSSH\r\n\r\n", "Get \"URL\": malformed HTTP response"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "Get \"URL\": malformed HTTP response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Get \"URL\": bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "Get \"URL\": bad Content-Length \"1x\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "malformed chunked encoding"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Len", "Get \"URL\": EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedPeer peer([&](int, int) -> ScriptedPeer::Reply { return {c.reply, true}; });
    auto resp = Client().Do(Bg(), {.url = peer.URL()});
    ASSERT_FALSE(resp);
    std::string want = c.want;
    if (size_t at = want.find("URL"); at != std::string::npos) want.replace(at, 3, peer.URL());
    EXPECT_EQ(resp.error().Message(), want);
  }
}

// A kept connection the server closes just as the next request goes out on
// it: the request goes again on a new connection when its body can be sent
// again, and fails when it cannot.
TEST(ClientWireTest, RequestsOnAConnectionTheServerClosedAreSentAgain) {
  // The first connection answers one request, then reads the next and ends
  // without a word.
  auto script = [](int conn, int req) -> ScriptedPeer::Reply {
    if (conn == 0 && req == 1) return {"", true};
    return {std::string(kOK)};
  };
  struct Case {
    std::string name;
    bool reader;
    bool get_body;
    bool ok;
  };
  const Case cases[] = {
      {"body in memory", false, false, true},
      {"streamed body that can be opened again", true, true, true},
      {"streamed body read once", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(script);
    Client client;
    ASSERT_TRUE(client.Do(Bg(), {.url = peer.URL()}));
    Request req{.method = "PUT", .url = peer.URL("/again")};
    std::string data = "payload";
    auto reader_of = [data]() {
      auto pos = std::make_shared<size_t>(0);
      return BodyReader([data, pos](char* buf, size_t len) -> Result<size_t> {
        size_t n = std::min(len, data.size() - *pos);
        std::memcpy(buf, data.data() + *pos, n);
        *pos += n;
        return n;
      });
    };
    if (c.reader) {
      req.body_reader = reader_of();
      req.content_length = static_cast<int64_t>(data.size());
      if (c.get_body) req.get_body = [&]() -> Result<BodyReader> { return reader_of(); };
    } else {
      req.body = data;
    }
    auto resp = client.Do(Bg(), req);
    if (!c.ok) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Message(), fmt::format("Put \"{}\": EOF", peer.URL("/again")));
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "ok");
    EXPECT_EQ(peer.connections(), 2);
    auto heads = peer.heads();
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(heads[1], heads[2]);
    EXPECT_EQ(peer.body_bytes(), 2 * static_cast<int64_t>(data.size()));
  }
}

// A server whose queue of connections is full takes no more: the connect
// time-out ends the request.
TEST(ClientWireTest, ConnectTimeOut) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  // Connections nobody accepts fill the queue.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // The first is in the queue once its connect completes; the queue then
  // holds no more.
  pollfd connected{fillers[0], POLLOUT, 0};
  ASSERT_EQ(poll(&connected, 1, 5000), 1);
  std::string url = fmt::format("http://127.0.0.1:{}/x", port);
  auto start = std::chrono::steady_clock::now();
  auto resp = Client({.connect_timeout = 300ms}).Do(Bg(), {.url = url});
  auto took = std::chrono::steady_clock::now() - start;
  for (int fd : fillers) close(fd);
  close(lfd);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), fmt::format("Get \"{}\": dial tcp 127.0.0.1:{}: i/o timeout", url, port));
  EXPECT_TRUE(Is(resp.error(), kTimeout));
  EXPECT_LT(took, 5s);
}

// A server that answers an upload before reading it stops the upload: its
// reply comes back and the rest of the body is not sent.
TEST(ClientWireTest, AnEarlyReplyEndsTheUpload) {
  ScriptedPeer peer([](int, int) -> ScriptedPeer::Reply {
    return {"HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 8\r\n\r\ntoo big!", true, true};
  });
  constexpr int64_t kSize = int64_t{1} << 30;
  int64_t sent = 0;
  Request req{.method = "PUT", .url = peer.URL("/upload"), .content_length = kSize};
  req.body_reader = [&](char* buf, size_t len) -> Result<size_t> {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), kSize - sent));
    std::memset(buf, 'u', n);
    sent += static_cast<int64_t>(n);
    return n;
  };
  auto resp = Client().Do(Bg(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 413);
  EXPECT_EQ(resp->body, "too big!");
  EXPECT_LT(sent, kSize / 4);
}

TEST_F(ClientTest, RedirectsFollowGoRules) {
  struct Case {
    std::string method;
    int status;
    std::string want_method;
    std::string want_body;
  };
  const Case cases[] = {
      {"POST", 301, "GET", ""},           {"POST", 302, "GET", ""},
      {"POST", 303, "GET", ""},           {"POST", 307, "POST", "payload"},
      {"POST", 308, "POST", "payload"},   {"GET", 307, "GET", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    srv_.ClearRequests();
    Request req{.method = c.method,
                .url = URL("/redirect/" + std::to_string(c.status)),
                .body = c.method == "POST" ? std::optional<std::string>("payload") : std::nullopt};
    auto resp = client_.Do(Bg(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->url, URL("/echo"));
    EXPECT_EQ(resp->body, c.want_method + " " + c.want_body);
    auto last = srv_.Last();
    EXPECT_EQ(last.header.Get("Referer"), URL("/redirect/" + std::to_string(c.status)));
  }
}

TEST_F(ClientTest, RedirectsOffOrUnfollowableReturnTheReply) {
  auto off = client_.Do(Bg(), {.url = URL("/redirect/302"), .follow_redirects = false});
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->status_code, 302);
  EXPECT_EQ(off->header.Get("Location"), "/echo");
  EXPECT_EQ(srv_.Requests().size(), 1u);

  // A streamed body that cannot be read again is not re-sent to a 307 target.
  std::string data = "abc";
  size_t pos = 0;
  Request req{.method = "POST", .url = URL("/redirect/307"), .content_length = 3};
  req.body_reader = [&](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min(len, data.size() - pos);
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  };
  auto resp = client_.Do(Bg(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 307);

  // With get_body it is.
  srv_.ClearRequests();
  pos = 0;
  req.get_body = [&]() -> Result<BodyReader> {
    pos = 0;
    return req.body_reader;
  };
  auto again = client_.Do(Bg(), req);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->body, "POST abc");
}

// A redirect's body is read only as far as a small bound, as Go's client
// does: one without end costs the connection, not the request.
TEST(ClientRedirectTest, AnEndlessRedirectBodyIsNotReadToItsEnd) {
  Server srv;
  srv.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/there");
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      const std::string piece(64 * 1024, 'x');
      return sink.write(piece.data(), piece.size());
    });
  });
  srv.Get("/there", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
  ASSERT_TRUE(srv.Start());
  // Without the bound the body would be read until this deadline.
  auto [c, cancel] = ctx::WithTimeout(Bg(), 30s);
  auto resp = Client().Do(c, {.url = srv.URL() + "/moved"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "here");
  EXPECT_EQ(resp->url, srv.URL() + "/there");
}

TEST_F(ClientTest, TooManyRedirects) {
  auto resp = client_.Do(Bg(), {.url = URL("/loop")});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "Get \"/loop\": stopped after 10 redirects");
  EXPECT_TRUE(Is(resp.error(), kTooManyRedirects));
  EXPECT_EQ(srv_.Requests().size(), 11u);
}

TEST_F(ClientTest, AuthorizationIsDroppedOnRedirectToAnotherHost) {
  struct Case {
    std::string to;  // redirect target
    bool keeps;
  };
  const Case cases[] = {
      {URL("/echo"), true},
      {srv_.LocalhostURL() + "/echo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    srv_.ClearRequests();
    Request req{.url = URL("/redirect/302?to=" + c.to)};
    req.header.Set("Authorization", "Bearer secret");
    req.header.Set("Cookie", "explicit=1");
    req.header.Set("X-Other", "kept");
    auto resp = client_.Do(Bg(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    auto last = srv_.Last();
    EXPECT_EQ(last.header.Has("Authorization"), c.keeps);
    EXPECT_EQ(last.header.Has("Cookie"), c.keeps);
    EXPECT_EQ(last.header.Get("X-Other"), "kept");
  }
}

TEST_F(ClientTest, CookieJarStoresAndSendsBack) {
  Server s;
  s.Get("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "token=abc; Path=/; HttpOnly");
    res.status = 302;
    res.set_header("Location", "/whoami");
  });
  s.Get("/whoami", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  ASSERT_TRUE(s.Start());
  auto jar = std::make_shared<CookieJar>();
  // The session cookie the caller sets for the API's address.
  jar->SetCookies(s.URL(), {Cookie{.name = "SID", .value = "session-1"}});
  Client c({.jar = jar});
  // The cookie set by the redirecting reply is sent to the redirect target.
  auto resp = c.Do(Bg(), {.url = s.URL() + "/login"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "SID=session-1; token=abc");
  // Another host (localhost is not 127.0.0.1) receives neither.
  auto other = c.Do(Bg(), {.url = s.LocalhostURL() + "/whoami"});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->body, "");
}

TEST_F(ClientTest, GzipRepliesAreDecoded) {
  Server s;
  std::string text(100000, 'x');
  s.Get("/text", [&](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); });
  ASSERT_TRUE(s.Start());
  Client c;
  auto resp = c.Do(Bg(), {.url = s.URL() + "/text"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(s.Last().header.Get("Accept-Encoding"), "gzip");
  EXPECT_EQ(resp->body, text);
  EXPECT_FALSE(resp->header.Has("Content-Encoding"));
  EXPECT_FALSE(resp->header.Has("Content-Length"));
}

TEST_F(ClientTest, ConnectionsAreReused) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_.Do(Bg(), {.url = URL("/hello")}));
  // A client made With other options shares the pool.
  Client other = client_.With([](Options& o) { o.user_agent = "other"; });
  ASSERT_TRUE(other.Do(Bg(), {.url = URL("/hello")}));
  EXPECT_EQ(client_.options().user_agent, "");
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].header.Get("User-Agent"), "other");
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].remote_port, reqs[0].remote_port);
}

TEST_F(ClientTest, HeadHasNoBody) {
  auto resp = client_.Do(Bg(), {.method = "HEAD", .url = URL("/hello")});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->header.Get("Content-Length"), "5");
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(srv_.Last().method, "HEAD");
}

TEST_F(ClientTest, ConcurrentUseFromManyThreads) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string body = fmt::format("{}-{}", t, i);
        auto r = client_.Do(Bg(), {.method = "POST", .url = URL("/echo"), .body = body});
        if (r && r->body == "POST " + body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
}

// Requests made at once while PreloadCurl's thread is still loading libcurl
// wait for it and succeed; each test runs in a process of its own, so the
// load starts here.
TEST(PreloadCurlTest, RequestsDuringTheLoadWaitForIt) {
  PreloadCurl();
  PreloadCurl();  // a second call starts nothing more
  Server srv;
  srv.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  ASSERT_TRUE(srv.Start());
  Client client;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto r = client.Do(Bg(), {.url = srv.URL() + "/hello"});
      if (r && r->body == "hello") ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 4);
}

// A process that exits while the load still runs ends with its own status:
// the exit waits for the loading thread instead of tearing the libraries
// down under it.
TEST(PreloadCurlTest, ExitDuringTheLoadKeepsTheStatus) {
  if (std::getenv("QO_TEST_PRELOAD_EXIT") != nullptr) {
    PreloadCurl();
    std::exit(7);
  }
  auto run = proc::Run(Bg(), {.args = {"/proc/self/exe", "--gtest_filter=PreloadCurlTest.ExitDuringTheLoadKeepsTheStatus"},
                              .extra_env = {"QO_TEST_PRELOAD_EXIT=1"}});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->state.code, 7) << run->state.String() << "\n" << run->stderr_data;
}

TEST_F(ClientTest, BadURLsAndSchemes) {
  auto scheme = client_.Do(Bg(), {.url = "ftp://127.0.0.1/x"});
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().Message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  auto rel = client_.Do(Bg(), {.url = "/no/base"});
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "parse \"/no/base\": missing protocol scheme");
}

// Streaming: 50 MB each way without holding the body.
constexpr int64_t kBig = 50 * 1024 * 1024;

long MaxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(ClientStreamTest, UploadAndDownload50MBWithoutBuffering) {
  Server s;
  std::atomic<int64_t> received{0};
  s.Stream("PUT", "/upload",
           [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
             int64_t n = 0;
             read([&](const char*, size_t len) {
               n += static_cast<int64_t>(len);
               return true;
             });
             received = n;
             res.set_content(std::to_string(n), "text/plain");
           });
  s.Get("/download", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<size_t>(kBig), "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string chunk(64 * 1024, 'z');
                               size_t n = std::min(length, chunk.size());
                               (void)offset;
                               return sink.write(chunk.data(), n);
                             });
  });
  ASSERT_TRUE(s.Start());
  Client c;
  long rss_before = MaxRSSKiB();

  for (int64_t length : {kBig, int64_t{-1}}) {
    SCOPED_TRACE(length);
    int64_t sent = 0;
    Request req{.method = "PUT", .url = s.URL() + "/upload", .content_length = length};
    req.body_reader = [&](char* buf, size_t len) -> Result<size_t> {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), kBig - sent));
      std::memset(buf, 'u', n);
      sent += static_cast<int64_t>(n);
      return n;
    };
    auto resp = c.Do(Bg(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, std::to_string(kBig));
    EXPECT_EQ(received.load(), kBig);
    EXPECT_EQ(s.Last().header.Get("Transfer-Encoding"), length < 0 ? "chunked" : "");
  }

  int64_t got = 0;
  size_t largest = 0;
  int heads = 0;
  auto resp = c.Stream(
      Bg(), {.url = s.URL() + "/download"},
      [&](std::string_view chunk) -> Status {
        got += static_cast<int64_t>(chunk.size());
        largest = std::max(largest, chunk.size());
        return Ok();
      },
      [&](const Response& head) -> Status {
        ++heads;
        EXPECT_EQ(head.status_code, 200);
        EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(kBig));
        return Ok();
      });
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, kBig);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_LE(largest, 1u << 20);
  // Neither direction held the 50 MB.
  EXPECT_LT(MaxRSSKiB() - rss_before, 32 * 1024);
}

TEST(ClientStreamTest, PulledBodies) {
  Server s;
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<size_t>(kBig), "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Bytes encode their offset, so reordering or loss shows.
                               char chunk[16 * 1024];
                               size_t n = std::min(length, sizeof(chunk));
                               for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((offset + i) % 251);
                               return sink.write(chunk, n);
                             });
  });
  s.Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  ASSERT_TRUE(s.Start());
  Client c;
  long rss_before = MaxRSSKiB();
  // The body goes into the reader's buffer as curl delivers it: reads far
  // smaller than curl's pieces, of odd sizes that straddle them, and far
  // larger than one piece (filled from several) all see every byte in order.
  struct ReadCase {
    const char* label;
    size_t read_size;
    int64_t stop_after;  // bytes read before closing; -1: the whole body
  };
  const ReadCase reads[] = {
      {"odd size", 7000, -1},
      {"larger than a piece", 1 << 20, -1},
      {"a byte at a time", 1, 300000},
  };
  std::vector<char> buf(1 << 20);
  for (const ReadCase& rc : reads) {
    SCOPED_TRACE(rc.label);
    auto stream = c.Open(Bg(), {.url = s.URL() + "/big"});
    ASSERT_TRUE(stream) << stream.error().Message();
    EXPECT_EQ((*stream)->head().status_code, 200);
    int64_t total = 0;
    bool in_order = true;
    while (rc.stop_after < 0 || total < rc.stop_after) {
      auto n = (*stream)->Read(buf.data(), rc.read_size);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      ASSERT_LE(*n, rc.read_size);
      for (size_t i = 0; i < *n; ++i) {
        in_order = in_order && buf[i] == static_cast<char>((total + static_cast<int64_t>(i)) % 251);
      }
      total += static_cast<int64_t>(*n);
    }
    EXPECT_EQ(total, rc.stop_after < 0 ? kBig : rc.stop_after);
    EXPECT_TRUE(in_order);
    if (rc.stop_after >= 0) continue;
    // Reads after the end keep returning 0.
    auto again = (*stream)->Read(buf.data(), rc.read_size);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
  }
  EXPECT_LT(MaxRSSKiB() - rss_before, 32 * 1024);

  auto small = c.Open(Bg(), {.url = s.URL() + "/small"});
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)->head().status_code, 404);
  auto all = (*small)->ReadAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "not here");

  // Closing early abandons the transfer; the client stays usable.
  auto early = c.Open(Bg(), {.url = s.URL() + "/big"});
  ASSERT_TRUE(early);
  ASSERT_TRUE((*early)->Read(buf.data(), 7000));
  (*early)->Close();
  auto after = (*early)->Read(buf.data(), 7000);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u);
  auto next = c.Do(Bg(), {.url = s.URL() + "/small"});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->body, "not here");
}

TEST(ClientStreamTest, CallbackErrorsAbortAndComeBackUnchanged) {
  Server s;
  s.Get("/data", [](const httplib::Request&, httplib::Response& res) { res.set_content("abcdef", "text/plain"); });
  s.Post("/in", [](const httplib::Request&, httplib::Response&) {});
  ASSERT_TRUE(s.Start());
  Client c;
  Error sink_err = New("disk full");
  auto r1 = c.Stream(Bg(), {.url = s.URL() + "/data"}, [&](std::string_view) -> Status { return Fail(sink_err); });
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().SameAs(sink_err));

  Error head_err = New("unexpected status");
  auto r2 = c.Stream(
      Bg(), {.url = s.URL() + "/data"}, [](std::string_view) -> Status { return Ok(); },
      [&](const Response&) -> Status { return Fail(head_err); });
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().SameAs(head_err));

  Error read_err = New("read failed");
  Request req{.method = "POST", .url = s.URL() + "/in", .content_length = 10};
  req.body_reader = [&](char*, size_t) -> Result<size_t> { return Fail(read_err); };
  auto r3 = c.Do(Bg(), req);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().SameAs(read_err));

  // A reader that ends before the declared length.
  int calls = 0;
  req.body_reader = [&](char* buf, size_t) -> Result<size_t> {
    if (calls++ > 0) return size_t{0};
    std::memcpy(buf, "abc", 3);
    return size_t{3};
  };
  auto r4 = c.Do(Bg(), req);
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().Message(), "Post \"" + s.URL() + "/in\": http: ContentLength=10 with Body length 3");
}

// A server whose replies stall: the head after `head_delay`, then one chunk
// and nothing more for a long time.
class SlowServer {
 public:
  SlowServer() {
    srv.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      Sleep(std::chrono::seconds(5));
      res.set_content("late", "text/plain");
    });
    srv.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      // Not a text type: the server would gzip text and hold back the first bytes.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("first", 5);
        Sleep(std::chrono::seconds(5));
        return false;
      });
    });
  }
  ~SlowServer() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    srv.Stop();  // handlers still use mu and cv until they return
  }
  void Sleep(std::chrono::seconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stop; });
  }
  Server srv;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

TEST(ClientCancelTest, CancellationAndTimeouts) {
  SlowServer slow;
  ASSERT_TRUE(slow.srv.Start());
  std::string head_url = slow.srv.URL() + "/slow-head";
  std::string body_url = slow.srv.URL() + "/slow-body";

  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds client_timeout;
    std::chrono::milliseconds ctx_timeout;  // 0: cancel by hand after 200ms
    std::string want;
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {"cancel awaiting head", head_url, 0ms, 0ms, "Get \"" + head_url + "\": context canceled", &ctx::kCanceled},
      {"cancel in body", body_url, 0ms, 0ms, "context canceled", &ctx::kCanceled},
      {"ctx deadline", head_url, 0ms, 200ms, "Get \"" + head_url + "\": context deadline exceeded",
       &ctx::kDeadlineExceeded},
      {"client timeout awaiting head", head_url, 200ms, 10000ms,
       "Get \"" + head_url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
       &kTimeout},
      {"client timeout in body", body_url, 200ms, 10000ms,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)", &kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client({.timeout = c.client_timeout});
    ctx::Ctx ctx;
    ctx::CancelFunc cancel;
    if (c.ctx_timeout.count() > 0) {
      std::tie(ctx, cancel) = ctx::WithTimeout(ctx::Background(), c.ctx_timeout);
    } else {
      std::tie(ctx, cancel) = ctx::WithCancel(ctx::Background());
    }
    std::jthread canceller;
    if (c.ctx_timeout.count() == 0) {
      canceller = std::jthread([cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(ctx, {.url = c.url});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), c.want);
    EXPECT_TRUE(Is(resp.error(), *c.kind));
    EXPECT_LT(took, 2s);
    cancel();
  }
  // A pulled body stalls, then its context is cancelled.
  {
    auto [ctx, cancel] = ctx::WithCancel(ctx::Background());
    auto stream = Client().Open(ctx, {.url = body_url});
    ASSERT_TRUE(stream) << stream.error().Message();
    char buf[64];
    auto first = (*stream)->Read(buf, sizeof(buf));
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(std::string(buf, *first), "first");
    std::jthread canceller([cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto stalled = (*stream)->Read(buf, sizeof(buf));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().Message(), "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // A timed-out client error also reads as a deadline.
  Client client({.timeout = 100ms});
  auto resp = client.Do(Bg(), {.url = head_url});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ctx::kDeadlineExceeded));
}

// A server that goes quiet, before its head or inside its body, ends the
// exchange once nothing came for the idle limit (the client's, the
// request's, or the environment's), with an error naming the server.
TEST(ClientIdleTest, SilentServersEndTheExchange) {
  SlowServer slow;
  ASSERT_TRUE(slow.srv.Start());
  std::string host = fmt::format("127.0.0.1:{}", slow.srv.port());
  std::string head_url = slow.srv.URL() + "/slow-head";
  std::string body_url = slow.srv.URL() + "/slow-body";
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::chrono::milliseconds> client_idle;
    std::optional<std::chrono::milliseconds> request_idle;
    std::optional<std::string> env;
    std::chrono::milliseconds ctx_timeout;
    std::string want;
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {"awaiting the head", head_url, 200ms, std::nullopt, std::nullopt, 0ms,
       fmt::format("Get \"{}\": no data from {} for 200ms", head_url, host), &kTimeout},
      {"inside the body", body_url, 200ms, std::nullopt, std::nullopt, 0ms,
       fmt::format("no data from {} for 200ms", host), &kTimeout},
      {"limit from the environment", body_url, std::nullopt, std::nullopt, "150ms", 0ms,
       fmt::format("no data from {} for 150ms", host), &kTimeout},
      {"the request's limit wins", body_url, 10s, 100ms, "1h", 0ms, fmt::format("no data from {} for 100ms", host),
       &kTimeout},
      {"no limit for the request", body_url, 100ms, 0ms, std::nullopt, 500ms, "context deadline exceeded",
       &ctx::kDeadlineExceeded},
      {"environment not a duration", body_url, std::nullopt, std::nullopt, "soon", 0ms,
       "invalid QO_HTTP_IDLE_TIMEOUT: time: invalid duration \"soon\"", nullptr},
      {"negative environment", body_url, std::nullopt, std::nullopt, "-1s", 0ms,
       "invalid QO_HTTP_IDLE_TIMEOUT: negative duration \"-1s\"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::ScopedEnv env(std::string(kIdleTimeoutEnv), c.env);
    Client client({.idle_timeout = c.client_idle});
    auto [ctx, cancel] = c.ctx_timeout.count() > 0 ? ctx::WithTimeout(ctx::Background(), c.ctx_timeout)
                                                   : ctx::WithCancel(ctx::Background());
    Request req{.url = c.url};
    req.idle_timeout = c.request_idle;
    auto resp = client.Do(ctx, req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), c.want);
    if (c.kind) {
      EXPECT_TRUE(Is(resp.error(), *c.kind));
    }
    cancel();
  }
  // A pulled body: the read that waits in vain ends the same way.
  Client client({.idle_timeout = 200ms});
  auto stream = client.Open(Bg(), {.url = body_url});
  ASSERT_TRUE(stream) << stream.error().Message();
  char buf[64];
  auto first = (*stream)->Read(buf, sizeof(buf));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(std::string(buf, *first), "first");
  auto stalled = (*stream)->Read(buf, sizeof(buf));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Message(), fmt::format("no data from {} for 200ms", host));
}

// Servers that would keep a client busy for ever or exhaust its memory: each
// exchange ends at its bound with an error naming the server, and so does a
// cancellation during any of them.
TEST(ClientBoundsTest, HostileRepliesEndAtTheirBounds) {
  using faultproxy::Mode;
  struct Case {
    std::string name;
    Mode mode;
    std::string want;  // HOST and URL stand for the server's
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {"endless trailers", Mode::kEndlessTrailers, "reply from HOST: header and trailer fields exceed 10485760 bytes",
       nullptr},
      {"gzip reply of 4 GiB", Mode::kGzipBomb, "reply from HOST: body exceeds 67108864 bytes", nullptr},
      {"endless 100 Continue", Mode::kEndlessContinue, "Get \"URL\": net/http: too many 1xx informational responses",
       nullptr},
      // curl hands the head over a line at a time: a line that is not over
      // is silence.
      {"head dripped", Mode::kDripHead, "Get \"URL\": no data from HOST for 1s", &kTimeout},
      {"body dripped", Mode::kDripBody, "less than 8 bytes a second to or from HOST for 1s", &kTimeout},
      {"two lengths", Mode::kTwoContentLengths,
       "Get \"URL\": http: message cannot contain multiple Content-Length headers; got [\"2\" \"3\"]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faultproxy::FaultProxy server(0, {.rules = {{.mode = c.mode}}, .drip = 300ms});
    ASSERT_TRUE(server.Start());
    const std::string url = "http://" + server.Host() + "/v2/";
    auto subst = [&](std::string text) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"URL", url}, {"HOST", server.Host()}}) {
        if (size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
      }
      return text;
    };
    Client client({.idle_timeout = 1s});
    auto resp = client.Do(Bg(), {.url = url});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), subst(c.want));
    if (c.kind) {
      EXPECT_TRUE(Is(resp.error(), *c.kind));
    }

    // Cancelled once the server has begun: the exchange ends at once.
    auto [ctx, cancel] = ctx::WithCancel(ctx::Background());
    int before = server.Answered();
    std::jthread canceller([&, cancel = cancel] {
      while (server.Answered() == before) std::this_thread::yield();
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto cancelled = Client({.idle_timeout = 1h}).Do(ctx, {.url = url});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(cancelled);
    // A bound the client reaches quickly may be reached before the
    // cancellation is seen.
    EXPECT_TRUE(Is(cancelled.error(), ctx::kCanceled) || cancelled.error().Message() == subst(c.want))
        << cancelled.error().Message();
    EXPECT_LT(took, 10s);
  }
}

// A pulled body dripped a byte at a time: each read gets a byte, and the
// rate, counted over the reads, ends the body.
TEST(ClientBoundsTest, DrippedPulledBodiesEndAtTheRate) {
  faultproxy::FaultProxy server(0, {.rules = {{.mode = faultproxy::Mode::kDripBody}}, .drip = 300ms});
  ASSERT_TRUE(server.Start());
  auto stream = Client({.idle_timeout = 1s}).Open(Bg(), {.url = "http://" + server.Host() + "/"});
  ASSERT_TRUE(stream) << stream.error().Message();
  char buf[64];
  Result<size_t> got = size_t{1};
  while (got && *got > 0) got = (*stream)->Read(buf, sizeof buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), fmt::format("less than 8 bytes a second to or from {} for 1s", server.Host()));
  EXPECT_TRUE(Is(got.error(), kTimeout));
}

// Do holds a reply body up to the request's limit (64 MiB unless it says
// otherwise); a longer one fails the request, with or without gzip.
TEST(ClientBoundsTest, BodiesHeldInMemoryAreLimited) {
  Server srv;
  const std::string big(200 * 1024, 'x');
  srv.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  srv.Get("/big.txt", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");  // gzipped by the server
  });
  ASSERT_TRUE(srv.Start());
  const std::string host = fmt::format("127.0.0.1:{}", srv.port());
  struct Case {
    std::string path;
    int64_t max;
    bool ok;
  };
  const Case cases[] = {
      {"/big", 0, true},
      {"/big", static_cast<int64_t>(big.size()), true},
      {"/big", static_cast<int64_t>(big.size()) - 1, false},
      {"/big", -1, true},
      {"/big.txt", 1000, false},
      {"/big.txt", static_cast<int64_t>(big.size()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} at most {}", c.path, c.max));
    auto resp = Client().Do(Bg(), {.url = srv.URL() + c.path, .max_body_bytes = c.max});
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->body, big);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), fmt::format("reply from {}: body exceeds {} bytes", host, c.max));
  }
  // Streamed bodies are the sink's to bound.
  size_t streamed = 0;
  auto resp = Client().Stream(Bg(), {.url = srv.URL() + "/big", .max_body_bytes = 10},
                              [&](std::string_view chunk) -> Status {
                                streamed += chunk.size();
                                return Ok();
                              });
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(streamed, big.size());
}

TEST(ClientFailureTest, RefusedDroppedAndTruncated) {
  // A port nobody listens on.
  peer::RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  int dead_port = closed.port();

  // A peer that reads the request and closes without a reply.
  httptest::Listener dropper;
  ASSERT_TRUE(dropper.ListenTCP());
  dropper.Serve([](int fd) {
    char buf[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  });
  // A peer that resets every connection.
  httptest::Listener resetter;
  ASSERT_TRUE(resetter.ListenTCP());
  resetter.Serve([](int fd) {
    char buf[4096];
    (void)!recv(fd, buf, sizeof(buf), 0);
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
  });

  // A reply that promises more than it sends.
  Server s;
  s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      return false;
    });
  });
  ASSERT_TRUE(s.Start());

  std::string refused_url = fmt::format("http://127.0.0.1:{}/x", dead_port);
  std::string dropped_url = fmt::format("http://127.0.0.1:{}/x", dropper.port());
  std::string reset_url = fmt::format("http://127.0.0.1:{}/x", resetter.port());
  struct Case {
    std::string url;
    std::string want;  // the start of the message
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {reset_url, fmt::format("Get \"{}\": read tcp 127.0.0.1:", reset_url), &kConnectionDropped},
      {refused_url,
       fmt::format("Get \"{}\": dial tcp 127.0.0.1:{}: connect: connection refused", refused_url, dead_port),
       &kConnectionRefused},
      {dropped_url, fmt::format("Get \"{}\": EOF", dropped_url), &kConnectionDropped},
      {s.URL() + "/short", "unexpected EOF", &kConnectionDropped},
  };
  Client c;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.url);
    auto resp = c.Do(Bg(), {.url = cs.url});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message().substr(0, cs.want.size()), cs.want);
    EXPECT_TRUE(Is(resp.error(), *cs.kind));
  }
  // The password of a URL never shows in an error.
  auto secret = c.Do(Bg(), {.url = fmt::format("http://user:hunter2@127.0.0.1:{}/x", dead_port)});
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Message().find("hunter2"), std::string::npos);
  EXPECT_NE(secret.error().Message().find("user:***@"), std::string::npos);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qo-http-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& data) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << data;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ClientTLSTest, ServerVerification) {
  auto ca = httptest::TestCA::Make();
  auto other_ca = httptest::TestCA::Make("other CA");
  auto leaf = ca.IssueServer({"localhost", "api.internal"});
  Server s({.cert_pem = leaf.cert_pem, .key_pem = leaf.key_pem});
  s.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  ASSERT_TRUE(s.Start());
  TempDir dir;
  std::string ca_file = dir.Write("ca.pem", ca.cert_pem());

  struct Case {
    std::string name;
    TLSOptions tls;
    std::string host;  // URL host
    std::string want_error;
  };
  const Case cases[] = {
      {"CA data", {.ca_pem = ca.cert_pem()}, "127.0.0.1", ""},
      {"CA file", {.ca_file = ca_file}, "localhost", ""},
      {"wrong CA", {.ca_pem = other_ca.cert_pem()}, "127.0.0.1",
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"system roots", {}, "127.0.0.1",
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"insecure", {.insecure_skip_verify = true}, "127.0.0.1", ""},
      {"server name", {.ca_pem = ca.cert_pem(), .server_name = "api.internal"}, "127.0.0.1", ""},
      {"wrong server name", {.ca_pem = ca.cert_pem(), .server_name = "db.internal"}, "127.0.0.1",
       "tls: failed to verify certificate: x509: certificate is not valid for"},
      {"extra file beside the system roots", {.extra_ca_files = {ca_file}}, "localhost", ""},
      {"extra file beside other roots", {.ca_pem = other_ca.cert_pem(), .extra_ca_files = {ca_file}}, "localhost",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client({.tls = c.tls});
    std::string url = fmt::format("https://{}:{}/hello", c.host, s.port());
    auto resp = client.Do(Bg(), {.url = url});
    if (c.want_error.empty()) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->body, "secure");
      EXPECT_EQ(resp->proto, "HTTP/1.1");
    } else {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(Is(resp.error(), kTLS));
      EXPECT_EQ(resp.error().Message().rfind(fmt::format("Get \"{}\": {}", url, c.want_error), 0), 0u)
          << resp.error().Message();
    }
  }
  // An extra file that is not there fails the request, naming it.
  std::string url = fmt::format("https://localhost:{}/hello", s.port());
  std::string missing = dir.path() + "/missing.pem";
  auto resp = Client({.tls = {.extra_ca_files = {missing}}}).Do(Bg(), {.url = url});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), fmt::format("Get \"{}\": open {}: no such file or directory", url, missing));
}

TEST(ClientTLSTest, ClientCertificates) {
  auto ca = httptest::TestCA::Make();
  auto client_ca = httptest::TestCA::Make("client CA");
  auto leaf = ca.IssueServer();
  Server s({.cert_pem = leaf.cert_pem, .key_pem = leaf.key_pem, .client_ca_pem = client_ca.cert_pem()});
  s.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("mtls", "text/plain"); });
  ASSERT_TRUE(s.Start());
  auto good = client_ca.IssueClient("alice");
  auto stranger = ca.IssueClient("mallory");
  TempDir dir;
  std::string cert_file = dir.Write("cert.pem", good.cert_pem);
  std::string key_file = dir.Write("key.pem", good.key_pem);

  struct Case {
    std::string name;
    TLSOptions tls;
    bool ok;
  };
  const Case cases[] = {
      {"cert data", {.ca_pem = ca.cert_pem(), .cert_pem = good.cert_pem, .key_pem = good.key_pem}, true},
      {"cert files", {.ca_pem = ca.cert_pem(), .cert_file = cert_file, .key_file = key_file}, true},
      {"no cert", {.ca_pem = ca.cert_pem()}, false},
      {"untrusted cert", {.ca_pem = ca.cert_pem(), .cert_pem = stranger.cert_pem, .key_pem = stranger.key_pem}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client({.tls = c.tls});
    auto resp = client.Do(Bg(), {.url = s.URL() + "/hello"});
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->body, "mtls");
    } else {
      // With TLS 1.3 the server judges the client's certificate after the
      // handshake, so the refusal may show as a dropped connection.
      ASSERT_FALSE(resp);
      EXPECT_TRUE(Is(resp.error(), kTLS) || Is(resp.error(), kConnectionDropped)) << resp.error().Message();
    }
  }
}

TEST(ClientUnixTest, ServesOverAUnixSocket) {
  Server s;
  s.Get("/_ping", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("OK " + req.get_header_value("Host"), "text/plain");
  });
  ASSERT_TRUE(s.Start());
  TempDir dir;
  std::string sock = dir.path() + "/engine.sock";
  ASSERT_TRUE(s.ServeUnix(sock));
  Client c({.unix_socket = sock});
  auto resp = c.Do(Bg(), {.url = "http://docker/_ping"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "OK docker");

  std::string missing = dir.path() + "/missing.sock";
  Client m({.unix_socket = missing});
  auto err = m.Do(Bg(), {.url = "http://docker/_ping"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            fmt::format("Get \"http://docker/_ping\": dial unix {}: connect: no such file or directory", missing));
}

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                             "REQUEST_METHOD"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) setenv(k, v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                             "REQUEST_METHOD"}) {
      unsetenv(name);
    }
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ClientProxyTest, EnvironmentProxiesAndExclusions) {
  auto ca = httptest::TestCA::Make();
  auto leaf = ca.IssueServer({"api.example.test", "localhost"});
  Server tls_srv({.cert_pem = leaf.cert_pem, .key_pem = leaf.key_pem});
  tls_srv.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  ASSERT_TRUE(tls_srv.Start());
  Server plain;
  plain.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("plain " + req.target, "text/plain");
  });
  ASSERT_TRUE(plain.Start());
  httptest::ForwardProxy proxy;
  ASSERT_TRUE(proxy.Start());

  std::string https_target = fmt::format("api.example.test:{}", tls_srv.port());
  std::string https_url = fmt::format("https://{}/hello", https_target);
  std::string http_url = fmt::format("http://api.example.test:{}/hello", plain.port());
  // Direct connections reach the test servers without a name lookup.
  std::map<std::string, std::string> direct = {
      {https_target, fmt::format("127.0.0.1:{}", tls_srv.port())},
      {fmt::format("api.example.test:{}", plain.port()), fmt::format("127.0.0.1:{}", plain.port())},
  };
  struct Case {
    std::string name;
    std::initializer_list<std::pair<const char*, std::string>> env;
    std::string url;
    std::vector<std::string> want_targets;
    std::string want_body;
  };
  std::string p = proxy.URL();
  std::string bare = fmt::format("127.0.0.1:{}", proxy.port());
  const Case cases[] = {
      {"https via HTTPS_PROXY", {{"HTTPS_PROXY", p}}, https_url, {https_target}, "tls"},
      {"lower-case https_proxy without scheme", {{"https_proxy", bare}}, https_url, {https_target}, "tls"},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", p}}, https_url, {}, "tls"},
      {"http via HTTP_PROXY", {{"HTTP_PROXY", p}}, http_url, {http_url}, "plain /hello"},
      {"NO_PROXY domain", {{"HTTPS_PROXY", p}, {"NO_PROXY", "example.test"}}, https_url, {}, "tls"},
      {"no_proxy with port", {{"HTTPS_PROXY", p}, {"no_proxy", https_target}}, https_url, {}, "tls"},
      {"NO_PROXY other port", {{"HTTPS_PROXY", p}, {"NO_PROXY", "api.example.test:1"}}, https_url,
       {https_target}, "tls"},
      {"NO_PROXY star", {{"HTTPS_PROXY", p}, {"NO_PROXY", "*"}}, https_url, {}, "tls"},
      {"loopback never proxied", {{"HTTPS_PROXY", p}}, tls_srv.URL() + "/hello", {}, "tls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    size_t before = proxy.Targets().size();
    Client client({.tls = {.ca_pem = ca.cert_pem()}, .connect_to = c.want_targets.empty() ? direct
                                                                   : std::map<std::string, std::string>{}});
    auto resp = client.Do(Bg(), {.url = c.url});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, c.want_body);
    auto targets = proxy.Targets();
    EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<long>(before), targets.end()),
              c.want_targets);
  }
}

TEST(ClientProxyTest, ExplicitProxyAndProxyFailures) {
  Server plain;
  plain.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  ASSERT_TRUE(plain.Start());
  httptest::ForwardProxy proxy;
  ASSERT_TRUE(proxy.Start());
  ScopedEnv env({{"HTTP_PROXY", "http://127.0.0.1:1"}});

  // An explicit proxy wins over the environment; credentials go to the proxy.
  std::string url = fmt::format("http://api.example.test:{}/hello", plain.port());
  Client c({.proxy = fmt::format("http://u:p@127.0.0.1:{}", proxy.port())});
  auto resp = c.Do(Bg(), {.url = url});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "hi");
  EXPECT_EQ(proxy.Authorizations(), (std::vector<std::string>{"Basic dTpw"}));

  // The environment's proxy is unreachable.
  Client from_env;
  auto refused = from_env.Do(Bg(), {.url = url});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            fmt::format("Get \"{}\": proxyconnect tcp: dial tcp 127.0.0.1:1: connect: connection refused", url));

  // A proxy that refuses the tunnel.
  proxy.RejectConnectWith(403);
  Client via({.proxy = proxy.URL()});
  std::string https_url = fmt::format("https://api.example.test:{}/hello", plain.port());
  auto forbidden = via.Do(Bg(), {.url = https_url});
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().Message(), fmt::format("Get \"{}\": Forbidden", https_url));
}

}  // namespace
}  // namespace qo::http
