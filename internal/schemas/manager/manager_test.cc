// The schema manager on a real folder, with generators that write small
// predictable trees.
#include "internal/schemas/manager/manager.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/peer/peer.h"

namespace qo::schemas::manager {
namespace {

namespace stdfs = std::filesystem;

// Writes, for every YAML document NAME.yaml of its input, the file the
// layout function gives (under models/); counts its calls.
class FakeGenerator final : public Interface {
 public:
  using Layout = std::function<std::map<std::string, std::string>(const std::string& name, const std::string& data)>;
  FakeGenerator(std::string language, Layout layout) : language_(std::move(language)), layout_(std::move(layout)) {}

  // Both entry points lead to Run and ignore the runner; they differ in the type they note, which
  // shows the branch Generate took.
  Result<fs::FsPtr> GenerateFromCRD(const ctx::Ctx& ctx, const fs::FsPtr& input, const SchemaRunner&) const override {
    return Run(ctx, input, "crd");
  }
  Result<fs::FsPtr> GenerateFromOpenAPI(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                        const SchemaRunner&) const override {
    return Run(ctx, input, "openapi");
  }
  std::string Language() const override { return language_; }

  int calls() const { return calls_.load(); }
  std::string last_type() const {
    std::lock_guard l(mu_);
    return last_type_;
  }
  // The next runs fail with `err`.
  void FailWith(std::string err) { fail_ = std::move(err); }
  // The next runs wait for their context to end and return its error.
  void WaitForCancel() { wait_ = true; }

 private:
  // Const like the interface methods that call it, which is why the counters and their mutex are
  // mutable.
  Result<fs::FsPtr> Run(const ctx::Ctx& ctx, const fs::FsPtr& input, const char* type) const {
    // Counted before the failure and wait branches, so a run that fails counts as well.
    calls_.fetch_add(1);
    {
      std::lock_guard l(mu_);
      last_type_ = type;
    }
    if (!fail_.empty()) return Fail(fail_);
    if (wait_) {
      // Blocks until the context ends, so a test using this needs a failing sibling generator or a
      // canceller; otherwise it hangs.
      ctx.Wait();
      return Fail(*ctx.Err());
    }
    auto out = fs::NewMemMapFs();
    bool any = false;
    auto entries = QO_TRY(input->ReadDir("."));
    for (const auto& e : entries) {
      if (!e.name.ends_with(".yaml")) continue;
      std::string data = QO_TRY(fs::ReadFile(*input, e.name));
      // Dropping five characters removes ".yaml": "bucket.yaml" gives the name "bucket".
      for (const auto& [path, content] : layout_(e.name.substr(0, e.name.size() - 5), data)) {
        QO_TRY(out->MkdirAll(fs::Dir(path), 0755));
        QO_TRY(fs::WriteFile(*out, path, content, 0644));
        any = true;
      }
    }
    // Without a document the result is a null tree, not an empty one, so Generate leaves the
    // language out of its outputs.
    if (!any) return fs::FsPtr();
    return out;
  }

