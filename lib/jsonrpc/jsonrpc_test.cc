/*
 * Tests message framing, message decoding and a two-way connection. The framing tests feed fixed
 * bytes through an in-memory stream and read frames until a read fails. The message test goes from
 * text to a decoded message and back to exact text. The connection tests run the read loop and
 * check what reaches the handler, what is written back and how waiting calls end. The last of them
 * uses pipes and threads, because a call blocks until another thread reads its answer.
 */
#include "lib/jsonrpc/jsonrpc.h"

#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qo::jsonrpc {
namespace {

// A stream over a fixed input handed out in chunks of `chunk` bytes, with
// the output collected.
class MemStream final : public Stream {
 public:
  MemStream(std::string in, size_t chunk) : in_(std::move(in)), chunk_(chunk) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The smallest of the caller's room, the chunk and the bytes left. At the end of the input
    // this is 0, which marks the end of the stream: 10 bytes in chunks of 7 come out as 7, 3, then
    // 0.
    size_t k = std::min({n, chunk_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  Status Write(std::string_view data) override {
    out_.append(data);
    return Ok();
  }
  // Read never blocks here, so there is nothing to wake.
  void Interrupt() override {}
  // Public so that a test can look at the output after a connection has taken over the stream.
  std::string out_;

 private:
  std::string in_;
  size_t chunk_;
  size_t pos_ = 0;
};

struct FrameCase {
  std::string name;
  std::string input;
  std::vector<std::string> bodies;  // read in order before the end
  std::string error;                // of the read after them; empty: clean end
};

class FrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, ReadsBodiesThenEndsOrFails) {
  const FrameCase& c = GetParam();
  // A chunk of 1 splits every header and body at every byte, while 65536 can deliver several
  // frames at once; the outcome has to be the same.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}}) {
    MemStream s(c.input, chunk);
    // Kept across the reads of one stream, since a large chunk can bring in the start of the next
    // frame, which the next call needs.
    std::string buffer;
    for (const std::string& want : c.bodies) {
      auto got = ReadFrame(s, buffer);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, want);
    }
    // One read more than there are bodies. It has to fail even at a clean end, which is told apart
    // by kClosed.
    auto last = ReadFrame(s, buffer);
    ASSERT_FALSE(last);
    if (c.error.empty()) {
      EXPECT_TRUE(Is(last.error(), kClosed)) << last.error().Message();
    } else {
      EXPECT_EQ(last.error().Message(), c.error);
    }
  }
}

// The multibyte body is two quotes and two characters of two bytes each, so 6. "X-Pad: " takes 7
// bytes, so 65536 - 7 bytes of padding make a line of exactly 65536 bytes, which is accepted, and
// one more byte is refused. 268435457 is 256 MiB plus one.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTest,
    ::testing::Values(
        FrameCase{"two_in_a_row", "Content-Length: 2\r\n\r\n{}Content-Length: 4\r\n\r\nnull", {"{}", "null"}, ""},
        FrameCase{"other_headers_and_case",
                  "content-length:  3 \r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n[1]",
                  {"[1]"},
                  ""},
        FrameCase{"multibyte_body_counts_bytes", "Content-Length: 6\r\n\r\n\"\xc3\xa9\xc3\xa9\"", {"\"\xc3\xa9\xc3\xa9\""}, ""},
        FrameCase{"missing_length", "Content-Type: x\r\n\r\n{}", {}, "missing Content-Length header"},
        FrameCase{"bad_length", "Content-Length: 1x\r\n\r\n{}", {}, "invalid Content-Length \"1x\""},
        FrameCase{"malformed_header", "Content-Length 2\r\n\r\n{}", {}, "malformed header \"Content-Length 2\""},
        FrameCase{"truncated_body", "Content-Length: 10\r\n\r\n{}", {}, "unexpected end of stream"},
        FrameCase{"truncated_header", "Content-Len", {}, "unexpected end of stream"},
        FrameCase{"longest_header_line",
                  "X-Pad: " + std::string(65536 - 7, 'p') + "\r\nContent-Length: 2\r\n\r\n{}", {"{}"}, ""},
        FrameCase{"header_line_one_byte_too_long",
                  "X-Pad: " + std::string(65536 - 6, 'p') + "\r\nContent-Length: 2\r\n\r\n{}", {},
                  "header line longer than 65536 bytes"},
        FrameCase{"header_line_without_line_end", std::string(200000, 'a'), {}, "header line longer than 65536 bytes"},
        FrameCase{"header_lines_over_a_mebibyte",
                  [] {
                    std::string h;
                    // Each line is 7 + 60000 + 2 = 60009 bytes, within the limit for one line, but
                    // the 18th brings the sum to 1080162, past 1048576.
                    for (int i = 0; i < 20; ++i) h += "X-Pad: " + std::string(60000, 'p') + "\r\n";
                    return h + "Content-Length: 2\r\n\r\n{}";
                  }(),
                  {}, "header longer than 1048576 bytes"},
        FrameCase{"body_over_256_mib", "Content-Length: 268435457\r\n\r\n{}", {},
                  "invalid Content-Length \"268435457\""}),
    [](const auto& info) { return info.param.name; });

