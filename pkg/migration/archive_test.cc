/*
 * Packs real folders and unpacks them again, then feeds Unpack archives that break one rule each
 * and a highly compressed one that exceeds the total limit. The hostile archives are written
 * directly with the tar writer, since Pack takes its names from a real tree. The memory test runs
 * Unpack in a child process and compares peak memory use. The last tests cover object paths,
 * folder names and the removal of cluster fields.
 */
#include "pkg/migration/archive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"
#include "testing/peer/peer.h"

namespace qo::migration {
namespace {

// The entries of a gzip-compressed tar file: "d name" or "f name=content".
std::vector<std::string> Entries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Decompresses with the library directly instead of calling Unpack, so a fault shared by Pack
  // and Unpack cannot hide.
  auto raw = tar::Gunzip(data);
  EXPECT_TRUE(raw) << raw.error().Message();
  if (!raw) return {};
  tar::StringSource src(*raw);
  tar::Reader r(src);
  std::vector<std::string> out;
  while (true) {
    auto h = r.Next();
    EXPECT_TRUE(h) << h.error().Message();
    // The first condition is a read error, the second the end of the archive.
    if (!h || !*h) break;
    if ((*h)->typeflag == tar::kTypeDir) {
      out.push_back("d " + (*h)->name + " " + std::to_string((*h)->mode));
    } else {
      auto body = r.ReadAll();
      EXPECT_TRUE(body);
      out.push_back("f " + (*h)->name + "=" + (body ? *body : ""));
    }
  }
  return out;
}

TEST(ArchiveTest, PacksFoldersBeforeContentsInByteOrder) {
  // The files are created in an order other than the expected one, so the sorted result must come
  // from Pack.
  peer::TempDir dir("qo-migration-archive");
  dir.Put("tree/export.yaml", "version: v1alpha1\n");
  dir.Put("tree/providers.pkg.crossplane.io/cluster/provider-aws.yaml", "kind: Provider\n");
  dir.Put("tree/providers.pkg.crossplane.io/metadata.yaml", "{}\n");
  dir.Put("tree/configmaps/namespaces/team-a/cfg.yaml", "kind: ConfigMap\n");
  auto os = fs::NewOsFs();
  std::string out = dir.Path("out.tar.gz");
  ASSERT_TRUE(Pack(ctx::Background(), *os, dir.Path("tree"), out));
  auto mode = std::filesystem::status(out).permissions();
  EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto entries = Entries(out);
  std::vector<std::string> names;
  // The search starts at 2 to pass over the blank after the type letter. "f export.yaml=version:
  // v1alpha1" is cut at the equals sign, and a folder line at the blank before its mode.
  for (const auto& e : entries) names.push_back(e.substr(0, e.find_first_of(" =", 2)));
  // "cluster" sorts before "metadata.yaml", and each folder comes directly before its contents.
  // The root has no entry.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "d configmaps", "d configmaps/namespaces", "d configmaps/namespaces/team-a",
                       "f configmaps/namespaces/team-a/cfg.yaml", "f export.yaml", "d providers.pkg.crossplane.io",
                       "d providers.pkg.crossplane.io/cluster", "f providers.pkg.crossplane.io/cluster/provider-aws.yaml",
                       "f providers.pkg.crossplane.io/metadata.yaml"}));

  // And back into memory.
  auto tree = Unpack(ctx::Background(), out);
  ASSERT_TRUE(tree) << tree.error().Message();
  auto text = fs::ReadFile(**tree, "providers.pkg.crossplane.io/cluster/provider-aws.yaml");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "kind: Provider\n");
  auto info = (*tree)->Stat("configmaps/namespaces/team-a");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsDir());
}

TEST(ArchiveTest, AFailedPackLeavesNoArchive) {
  peer::TempDir dir("qo-migration-archive");
  dir.Put("tree/export.yaml", "version: v1alpha1\n");
  dir.Put("out.tar.gz", "the old archive");
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Cancelled before Pack begins, so the first check inside the walk ends it after the output's
  // temporary file has been created.
  cancel();
  auto os = fs::NewOsFs();
  auto st = Pack(c, *os, dir.Path("tree"), dir.Path("out.tar.gz"));
  ASSERT_FALSE(st);
  EXPECT_EQ(dir.Get("out.tar.gz"), "the old archive");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  // Directory iteration has no fixed order. The exact list also proves that no temporary file
  // stays behind.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out.tar.gz", "tree"}));
}