  std::string language_;
  Layout layout_;
  mutable std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  mutable std::string last_type_;
  // Not guarded by mu_, although generator threads read it and wait_. Set both before Generate
  // starts.
  std::string fail_;
  bool wait_ = false;
};

// The ".schema.json" ending is what makes JSONBuildIndexSchema pick the files up. The content is
// the document's raw text, such as "B"; nothing here parses it.
std::shared_ptr<FakeGenerator> JSONGen() {
  return std::make_shared<FakeGenerator>("json", [](const std::string& n, const std::string& d) {
    return std::map<std::string, std::string>{{"models/" + n + ".schema.json", d}};
  });
}
// The path is nested so that __init__.py files are needed at four levels: models, io, acme and the
// name.
std::shared_ptr<FakeGenerator> PythonGen() {
  return std::make_shared<FakeGenerator>("python", [](const std::string& n, const std::string& d) {
    return std::map<std::string, std::string>{{"models/io/acme/" + n + "/v1.py", d}};
  });
}
// Go gets no post-processing, so its folder holds exactly what the layout returns.
std::shared_ptr<FakeGenerator> GoGen() {
  return std::make_shared<FakeGenerator>("go", [](const std::string& n, const std::string& d) {
    return std::map<std::string, std::string>{{"models/" + n + ".go", d}};
  });
}

class NoRunner final : public SchemaRunner {
 public:
  // The fake generators ignore their runner, so a call to this one shows up as a generator error.
  Status Generate(const ctx::Ctx&, const fs::FsPtr&, std::string_view, std::string_view, std::string_view,
                  const std::vector<std::string>&, const std::vector<GenerateOption>&) const override {
    return Fail("no container runs in these tests");
  }
};

// A source over in-memory documents whose ID, version and type the test sets.
class TestSource : public sources::Source {
 public:
  // The defaults suit most tests: version "v1" and type "crd", which selects GenerateFromCRD.
  TestSource(std::string id, std::map<std::string, std::string> docs, std::string version = "v1",
             std::string type = "crd")
      : id_(std::move(id)), version_(std::move(version)), type_(std::move(type)) {
    fs_ = fs::NewMemMapFs();
    for (const auto& [n, d] : docs) EXPECT_TRUE(fs::WriteFile(*fs_, n, d, 0644));
  }
  std::string ID() const override { return id_; }
  Result<fs::FsPtr> Resources(const ctx::Ctx&) override { return fs_; }
  sources::SourceType Type() const override { return type_; }
  Result<std::string> Version(const ctx::Ctx&) override { return version_; }
  // Changes the version alone; the documents stay, so Add has to react to the version itself.
  void SetVersion(std::string v) { version_ = std::move(v); }

 private:
  std::string id_, version_, type_;
  fs::FsPtr fs_;
};

class PackagedTestSource final : public sources::PackagedSource {
 public:
  PackagedTestSource(std::string id, std::map<std::string, fs::FsPtr> schemas)
      : id_(std::move(id)), schemas_(std::move(schemas)) {}
  std::string ID() const override { return id_; }
  // Fails the test when called: a package with models must not reach the generator branch, which
  // is where Generate asks for resources.
  Result<fs::FsPtr> Resources(const ctx::Ctx&) override {
    ADD_FAILURE() << "resources asked of a package with models";
    return fs::NewMemMapFs();
  }
  sources::SourceType Type() const override { return "crd"; }
  Result<std::string> Version(const ctx::Ctx&) override { return "sha256:abc"; }
  Result<std::map<std::string, fs::FsPtr>> Schemas() const override { return schemas_; }

 private:
  std::string id_;
  std::map<std::string, fs::FsPtr> schemas_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The .qo folder is named but not created, so a first generation has to make it.
    qo_ = fs::NewBasePathFs(fs::NewOsFs(), dir_.Path(".qo"));
  }
  Manager Make(std::vector<GeneratorPtr> gens) { return Manager(qo_, std::move(gens), std::make_shared<NoRunner>()); }
  std::string Read(const std::string& rel) { return dir_.Get(".qo/" + rel); }
  bool Has(const std::string& rel) { return stdfs::exists(dir_ / ".qo" / rel); }
  unsigned Mode(const std::string& rel) {
    struct stat st{};
    EXPECT_EQ(::stat(dir_.Path(".qo/" + rel).c_str(), &st), 0) << rel;
    // The mask drops the file type bits that st_mode also carries, leaving the permission bits to
    // compare.
    return st.st_mode & 07777;
  }
  // Modification times of everything below .qo.
  std::map<std::string, stdfs::file_time_type> Times() {
    // Keyed by path, so added and removed files make two results differ as well as rewritten ones.
    // The .qo folder itself is not an entry, so a file made and removed directly in it does not
    // show.
    std::map<std::string, stdfs::file_time_type> out;
    for (const auto& e : stdfs::recursive_directory_iterator(dir_ / ".qo")) {
      out[e.path().string()] = stdfs::last_write_time(e.path());
    }
    return out;
  }

