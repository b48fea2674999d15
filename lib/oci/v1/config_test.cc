/*
 * Exercises ConfigFile and FormatTime through literal JSON and exact output strings. The cases
 * cover untouched members surviving edits, wrongly typed members reading as empty, the member
 * order of a configuration built from nothing, and fractional seconds. Exact text matters because
 * a config is addressed by the hash of its bytes.
 */
#include "lib/oci/v1/config.h"

#include <gtest/gtest.h>

namespace qo::oci::v1 {
namespace {

TEST(ConfigFileTest, UnknownMembersSurviveARoundTrip) {
  std::string text =
      R"({"architecture":"amd64","config":{"Env":["PATH=/bin"],"Healthcheck":{"Test":["NONE"]},"Labels":{"z":"1"}},)"
      R"("created":"2024-01-02T03:04:05.5Z","docker_version":"24.0.5","os":"linux","rootfs":{"type":"layers",)"
      R"("diff_ids":["sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"]},"x-custom":[1,2.5]})";
  auto c = ConfigFile::Parse(text);
  ASSERT_TRUE(c) << c.error().Message();
  // Must match byte for byte, including member order and the number 2.5.
  EXPECT_EQ(c->Marshal(), text);
  EXPECT_EQ(c->Architecture(), "amd64");
  EXPECT_EQ(c->Env(), std::vector<std::string>{"PATH=/bin"});
  ASSERT_EQ(c->DiffIDs().size(), 1u);
  // The diff_id in the text is the digest of zero bytes, so it can be checked without a fixture.
  EXPECT_EQ(c->DiffIDs()[0], SHA256(""));

  // PATH exists and is replaced at its position; HOME does not and goes to the end.
  c->SetEnvVar("PATH", "/usr/bin");
  c->SetEnvVar("HOME", "/root");
  c->SetLabel("a", "2");
  EXPECT_EQ(c->Env(), (std::vector<std::string>{"PATH=/usr/bin", "HOME=/root"}));
  std::string out = c->Marshal();
  EXPECT_NE(out.find(R"("Healthcheck":{"Test":["NONE"]})"), std::string::npos) << out;
  // The new label "a" comes before the older "z" because SetLabel rebuilds the object in key
  // order.
  EXPECT_NE(out.find(R"("Labels":{"a":"2","z":"1"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("x-custom":[1,2.5])"), std::string::npos) << out;
}

TEST(ConfigFileTest, MembersOfOtherTypesReadAsEmpty) {
  // Each member is valid JSON of a type its getter does not expect, so parsing succeeds.
  auto c = ConfigFile::Parse(R"({"architecture":5,"config":[],"rootfs":{"diff_ids":"x"},"history":{}})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Architecture(), "");
  EXPECT_TRUE(c->Env().empty());
  EXPECT_TRUE(c->DiffIDs().empty());
  EXPECT_TRUE(c->GetHistory().empty());
  c->SetEntrypoint({"/bin/sh"});  // replaces the array that was not an object
  EXPECT_EQ(c->Entrypoint(), std::vector<std::string>{"/bin/sh"});
  // Well-formed JSON that is not an object is refused, as is text that does not parse.
  EXPECT_FALSE(ConfigFile::Parse("[1]"));
  EXPECT_FALSE(ConfigFile::Parse("{"));
}

TEST(ConfigFileTest, NewConfigAndHistory) {
  ConfigFile c;
  c.SetPlatform({.architecture = "arm64", .os = "linux", .variant = "v8"});
  c.SetDiffIDs({SHA256("a")});
  c.AppendHistory({.created = "2024-01-01T00:00:00Z", .created_by = "qo", .empty_layer = true});
  EXPECT_EQ(c.Platform().String(), "linux/arm64/v8");
  ASSERT_EQ(c.GetHistory().size(), 1u);
  EXPECT_TRUE(c.GetHistory()[0].empty_layer);
  // The first five members keep the constructor's order even though they were set later; variant
  // and history are new and follow in the order they were added. Doubled braces are fmt escapes
  // for single ones.
  EXPECT_EQ(c.Marshal(),
            fmt::format(R"({{"architecture":"arm64","created":"0001-01-01T00:00:00Z","os":"linux","rootfs":{{"type":)"
                        R"("layers","diff_ids":["{}"]}},"config":{{}},"variant":"v8","history":[{{"created":)"
                        R"("2024-01-01T00:00:00Z","created_by":"qo","empty_layer":true}}]}})",
                        SHA256("a")));
}

TEST(ConfigFileTest, FormatTime) {
  using namespace std::chrono;
  EXPECT_EQ(FormatTime(system_clock::time_point(seconds(1700000000))), "2023-11-14T22:13:20Z");
  // 250 ms is "250000000" in nanoseconds and loses its trailing zeros.
  EXPECT_EQ(FormatTime(system_clock::time_point(seconds(1700000000) + milliseconds(250))),
            "2023-11-14T22:13:20.25Z");
}

}  // namespace
}  // namespace qo::oci::v1