struct HostileCase {
  std::string label;
  std::vector<tar::Header> headers;  // bodies are "x" * size
  UnpackLimits limits;
  std::string error;
};

std::string WriteArchive(const peer::TempDir& dir, const std::vector<tar::Header>& headers) {
  tar::StringSink raw;
  tar::Writer w(raw);
  for (const auto& h : headers) {
    EXPECT_TRUE(w.WriteHeader(h));
    // Only regular entries get a body, filled to the declared size; links and devices are made
    // with size zero and need none.
    if (h.typeflag == tar::kTypeReg) {
      EXPECT_TRUE(w.Write(std::string(static_cast<size_t>(h.size), 'x')));
    }
  }
  EXPECT_TRUE(w.Close());
  auto gz = tar::Gzip(raw.data());
  EXPECT_TRUE(gz);
  dir.Put("hostile.tar.gz", gz ? *gz : "");
  return dir.Path("hostile.tar.gz");
}

TEST(ArchiveTest, HostileArchivesAreRefused) {
  auto file = [](std::string name, int64_t size = 1) {
    return tar::Header{.typeflag = tar::kTypeReg, .name = std::move(name), .size = size, .mode = 0644};
  };
  auto special = [](char type, std::string name, std::string link = "") {
    return tar::Header{.typeflag = type, .name = std::move(name), .linkname = std::move(link), .mode = 0644};
  };
  // An empty pair of braces for the limits means the defaults. The size cases use limits of a
  // kibibyte so that the archives stay small, and each sets just the one limit it is meant to
  // exceed.
  std::vector<HostileCase> cases = {
      {"parent", {file("../evil.yaml")}, {}, "entry name \"../evil.yaml\" leads outside the archive"},
      {"parent inside", {file("a/../../evil.yaml")}, {}, "entry name \"a/../../evil.yaml\" leads outside the archive"},
      {"absolute", {file("/etc/evil.yaml")}, {}, "absolute entry name \"/etc/evil.yaml\""},
      {"symlink", {special(tar::kTypeSymlink, "link", "/etc/passwd")}, {}, "entry \"link\" is not a regular file or directory"},
      {"hard link", {special(tar::kTypeLink, "link", "export.yaml")}, {}, "entry \"link\" is not a regular file or directory"},
      {"device", {special(tar::kTypeChar, "tty")}, {}, "entry \"tty\" is not a regular file or directory"},
      {"fifo", {special(tar::kTypeFifo, "pipe")}, {}, "entry \"pipe\" is not a regular file or directory"},
      {"too many entries", {file("a"), file("b"), file("c")}, {.max_entries = 2}, "more than 2 entries"},
      {"large file", {file("big", 2048)}, {.max_file_bytes = 1024}, "entry \"big\" is larger than 1 KiB"},
      {"large total", {file("a", 600), file("b", 600)}, {.max_total_bytes = 1024}, "content larger than 1 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    peer::TempDir dir("qo-migration-hostile");
    std::string path = WriteArchive(dir, c.headers);
    auto tree = Unpack(ctx::Background(), path, c.limits);
    ASSERT_FALSE(tree);
    // Compares the whole message, so an archive refused for a different reason than the intended
    // one fails the test.
    EXPECT_EQ(tree.error().Message(), "cannot read archive \"" + path + "\": " + c.error);
  }
}

// A gzip bomb: entries of zeros that compress a thousand to one, more of
// them than the total limit allows. Unpacking it in a child process must be
// refused by the limit, and the child's peak memory must stay far below the
// bytes the limit lets through: nothing of a refused archive is kept.
TEST(ArchiveTest, AGzipBombIsRefusedWithoutBeingHeld) {
  constexpr int64_t kEntry = 16ll << 20;
  // The file limit equals the size of an entry, so each entry passes it and only the total can
  // refuse the archive. 32 entries make exactly 512 MiB, which is still allowed; the 33rd goes
  // over.
  const UnpackLimits limits{.max_file_bytes = kEntry, .max_total_bytes = 512ll << 20};
  peer::TempDir dir("qo-migration-bomb");
  {
    // This scope frees the zeros and the compressed data before the fork, so the child does not
    // start with them.
    tar::StringSink compressed;
    tar::GzipWriter gz(compressed, 1);
    tar::Writer w(gz);
    const std::string zeros(static_cast<size_t>(kEntry), '\0');
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(w.WriteHeader({.typeflag = tar::kTypeReg, .name = fmt::format("t/cluster/o{}.yaml", i),
                                 .size = kEntry, .mode = 0644}));
      ASSERT_TRUE(w.Write(zeros));
    }
    ASSERT_TRUE(w.Close());
    ASSERT_TRUE(gz.Close());
    // Confirms that the input really is a bomb: 640 MiB of content in less than 4 MiB.
    ASSERT_LT(compressed.data().size(), 4u << 20);
    dir.Put("bomb.tar.gz", compressed.data());
  }
  const std::string path = dir.Path("bomb.tar.gz");

  struct rusage self {};
  // Taken before the fork as the baseline for the child's peak.
  ASSERT_EQ(getrusage(RUSAGE_SELF, &self), 0);
  // Peak memory is recorded per process and does not fall again, so a process of its own keeps
  // building the archive and other tests out of the child's figure.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto tree = Unpack(ctx::Background(), path, limits);
    bool refused = !tree && tree.error().Message() == "cannot read archive \"" + path + "\": content larger than 512 MiB";
    // Leaves at once, without running the exit handlers and test teardown inherited from the
    // parent; the exit code carries the verdict.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  // Filled with the usage of this one child. The bound checked at the end is 128 << 10 KiB, or 128
  // MiB, a quarter of what the total limit lets through.
  struct rusage used {};
  ASSERT_EQ(wait4(child, &status, 0, &used), child);
  // The exit code has a meaning only after a normal exit, so a child killed by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the bomb was not refused by the total limit";
  // ru_maxrss is in KiB; the child starts with the parent's pages.
  EXPECT_LT(used.ru_maxrss - self.ru_maxrss, 128 << 10) << "peak memory grew by " << (used.ru_maxrss - self.ru_maxrss)
                                                         << " KiB";
}