  ctx::Ctx bg_ = ctx::Background();
  peer::TempDir dir_{"qo-schema-manager"};
  fs::FsPtr qo_;
};

TEST_F(ManagerTest, GenerateWritesModelsIndexPythonProjectAndLock) {
  auto json = JSONGen();
  auto py = PythonGen();
  Manager m = Make({json, py});
  TestSource apis("fs:///proj/apis", {{"bucket.yaml", "B"}, {"<queue>.yaml", "Q"}}, "h1");
  auto out = m.Generate(bg_, apis);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->size(), 2u);
  // value_or(true) turns a failed lookup into a test failure instead of a pass.
  EXPECT_FALSE(fs::Exists(*out->at("json"), "models/index.schema.json").value_or(true))
      << "the returned output is the generator's own";

  // json comes before python because Commit walks a sorted map. Within a folder names follow byte
  // order, so "<queue>" (0x3C) precedes "__init__.py" (0x5F), which precedes "bucket" (0x62).
  EXPECT_EQ(Read(".lock.json"),
            R"({"packages":{"fs:///proj/apis":"h1"},"files":{"fs:///proj/apis":["json/models/\u003cqueue\u003e.schema.json",)"
            R"("json/models/bucket.schema.json","json/models/index.schema.json","json/models/test.schema.json",)"
            R"("python/models/__init__.py","python/models/io/__init__.py",)"
            R"("python/models/io/acme/\u003cqueue\u003e/__init__.py","python/models/io/acme/\u003cqueue\u003e/v1.py",)"
            R"("python/models/io/acme/__init__.py","python/models/io/acme/bucket/__init__.py","python/models/io/acme/bucket/v1.py","python/pyproject.toml"]}})");
  // A new lock file gets 0600 from UpdateLock and the schema folder 0750 from Commit, while model
  // files get 0644 from WriteStaged.
  EXPECT_EQ(Mode(".lock.json"), 0600u);
  EXPECT_EQ(Mode("."), 0750u);
  EXPECT_EQ(Mode("json/models"), 0755u);
  EXPECT_EQ(Mode("json/models/bucket.schema.json"), 0644u);
  EXPECT_EQ(Mode("python/models/__init__.py"), 0644u);

  // The first index names the two generated schemas and not test.schema.json, which is written
  // after it.
  EXPECT_EQ(Read("json/models/index.schema.json"),
            R"({"anyOf":[{"$ref":"\u003cqueue\u003e.schema.json"},{"$ref":"bucket.schema.json"}]})");
  EXPECT_EQ(Read("json/models/test.schema.json"),
            R"({"properties":{"items":{"items":{"anyOf":[{"$ref":"io-morvane-dev-meta-v1alpha1-CompositionTest.schema.json"},)"
            R"({"$ref":"io-morvane-dev-meta-v1alpha1-E2ETest.schema.json"},)"
            R"({"$ref":"io-morvane-dev-meta-v1alpha1-OperationTest.schema.json"}]},"type":"array",)"
            R"("description":"Items is an array of test definitions."}}})");
  std::string pyproject = Read("python/pyproject.toml");
  EXPECT_EQ(pyproject.size(), 219u);
  EXPECT_EQ(pyproject,
            "[build-system]\nrequires = [\"hatchling\"]\nbuild-backend = \"hatchling.build\"\n\n"
            "[project]\nname = \"crossplane-models\"\nversion = \"0.0.0\"\nrequires-python = \">=3.11,<3.14\"\n\n"
            "[tool.hatch.build.targets.wheel]\npackages = [\"models\"]\n");
  // Type "crd" must lead to GenerateFromCRD, not to GenerateFromOpenAPI.
  EXPECT_EQ(json->last_type(), "crd");

