/*
 * Runs the object and chained readers over bodies held in memory. MemStream stands for the stored
 * content, counts its closes and can fail at a chosen byte, while Object wraps it in an
 * ObjectReader as an opener would. ReadAll drains a reader into a list of names, with a failure as
 * the last entry, so that one comparison covers both the events and how the stream ended.
 */
#include "internal/usage/event/reader/reader.h"

#include <gtest/gtest.h>

#include "lib/tar/gzip.h"

namespace qo::usage::event::reader {
namespace {

// An object body from memory that can fail after `fail_after` bytes.
class MemStream : public ObjectStream {
 public:
  MemStream(std::string data, int* closes, size_t fail_after = std::string::npos)
      : data_(std::move(data)), closes_(closes), fail_after_(fail_after) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Bytes before the limit are delivered first: with a limit of 5 and 12 bytes of data, a large
    // buffer gets 5 bytes and the next read fails. The default limit is never reached, so the data
    // then ends with a read of 0.
    if (pos_ >= fail_after_) return Fail("read tcp: connection reset by peer");
    size_t n = std::min({buf.size(), data_.size() - pos_, fail_after_ - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Status Close() override {
    if (closes_) ++*closes_;
    return Ok();
  }

 private:
  std::string data_;
  int* closes_;
  size_t fail_after_;
  size_t pos_ = 0;
};

ReaderPtr Object(std::string data, std::string type = "", std::string encoding = "", int* closes = nullptr,
                 size_t fail_after = std::string::npos) {
  // The captures are copies, because the opener runs at the first Read, after this function has
  // returned. The counter is held by pointer and must outlive the reader.
  return std::make_unique<ObjectReader>([=](const ctx::Ctx&) -> Result<OpenedObject> {
    return OpenedObject{std::make_unique<MemStream>(data, closes, fail_after), type, encoding};
  });
}

// Names read until the end, or the failure text last.
std::vector<std::string> ReadAll(Reader& r) {
  std::vector<std::string> out;
  ctx::Ctx c = ctx::Background();
  while (true) {
    auto e = r.Read(c);
    if (!e) {
      // The normal end adds nothing to the list, so an empty list means no events and no failure.
      if (!IsEOF(e.error())) out.push_back("error: " + e.error().Message());
      return out;
    }
    out.push_back(e->Name);
  }
}

std::string Events(int n) {
  std::string s = "[";
  // The comma goes before each element but the first: two events give
  // [{"name":"e0"},{"name":"e1"}].
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"name":"e)") + std::to_string(i) + "\"}";
  return s + "]";
}

using V = std::vector<std::string>;

TEST(ObjectReaderTest, ReadsPlainAndGzipObjects) {
  auto gz = tar::Gzip(Events(2));
  ASSERT_TRUE(gz);
  std::string plain_body = Events(2);
  struct Case {
    std::string label, body, type, encoding;
    V want;
  } cases[] = {
      {"plain", plain_body, "", "", {"e0", "e1"}},
      {"gzip by its bytes", *gz, "", "", {"e0", "e1"}},
      {"gzip by type", *gz, "application/x-gzip", "", {"e0", "e1"}},
      {"gzip by encoding", *gz, "", "gzip", {"e0", "e1"}},
      {"empty", "", "", "", {}},
      {"one byte", "[", "", "", {}},
      {"empty marked gzip", "", "application/gzip", "", {}},
      {"blanks", "    ", "", "", {"error: reader does not contain valid JSON: EOF"}},
      {"plain marked gzip", plain_body, "application/x-gzip", "", {"error: gzip: invalid header"}},
      {"corrupt gzip", gz->substr(0, gz->size() / 2), "", "", {"error: error decoding next event: unexpected EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int closes = 0;
    auto r = Object(c.body, c.type, c.encoding, &closes);
    EXPECT_EQ(ReadAll(*r), c.want);
    EXPECT_TRUE(r->Close());
    // Holds for the failing cases too: once the object has been opened, its body is closed even if
    // no decoder was ever built.
    EXPECT_EQ(closes, 1);
  }
}

TEST(ObjectReaderTest, AFailureInTheMiddleOfAnObjectIsAnError) {
  std::string body = Events(500);
  // The body is 7891 bytes long and fails after 3945, which is 6 bytes into the element e253, so
  // the failure comes up while an element is being decoded.
  auto r = Object(body, "", "", nullptr, body.size() / 2);
  V got = ReadAll(*r);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "error: error decoding next event: read tcp: connection reset by peer");
  EXPECT_LT(got.size(), 500u);
}

TEST(MultiReaderTest, ReadsInOrderAndClosesWhatEnds) {
  int closes = 0;
  std::vector<ReaderPtr> rs;
  rs.push_back(Object(Events(1), "", "", &closes));
  // A reader with no events in the middle must not end the chain.
  rs.push_back(Object("[]", "", "", &closes));
  rs.push_back(Object(R"([{"name":"x"}])", "", "", &closes));
  MultiReader m(std::move(rs));
  EXPECT_EQ(ReadAll(m), (V{"e0", "x"}));
  // Reading to the end has closed all three already, and destroying the dropped readers does not
  // close their bodies again.
  EXPECT_EQ(closes, 3);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_TRUE(m.Close());
  MultiReader empty;
  auto e = empty.Read(ctx::Background());
  ASSERT_FALSE(e);
  EXPECT_TRUE(IsEOF(e.error()));
}

TEST(MultiReaderTest, CloseFailureIsReturned) {
  class FailingClose : public Reader {
   public:
    // Ends at once, which makes the first Read of the chain close it.
    Result<model::MXPGVKEvent> Read(const ctx::Ctx&) override { return Fail(EndOfStream()); }
    Status Close() override { return Fail("close failed"); }
  };
  std::vector<ReaderPtr> rs;
  rs.push_back(std::make_unique<FailingClose>());
  MultiReader m(std::move(rs));
  auto e = m.Read(ctx::Background());
  ASSERT_FALSE(e);
  // The close failure takes the place of the end of the stream, so a caller cannot mistake it for
  // a normal finish.
  EXPECT_EQ(e.error().Message(), "close failed");
}

}  // namespace
}  // namespace qo::usage::event::reader
