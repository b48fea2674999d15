/*
 * Tests the way from a folder of YAML files to decoded objects, and the streams in between. Put
 * fills a file system and ParseFolder runs a folder source through a fresh parser; reading whole
 * and reading in parts are held to the same objects and the same first error. RecordingStream sits
 * between a source's stream and the parser to note which byte ranges are given back. The folder
 * source tests fix the stream's exact bytes, part offsets and place names, which the parser's
 * error messages build on.
 */
#include "internal/xpkg/parser.h"

#include <gtest/gtest.h>

#include "internal/xpkg/source.h"
#include "internal/xpkg/xpkgtest/fixtures.h"

#include <fmt/format.h>
#include "testing/peer/peer.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace qo::xpkg {
namespace {

// Writes a file, making its folders.
Status Put(fs::Fs& fsys, std::string_view path, std::string_view text) {
  // The parent folders come first, so a test can name a nested path such as pkg/crds/a.yaml in an
  // empty file system.
  QO_TRY(fsys.MkdirAll(fs::Dir(path), 0755));
  return fs::WriteFile(fsys, path, text, 0644);
}

constexpr std::string_view kProvider = R"(apiVersion: meta.pkg.crossplane.io/v1
kind: Provider
metadata:
  name: provider-acme
)";

constexpr std::string_view kCRD = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: buckets.acme.example.io
)";

// The folder read whole first, or (`in_parts`) a group of files at a time
// by the parser's workers.
Result<Package> ParseFolder(fs::FsPtr fsys, bool in_parts = false) {
  auto parser = NewPackageParser();
  if (!parser) return Fail(parser.error());
  // Files that are not YAML are filtered out by the source, before the parser sees any text.
  auto source = NewFolderSource(fsys, "pkg", {SkipNotYAML()});
  auto stream = in_parts ? source->InitInParts(ctx::Background()) : source->Init(ctx::Background());
  if (!stream) return Fail(stream.error());
  return parser->Parse(ctx::Background(), **stream);
}

TEST(PackageParserTest, SortsDocumentsOfAFolderInWalkOrder) {
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(Put(*fsys, "pkg/crossplane.yaml", kProvider));
  // The two separators in a row enclose an empty document, which yields no object. The two CRDs
  // carry the same name and both are kept, hence two objects below.
  ASSERT_TRUE(Put(*fsys, "pkg/crds/b.yaml", std::string(kCRD) + "---\n---\n" + std::string(kCRD)));
  ASSERT_TRUE(Put(*fsys, "pkg/crds/notes.txt", "not: [yaml"));
  auto pkg = ParseFolder(fsys);
  ASSERT_TRUE(pkg) << pkg.error().Message();
  ASSERT_EQ(pkg->GetMeta().size(), 1u);
  EXPECT_EQ(pkg->GetMeta()[0].Name(), "provider-acme");
  EXPECT_EQ(pkg->GetObjects().size(), 2u);
}

TEST(PackageParserTest, ErrorsNameTheFileAndLine) {
  struct Case {
    std::string label, crd, want;
  };
  // The whole message is compared, so each case pins the line too. The open bracket is on the
  // third line of its file, hence :3, while an unregistered kind is reported at the document's
  // first line.
  for (const Case& c : std::vector<Case>{
           {"syntax", "kind: CustomResourceDefinition\nmetadata:\n  name: [a\n",
            "pkg/crds/a.yaml:3: yaml: did not find expected ',' or ']'"},
           {"unknown kind", "apiVersion: apps/v1\nkind: Deployment\n",
            "pkg/crds/a.yaml:1: no kind \"Deployment\" is registered for version \"apps/v1\""},
           {"addon in the wrong version",
            "apiVersion: meta.pkg.morvane.io/v1alpha1\nkind: AddOn\n",
            "pkg/crds/a.yaml:1: no kind \"AddOn\" is registered for version \"meta.pkg.morvane.io/v1alpha1\""},
       }) {
    for (bool in_parts : {false, true}) {
      SCOPED_TRACE(c.label + (in_parts ? " in parts" : " whole"));
      auto fsys = fs::NewMemMapFs();
      ASSERT_TRUE(Put(*fsys, "pkg/crossplane.yaml", kProvider));
      ASSERT_TRUE(Put(*fsys, "pkg/crds/a.yaml", c.crd));
      auto pkg = ParseFolder(fsys, in_parts);
      ASSERT_FALSE(pkg);
      EXPECT_EQ(pkg.error().Message(), c.want);
    }
  }
}

