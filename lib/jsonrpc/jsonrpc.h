// JSON-RPC 2.0 over a byte stream framed as the Language Server Protocol
// frames it: header lines ending in "\r\n", of which "Content-Length: N"
// gives the body's length in bytes, an empty line, then the JSON body.
//
//   auto stream = jsonrpc::NewFdStream(0, 1);          // standard input and output
//   jsonrpc::Conn conn(std::move(stream));
//   Status st = conn.Run(ctx, [&](jsonrpc::Conn& c, const jsonrpc::Message& m) {
//     if (m.method == "ping" && m.IsRequest()) (void)c.Reply(*m.id, "pong");
//   });
//   // from another thread, while Run reads:
//   auto answer = conn.Call(ctx, "client/question", params);
//
// One reader (the thread that calls Run) reads messages in order and hands
// every request and notification to the handler on that thread, so handlers
// run one at a time. Responses to the connection's own calls are matched by
// identifier and hand their result to the waiting caller. Writes from any
// thread are whole messages, never interleaved.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::jsonrpc {

// Error codes of JSON-RPC 2.0.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

// The kind of the error a Call returns when the peer answered with an error
// object; its payload is an ErrorObject.
inline constexpr ErrorKind kResponseError{"jsonrpc.ResponseError"};
// The kind of every error that ends a connection because the stream ended
// cleanly (the peer closed its side between two messages).
inline constexpr ErrorKind kClosed{"jsonrpc.Closed"};

struct ErrorObject : ErrorPayload {
  ErrorObject(int64_t c, std::string m) : code(c), message(std::move(m)) {}
  int64_t code;
  std::string message;
};

// One message: a request (method and id), a notification (method, no id)
// or a response (id with result or error).
struct Message {
  std::optional<json::Value> id;
  std::string method;
  json::Value params;                // null when absent
  std::optional<json::Value> result;
  std::optional<json::Value> error;  // the error object of a response

  bool IsRequest() const { return !method.empty() && id.has_value(); }
  bool IsNotification() const { return !method.empty() && !id.has_value(); }
  bool IsResponse() const { return method.empty() && id.has_value(); }
};

// A message from its JSON body. Errors: "invalid message: ..." for bodies
// that are not a JSON-RPC 2.0 object.
Result<Message> DecodeMessage(std::string_view body);
// The JSON body of a message ("jsonrpc": "2.0" first).
std::string EncodeMessage(const Message& m);

// The byte stream under a connection.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to `n` bytes; 0 at the end of the stream. Returns early with
  // an error of kind ctx::kCanceled when Interrupt was called.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of `data`.
  virtual Status Write(std::string_view data) = 0;
  // Makes a pending and every later Read return at once.
  virtual void Interrupt() = 0;
};

// A stream over two file descriptors (not closed by the stream).
std::unique_ptr<Stream> NewFdStream(int read_fd, int write_fd);

// Reads one framed body. The end of the stream before a header: an error
// of kind kClosed ("stream closed"). Framing errors: "missing
// Content-Length header", "invalid Content-Length %q" (also for a length
// over 256 MiB), "malformed header %q", "header line longer than 65536
// bytes", "header longer than 1048576 bytes" (all its lines), "unexpected
// end of stream". `buffer` holds what was read past the body, for the next
// call; it never holds more than one read beyond those bounds.
Result<std::string> ReadFrame(Stream& s, std::string& buffer);
// Writes one framed body.
Status WriteFrame(Stream& s, std::string_view body);

class Conn {
 public:
  using Handler = std::function<void(Conn&, const Message&)>;

  explicit Conn(std::unique_ptr<Stream> stream);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads and handles messages until the stream ends (success), a read or
  // framing error (that error), Stop, or `ctx` is cancelled (success). Then
  // every pending Call fails with "connection closed".
  Status Run(const ctx::Ctx& ctx, const Handler& handler);
  // Ends Run after the current handler returns.
  void Stop();

  Status Notify(std::string_view method, const json::Value& params);
  Status Reply(const json::Value& id, const json::Value& result);
  Status ReplyError(const json::Value& id, int64_t code, std::string_view message);
  // Sends a request and waits for its response; the peer's error object
  // comes back as an error of kind kResponseError. Fails with "connection
  // closed" when the connection ends first, and with the context's error
  // when `ctx` ends first.
  Result<json::Value> Call(const ctx::Ctx& ctx, std::string_view method, const json::Value& params);

 private:
  struct Pending {
    bool done = false;
    std::optional<json::Value> result;
    std::optional<Error> error;
  };

  Status Send(const Message& m);
  void Deliver(const Message& m);
  void FailPending();

  std::unique_ptr<Stream> stream_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  int64_t next_id_ = 1;
  bool closed_ = false;
  std::atomic<bool> stop_{false};
};

}  // namespace qo::jsonrpc
