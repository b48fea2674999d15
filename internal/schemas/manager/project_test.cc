// The manager with the real JSON Schema generator on a small project: the
// models and the lock file a project build leaves in .qo.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/schemas/jsonschema/json_generator.h"
#include "internal/schemas/manager/manager.h"
#include "testing/golden/golden.h"
#include "testing/peer/peer.h"

namespace qo::schemas::manager {
namespace {

namespace stdfs = std::filesystem;

// Stands in for the container runner the manager is given. Every call comes back as an error, so a
// JSON generator that started to ask for a container would get a failure here instead of launching
// one.
class NoRunner final : public SchemaRunner {
 public:
  Status Generate(const ctx::Ctx&, const fs::FsPtr&, std::string_view, std::string_view, std::string_view,
                  const std::vector<std::string>&, const std::vector<GenerateOption>&) const override {
    return Fail("the JSON generator runs no container");
  }
};

// Keys are full paths and folders are listed as well as files, so comparing two of these maps
// shows an entry that was added, removed or written again.
std::map<std::string, stdfs::file_time_type> Times(const stdfs::path& dir) {
  std::map<std::string, stdfs::file_time_type> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) out[e.path().string()] = stdfs::last_write_time(e.path());
  return out;
}

TEST(ProjectModelsTest, JSONModelsAndLockOfAProject) {
  peer::TempDir dir("qo-schema-project");
  const stdfs::path project = dir / "project";
  stdfs::copy(golden::SourcePath("testdata/project"), project, stdfs::copy_options::recursive);
  // Removing the copied folder also means that the models and the lock read below can only come
  // from this run.
  stdfs::remove_all(project / ".qo");  // the golden lock lives there

  auto bg = ctx::Background();
  auto proj = fs::NewBasePathFs(fs::NewOsFs(), project.string());
  // The manager's root is .qo inside the project, so what it writes at its own root shows up under
  // project/.qo.
  Manager m(fs::NewBasePathFs(proj, ".qo"), {jsonschema::NewJSONGenerator()}, std::make_shared<NoRunner>());
  auto apis = sources::NewFSSource(fs::NewBasePathFs(proj, "apis"));

  // What a project build does: its own definitions, then the meta APIs.
  auto out = m.Generate(bg, *apis);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(GenerateSchema(bg, m));

  auto lock = fs::ReadFile(*proj, ".qo/.lock.json");
  ASSERT_TRUE(lock) << lock.error().Message();
  std::string shown = *lock;
  // The temporary path differs on each run, so it becomes a fixed one before the comparison. The
  // loop ends because "/project" is only the tail of the text searched for, and each pass makes
  // the string shorter.
  for (size_t pos; (pos = shown.find(project.string())) != std::string::npos;) {
    shown.replace(pos, project.string().size(), "/project");
  }
  golden::ExpectGolden("testdata/project/.qo/.lock.json", shown);

  auto index = fs::ReadFile(*proj, ".qo/json/models/index.schema.json");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find(R"({"$ref":"io-acme-storage-v1-Bucket.schema.json"})"), std::string::npos) << *index;
  EXPECT_NE(index->find(R"({"$ref":"io-morvane-dev-meta-v1alpha1-E2ETest.schema.json"})"), std::string::npos)
      << "the test kinds' models are there for test.schema.json";
  for (const char* kind : {"CompositionTest", "E2ETest", "OperationTest"}) {
    EXPECT_TRUE(stdfs::exists(project / ".qo/json/models" /
                              (std::string("io-morvane-dev-meta-v1alpha1-") + kind + ".schema.json")))
        << kind;
  }

  // A second run with nothing changed writes nothing.
  auto before = Times(project / ".qo");
  // Without a pause, a rewrite within one tick of the file clock could leave the same time and go
  // unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A fresh manager carries over nothing in memory, so it has to learn from .qo that the work is
  // done.
  Manager again(fs::NewBasePathFs(proj, ".qo"), {jsonschema::NewJSONGenerator()}, std::make_shared<NoRunner>());
  ASSERT_TRUE(again.Add(bg, *apis));
  ASSERT_TRUE(GenerateSchema(bg, again));
  EXPECT_EQ(Times(project / ".qo"), before);

  // A listed model deleted by hand comes back on the next run.
  const stdfs::path bucket = project / ".qo/json/models/io-acme-storage-v1-Bucket.schema.json";
  std::string content = dir.Get((bucket.lexically_relative(dir.path())).string());
  // Otherwise the last comparison could hold between two empty strings.
  ASSERT_FALSE(content.empty());
  ASSERT_TRUE(stdfs::remove(bucket));
  // Only Add runs here, so the model has to be restored by Add itself.
  ASSERT_TRUE(again.Add(bg, *apis));
  EXPECT_EQ(dir.Get((bucket.lexically_relative(dir.path())).string()), content);
}

}  // namespace
}  // namespace qo::schemas::manager