TEST(PackageParserTest, LargeFoldersParseInPartsWithTheSameResultAndFirstError) {
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(Put(*fsys, "pkg/crossplane.yaml", kProvider));
  // Two-digit names keep the walk order equal to the counting order: without the padding c10 would
  // sort before c2.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(Put(*fsys, fmt::format("pkg/crds/c{:02}.yaml", i),
                    xpkgtest::CRD("acme.example.io", fmt::format("Kind{:02}", i), 20)));
  }
  for (bool in_parts : {false, true}) {
    SCOPED_TRACE(in_parts ? "in parts" : "whole");
    auto pkg = ParseFolder(fsys, in_parts);
    ASSERT_TRUE(pkg) << pkg.error().Message();
    ASSERT_EQ(pkg->GetObjects().size(), 60u);
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ(pkg->GetObjects()[i].Name(), fmt::format("kind{:02}s.acme.example.io", i));
    }
  }
  // Two files are broken at once: an unregistered kind in c45 and a syntax error in c12. With
  // groups parsed at the same time c45 may fail first, yet the error of c12 must win because it
  // comes earlier in the stream.
  ASSERT_TRUE(Put(*fsys, "pkg/crds/c45.yaml", "apiVersion: apps/v1\nkind: Deployment\n"));
  ASSERT_TRUE(Put(*fsys, "pkg/crds/c12.yaml", "a: [\n"));
  for (bool in_parts : {false, true}) {
    auto bad = ParseFolder(fsys, in_parts);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Message().starts_with("pkg/crds/c12.yaml:")) << bad.error().Message();
  }
}

// A folder's stream that records what the parser gives back.
class RecordingStream : public Stream {
 public:
  explicit RecordingStream(StreamPtr inner) : inner_(std::move(inner)) {}
  Result<std::string> ReadAll() override { return inner_->ReadAll(); }
  std::string Annotate(int64_t offset) const override { return inner_->Annotate(offset); }
  std::vector<int64_t> Parts() const override { return inner_->Parts(); }
  std::optional<std::string_view> Text() const override { return inner_->Text(); }
  void Release(int64_t begin, int64_t end) override {
    // The parser works on several threads, so the list is guarded; holding the lock over the inner
    // call also passes releases on one at a time.
    std::lock_guard lock(mu_);
    released.emplace_back(begin, end);
    inner_->Release(begin, end);
  }
  std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> released;

 private:
  StreamPtr inner_;
};

