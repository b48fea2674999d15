// A port-forward server that misbehaves on purpose, for tests of the code
// that forwards ports over SPDY/3.1: it takes the upgrades that fakekube's
// front accepts (testing/fakekube, option port_forward) and answers each
// with one fault.
//
//   fakekube::FakeKube kube({.port_forward = true});
//   ASSERT_TRUE(kube.Start());
//   hostilespdy::Server server(hostilespdy::Fault::kGoAway);
//   server.Install(kube);
//   ... port-forward through kube: the session ends with GOAWAY ...
//
// Faults that need a forwarded connection (the stream ones) act on the
// first local connection's streams; later connections get the answer
// "pong" and the end of both their streams, so a test can show that the
// session still serves them. The server must outlive the FakeKube's use of
// it only as long as it serves upgrades: install another one (or none)
// before it goes.
#pragma once

#include <cstddef>
#include <memory>

namespace qo::fakekube {
class FakeKube;
}

namespace qo::hostilespdy {

enum class Fault {
  // Reads the upgrade and never answers it.
  kNoReply,
  // Closes the connection without answering the upgrade.
  kCloseBeforeReply,
  // Answers the upgrade with bytes that are not an HTTP reply.
  kGarbageReply,
  // Answers with a reply head that never ends (fields without end).
  kEndlessReplyHead,
  // 101, then closes the connection.
  kCloseAfterUpgrade,
  // 101, then bytes that are not SPDY frames ("HTTP/1.1 200 OK...").
  kGarbage,
  // 101, then a control frame of SPDY version 2.
  kBadVersion,
  // 101, then a RST_STREAM frame too short for its type.
  kShortFrame,
  // 101; the first stream's SYN_REPLY carries a header block that does not
  // decompress.
  kBadHeaderBlock,
  // 101; the first connection's data stream is reset.
  kReset,
  // 101, then GOAWAY.
  kGoAway,
  // 101; the first connection's error stream sends text without end and
  // without FIN.
  kErrorWithoutFin,
  // 101; the first connection's data stream sends data without end.
  kFlood,
  // 101, then nothing at all: frames are read and never answered.
  kSilent,
};

class Server {
 public:
  explicit Server(Fault fault);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes `kube` hand its port-forward upgrades to this server. What a
  // connection being served uses stays alive with it, also past the end of
  // this Server.
  void Install(fakekube::FakeKube& kube);

  // Bytes of DATA frames sent so far (kFlood, kErrorWithoutFin).
  size_t sent() const;
  // Waits (a minute at most) until an upgrade has reached the server.
  bool WaitForUpgrade() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qo::hostilespdy
