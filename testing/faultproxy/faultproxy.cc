/*
 * Stands between an HTTP client and a loopback upstream and spoils chosen requests. Handle reads
 * one request per connection and takes the first course that applies: a matching rule gets a
 * misbehaving answer from Answer, an upload within the quota gets a 400, and anything else is
 * relayed. ReadHead, Pause and the writes in Answer also watch the listener's stop descriptor, so
 * stopping the proxy ends even the endless answers.
 */
#include "testing/faultproxy/faultproxy.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>

namespace qo::faultproxy {

namespace {

// Reads until the end of the request head; `head` gets it (without the
// blank line), `rest` whatever came after. False when the peer closed or
// the proxy stops first.
bool ReadHead(int fd, int stop_fd, std::string& head, std::string& rest) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    // The whole buffer is searched after every read, so a blank line split between two reads is
    // still found.
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buf.substr(0, end);
      // These bytes have left the socket already, so the caller must forward them itself or the
      // upstream would miss the start of the body.
      rest = buf.substr(end + 4);
      return true;
    }
    // Gives up on a head that has not ended after more than 1 MiB.
    if (buf.size() > (1 << 20)) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return false;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::string Lower(std::string s) {
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 may have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Waits `d`; false when the client went (or the proxy stopped) meanwhile.
bool Pause(int fd, int stop_fd, std::chrono::milliseconds d) {
  // A fixed deadline, so data arriving from the client does not lengthen the pause.
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    // Rounded up: with 0.4 ms left, rounding down would give 0 and end the pause early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 || (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];  // what is left of the request is dropped
      // Reading also empties the socket; otherwise the next poll would return at once and the loop
      // would spin. A result of 0 means the client has closed.
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return false;
    }
  }
}

// 4 GiB of zeros as one gzip member of about 4 MiB. The deflate stream is
// cut by full flushes into stretches that each hold one mebibyte: all of
// them but the first and the last are the same bytes, so one is made and
// sent again and again.
struct Bomb {
  std::string first, middle, last;  // the gzip header is in first, the trailer in last
  int64_t middles = 0;
  size_t size() const { return first.size() + middle.size() * static_cast<size_t>(middles) + last.size(); }
};

// Built on first use and kept for the life of the process. Initialization of a function-local
// static runs once, even when several connections ask at the same time.
const Bomb& GzipBomb() {
  static const Bomb bomb = [] {
    constexpr size_t kPiece = 1 << 20;
    constexpr int64_t kPieces = 4096;
    const std::string zeros(kPiece, '\0');
    z_stream z{};
    // Negative window bits make zlib write a raw deflate stream, as the gzip header and trailer
    // are added by hand below.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    auto deflate_piece = [&](int flush) {
      std::string out;
      char buf[64 * 1024];
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(zeros.size());
      int rc;
      // With Z_FINISH the loop runs until the stream ends. With a flush it runs until the input is
      // used up and the output buffer was not filled, because a full buffer may mean that more
      // output is pending.
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = deflate(&z, flush);
        out.append(buf, sizeof buf - z.avail_out);
      } while (flush == Z_FINISH ? rc != Z_STREAM_END : (z.avail_in > 0 || z.avail_out == 0));
      return out;
    };
    Bomb b;
    // The three pieces must be made in this order on the one stream. The explicit length of 10
    // keeps the zero bytes of the header, at which a plain C string would end. A full flush ends
    // on a byte boundary and drops the history, so the next piece does not refer back to this one.
    b.first = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + deflate_piece(Z_FULL_FLUSH);
    b.middle = deflate_piece(Z_FULL_FLUSH);
    b.middles = kPieces - 2;
    b.last = deflate_piece(Z_FINISH);
    deflateEnd(&z);
    uLong piece_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(kPiece));
    uLong crc = piece_crc;
    // Derives the checksum of all 4096 pieces from that of one, without running over 4 GiB of
    // data.
    for (int64_t i = 1; i < kPieces; ++i) crc = crc32_combine(crc, piece_crc, static_cast<z_off_t>(kPiece));
    // Appends the lowest byte first, as gzip requires: 0x01020304 is written as 04 03 02 01.
    auto le32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) b.last += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    le32(static_cast<uint32_t>(crc));
    // The trailer holds the length modulo 2^32. 4096 pieces of 2^20 bytes are exactly 2^32, so the
    // value written is 0.
    le32(static_cast<uint32_t>((kPieces * static_cast<int64_t>(kPiece)) & 0xffffffff));
    return b;
  }();
  return bomb;
}

}  // namespace

Status FaultProxy::Start() {
  QO_TRY(listener_.ListenTCP());
  listener_.Serve([this](int fd) { Handle(fd); });
  return Ok();
}

