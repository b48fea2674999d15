// The client against a real HTTP/2 server (nghttpd).
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/ctx/ctx.h"
#include "lib/http/client.h"
#include "lib/proc/proc.h"
#include "testing/httptest/tls.h"
#include "testing/peer/peer.h"

namespace qo::http {
namespace {

using namespace std::chrono_literals;

// Binary mode keeps the bytes unchanged, and the stream's destructor closes the file on return, so
// pages, key and certificate are written out before a test starts nghttpd.
void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

TEST(ClientHTTP2Test, AgainstNghttpd) {
  QO_REQUIRE_PEER(nghttpd, "nghttpd");
  peer::TempDir dir("qo-h2");
  std::filesystem::create_directory(dir / "www");
  WriteFile(dir / "www" / "hello.txt", "hello over h2");
  // 8 << 20 is 8388608 bytes, far more than one read below takes, yet under the 64 MiB that Do
  // holds by default, so the echo needs no max_body_bytes.
  std::string big(8 << 20, '\0');
  // A period of 251 does not line up with power-of-two blocks: byte 16384 holds 69, not 0, so a
  // lost or repeated 16 KiB block shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  WriteFile(dir / "www" / "big.bin", big);
  auto ca = httptest::TestCA::Make();
  auto leaf = ca.IssueServer();
  WriteFile(dir / "key.pem", leaf.key_pem);
  WriteFile(dir / "cert.pem", leaf.cert_pem);
  auto port = peer::FreePort();
  ASSERT_TRUE(port) << port.error().Message();
  auto server = proc::Process::Start(
      ctx::Background(), {.args = {nghttpd, "-a", "127.0.0.1", "-d", (dir / "www").string(), "--echo-upload",
                                   std::to_string(*port), (dir / "key.pem").string(), (dir / "cert.pem").string()}});
  ASSERT_TRUE(server) << server.error().Message();
  // A started process may not be listening yet, so the first request has to wait for the port.
  auto up = peer::WaitForTcp(ctx::Background(), "127.0.0.1", *port, 10s, &*server);
  ASSERT_TRUE(up) << up.error().Message();
  std::string base = fmt::format("https://127.0.0.1:{}", *port);

  // The leaf comes from the CA made above, which the system's roots do not hold, so verification
  // needs this ca_pem.
  Client c({.tls = {.ca_pem = ca.cert_pem()}});
  auto hello = c.Do(ctx::Background(), {.url = base + "/hello.txt"});
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(hello->proto, "HTTP/2.0");
  EXPECT_EQ(hello->status, "200 OK");
  EXPECT_EQ(hello->body, "hello over h2");

  auto missing = c.Do(ctx::Background(), {.url = base + "/nope"});
  // A 404 is still a response; only transport failures, cancellation and time-outs make this
  // false.
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->status_code, 404);

  // A pulled body pauses and resumes the stream many times.
  auto stream = c.Open(ctx::Background(), {.url = base + "/big.bin"});
  ASSERT_TRUE(stream) << stream.error().Message();
  std::string got;
  char buf[5000];
  // With 5000-byte reads the body takes at least 1678 rounds, then a read of 0 ends the loop.
  while (true) {
    auto n = (*stream)->Read(buf, sizeof(buf));
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(got == big) << "pulled " << got.size() << " bytes";

  // A streamed upload of unknown length.
  size_t sent = 0;
  Request put{.method = "PUT", .url = base + "/echo"};
  // Once sent reaches big.size(), n is 0, which marks the body complete. The captures are
  // references, so both variables must outlive the Do call.
  put.body_reader = [&](char* out, size_t len) -> Result<size_t> {
    size_t n = std::min(len, big.size() - sent);
    std::memcpy(out, big.data() + sent, n);
    sent += n;
    return n;
  };
  auto echoed = c.Do(ctx::Background(), put);
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->status_code, 200);
  EXPECT_TRUE(echoed->body == big) << "echoed " << echoed->body.size() << " bytes";

  // HTTP/1.1 only: nghttpd speaks nothing else, so the handshake's protocol
  // choice fails or the server closes.
  Client h1({.tls = {.ca_pem = ca.cert_pem()}, .http_version = HTTPVersion::kHTTP1});
  auto old = h1.Do(ctx::Background(), {.url = base + "/hello.txt"});
  // Either an error or a reply in another protocol passes; the && keeps old from being
  // dereferenced on an error.
  EXPECT_FALSE(old && old->proto == "HTTP/2.0");
}

// HTTP/2 without TLS, from the first byte, as gRPC's plain connections speak it.
TEST(ClientHTTP2Test, PriorKnowledgeWithoutTLS) {
  QO_REQUIRE_PEER(nghttpd, "nghttpd");
  peer::TempDir dir("qo-h2c");
  std::filesystem::create_directory(dir / "www");
  WriteFile(dir / "www" / "hello.txt", "hello over h2c");
  auto port = peer::FreePort();
  ASSERT_TRUE(port) << port.error().Message();
  auto server = proc::Process::Start(ctx::Background(), {.args = {nghttpd, "-a", "127.0.0.1", "-d", (dir / "www").string(),
                                                                  "--no-tls", std::to_string(*port)}});
  ASSERT_TRUE(server) << server.error().Message();
  auto up = peer::WaitForTcp(ctx::Background(), "127.0.0.1", *port, 10s, &*server);
  ASSERT_TRUE(up) << up.error().Message();

  // Without TLS there is no handshake to agree on HTTP/2, so the default version would speak
  // HTTP/1.1 here.
  Client c({.http_version = HTTPVersion::kHTTP2PriorKnowledge});
  auto hello = c.Do(ctx::Background(), {.url = fmt::format("http://127.0.0.1:{}/hello.txt", *port)});
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(hello->proto, "HTTP/2.0");
  EXPECT_EQ(hello->body, "hello over h2c");
}

}  // namespace
}  // namespace qo::http
