/*
 * Carries JSON-RPC messages over a pair of file descriptors and pairs responses with the calls
 * that wait for them. Conn::Run loops on one thread: ReadFrame cuts a body out of a buffer kept
 * between calls, DecodeMessage turns it into a Message, and the result goes either to Deliver or
 * to the handler. Call registers an entry in pending_, sends its request and sleeps until Deliver,
 * FailPending or its context wakes it. mu_ guards the call table and closed_, while write_mu_
 * keeps outgoing frames whole.
 */
#include "lib/jsonrpc/jsonrpc.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qo::jsonrpc {

namespace {

// The largest body accepted; a larger Content-Length is a framing error.
constexpr size_t kMaxBody = size_t{256} << 20;
// The longest header line, and the most all header lines of one message
// may hold, their line ends included.
constexpr size_t kMaxHeaderLine = size_t{64} << 10;
constexpr size_t kMaxHeader = size_t{1} << 20;

// Read waits on the input and on an internal pipe together, so that Interrupt, called from another
// thread, can end a poll that has no timeout.
class FdStream final : public Stream {
 public:
  FdStream(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {
    // Without the pipe both ends stay -1, and Read polls the input alone.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~FdStream() override {
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (interrupted_.load()) return Fail(ctx::Canceled());
      pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int nfds = wake_[0] >= 0 ? 2 : 1;
      int r = poll(fds, nfds, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("read: {}", std::strerror(errno)));
      }
      // The wake byte is never read back, so the pipe stays readable and later Reads end too. This
      // test comes before the read, so an interrupt wins over input that is ready at the same
      // time.
      if (nfds == 2 && fds[1].revents != 0) return Fail(ctx::Canceled());
      ssize_t got = read(read_fd_, buf, n);
      if (got < 0) {
        // EAGAIN means the input had nothing after all, so the loop goes back to poll instead of
        // failing.
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(fmt::format("read: {}", std::strerror(errno)));
      }
      return static_cast<size_t>(got);
    }
  }