// Parsed bytes go back in runs of megabytes from the start, only once every
// file of the run parsed: never a file that failed or any after it.
TEST(PackageParserTest, ReleasesParsedBytesInLongRunsFromTheStart) {
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(Put(*fsys, "pkg/crossplane.yaml", kProvider));
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(Put(*fsys, fmt::format("pkg/crds/c{:03}.yaml", i),
                    xpkgtest::CRD("acme.example.io", fmt::format("Kind{:03}", i), 200)));
  }
  auto parser = NewPackageParser();
  ASSERT_TRUE(parser);
  struct Case {
    std::string broken;  // a file made unreadable, or none
  };
  // The second pass breaks file 300 of 400, far enough in that whole runs before it can still be
  // released, which the check for a non-empty list relies on.
  for (const Case& c : {Case{""}, Case{"pkg/crds/c300.yaml"}}) {
    if (!c.broken.empty()) {
      ASSERT_TRUE(Put(*fsys, c.broken, "a: [\n"));
    }
    auto inner = NewFolderSource(fsys, "pkg", {SkipNotYAML()})->Init(ctx::Background());
    ASSERT_TRUE(inner);
    RecordingStream stream(std::move(*inner));
    const std::vector<int64_t> parts = stream.Parts();
    const int64_t size = static_cast<int64_t>(stream.Text()->size());
    ASSERT_GT(size, int64_t{12} << 20);
    int64_t broken_at = size;
    if (!c.broken.empty()) {
      for (int64_t p : parts) {
        if (stream.Annotate(p) == c.broken + ":1") broken_at = p;
      }
      // Fails if no part was named after the broken file; broken_at would still be the stream's
      // end and the bound checked below would prove nothing.
      ASSERT_LT(broken_at, size);
    }
    std::atomic<int> objects = 0;
    auto metas = parser->ParseEach(
        ctx::Background(), stream, [](size_t) {},
        [&](size_t, Object&&) -> Status {
          ++objects;
          return Ok();
        },
        /*release_parsed=*/true);
    EXPECT_EQ(metas.has_value(), c.broken.empty()) << c.broken;
    // After a failure the count depends on how far the other threads got, so it is checked only
    // for a full parse.
    if (c.broken.empty()) {
      EXPECT_EQ(objects, kFiles);
    }
    // Sorting by start offset makes the checks independent of the order in which the threads
    // released their runs.
    std::sort(stream.released.begin(), stream.released.end());
    ASSERT_FALSE(stream.released.empty()) << c.broken;
    int64_t expect_begin = 0;
    // Each run must begin where the last one ended, the first at 0, so there are no gaps or
    // overlaps. Its end must be a file's start or the stream's end; binary_search can tell because
    // the part offsets ascend.
    for (auto [b, e] : stream.released) {
      EXPECT_EQ(b, expect_begin);
      EXPECT_GE(e - b, int64_t{4} << 20);
      EXPECT_TRUE(e == size || std::binary_search(parts.begin(), parts.end(), e)) << e;
      EXPECT_LE(e, broken_at) << c.broken;
      expect_begin = e;
    }
  }
}

// The stream of a folder: each file in walk order, a line feed after one
// that does not end in one (unless nothing came before), then "..." and
// "---"; the parts start where the files do.
TEST(FolderSourceTest, StreamsFilesInWalkOrderWithSeparators) {
  for (bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk ? "disk" : "memory");
    peer::TempDir dir;
    fs::FsPtr fsys = on_disk ? fs::FsPtr(fs::NewBasePathFs(fs::NewOsFs(), dir.str())) : fs::NewMemMapFs();
    ASSERT_TRUE(Put(*fsys, "pkg/a.yaml", ""));
    ASSERT_TRUE(Put(*fsys, "pkg/b.yaml", "x: 1"));
    ASSERT_TRUE(Put(*fsys, "pkg/c.yaml", "y: 2\n"));
    ASSERT_TRUE(Put(*fsys, "pkg/d/e.yaml", ""));
    ASSERT_TRUE(Put(*fsys, "pkg/d/f.yaml", std::string(70000, 'z')));
    auto stream = NewFolderSource(fsys, "pkg")->Init(ctx::Background());
    ASSERT_TRUE(stream) << stream.error().Message();
    auto text = (*stream)->ReadAll();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "...\n---\nx: 1\n...\n---\ny: 2\n...\n---\n...\n---\n" + std::string(70000, 'z') +
                         "\n...\n---\n");
    // Offsets follow from the text above: the separators take 8 bytes, so b starts at 8; its 4
    // bytes, the added line feed and 8 more give 21; c has 5 and 8, giving 34; the empty e adds
    // only 8, giving 42. Offset 24 is thus the fourth byte of c.
    EXPECT_EQ((*stream)->Parts(), (std::vector<int64_t>{0, 8, 21, 34, 42}));
    EXPECT_EQ((*stream)->Annotate(24), "pkg/c.yaml:1");
  }
}

