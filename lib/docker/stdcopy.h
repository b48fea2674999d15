// The engine's multiplexed stream of a container without a terminal: frames
// of an 8-byte header (stream number: 0 stdin, 1 stdout, 2 stderr, 3 an
// engine error; three zero bytes; a big-endian 32-bit length) and the
// payload.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/tar/tar.h"

namespace qo::docker {

// Receives demultiplexed bytes.
using StreamWriter = std::function<Status(std::string_view)>;

// Copies frames from `src` to `out` (stdin and stdout frames) and `err`
// (stderr frames) until the end of `src`. A frame of stream 3 ends the copy
// with the engine's message as the error (one of more than 64 KiB is refused
// from its header); an unknown stream number or a stream that ends inside a
// frame is an error. Frames are read piece by piece as their bytes arrive,
// whatever length their header claims. Gives the bytes written.
Result<int64_t> StdCopy(tar::Source& src, const StreamWriter& out, const StreamWriter& err);

// Both outputs of a multiplexed stream, read to its end, or of a whole
// multiplexed text.
struct Demuxed {
  std::string stdout_data;
  std::string stderr_data;
};
Result<Demuxed> Demux(tar::Source& src);
Result<Demuxed> Demux(std::string_view raw);

// The frame header for `size` bytes of `stream`, for tests and fakes.
std::string FrameHeader(uint8_t stream, uint32_t size);

}  // namespace qo::docker