  // The second JSON generation lists test.schema.json too, never the index.
  TestSource other("xpkg://acme/other", {{"zone.yaml", "Z"}});
  ASSERT_TRUE(m.Generate(bg_, other));
  // Four references: two from the first source, the test schema left by the first run, and the new
  // zone. This shows that the index is built from the merged folder.
  EXPECT_EQ(Read("json/models/index.schema.json"),
            R"({"anyOf":[{"$ref":"\u003cqueue\u003e.schema.json"},{"$ref":"bucket.schema.json"},)"
            R"({"$ref":"test.schema.json"},{"$ref":"zone.schema.json"}]})");
  EXPECT_EQ(Read("json/models/bucket.schema.json"), "B") << "other sources' models stay";
}

TEST_F(ManagerTest, AddSkipsCurrentSourcesAndWritesNothing) {
  auto json = JSONGen();
  Manager m = Make({json});
  TestSource a("a", {{"a.yaml", "A"}}, "v1");
  TestSource b("b", {{"b.yaml", "B"}}, "v1");
  ASSERT_TRUE(m.Add(bg_, a));
  // The second source also settles the index: after the first run it lacks test.schema.json, and
  // after the second it lists it. From here the same input gives the same bytes.
  ASSERT_TRUE(m.Add(bg_, b));
  EXPECT_EQ(json->calls(), 2);

  // Taken once both sources are recorded; the later comparisons cover the lock file as well as the
  // models.
  auto before = Times();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets a rewrite show in the times
  ASSERT_TRUE(m.Add(bg_, a));
  ASSERT_TRUE(m.Add(bg_, b));
  EXPECT_EQ(json->calls(), 2) << "current sources are not generated again";
  EXPECT_EQ(Times(), before) << "nothing was written";

  // Generating the last source again, with the same result, writes
  // nothing either.
  ASSERT_TRUE(m.Generate(bg_, b));
  // Generate ran the generator without consulting the lock. Nothing was written because
  // LayerDiffers found equal contents and the lock's text came out the same.
  EXPECT_EQ(json->calls(), 3);
  EXPECT_EQ(Times(), before);

  // A file another source produced, listed for `a`, is missing: `a` runs again.
  ASSERT_TRUE(stdfs::remove(dir_ / ".qo/json/models/b.schema.json"));
  // The list for b names the removed file, so SourceFilesIntact is false although the version
  // still matches.
  ASSERT_TRUE(m.Add(bg_, b)) << "b regenerates its own file";
  EXPECT_EQ(json->calls(), 4);
  // The list for a was taken before b ran and holds a.schema.json, the index and the test schema.
  // That last file comes from post-processing, yet losing it is enough to generate again.
  ASSERT_TRUE(stdfs::remove(dir_ / ".qo/json/models/test.schema.json"));
  ASSERT_TRUE(m.Add(bg_, a));
  EXPECT_EQ(json->calls(), 5);
  EXPECT_TRUE(Has("json/models/test.schema.json"));

  // A new version runs again.
  a.SetVersion("v2");
  ASSERT_TRUE(m.Add(bg_, a));
  // Sixth call: two first runs, one explicit Generate, two repairs and this version change.
  EXPECT_EQ(json->calls(), 6);
  auto lock = m.GetLock();
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->packages.at("a"), "v2");
}

