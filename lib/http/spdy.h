// SPDY/3.1 framing (the protocol Kubernetes port-forward and exec streams
// use after an HTTP "Upgrade: SPDY/3.1"): control and data frames, and the
// header blocks compressed with zlib and the SPDY/3 dictionary, one
// compression stream per direction of a connection.
//
//   spdy::Codec codec;
//   auto bytes = QO_TRY(codec.Encode(spdy::Frame::SynStream(1, {{"streamtype", "data"}})));
//   ... read into `buf` ...
//   while (auto f = QO_TRY(codec.Decode(buf))) Handle(*f);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::spdy {

inline constexpr uint16_t kVersion = 3;

enum FrameType : uint16_t {
  kSynStream = 1,
  kSynReply = 2,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kHeaders = 8,
  kWindowUpdate = 9,
};

inline constexpr uint8_t kFlagFin = 0x01;

// RST_STREAM status codes.
inline constexpr uint32_t kProtocolError = 1;
inline constexpr uint32_t kCancel = 5;
inline constexpr uint32_t kFlowControlError = 7;

// Header names are lower case on the wire.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Frame {
  bool control = false;
  uint16_t type = 0;  // control frames
  uint8_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t associated_id = 0;  // SYN_STREAM
  // RST_STREAM and GOAWAY status, PING id, WINDOW_UPDATE delta.
  uint32_t value = 0;
  Headers headers;   // SYN_STREAM, SYN_REPLY, HEADERS
  std::string data;  // DATA payload; the raw payload of SETTINGS

  bool Fin() const { return (flags & kFlagFin) != 0; }
  // The first value of `name` (any case); empty when absent.
  std::string Header(std::string_view name) const;

  static Frame SynStream(uint32_t id, Headers headers, uint8_t flags = 0);
  static Frame SynReply(uint32_t id, Headers headers = {}, uint8_t flags = 0);
  static Frame Data(uint32_t id, std::string data, uint8_t flags = 0);
  static Frame RstStream(uint32_t id, uint32_t status);
  static Frame Ping(uint32_t id);
  static Frame GoAway(uint32_t last_good_id, uint32_t status = 0);
};

// Frames to and from bytes for one side of one connection. Decode refuses
// control frames of another version, control frames too short for their
// type, header blocks that do not decode (or decode to more than 1 MiB) and
// frames whose length is kMaxFrame or more, so what it holds back for an
// incomplete frame stays under kMaxFrame + 8 bytes.
class Codec {
 public:
  static constexpr size_t kMaxFrame = 1 << 20;

  Codec();
  ~Codec();
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  Result<std::string> Encode(const Frame& frame);
  // Takes one whole frame off the front of `buf`; nothing when `buf` does
  // not hold one yet.
  Result<std::optional<Frame>> Decode(std::string& buf);

 private:
  struct Zlib;
  std::unique_ptr<Zlib> z_;
};

// The SPDY/3 header compression dictionary.
const std::string& HeaderDictionary();

}  // namespace qo::spdy