  Status Write(std::string_view data) override {
    // write may take only part of the data; the loop drops what was taken and sends the rest.
    while (!data.empty()) {
      ssize_t n = write(write_fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("write: {}", std::strerror(errno)));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  void Interrupt() override {
    // The flag is set before the byte is written, so a Read that starts in between already sees
    // it. The pipe does not block, and a failed write on a full pipe is harmless, since bytes
    // already there wake the poll.
    interrupted_.store(true);
    if (wake_[1] >= 0) {
      char c = 0;
      (void)!write(wake_[1], &c, 1);
    }
  }

 private:
  int read_fd_;
  int write_fd_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> interrupted_{false};
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares ASCII header names without regard to case. The casts matter because std::tolower is
// undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads more bytes into `buffer`; false at the end of the stream.
Result<bool> Fill(Stream& s, std::string& buffer) {
  char chunk[65536];
  size_t n = QO_TRY(s.Read(chunk, sizeof chunk));
  if (n == 0) return false;
  buffer.append(chunk, n);
  return true;
}

std::optional<int64_t> IntID(const json::Value& id) {
  if (id.is_number_integer()) return id.get<int64_t>();
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Stream> NewFdStream(int read_fd, int write_fd) {
  return std::make_unique<FdStream>(read_fd, write_fd);
}

// Nothing is removed from `buffer` until the whole frame is there; pos only marks how far parsing
// got. For "Content-Length: 2\r\n\r\n{}" the first line ends at 17, so pos becomes 19, the empty
// line moves it to 21, the body is the 2 bytes from 21, and 23 bytes are erased.
Result<std::string> ReadFrame(Stream& s, std::string& buffer) {
  std::optional<size_t> length;
  size_t pos = 0;
  // Header lines up to the empty line.
  size_t searched = 0;  // bytes of the current line known to hold no line end
  for (;;) {
    size_t eol = buffer.find("\r\n", pos + searched);
    // A line of the longest length may wait for its "\n" after the "\r".
    size_t line_length = eol == std::string::npos ? buffer.size() - pos - 1 : eol - pos;
    // When the buffer ends exactly at pos, the subtraction above wraps around to a huge number, so
    // the size test has to come first.
    if (buffer.size() > pos && line_length > kMaxHeaderLine) {
      return Fail(fmt::format("header line longer than {} bytes", kMaxHeaderLine));
    }
    if (eol == std::string::npos) {
      // The next search starts at the last byte, which may be the "\r".
      searched = buffer.size() > pos ? buffer.size() - pos - 1 : 0;
      bool more = QO_TRY(Fill(s, buffer));
      if (!more) {
        // Header lines already parsed stay in the buffer, so an empty buffer here means that no
        // byte of a new message has arrived.
        if (buffer.empty()) return Fail(New("stream closed").WithKind(kClosed));
        return Fail("unexpected end of stream");
      }
      continue;
    }
    // This view points into `buffer` and would dangle after a Fill; it is used only before the
    // next one.
    std::string_view line(buffer.data() + pos, eol - pos);
    pos = eol + 2;
    searched = 0;
    if (line.empty()) break;
    // pos counts from the start of the message, so it is the total size of the header lines so
    // far, line ends included.
    if (pos > kMaxHeader) return Fail(fmt::format("header longer than {} bytes", kMaxHeader));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(fmt::format("malformed header \"{}\"", line));
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualFold(name, "Content-Length")) {
      size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first non-digit, so the end test is what refuses a value such as
      // "12x".
      if (ec != std::errc() || end != value.data() + value.size() || value.empty() || n > kMaxBody) {
        return Fail(fmt::format("invalid Content-Length \"{}\"", value));
      }
      // If the header is repeated, the last value counts.
      length = n;
    }
  }
  if (!length) return Fail("missing Content-Length header");
  while (buffer.size() < pos + *length) {
    bool more = QO_TRY(Fill(s, buffer));
    if (!more) return Fail("unexpected end of stream");
  }
  std::string body = buffer.substr(pos, *length);
  // Bytes past the body belong to the next message and stay for the next call.
  buffer.erase(0, pos + *length);
  return body;
}

Status WriteFrame(Stream& s, std::string_view body) {
  std::string out = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out.append(body);
  return s.Write(out);
}

// A null id counts as absent, so a body with a null id and no method is refused.
Result<Message> DecodeMessage(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Fail(Wrap(v.error(), "invalid message"));
  if (!v->is_object()) return Fail("invalid message: not an object");
  Message m;
  if (auto it = v->find("id"); it != v->end() && !it->is_null()) {
    if (!it->is_string() && !it->is_number_integer()) return Fail("invalid message: id must be a string or integer");
    m.id = *it;
  }
  if (auto it = v->find("method"); it != v->end()) {
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      return Fail("invalid message: method must be a string");
    }
    m.method = it->get<std::string>();
  }
  if (auto it = v->find("params"); it != v->end()) m.params = *it;
  if (auto it = v->find("result"); it != v->end()) m.result = *it;
  if (auto it = v->find("error"); it != v->end() && !it->is_null()) m.error = *it;
  if (m.method.empty() && !m.id) return Fail("invalid message: neither a request nor a response");
  // A response with neither result nor error is taken as a null result.
  if (m.method.empty() && !m.result && !m.error) m.result = json::Value();
  return m;
}

std::string EncodeMessage(const Message& m) {
  // Written by hand so that "jsonrpc" comes first, as peers write it.
  std::string out = "{\"jsonrpc\":\"2.0\"";
  auto member = [&](std::string_view key, const json::Value& v) {
    out += ",\"";
    out += key;
    out += "\":";
    std::string text;
    (void)json::AppendValue(text, v, json::WriteOptions{.escape_html = false});
    out += text;
  };
  // An id that holds JSON null is still written; only an unset id is left out. Run relies on this
  // for its parse error replies.
  if (m.id) member("id", *m.id);
  if (!m.method.empty()) {
    member("method", m.method);
    if (!m.params.is_null()) member("params", m.params);
  } else if (m.error) {
    member("error", *m.error);
  } else {
    member("result", m.result.value_or(json::Value()));
  }
  out += "}";
  return out;
}

Conn::Conn(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

Conn::~Conn() { FailPending(); }

// Encoding happens before the lock, so only the write itself is serialized. Using write_mu_ rather
// than mu_ lets Deliver proceed while a write blocks.
Status Conn::Send(const Message& m) {
  std::string body = EncodeMessage(m);
  std::lock_guard lock(write_mu_);
  return WriteFrame(*stream_, body);
}

Status Conn::Notify(std::string_view method, const json::Value& params) {
  Message m;
  m.method = std::string(method);
  m.params = params;
  return Send(m);
}

Status Conn::Reply(const json::Value& id, const json::Value& result) {
  Message m;
  m.id = id;
  m.result = result;
  return Send(m);
}

Status Conn::ReplyError(const json::Value& id, int64_t code, std::string_view message) {
  Message m;
  m.id = id;
  m.error = json::Value{{"code", code}, {"message", std::string(message)}};
  return Send(m);
}

// Needs Run active on another thread. A handler that calls this blocks the only thread that reads
// responses, so the wait could end only through `ctx`.
Result<json::Value> Conn::Call(const ctx::Ctx& ctx, std::string_view method, const json::Value& params) {
  auto pending = std::make_shared<Pending>();
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("connection closed");
    id = next_id_++;
    // The entry is registered before the request goes out, because the response may be delivered
    // before Send returns.
    pending_[id] = pending;
  }
  Message m;
  m.id = id;
  m.method = std::string(method);
  m.params = params;
  if (Status st = Send(m); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return Fail(st.error());
  }
  // The callback takes mu_ so that its notification cannot fall between a waiter's check of
  // ctx.Done() and its going to sleep, where it would be lost.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending->done || ctx.Done(); });
  // Once the entry is gone, Deliver ignores a response that comes late.
  pending_.erase(id);
  // A response that arrived counts even if the context ended as well.
  if (!pending->done) return Fail(ctx.Err().value_or(ctx::Canceled()));
  if (pending->error) return Fail(*pending->error);
  return pending->result.value_or(json::Value());
}

// Requires m.id to be set, which Run ensures through IsResponse.
void Conn::Deliver(const Message& m) {
  std::optional<int64_t> id = IntID(*m.id);
  // Call hands out integer ids only, so a string id cannot match.
  if (!id) return;
  std::lock_guard lock(mu_);
  auto it = pending_.find(*id);
  if (it == pending_.end()) return;
  Pending& p = *it->second;
  p.done = true;
  if (m.error) {
    int64_t code = 0;
    std::string message;
    if (m.error->is_object()) {
      if (auto c = m.error->find("code"); c != m.error->end() && c->is_number_integer()) code = c->get<int64_t>();
      if (auto t = m.error->find("message"); t != m.error->end() && t->is_string()) message = t->get<std::string>();
    }
    p.error = New(message).WithKind(kResponseError).WithPayload(std::make_shared<ErrorObject>(code, message));
  } else {
    p.result = m.result;
  }
  // All callers share one condition variable, so all are woken and each checks its own entry;
  // waking just one could pick the wrong caller.
  cv_.notify_all();
}

void Conn::FailPending() {
  std::lock_guard lock(mu_);
  // Set under the same lock that Call registers under: a call is either in the table and failed
  // below, or sees closed_ and gives up. Entries are not erased here, as each Call removes its
  // own.
  closed_ = true;
  for (auto& [id, p] : pending_) {
    if (!p->done) {
      p->done = true;
      p->error = New("connection closed");
    }
  }
  cv_.notify_all();
}

void Conn::Stop() {
  // Interrupt alone would not be enough, since a frame already whole in Run's buffer is returned
  // without any Read; the flag ends the loop before it.
  stop_.store(true);
  stream_->Interrupt();
}

Status Conn::Run(const ctx::Ctx& ctx, const Handler& handler) {
  auto stop = ctx.OnCancel([this] { stream_->Interrupt(); });
  std::string buffer;
  Status out = Ok();
  while (!stop_.load()) {
    auto body = ReadFrame(*stream_, buffer);
    if (!body) {
      // The peer closing between messages and an interrupt are normal ends, so `out` stays Ok for
      // them.
      if (!Is(body.error(), kClosed) && !Is(body.error(), ctx::kCanceled)) out = Fail(body.error());
      break;
    }
    auto m = DecodeMessage(*body);
    if (!m) {
      // A body that is no message is answered as JSON-RPC asks and skipped.
      Message reply;
      // The request's id is unknown here, so it is set to JSON null and not left unset. ReadFrame
      // has already removed the bad body, so reading goes on at the next frame.
      reply.id = json::Value();
      reply.error = json::Value{{"code", kParseError}, {"message", m.error().Message()}};
      (void)Send(reply);
      continue;
    }
    if (m->IsResponse()) {
      Deliver(*m);
      continue;
    }
    handler(*this, *m);
  }
  // Runs on every way out of the loop, so no Call keeps waiting for a reader that has gone.
  FailPending();
  return out;
}

}  // namespace qo::jsonrpc