// Owns fd and closes it on every way out; Answer leaves it open for the code here to close.
void FaultProxy::Handle(int fd) {
  std::string head, rest;
  if (!ReadHead(fd, listener_.stop_fd(), head, rest)) {
    ::close(fd);
    return;
  }
  std::istringstream lines(head);
  std::string request_line;
  std::getline(lines, request_line);
  if (!request_line.empty() && request_line.back() == '\r') request_line.pop_back();
  // Matches the POST that opens an upload, such as "POST /v2/app/blobs/uploads/ HTTP/1.1".
  // Requests with other methods on the same upload do not count.
  bool upload = request_line.starts_with("POST ") && request_line.find("/blobs/uploads/") != std::string::npos;
  {
    std::string method = request_line.substr(0, request_line.find(' '));
    size_t sp = request_line.find(' ');
    // Takes what lies between the first and the last space. In "GET /v2/ HTTP/1.1" these are at 3
    // and 8, so 4 characters from index 4 give "/v2/". With a single space the length wraps round
    // to npos and the rest of the line is taken.
    std::string target = sp == std::string::npos ? "" : request_line.substr(sp + 1, request_line.rfind(' ') - sp - 1);
    // The first matching rule wins. An empty method matches any method and an empty path any
    // target. An upload answered here does not use up the fail_uploads quota.
    for (const Rule& rule : options_.rules) {
      if (!rule.method.empty() && rule.method != method) continue;
      if (target.find(rule.path) == std::string::npos) continue;
      answered_.fetch_add(1);
      Answer(fd, rule.mode);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      return;
    }
  }
  // fetch_add returns the count before this upload: with fail_uploads at 2, the first two uploads
  // see 0 and 1 and are refused, and the third sees 2 and passes. Other requests never reach the
  // increment.
  if (upload && seen_.fetch_add(1) < options_.fail_uploads) {
    failed_.fetch_add(1);
    std::string body = R"({"errors":[{"code":"BLOB_UPLOAD_INVALID","message":"upload refused by the fault proxy"}]})";
    std::string reply =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    httptest::WriteAll(fd, reply);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return;
  }
  if (upload) relayed_.fetch_add(1);
  // One request per connection: both sides are asked to close after it.
  std::string out = request_line + "\r\n";
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Header names ignore case, hence Lower. The client's own line is dropped so that it cannot
    // contradict the "close" added below.
    if (Lower(line).starts_with("connection:")) continue;
    out += line + "\r\n";
  }
  out += "Connection: close\r\n\r\n" + rest;
  int up = httptest::DialLoopback(upstream_port_);
  if (up < 0) {
    ::close(fd);
    return;
  }
  // Sends the rewritten head and the body bytes read so far, then lets Splice carry the remaining
  // traffic.
  if (httptest::WriteAll(up, out)) httptest::Splice(fd, up, listener_.stop_fd());
  ::close(up);
  ::close(fd);
}

void FaultProxy::Answer(int fd, Mode mode) {
  const int stop = listener_.stop_fd();
  constexpr std::string_view kJSON = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  switch (mode) {
    case Mode::kEndlessTrailers: {
      // The zero-size chunk ends the body and opens the trailers. The blank line that would
      // complete the response is never sent. The doubled braces are fmt's escape for "{}".
      const std::string head = fmt::format("{}Transfer-Encoding: chunked\r\n\r\n2\r\n{{}}\r\n0\r\n", kJSON);
      if (!httptest::WriteAll(fd, head, stop)) return;
      const std::string filler(1000, 'a');
      // Runs until a write fails, because the client has gone or the proxy is stopping. The
      // counter gives every trailer a name of its own.
      for (int64_t i = 0; httptest::WriteAll(fd, fmt::format("X-Filler-{}: {}\r\n", i, filler), stop); ++i) {
      }
      return;
    }
    case Mode::kGzipBomb: {
      const Bomb& b = GzipBomb();
      // Content-Length counts the compressed bytes, so the response is well formed and its size
      // shows once the client unpacks it.
      const std::string head = fmt::format("{}Content-Encoding: gzip\r\nContent-Length: {}\r\n\r\n", kJSON, b.size());
      if (!httptest::WriteAll(fd, head, stop) || !httptest::WriteAll(fd, b.first, stop)) return;
      for (int64_t i = 0; i < b.middles; ++i) {
        if (!httptest::WriteAll(fd, b.middle, stop)) return;
      }
      httptest::WriteAll(fd, b.last, stop);
      return;
    }
    case Mode::kEndlessContinue:
      // A 100 is an interim response, so the client keeps waiting for a final one that never
      // comes.
      while (httptest::WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", stop)) {
      }
      return;
    case Mode::kDripHead: {
      const std::string reply = fmt::format("{}Content-Length: 2\r\n\r\n{{}}", kJSON);
      // A pause follows every byte, so a timeout that restarts whenever data arrives may never
      // fire; a limit on the whole exchange is needed to end the wait.
      for (char c : reply) {
        if (!httptest::WriteAll(fd, std::string_view(&c, 1), stop) || !Pause(fd, stop, options_.drip)) return;
      }
      return;
    }
    case Mode::kDripBody: {
      if (!httptest::WriteAll(fd, fmt::format("{}Content-Length: 1000\r\n\r\n", kJSON), stop)) return;
      // The head goes out at once and the body a space at a time. Spaces are legal JSON
      // whitespace, so even all 1000 of them yield no value.
      for (int i = 0; i < 1000; ++i) {
        if (!Pause(fd, stop, options_.drip) || !httptest::WriteAll(fd, " ", stop)) return;
      }
      return;
    }
    case Mode::kTwoContentLengths:
      // The body has 2 bytes, so the first length fits, while a client that trusts the second
      // waits for a third byte.
      httptest::WriteAll(fd, fmt::format("{}Content-Length: 2\r\nContent-Length: 3\r\n\r\n{{}}", kJSON), stop);
      return;
    case Mode::kBearerChallenge: {
      const std::string body = R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})";
      // The realm points back at this proxy, so a client that follows the challenge asks for its
      // token here, where a rule for "/token" can answer it.
      const std::string reply =
          fmt::format("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                      "Docker-Distribution-Api-Version: registry/2.0\r\n"
                      "Www-Authenticate: Bearer realm=\"http://{}/token\",service=\"hostile\"\r\n"
                      "Content-Length: {}\r\n\r\n{}",
                      Host(), body.size(), body);
      httptest::WriteAll(fd, reply, stop);
      return;
    }
  }
}

}  // namespace qo::faultproxy