TEST(ArchiveTest, ObjectPaths) {
  // The matcher agrees with the pattern read as a regular expression.
  const RE2 re{std::string(kObjectPathPattern)};
  // "cluster/a.yaml.yaml" is valid because removing one suffix leaves "a.yaml", a subdomain of two
  // labels.
  for (const char* ok : {"cluster/a.yaml", "cluster/a.b-c.yaml", "namespaces/team-a/cfg.yaml", "cluster/1.yaml",
                         "cluster/a.yaml.yaml"}) {
    EXPECT_TRUE(IsObjectPath(ok)) << ok;
    EXPECT_TRUE(RE2::FullMatch(ok, re)) << ok;
  }
  // A namespace must be a single label, so "a.b" fails there although it would do as an object
  // name. "cluster/.yaml" leaves an empty name, and "system:aggregate-to-edit" fails on its colon.
  for (const char* bad : {"cluster/system:aggregate-to-edit.yaml", "cluster/Upper.yaml", "cluster/../x.yaml",
                          "namespaces/a.b/x.yaml", "cluster/x.yml", "x.yaml", "cluster/sub/x.yaml", "cluster/-a.yaml",
                          "cluster/.yaml", "namespaces//x.yaml", "namespaces/a/", "cluster/a..b.yaml", "cluster/a-.yaml",
                          "namespaces/team-a/b/c.yaml", "metadata.yaml", "cluster/a.yaml/"}) {
    EXPECT_FALSE(IsObjectPath(bad)) << bad;
    EXPECT_FALSE(RE2::FullMatch(bad, re)) << bad;
  }
  EXPECT_TRUE(IsDNSSubdomain("a.b-c"));
  EXPECT_FALSE(IsDNSSubdomain("a..b"));
  EXPECT_FALSE(IsDNSLabel("a.b"));
  EXPECT_EQ(TypeFolderName({"", "v1", "configmaps"}), "configmaps");
  EXPECT_EQ(TypeFolderName({"pkg.crossplane.io", "v1", "providers"}), "providers.pkg.crossplane.io");
}

TEST(ArchiveTest, CleanupDropsSourceClusterFields) {
  // Holds all eight fields to be removed, beside a name, labels and a status that must survive.
  json::Value obj = json::Value::parse(R"({"kind":"X","metadata":{"name":"a","uid":"u","resourceVersion":"1",
    "generation":2,"creationTimestamp":"t","ownerReferences":[],"managedFields":[],"selfLink":"s",
    "generateName":"g","labels":{"l":"v"}},"status":{"s":1}})");
  ASSERT_TRUE(CleanupClusterSpecificData(obj));
  // The dump lists keys in sorted order, which puts labels before name although the input has them
  // the other way round.
  EXPECT_EQ(obj.dump(), R"({"kind":"X","metadata":{"labels":{"l":"v"},"name":"a"},"status":{"s":1}})");
}

}  // namespace
}  // namespace qo::migration
