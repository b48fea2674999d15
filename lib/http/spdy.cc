/*
 * Turns SPDY/3.1 frames into bytes and back. The static Frame builders fill in the fields a frame
 * type uses, Encode lays them out behind an 8-byte head, and Decode cuts one frame at a time off
 * the front of a receive buffer. Header blocks pass through two zlib streams that live as long as
 * the Codec, one for each direction. Each block builds on those before it, so frames must be sent
 * in the order they were encoded and decoded in the order they arrived.
 */
#include "lib/http/spdy.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace qo::spdy {

namespace {

// Big-endian, as the wire format has it: 0x80030001 becomes the bytes 80 03 00 01.
void Put32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The caller makes sure that four bytes exist at `at`. Going through unsigned char keeps bytes of
// 0x80 and above from being sign-extended over the other bytes.
uint32_t Get32(std::string_view in, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal is given no end for b and would read past it.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Header blocks larger than this are refused.
constexpr size_t kMaxHeaderBlock = 1 << 20;

}  // namespace

// Built once, on first use, and shared by every Codec. Both ends of a connection must hold exactly
// these bytes, since zlib identifies a dictionary by its checksum; changing one character breaks
// header exchange with other SPDY peers.
const std::string& HeaderDictionary() {
  static const std::string dict = [] {
    static constexpr const char* kWords[] = {
        "options", "head", "post", "put", "delete", "trace", "accept", "accept-charset", "accept-encoding",
        "accept-language", "accept-ranges", "age", "allow", "authorization", "cache-control", "connection",
        "content-base", "content-encoding", "content-language", "content-length", "content-location", "content-md5",
        "content-range", "content-type", "date", "etag", "expect", "expires", "from", "host", "if-match",
        "if-modified-since", "if-none-match", "if-range", "if-unmodified-since", "last-modified", "location",
        "max-forwards", "pragma", "proxy-authenticate", "proxy-authorization", "range", "referer", "retry-after",
        "server", "te", "trailer", "transfer-encoding", "upgrade", "user-agent", "vary", "via", "warning",
        "www-authenticate", "method", "get", "status", "200 OK", "version", "HTTP/1.1", "url", "public",
        "set-cookie", "keep-alive", "origin"};
    std::string d;
    for (const char* w : kWords) {
      // Each word carries a length prefix, just as names do in a header block, so "head" is stored
      // as 00 00 00 04 followed by its text and a whole name can match in one piece. The text
      // added after the loop has no prefixes.
      Put32(d, static_cast<uint32_t>(std::strlen(w)));
      d += w;
    }
    d += "100101201202205206300302303304305306307402405406407408409410411412413414415416417502504505"
         "203 Non-Authoritative Information204 No Content301 Moved Permanently400 Bad Request401 Unauthorized"
         "403 Forbidden404 Not Found500 Internal Server Error501 Not Implemented503 Service Unavailable"
         "Jan Feb Mar Apr May Jun Jul Aug Sept Oct Nov Dec 00:00:00 Mon, Tue, Wed, Thu, Fri, Sat, Sun, GMT"
         "chunked,text/html,image/png,image/jpg,image/gif,application/xml,application/xhtml+xml,text/plain,"
         "text/javascript,publicprivatemax-age=gzip,deflate,sdchcharset=utf-8charset=iso-8859-1,utf-,*,enq=0.";
    return d;
  }();
  return dict;
}

std::string Frame::Header(std::string_view name) const {
  // A linear search in wire order, so with duplicate names the earliest entry wins.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

Frame Frame::SynStream(uint32_t id, Headers headers, uint8_t flags) {
  Frame f;
  f.control = true;
  f.type = kSynStream;
  f.stream_id = id;
  f.flags = flags;
  f.headers = std::move(headers);
  return f;
}

Frame Frame::SynReply(uint32_t id, Headers headers, uint8_t flags) {
  // A reply has the same fields as SYN_STREAM, so only the type is changed afterwards.
  Frame f = SynStream(id, std::move(headers), flags);
  f.type = kSynReply;
  return f;
}

Frame Frame::Data(uint32_t id, std::string data, uint8_t flags) {
  Frame f;
  // `control` stays false, which is what makes Encode write the stream id in place of a version
  // and type.
  f.stream_id = id;
  f.data = std::move(data);
  f.flags = flags;
  return f;
}

Frame Frame::RstStream(uint32_t id, uint32_t status) {
  Frame f;
  f.control = true;
  f.type = kRstStream;
  f.stream_id = id;
  f.value = status;
  return f;
}

Frame Frame::Ping(uint32_t id) {
  Frame f;
  f.control = true;
  f.type = kPing;
  f.value = id;
  return f;
}

Frame Frame::GoAway(uint32_t last_good_id, uint32_t status) {
  Frame f;
  f.control = true;
  f.type = kGoAway;
  // GOAWAY has no stream of its own; the last accepted stream id travels in stream_id, and Encode
  // writes it from there.
  f.stream_id = last_good_id;
  f.value = status;
  return f;
}

// Compression state for the connection. The two flags record whether setup worked, so that Encode
// and Decode can report a failure the constructor has no way to return. zlib's internal state
// points back at its z_stream, so these must not be moved.
struct Codec::Zlib {
  z_stream out{};
  z_stream in{};
  bool out_ok = false;
  bool in_ok = false;
  ~Zlib() {
    if (out_ok) deflateEnd(&out);
    if (in_ok) inflateEnd(&in);
  }
};

Codec::Codec() : z_(std::make_unique<Zlib>()) {
  const std::string& dict = HeaderDictionary();
  // The deflate dictionary has to be set before the first byte is compressed. The inflate side
  // gets its dictionary in Decode, once the incoming stream asks for it.
  z_->out_ok = deflateInit(&z_->out, Z_BEST_COMPRESSION) == Z_OK &&
               deflateSetDictionary(&z_->out, reinterpret_cast<const Bytef*>(dict.data()),
                                    static_cast<uInt>(dict.size())) == Z_OK;
  z_->in_ok = inflateInit(&z_->in) == Z_OK;
}

// Defined here because unique_ptr needs the complete Zlib type to delete it.
Codec::~Codec() = default;

Result<std::string> Codec::Encode(const Frame& frame) {
  std::string payload;
  if (frame.control) {
    std::string block;
    bool has_block = frame.type == kSynStream || frame.type == kSynReply || frame.type == kHeaders;
    if (has_block) {
      std::string raw;
      // The block is a pair count, then a length and text for each name and value. One header "a"
      // with value "bc" takes 4 + 5 + 6 = 15 bytes before compression.
      Put32(raw, static_cast<uint32_t>(frame.headers.size()));
      for (const auto& [k, v] : frame.headers) {
        std::string name = k;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        Put32(raw, static_cast<uint32_t>(name.size()));
        raw += name;
        Put32(raw, static_cast<uint32_t>(v.size()));
        raw += v;
      }
      if (!z_->out_ok) return Fail("spdy: header compression unavailable");
      z_->out.next_in = reinterpret_cast<Bytef*>(raw.data());
      z_->out.avail_in = static_cast<uInt>(raw.size());
      char chunk[4096];
      // A full chunk means more output may be waiting, so deflate runs again until it leaves room.
      // Z_SYNC_FLUSH pushes out all bytes of this block while keeping the stream open, so the peer
      // can decode the frame at once. A last call with nothing left to do gives Z_BUF_ERROR, which
      // is harmless here.
      do {
        z_->out.next_out = reinterpret_cast<Bytef*>(chunk);
        z_->out.avail_out = sizeof(chunk);
        if (deflate(&z_->out, Z_SYNC_FLUSH) == Z_STREAM_ERROR) return Fail("spdy: header compression failed");
        block.append(chunk, sizeof(chunk) - z_->out.avail_out);
      } while (z_->out.avail_out == 0);
    }
    switch (frame.type) {
      case kSynStream:
        // The top bit of a stream id is reserved, so it is cleared.
        Put32(payload, frame.stream_id & 0x7fffffff);
        Put32(payload, frame.associated_id & 0x7fffffff);
        payload.push_back(0);  // priority
        payload.push_back(0);  // slot
        break;
      case kSynReply:
      case kHeaders:
        Put32(payload, frame.stream_id & 0x7fffffff);
        break;
      case kRstStream:
      case kGoAway:
      case kWindowUpdate:
        Put32(payload, frame.stream_id & 0x7fffffff);
        Put32(payload, frame.value);
        break;
      case kPing:
        Put32(payload, frame.value);
        break;
      default:
        // SETTINGS and types not known here carry their payload unparsed, matching the default
        // case in Decode.
        payload = frame.data;
    }
    payload += block;
  } else {
    payload = frame.data;
  }
  // The limit also keeps the length within its 24-bit field, so it cannot spill into the flags
  // above it.
  if (payload.size() >= kMaxFrame) return Fail("spdy: frame too long");
  std::string out;
  if (frame.control) {
    // The top bit marks a control frame, followed by 15 bits of version and 16 of type: a
    // SYN_STREAM of version 3 starts with 0x80030001.
    Put32(out, 0x80000000u | static_cast<uint32_t>(kVersion) << 16 | frame.type);
  } else {
    Put32(out, frame.stream_id & 0x7fffffff);
  }
  // Flags fill the top byte: flag 0x01 with a 5-byte payload gives 0x01000005.
  Put32(out, static_cast<uint32_t>(frame.flags) << 24 | static_cast<uint32_t>(payload.size()));
  out += payload;
  return out;
}

Result<std::optional<Frame>> Codec::Decode(std::string& buf) {
  if (buf.size() < 8) return std::optional<Frame>();
  uint32_t first = Get32(buf, 0);
  uint32_t second = Get32(buf, 4);
  size_t length = second & 0xffffff;
  // Checked before waiting for the payload, so an oversized length fails at once and does not make
  // the caller buffer it.
  if (length >= kMaxFrame) return Fail("spdy: frame too long");
  if (buf.size() < 8 + length) return std::optional<Frame>();
  Frame f;
  f.flags = static_cast<uint8_t>(second >> 24);
  std::string payload = buf.substr(8, length);
  // The frame leaves the buffer before its contents are checked, so a frame refused further down
  // has already been consumed.
  buf.erase(0, 8 + length);
  if ((first & 0x80000000u) == 0) {
    f.stream_id = first & 0x7fffffff;
    f.data = std::move(payload);
    return std::optional<Frame>(std::move(f));
  }
  f.control = true;
  uint16_t version = static_cast<uint16_t>((first >> 16) & 0x7fff);
  if (version != kVersion) return Fail("spdy: unsupported version " + std::to_string(version));
  f.type = static_cast<uint16_t>(first & 0xffff);
  size_t block_at = 0;
  auto need = [&](size_t n) -> Status {
    if (payload.size() < n) return Fail("spdy: short control frame of type " + std::to_string(f.type));
    return Ok();
  };
  switch (f.type) {
    case kSynStream:
      // Two stream ids of 4 bytes each, then the priority and slot bytes, which are skipped; the
      // header block starts at 10.
      QO_TRY(need(10));
      f.stream_id = Get32(payload, 0) & 0x7fffffff;
      f.associated_id = Get32(payload, 4) & 0x7fffffff;
      block_at = 10;
      break;
    case kSynReply:
    case kHeaders:
      QO_TRY(need(4));
      f.stream_id = Get32(payload, 0) & 0x7fffffff;
      block_at = 4;
      break;
    case kRstStream:
    case kGoAway:
    case kWindowUpdate:
      QO_TRY(need(8));
      f.stream_id = Get32(payload, 0) & 0x7fffffff;
      f.value = Get32(payload, 4);
      return std::optional<Frame>(std::move(f));
    case kPing:
      QO_TRY(need(4));
      f.value = Get32(payload, 0);
      return std::optional<Frame>(std::move(f));
    default:
      f.data = std::move(payload);
      return std::optional<Frame>(std::move(f));
  }

  // The header block.
  if (!z_->in_ok) return Fail("spdy: header decompression unavailable");
  // The block must be inflated even if the caller has no use for the headers, because later blocks
  // refer back to it.
  std::string raw;
  z_->in.next_in = reinterpret_cast<Bytef*>(payload.data() + block_at);
  z_->in.avail_in = static_cast<uInt>(payload.size() - block_at);
  char chunk[4096];
  for (;;) {
    z_->in.next_out = reinterpret_cast<Bytef*>(chunk);
    z_->in.avail_out = sizeof(chunk);
    int rc = inflate(&z_->in, Z_SYNC_FLUSH);
    // Raised when the stream's zlib header names a preset dictionary, before any output. Inflating
    // then resumes with the input that is left.
    if (rc == Z_NEED_DICT) {
      const std::string& dict = HeaderDictionary();
      if (inflateSetDictionary(&z_->in, reinterpret_cast<const Bytef*>(dict.data()),
                               static_cast<uInt>(dict.size())) != Z_OK) {
        return Fail("spdy: header block needs another dictionary");
      }
      continue;
    }
    // Z_BUF_ERROR only says that no progress was possible, which happens when the input ran out
    // just as a chunk filled up. The end of the stream counts as a failure too, since it has to
    // last as long as the connection.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail("spdy: header block does not decompress");
    raw.append(chunk, sizeof(chunk) - z_->in.avail_out);
    // Checked after each chunk, so a small block that expands enormously is stopped within 4096
    // bytes of the limit.
    if (raw.size() > kMaxHeaderBlock) return Fail("spdy: header block too long");
    if (rc == Z_BUF_ERROR || (z_->in.avail_in == 0 && z_->in.avail_out != 0)) break;
  }

  auto bad = [] { return Fail("spdy: malformed header block"); };
  if (raw.size() < 4) return bad();
  uint32_t count = Get32(raw, 0);
  size_t at = 4;
  // Nothing is reserved from `count`; a count larger than the data runs into the length checks.
  // Duplicate names are kept, in order.
  for (uint32_t i = 0; i < count; ++i) {
    std::string kv[2];
    for (auto& part : kv) {
      // `at` never passes raw.size(), so the subtraction cannot wrap, whereas at + n could on a
      // platform with 32-bit size_t.
      if (raw.size() - at < 4) return bad();
      uint32_t n = Get32(raw, at);
      at += 4;
      if (raw.size() - at < n) return bad();
      part = raw.substr(at, n);
      at += n;
    }
    f.headers.emplace_back(std::move(kv[0]), std::move(kv[1]));
  }
  return std::optional<Frame>(std::move(f));
}

}  // namespace qo::spdy
