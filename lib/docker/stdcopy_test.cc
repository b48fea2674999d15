#include "lib/docker/stdcopy.h"

#include <gtest/gtest.h>

namespace qo::docker {
namespace {

TEST(StdCopyTest, SplitsInterleavedFrames) {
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
  EXPECT_EQ(*n, 6);
  EXPECT_EQ(text, "a\nb\nc\n");
}

TEST(StdCopyTest, LargeFrameCrossesBuffers) {
  std::string big(100000, 'x');
  auto d = Demux(FrameHeader(2, static_cast<uint32_t>(big.size())) + big);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->stderr_data, big);
}

TEST(StdCopyTest, Errors) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
  };
  std::vector<Case> cases = {
      {"engine error frame", FrameHeader(3, 4) + "boom", "error from daemon in stream: boom"},
      {"unknown stream", FrameHeader(7, 1) + "x", "unrecognized input header: 7"},
      {"short header", std::string("\x01\x00\x00", 3), "unexpected end of multiplexed stream inside a frame header"},
      {"short body", FrameHeader(1, 10) + "abc", "unexpected end of multiplexed stream inside a frame body"},
  };
  for (const auto& c : cases) {
    auto d = Demux(c.raw);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qo::docker