TEST_F(ManagerTest, LockFileEdgeCases) {
  struct Case {
    std::string label;
    // Left unset it differs from an empty string: no lock file is an empty lock, while a zero-byte
    // one is an error.
    std::optional<std::string> lock;  // content before; nothing: no file
    bool add_ok;
    std::string error;
  };
  const Case cases[] = {
      {"no lock file", std::nullopt, true, ""},
      {"an empty object", "{}", true, ""},
      {"packages only, trailing text ignored", R"({"packages":{"x":"1"}} garbage)", true, ""},
      {"null lists", R"({"packages":null,"files":null})", true, ""},
      {"zero bytes", "", false, "failed to read schema lock file: unexpected end of JSON input"},
      {"wrong shape", R"({"packages":[]})", false,
       "failed to read schema lock file: json: cannot unmarshal \"packages\" that is not an object into the schema "
       "lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts without a schema folder, so no entry or model of an earlier case can affect
    // it.
    stdfs::remove_all(dir_ / ".qo");
    if (c.lock) dir_.Put(".qo/.lock.json", *c.lock);
    auto json = JSONGen();
    Manager m = Make({json});
    TestSource s("s", {{"s.yaml", "S"}});
    auto st = m.Add(bg_, s);
    if (!c.add_ok) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      // Add reads the lock before it generates, so a lock that cannot be read stops it before any
      // work is done.
      EXPECT_EQ(json->calls(), 0);
      EXPECT_EQ(Read(".lock.json"), *c.lock) << "the lock is left alone";
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    std::string lock = Read(".lock.json");
    // Only the start is compared, because the case with recorded packages keeps its entry "x"
    // beside the new "s".
    EXPECT_TRUE(lock.starts_with(R"({"packages":{)")) << lock;
    // The index comes first in the list: "index" sorts before "s" and "test".
    EXPECT_NE(lock.find(R"("files":{"s":["json/models/index.schema.json",)"), std::string::npos) << lock;
  }
}

TEST_F(ManagerTest, LockModeIsKeptAndEmptyOutputIsNull) {
  dir_.Put(".qo/.lock.json", "{}");
  // A mode other than the 0600 used for a new lock shows whether the rewrite keeps what it finds.
  ASSERT_EQ(::chmod(dir_.Path(".qo/.lock.json").c_str(), 0640), 0);
  auto json = JSONGen();
  Manager m = Make({json});
  // Run skips README.md, as it has no .yaml ending, and returns a null tree.
  TestSource nothing("empty", {{"README.md", "no documents"}});
  ASSERT_TRUE(m.Add(bg_, nothing));
  // Commit returns early on empty outputs, and the resulting empty list is written as null.
  EXPECT_EQ(Read(".lock.json"), R"({"packages":{"empty":"v1"},"files":{"empty":null}})");
  EXPECT_EQ(Mode(".lock.json"), 0640u);
  // The version matches here, but an empty file list is not intact, so Add goes on to Generate.
  ASSERT_TRUE(m.Add(bg_, nothing));
  EXPECT_EQ(json->calls(), 2) << "a source without models is generated every time";
  EXPECT_FALSE(Has("json"));
}

TEST_F(ManagerTest, PackagedModelsAreCopiedForEveryLanguage) {
  auto go = GoGen();
  // The one generator is for Go while the package ships kcl, so a kcl folder can come from the
  // package alone.
  Manager m = Make({go});
  auto kcl = fs::NewMemMapFs();
  ASSERT_TRUE(kcl->MkdirAll("models/v1", 0755));
  ASSERT_TRUE(fs::WriteFile(*kcl, "models/v1/bucket.k", "schema Bucket:", 0644));
  PackagedTestSource pkg("xpkg://acme/provider", {{"kcl", kcl}});
  auto out = m.Generate(bg_, pkg);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->size(), 1u);
  EXPECT_EQ(go->calls(), 0);
  EXPECT_EQ(Read("kcl/models/v1/bucket.k"), "schema Bucket:");
  // A single file is recorded, since kcl has no post-processing that would add more.
  EXPECT_EQ(Read(".lock.json"),
            R"({"packages":{"xpkg://acme/provider":"sha256:abc"},"files":{"xpkg://acme/provider":["kcl/models/v1/bucket.k"]}})");
}

TEST_F(ManagerTest, FailuresWriteNothing) {
  // A first generation that later runs must not disturb.
  {
    Manager m = Make({JSONGen(), GoGen()});
    TestSource first("first", {{"first.yaml", "F"}});
    ASSERT_TRUE(m.Generate(bg_, first));
  }
  const std::string lock_before = Read(".lock.json");
  // Compared after each case, so all of them must leave the first generation's files and times
  // alone.
  auto times_before = Times();

  struct Case {
    std::string label;
    std::function<std::vector<GeneratorPtr>()> gens;
    std::string type;
    std::string want;
  };
  const Case cases[] = {
      {"a generator fails, the other is cancelled",
       [] {
         // The slow generator ends only if the failure of the bad one cancels the group's context.
         // The expected message is the bad one's, so the first error must win over the
         // cancellation that follows it.
         auto bad = JSONGen();
         bad->FailWith("bad schema in bucket.yaml");
         auto slow = PythonGen();
         slow->WaitForCancel();
         return std::vector<GeneratorPtr>{slow, bad};
       },
       "crd", "bad schema in bucket.yaml"},
      {"an unknown source type", [] { return std::vector<GeneratorPtr>{JSONGen()}; }, "wsdl",
       "unsupported source type \"wsdl\""},
      {"python models without a models folder",
       [] {
         // Writing below src leaves no models folder, so finalizing python fails. json sorts first
         // and is already staged by then with a new schema; its folder must stay unchanged because
         // moves begin once every language is staged.
         return std::vector<GeneratorPtr>{
             JSONGen(), std::make_shared<FakeGenerator>("python", [](const std::string& n, const std::string& d) {
               return std::map<std::string, std::string>{{"src/" + n + ".py", d}};
             })};
       },
       "crd", "failed to finalize python schemas: stat models: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new Manager over the same folder, so what it knows of the first run comes from disk.
    Manager m = Make(c.gens());
    TestSource s("second", {{"bucket.yaml", "B"}}, "v1", c.type);
    auto out = m.Generate(bg_, s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.want);
    EXPECT_EQ(Read(".lock.json"), lock_before);
    EXPECT_EQ(Times(), times_before) << "no language folder changed";
  }
}

TEST_F(ManagerTest, CancelledRunsWriteNothing) {
  auto slow = JSONGen();
  slow->WaitForCancel();
  Manager m = Make({slow});
  auto [c, cancel] = ctx::WithCancel(bg_);
  // The generator returns only when its context ends, so this thread is what lets Generate finish.
  // The jthread joins itself at the end of the test.
  std::jthread canceller([cancel = std::move(cancel)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  TestSource s("s", {{"s.yaml", "S"}});
  auto out = m.Generate(c, s);
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ctx::kCanceled)) << out.error().Message();
  // The run fails while waiting for the generators, before Commit and UpdateVersion, so neither a
  // folder nor a lock may appear.
  EXPECT_FALSE(Has(".lock.json"));
  EXPECT_FALSE(Has("json"));
}

TEST_F(ManagerTest, InterruptedMovesAreRepaired) {
  Manager m = Make({JSONGen()});
  TestSource a("a", {{"a.yaml", "A"}});
  ASSERT_TRUE(m.Generate(bg_, a));
  // A run killed between moving the old folder aside and moving the new
  // one in, and one killed while assembling.
  stdfs::rename(dir_ / ".qo/json", dir_ / ".qo/.json.old.tmp-1-x");
  dir_.Put(".qo/.json.new.tmp-2-y/models/half.schema.json", "{");
  TestSource b("b", {{"b.yaml", "B"}});
  // Commit repairs the folder before it stages b. Without that the json folder would look missing,
  // and b's result would not contain a.schema.json.
  ASSERT_TRUE(m.Generate(bg_, b));
  EXPECT_EQ(Read("json/models/a.schema.json"), "A") << "the earlier models are back";
  EXPECT_EQ(Read("json/models/b.schema.json"), "B");
  EXPECT_FALSE(Has("json/models/half.schema.json"));
  for (const auto& e : stdfs::directory_iterator(dir_ / ".qo")) {
    std::string n = e.path().filename().string();
    // Any other entry means that a temporary folder was left behind, either by the simulated crash
    // or by this run's own move.
    EXPECT_TRUE(n == "json" || n == ".lock.json") << n;
  }
}

TEST_F(ManagerTest, ExistingInitFilesAndLaterWinners) {
  // Placed before the first generation, so the python folder exists while the lock has no entry
  // for it.
  dir_.Put(".qo/python/models/__init__.py", "VERSION = 1\n");
  Manager m = Make({PythonGen(), JSONGen()});
  TestSource a("a", {{"same.yaml", "first"}});
  // The same document name gives the same model path in both languages, which forces the two
  // sources to collide.
  TestSource b("b", {{"same.yaml", "second"}});
  ASSERT_TRUE(m.Generate(bg_, a));
  ASSERT_TRUE(m.Generate(bg_, b));
  // FinalizePythonSchemas fills in missing __init__.py files and must leave this one as it was
  // through both runs.
  EXPECT_EQ(Read("python/models/__init__.py"), "VERSION = 1\n");
  // The output of b is copied over the folder that a left, so the later generation wins at a
  // shared path.
  EXPECT_EQ(Read("python/models/io/acme/same/v1.py"), "second");
  EXPECT_EQ(Read("json/models/same.schema.json"), "second");
}

TEST_F(ManagerTest, ParallelAddsKeepEveryEntry) {
  Manager m = Make({JSONGen(), PythonGen()});
  constexpr int kSources = 12;
  std::vector<std::unique_ptr<TestSource>> srcs;
  for (int i = 0; i < kSources; ++i) {
    srcs.push_back(std::make_unique<TestSource>("src" + std::to_string(i),
                                                 std::map<std::string, std::string>{
                                                     {"kind" + std::to_string(i) + ".yaml", std::to_string(i)}}));
  }
  {
    // The inner block joins all threads when the vector is destroyed, so the lock is read after
    // the last Add.
    std::vector<std::jthread> threads;
    for (auto& s : srcs) {
      // The raw pointer is copied into the thread, because the loop's reference moves on to the
      // next source while the thread runs.
      threads.emplace_back([&, src = s.get()] { EXPECT_TRUE(m.Add(bg_, *src)); });
    }
  }
  auto lock = m.GetLock();
  ASSERT_TRUE(lock) << lock.error().Message();
  // Twelve entries must remain. If two updates read the lock before either had written it, one
  // entry would be lost.
  EXPECT_EQ(lock->packages.size(), static_cast<size_t>(kSources));
  std::string index = Read("json/models/index.schema.json");
  for (int i = 0; i < kSources; ++i) {
    // Each commit starts from the folder the previous one left, so the last index names all kinds.
    // Searching with the ending keeps "kind1" from matching "kind10" or "kind11".
    EXPECT_NE(index.find("kind" + std::to_string(i) + ".schema.json"), std::string::npos) << index;
    EXPECT_TRUE(Has("python/models/io/acme/kind" + std::to_string(i) + "/__init__.py"));
  }
  // Every source's list names files that exist, so nothing regenerates.
  for (auto& s : srcs) ASSERT_TRUE(m.Add(bg_, *s));
}

TEST_F(ManagerTest, MetaAPIsAreAddedOnce) {
  auto json = JSONGen();
  Manager m = Make({json});
  ASSERT_TRUE(GenerateSchema(bg_, m));
  // Goes through Add again and finds the version and the files as recorded, so the generator's
  // count stays at one.
  ASSERT_TRUE(GenerateSchema(bg_, m));
  EXPECT_EQ(json->calls(), 1);
  EXPECT_TRUE(Has("json/models/meta.dev.morvane.io_e2etests.schema.json"));
  auto lock = m.GetLock();
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->packages.contains("qo://apis"));
}

}  // namespace
}  // namespace qo::schemas::manager
