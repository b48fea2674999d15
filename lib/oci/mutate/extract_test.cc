/*
 * Feeds Extract hand-built layers and checks the tar stream that comes out. RawLayer packs name
 * and content pairs into a layer without checking the names, AppendLayers stacks such layers with
 * the last one on top, and Listing turns the resulting archive back into sorted strings for
 * comparison.
 */
#include <gtest/gtest.h>

#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/tar/tar.h"
#include "testing/must/must.h"

namespace qo::oci::mutate {
namespace {

ctx::Ctx Bg() { return ctx::Background(); }

// "path=content" for files, "path/" for folders, "path->target" for links.
std::vector<std::string> Listing(const std::string& archive) {
  std::vector<std::string> out;
  tar::StringSource src(archive);
  tar::Reader r(src);
  for (;;) {
    auto h = r.Next();
    EXPECT_TRUE(h) << h.error().Message();
    // EXPECT_TRUE does not stop the function, so this check has to end the loop on a read error as
    // well as at the end of the archive.
    if (!h || !*h) break;
    if ((*h)->typeflag == tar::kTypeDir) {
      out.push_back((*h)->name);
    } else if ((*h)->typeflag == tar::kTypeSymlink) {
      out.push_back((*h)->name + "->" + (*h)->linkname);
    } else {
      out.push_back((*h)->name + "=" + testing::Must(r.ReadAll()));
    }
  }
  // Extract writes the top layer's entries first, so archive order depends on the layering.
  // Sorting lets tests compare plain lists.
  std::sort(out.begin(), out.end());
  return out;
}

// A layer from raw tar entries (names as given, no checks).
v1::LayerPtr RawLayer(const std::vector<std::pair<std::string, std::string>>& files) {
  tar::StringSink sink;
  tar::Writer w(sink);
  for (const auto& [name, content] : files) {
    tar::Header h;
    h.name = name;
    h.mode = 0644;
    // The trailing slash alone makes an entry a folder, and the content given with it is then
    // ignored. Names must not be empty, since back() is called on them.
    if (name.back() == '/') {
      h.typeflag = tar::kTypeDir;
    } else {
      h.size = static_cast<int64_t>(content.size());
    }
    EXPECT_TRUE(w.WriteHeader(h));
    if (h.size > 0) {
      EXPECT_TRUE(w.Write(content));
    }
  }
  EXPECT_TRUE(w.Close());
  return layer::FromBytes(sink.data());
}

// "d" turns from a folder into a file in the second layer, which hides "d/inner" beneath it.
// "etc/a" is removed by the second layer yet present in the third, and the third wins. The opaque
// marker hides "var/log/x" but keeps the folder "var/log/" itself.
TEST(ExtractTest, WhiteoutsAndOpaqueFolders) {
  auto img = AppendLayers(empty::Image(), {
      RawLayer({{"etc/", ""}, {"etc/a", "1"}, {"etc/b", "1"}, {"var/", ""}, {"var/log/", ""}, {"var/log/x", "1"},
                {"./usr/bin/tool", "1"}, {"/opt/f", "1"}, {"d/", ""}, {"d/inner", "1"}}),
      RawLayer({{"etc/.wh.a", ""}, {"etc/b", "2"}, {"var/log/.wh..wh..opq", ""}, {"var/log/y", "2"},
                {"d", "now a file"}}),
      RawLayer({{"etc/a", "3"}}),
  });
  std::string out;
  v1::StringRefSink sink(out);
  auto st = Extract(Bg(), *img, sink);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Listing(out), (std::vector<std::string>{"d=now a file", "etc/", "etc/a=3", "etc/b=2", "opt/f=1",
                                                    "usr/bin/tool=1", "var/", "var/log/", "var/log/y=2"}));
}

TEST(ExtractTest, EntriesLeavingTheRootAreRefused) {
  // "a/../../x" goes to depth 1, 0, then -1, so it is refused although it starts inside the root.
  // "/../etc/passwd" is refused too, not quietly cleaned to "etc/passwd".
  for (std::string bad : {"../x", "a/../../x", "/../etc/passwd"}) {
    SCOPED_TRACE(bad);
    auto img = AppendLayers(empty::Image(), {RawLayer({{"ok", "1"}, {bad, "evil"}})});
    std::string out;
    v1::StringRefSink sink(out);
    auto st = Extract(Bg(), *img, sink);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("invalid tar entry \"" + bad + "\""), std::string::npos)
        << st.error().Message();
    EXPECT_NE(st.error().Message().find("it leaves the root"), std::string::npos);
  }
}

TEST(ExtractTest, TruncatedLayerIsAnError) {
  tar::StringSink sink;
  tar::Writer w(sink);
  tar::Header h;
  h.name = "big";
  // The header promises 100000 bytes but 5000 follow, and the writer is not closed, so the archive
  // breaks off inside the entry.
  h.size = 100000;
  ASSERT_TRUE(w.WriteHeader(h));
  ASSERT_TRUE(w.Write(std::string(5000, 'x')));
  auto img = AppendLayers(empty::Image(), {layer::FromBytes(sink.data())});
  std::string out;
  v1::StringRefSink o(out);
  // The image cannot even be described: reading the layer fails.
  EXPECT_FALSE(Extract(Bg(), *img, o));
}

}  // namespace
}  // namespace qo::oci::mutate