// A peer that sends header bytes and never a line end: the read ends once
// a line is too long, having taken no more than that line and one chunk.
TEST(FrameBoundsTest, AnEndlessHeaderLineIsNotBuffered) {
  class Endless final : public Stream {
   public:
    Result<size_t> Read(char* buf, size_t n) override {
      // Ends the stream after 64 MiB, so that a reader without a limit fails the checks below
      // instead of running forever.
      if (given >= (size_t{64} << 20)) return size_t{0};
      std::fill_n(buf, n, 'a');
      given += n;
      return n;
    }
    Status Write(std::string_view) override { return Ok(); }
    void Interrupt() override {}
    size_t given = 0;
  } s;
  std::string buffer;
  auto got = ReadFrame(s, buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "header line longer than 65536 bytes");
  // `given` bounds what was taken from the peer and the buffer's size what was kept.
  EXPECT_LE(s.given, size_t{65536} * 3);
  EXPECT_LE(buffer.size(), size_t{65536} * 3);
}

TEST(MessageTest, DecodesKindsAndRefusesOthers) {
  auto req = DecodeMessage(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"a":1}})");
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->IsRequest());
  EXPECT_EQ(req->params["a"], 1);
  auto note = DecodeMessage(R"({"jsonrpc":"2.0","method":"exit"})");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->IsNotification());
  // The "result" key makes this a response even though its value is null.
  auto resp = DecodeMessage(R"({"jsonrpc":"2.0","id":"x","result":null})");
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->IsResponse());
  // A list, an object with neither id nor method, an id that is an object, and JSON cut short.
  for (std::string_view bad : {"[]", "{}", R"({"id":{},"method":"m"})", "{"}) {
    EXPECT_FALSE(DecodeMessage(bad)) << bad;
  }
  Message m;
  m.id = 3;
  m.error = json::Value{{"code", kMethodNotFound}, {"message", "no"}};
  // Compares the exact text, which fixes the order of the keys and that unset fields such as the
  // method are left out.
  EXPECT_EQ(EncodeMessage(m), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"no"}})");
}

// Takes the length in bytes, as Content-Length requires.
std::string Frame(std::string_view body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body); }

TEST(ConnTest, HandlesRequestsInOrderAndAnswersBadBodies) {
  auto stream = std::make_unique<MemStream>(
      Frame(R"({"jsonrpc":"2.0","id":1,"method":"a"})") + Frame("not json") + Frame(R"({"jsonrpc":"2.0","method":"b"})"),
      65536);
  // The connection takes ownership of the stream; this pointer is valid only while `conn` lives.
  MemStream* s = stream.get();
  Conn conn(std::move(stream));
  std::vector<std::string> seen;
  // Run returns once the input is used up. The middle frame is not JSON, so it is answered with an
  // error and never reaches the handler, and the loop goes on to "b".
  ASSERT_TRUE(conn.Run(ctx::Background(), [&](Conn& c, const Message& m) {
    seen.push_back(m.method);
    if (m.IsRequest()) {
      ASSERT_TRUE(c.Reply(*m.id, "ok"));
    }
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(s->out_.find(Frame(R"({"jsonrpc":"2.0","id":1,"result":"ok"})")), std::string::npos) << s->out_;
  EXPECT_NE(s->out_.find(R"("error":{"code":-32700)"), std::string::npos) << s->out_;
}

// A call from another thread gets the response the reader reads; a call
// still waiting when the stream ends fails.
TEST(ConnTest, CallsAreAnsweredByIdOrFailOnClose) {
  // to_conn carries bytes to the connection and from_conn away from it; index 0 is the read end, 1
  // the write end.
  int to_conn[2], from_conn[2];
  ASSERT_EQ(pipe2(to_conn, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_conn, O_CLOEXEC), 0);
  Conn conn(NewFdStream(to_conn[0], from_conn[1]));
  // Run needs a thread of its own, because Call blocks the main thread until the response has been
  // read.
  std::thread reader([&] { ASSERT_TRUE(conn.Run(ctx::Background(), [](Conn&, const Message&) {})); });

  std::thread peer([&] {
    // Read the two requests and answer the first with an error, leaving
    // the second unanswered.
    auto in = NewFdStream(from_conn[0], to_conn[1]);
    std::string buffer;
    auto first = ReadFrame(*in, buffer);
    ASSERT_TRUE(first);
    auto m = DecodeMessage(*first);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->method, "client/one");
    // Sends the id back just as it came, since the answer finds its call by id.
    ASSERT_TRUE(WriteFrame(*in, R"({"jsonrpc":"2.0","id":)" + m->id->dump() + R"(,"error":{"code":7,"message":"nope"}})"));
    // Waits until the second request has arrived, so that its call is already under way when the
    // stream ends.
    auto second = ReadFrame(*in, buffer);
    ASSERT_TRUE(second);
    // Ends the connection's input, which makes Run return and the waiting call fail. The loop at
    // the end of the test leaves this descriptor out, as it is closed here.
    close(to_conn[1]);
  });
  auto one = conn.Call(ctx::Background(), "client/one", json::Value::object());
  ASSERT_FALSE(one);
  EXPECT_TRUE(Is(one.error(), kResponseError));
  ASSERT_NE(As<ErrorObject>(one.error()), nullptr);
  EXPECT_EQ(As<ErrorObject>(one.error())->code, 7);
  auto two = conn.Call(ctx::Background(), "client/two", nullptr);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "connection closed");
  // Both threads have to be done with the pipes before the descriptors are closed.
  peer.join();
  reader.join();
  for (int fd : {to_conn[0], from_conn[0], from_conn[1]}) close(fd);
}

}  // namespace
}  // namespace qo::jsonrpc