// Listed without reading, a folder's files are read a group at a time: the
// group's bytes are the whole stream's there, its places are named as the
// whole stream names them (the "---" after the group is the next file's
// first line), and a file gone since the listing fails the group's read.
TEST(FolderSourceTest, ReadsGroupsOfFilesAsTheWholeStreamHasThem) {
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(Put(*fsys, "pkg/a.yaml", ""));
  ASSERT_TRUE(Put(*fsys, "pkg/b.yaml", "x: 1"));
  ASSERT_TRUE(Put(*fsys, "pkg/c.yaml", "y: 2\nz: 3\n"));
  ASSERT_TRUE(Put(*fsys, "pkg/d.yaml", "w: 4\n"));
  auto source = NewFolderSource(fsys, "pkg");
  auto whole = source->Init(ctx::Background());
  ASSERT_TRUE(whole) << whole.error().Message();
  const std::string text = *(*whole)->ReadAll();
  const std::vector<int64_t> starts = (*whole)->Parts();
  auto listed = source->InitInParts(ctx::Background());
  ASSERT_TRUE(listed) << listed.error().Message();
  // Sizes of the files alone: the added line feed and the separators are not counted, so b has 4
  // here though it takes 13 bytes of the stream.
  EXPECT_EQ((*listed)->PartSizes(), (std::vector<int64_t>{0, 4, 10, 5}));
  struct Case {
    size_t first, last;
  };
  // Groups are half-open ranges of file indexes: the whole folder, a middle stretch, the last file
  // and the empty first one. The parts start at 0, 8, 21 and 39, so Case{1, 3} covers bytes 8 up
  // to 39.
  for (const Case& c : {Case{0, 4}, Case{1, 3}, Case{3, 4}, Case{0, 1}}) {
    SCOPED_TRACE(fmt::format("files {}..{}", c.first, c.last));
    auto group = (*listed)->ReadParts(c.first, c.last);
    ASSERT_TRUE(group) << group.error().Message();
    const int64_t begin = starts[c.first];
    const int64_t end = c.last < starts.size() ? starts[c.last] : static_cast<int64_t>(text.size());
    ASSERT_TRUE((*group)->Text());
    EXPECT_EQ(*(*group)->Text(), text.substr(begin, end - begin));
    for (int64_t off = begin; off < end; ++off) {
      EXPECT_EQ((*group)->Annotate(off - begin), (*whole)->Annotate(off)) << off;
    }
  }
  // c is file 2, inside the group asked for next. The error has to carry both the source's kind
  // and the file system's.
  ASSERT_TRUE(fsys->Remove("pkg/c.yaml"));
  auto gone = (*listed)->ReadParts(1, 3);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), kSourceRead));
  EXPECT_TRUE(Is(gone.error(), fs::kNotExist));
  // Asked for whole, the files are read then.
  EXPECT_FALSE((*listed)->ReadAll());
}

TEST(FolderSourceTest, MissingRootIsNotFoundAndHugeFilesAreRefusedUnread) {
  auto fsys = fs::NewMemMapFs();
  auto missing = NewFolderSource(fsys, "nope")->Init(ctx::Background());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::kNotExist));

  peer::TempDir dir;
  dir.Put("pkg/crossplane.yaml", kProvider);
  dir.Put("pkg/huge.yaml", "");
  std::filesystem::resize_file(dir / "pkg/huge.yaml", uintmax_t{2} << 30);  // sparse: nothing stored
  auto huge = NewFolderSource(fs::NewOsFs(), dir.Path("pkg"))->Init(ctx::Background());
  ASSERT_FALSE(huge);
  std::string want = "package file " + dir.Path("pkg/huge.yaml") + " is larger than 1 GiB, the limit of a package file";
  EXPECT_EQ(huge.error().Message(), want);
}

TEST(ExamplesParserTest, ReadsDocumentsAndRefusesOnesWithoutKind) {
  ExamplesParser p;
  auto none = p.Parse(ctx::Background(), nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->objects.empty());
  auto two = NewEchoSource("apiVersion: a/v1\nkind: A\n---\napiVersion: a/v1\nkind: B\n")->Init(ctx::Background());
  ASSERT_TRUE(two);
  auto ex = p.Parse(ctx::Background(), two->get());
  ASSERT_TRUE(ex) << ex.error().Message();
  ASSERT_EQ(ex->objects.size(), 2u);
  EXPECT_EQ(ex->objects[1]["kind"], "B");
  // A document with an apiVersion but no kind is enough to fail the parse.
  auto bad = NewEchoSource("apiVersion: a/v1\n")->Init(ctx::Background());
  ASSERT_TRUE(bad);
  EXPECT_FALSE(p.Parse(ctx::Background(), bad->get()));
}

}  // namespace
}  // namespace qo::xpkg
