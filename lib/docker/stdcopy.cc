/*
 * Splits the engine's multiplexed stream into its outputs. One loop alternates between a header
 * and its payload, and both go through a reader that insists on the full count, so short reads of
 * the source cannot shift the frame boundaries. Both Demux forms rest on that loop, one wrapping a
 * text as a source and the other collecting into two strings.
 */
#include "lib/docker/stdcopy.h"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace qo::docker {

namespace {

// An engine error is a line of text; a longer frame is no message.
constexpr uint32_t kMaxErrorFrame = 64 * 1024;

// Reads exactly n bytes; false at a clean end before the first byte.
Result<bool> ReadFull(tar::Source& src, char* buf, size_t n, const char* what) {
  size_t got = 0;
  while (got < n) {
    size_t r = QO_TRY(src.Read(std::span<char>(buf + got, n - got)));
    if (r == 0) {
      // Left to the caller to judge: between frames this is the normal end, before a piece of
      // payload it is an error.
      if (got == 0) return false;
      return Fail(Errorf("unexpected end of multiplexed stream inside a frame {}", what));
    }
    got += r;
  }
  return true;
}

}  // namespace

std::string FrameHeader(uint8_t stream, uint32_t size) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  h[4] = static_cast<char>((size >> 24) & 0xff);
  h[5] = static_cast<char>((size >> 16) & 0xff);
  h[6] = static_cast<char>((size >> 8) & 0xff);
  h[7] = static_cast<char>(size & 0xff);
  return h;
}

Result<int64_t> StdCopy(tar::Source& src, const StreamWriter& out, const StreamWriter& err) {
  std::array<char, 8> header;
  std::vector<char> buf(32 * 1024);
  int64_t written = 0;
  for (;;) {
    bool more = QO_TRY(ReadFull(src, header.data(), header.size(), "header"));
    if (!more) return written;
    uint8_t stream = static_cast<uint8_t>(header[0]);
    // Each byte passes through uint8_t because char may be signed, and 0xff would then widen to
    // 0xffffffff. The bytes 00 01 86 a0 give 100000.
    uint32_t size = (static_cast<uint32_t>(static_cast<uint8_t>(header[4])) << 24) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(header[5])) << 16) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(header[6])) << 8) |
                    static_cast<uint32_t>(static_cast<uint8_t>(header[7]));
    if (stream > 3) return Fail(Errorf("unrecognized input header: {}", stream));
    if (stream == 3 && size > kMaxErrorFrame) {
      return Fail(Errorf("error from daemon in stream: an error frame of {} bytes, more than {}", size,
                         kMaxErrorFrame));
    }
    // Every frame is read piece by piece as its bytes arrive: a length says
    // nothing about what will come.
    std::string msg;
    const StreamWriter& dst = stream == 2 ? err : out;
    uint32_t left = size;
    while (left > 0) {
      size_t n = std::min<size_t>(left, buf.size());
      if (!QO_TRY(ReadFull(src, buf.data(), n, "body"))) {
        return Fail("unexpected end of multiplexed stream inside a frame body");
      }
      left -= static_cast<uint32_t>(n);
      if (stream == 3) {
        msg.append(buf.data(), n);
        continue;
      }
      // An empty writer discards its bytes, which still count as written.
      if (dst) QO_TRY(dst(std::string_view(buf.data(), n)));
      written += static_cast<int64_t>(n);
    }
    // Reached for an empty error frame too, so it also ends the copy. Output from earlier frames
    // has already been passed on.
    if (stream == 3) return Fail(Errorf("error from daemon in stream: {}", msg));
  }
}

Result<Demuxed> Demux(std::string_view raw) {
  tar::StringSource src(raw);
  return Demux(src);
}

Result<Demuxed> Demux(tar::Source& src) {
  Demuxed d;
  QO_TRY(StdCopy(
      src,
      [&](std::string_view b) {
        d.stdout_data.append(b);
        return Ok();
      },
      [&](std::string_view b) {
        d.stderr_data.append(b);
        return Ok();
      }));
  return d;
}

}  // namespace qo::docker
