/*
 * Checks the demultiplexer on streams built in memory from FrameHeader and literal payloads, so no
 * engine is needed. Most cases go through Demux; those that need their own writers or the byte
 * count call StdCopy directly.
 */
#include "lib/docker/stdcopy.h"

#include <gtest/gtest.h>

namespace qo::docker {
namespace {

TEST(StdCopyTest, SplitsInterleavedFrames) {
  // The empty frame must neither end the stream nor disturb the next header, and the stdin frame
  // lands in stdout_data.
  std::string raw = FrameHeader(1, 4) + "out1" + FrameHeader(2, 4) + "err1" + FrameHeader(1, 0) +
                    FrameHeader(1, 5) + "out2\n" + FrameHeader(0, 2) + "in";
  auto d = Demux(raw);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->stdout_data, "out1out2\nin");
  EXPECT_EQ(d->stderr_data, "err1");
}

TEST(StdCopyTest, KeepsOrderWhenBothGoToOneText) {
  std::string raw = FrameHeader(1, 2) + "a\n" + FrameHeader(2, 2) + "b\n" + FrameHeader(1, 2) + "c\n";
  tar::StringSource src(raw);
  std::string text;
  auto append = [&](std::string_view b) {
    text.append(b);
    return Ok();
  };
  auto n = StdCopy(src, append, append);
  ASSERT_TRUE(n) << n.error().Message();
  // Payload only: three frames of 2 bytes, without their three headers of 8.
  EXPECT_EQ(*n, 6);
  EXPECT_EQ(text, "a\nb\nc\n");
}

TEST(StdCopyTest, LargeFrameCrossesBuffers) {
  // Larger than the 32 KiB buffer: the frame arrives as three pieces of 32,768 bytes and one of
  // 1,696.
  std::string big(100000, 'x');
  auto d = Demux(FrameHeader(2, static_cast<uint32_t>(big.size())) + big);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->stderr_data, big);
}

// An engine error of the largest size allowed arrives whole, after the
// output that came before it.
TEST(StdCopyTest, ErrorFrameUpToTheLimit) {
  std::string msg(64 * 1024, 'e');
  std::string out;
  std::string raw = FrameHeader(1, 2) + "ok" + FrameHeader(3, 64 * 1024) + msg;
  tar::StringSource src(raw);
  // The stderr writer can be empty because no frame of stream 2 occurs.
  auto n = StdCopy(
      src,
      [&](std::string_view b) {
        out.append(b);
        return Ok();
      },
      nullptr);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "error from daemon in stream: " + msg);
  EXPECT_EQ(out, "ok");
}

TEST(StdCopyTest, Errors) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
  };
  // The wanted texts show which check fires: a claim of 65,536 bytes fails for its missing body,
  // one of 65,537 already at its header. The short header is given a length because its literal
  // contains zero bytes.
  std::vector<Case> cases = {
      {"engine error frame", FrameHeader(3, 4) + "boom", "error from daemon in stream: boom"},
      {"unknown stream", FrameHeader(7, 1) + "x", "unrecognized input header: 7"},
      {"short header", std::string("\x01\x00\x00", 3), "unexpected end of multiplexed stream inside a frame header"},
      {"short body", FrameHeader(1, 10) + "abc", "unexpected end of multiplexed stream inside a frame body"},
      {"error frame at the limit, cut short", FrameHeader(3, 64 * 1024) + "boom",
       "unexpected end of multiplexed stream inside a frame body"},
      // Found by a fuzzer: eight bytes claiming a 4 GiB engine error, or a
      // 4 GiB output frame, with nothing behind them. Neither may cost
      // memory for bytes that never come.
      {"error frame of 4 GiB", FrameHeader(3, 0xffffffff),
       "error from daemon in stream: an error frame of 4294967295 bytes, more than 65536"},
      {"error frame one byte over the limit", FrameHeader(3, 64 * 1024 + 1) + "boom",
       "error from daemon in stream: an error frame of 65537 bytes, more than 65536"},
      {"output frame of 4 GiB", FrameHeader(1, 0xffffffff) + "abc",
       "unexpected end of multiplexed stream inside a frame body"},
  };
  for (const auto& c : cases) {
    auto d = Demux(c.raw);
    // Must stop the test on success, since there would be no error to read below.
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qo::docker
