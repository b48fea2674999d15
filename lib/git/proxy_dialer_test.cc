#include "lib/git/proxy_dialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/httptest/listener.h"
#include "testing/httptest/proxy.h"

namespace qo::git {
namespace {

std::string ReadSome(BufferedConn& conn, size_t want) {
  std::string out;
  char buf[256];
  while (out.size() < want) {
    auto n = conn.Read(buf, std::min(sizeof buf, want - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(DialThroughProxyTest, TunnelsWithCredentials) {
  // The target greets first, as an SSH server does.
  httptest::Listener target;
  ASSERT_TRUE(target.ListenTCP());
  target.Serve([](int fd) {
    httptest::WriteAll(fd, "SSH-2.0-test\r\n");
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) httptest::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)));
    ::close(fd);
  });
  httptest::ForwardProxy proxy;
  ASSERT_TRUE(proxy.Start());
  std::string url = "http://user:pa%3Ass@127.0.0.1:" + std::to_string(proxy.port());
  std::string to = "127.0.0.1:" + std::to_string(target.port());
  auto conn = DialThroughProxy(ctx::Background(), url, to);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(ReadSome(**conn, 14), "SSH-2.0-test\r\n");
  ASSERT_TRUE((*conn)->Write("ping"));
  EXPECT_EQ(ReadSome(**conn, 4), "ping");
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE((*conn)->Close());  // later closes do nothing
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{to});
  EXPECT_EQ(proxy.Authorizations(), std::vector<std::string>{"Basic dXNlcjpwYTpzcw=="});
}

// A proxy that answers every connection with `answer` in one write and
// signals once a request has come.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string answer, bool never_answer = false)
      : answer_(std::move(answer)), never_(never_answer) {
    ok_ = static_cast<bool>(listener_.ListenTCP());
    listener_.Serve([this](int fd) {
      char buf[1024];
      ::recv(fd, buf, sizeof buf, 0);
      {
        std::lock_guard lock(mu_);
        asked_ = true;
        cv_.notify_all();
      }
      if (never_) {
        pollfd p{.fd = listener_.stop_fd(), .events = POLLIN, .revents = 0};
        ::poll(&p, 1, -1);
      } else {
        httptest::WriteAll(fd, answer_);
      }
      ::close(fd);
    });
  }
  bool ok() const { return ok_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  void WaitAsked() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return asked_; });
  }

 private:
  std::string answer_;
  bool never_;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  httptest::Listener listener_;
};

TEST(DialThroughProxyTest, BytesAfterTheAnswerAreRead) {
  ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-early\r\n");
  ASSERT_TRUE(proxy.ok());
  auto conn = DialThroughProxy(ctx::Background(), proxy.URL(), "example.com:22");
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(ReadSome(**conn, 15), "SSH-2.0-early\r\n");
}

TEST(DialThroughProxyTest, Failures) {
  httptest::ForwardProxy rejecting;
  rejecting.RejectConnectWith(407);
  ASSERT_TRUE(rejecting.Start());
  auto refused = DialThroughProxy(ctx::Background(), rejecting.URL(), "example.com:22");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "proxy CONNECT failed with status: 407 Proxy Authentication Required");

  ScriptedProxy closing("");
  ASSERT_TRUE(closing.ok());
  auto eof = DialThroughProxy(ctx::Background(), closing.URL(), "example.com:22");
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().Message().rfind("failed to read proxy response: ", 0), 0u)
      << eof.error().Message();

  auto unsupported = DialThroughProxy(ctx::Background(), "socks5://127.0.0.1:1", "example.com:22");
  EXPECT_FALSE(unsupported);

  // A port nobody listens on: bound, never listened.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto unreachable = DialThroughProxy(ctx::Background(), "http://" + addr, "example.com:22");
  ::close(s);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().Message().rfind("failed to connect to proxy " + addr + ": ", 0), 0u)
      << unreachable.error().Message();
}

TEST(DialThroughProxyTest, CancelWhileAwaitingTheAnswer) {
  ScriptedProxy silent("", /*never_answer=*/true);
  ASSERT_TRUE(silent.ok());
  auto [ctx, cancel] = ctx::WithCancel(ctx::Background());
  std::thread t([&silent, cancel = cancel] {
    silent.WaitAsked();
    cancel();
  });
  auto r = DialThroughProxy(ctx, silent.URL(), "example.com:22");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to read proxy response", 0), 0u)
      << r.error().Message();
}

}  // namespace
}  // namespace qo::git
