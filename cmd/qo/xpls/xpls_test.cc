// `qo xpls serve` driven by an editor's LSP client (vscode-jsonrpc over the
// process's standard streams).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/span/span.h"
#include "internal/xpkg/dep/cache/cache.h"
#include "lib/yaml/reader.h"
#include "lib/json/json.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::cmd::xpls {
namespace {

using json::Value;

// Gives Bucket two typed fields, so that a string in size is an error the server can only find
// through this schema.
constexpr std::string_view kCRD = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: buckets.example.org}
spec:
  group: example.org
  names: {kind: Bucket, plural: buckets}
  scope: Cluster
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              note: {type: string}
              size: {type: integer}
)";

// Line 3: a wrong field type behind a non-ASCII value ("😀" is two UTF-16
// units, "é" one).
constexpr std::string_view kBucket =
    "apiVersion: example.org/v1\nkind: Bucket\nmetadata: {name: b}\nspec: {note: \"\xF0\x9F\x98\x80\xC3\xA9\", size: "
    "\"big\"}\n";

// No definition in the folder covers this group and version, so the server can only warn about it.
// The warning marks the apiVersion value: it starts at character 12 and "example.org/v9" is 14
// long, hence 12 to 26.
constexpr std::string_view kThing = "apiVersion: example.org/v9\nkind: Thing\nmetadata: {name: t}\n";

// Runs the real binary behind a real client. A test describes the session as an array of steps,
// Drive hands it to a script run by node, and the script starts the server and prints one JSON
// line for each reply or published diagnostics. Two more lines close the output: the record of the
// exit, then the server's standard error. Each line of a reply or of diagnostics carries the index
// of its step.
class XplsServe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the program and the module are needed before any session can run. The lines below
    // dereference `node`, so the macro has to leave SetUp when either is absent.
    auto node = peer::FindProgram("node");
    std::string modules = peer::ToolsDir() + "/npm/node_modules";
    if (!node || !std::filesystem::exists(modules + "/vscode-jsonrpc/package.json")) {
      QO_PEER_UNAVAILABLE("node with vscode-jsonrpc (scripts/setup installs it into " + modules + ")");
    }
    node_ = *node;
    modules_ = modules;
    sandbox_.WriteFile("work/proj/crd.yaml", kCRD);
    sandbox_.WriteFile("work/proj/bucket.yaml", kBucket);
    sandbox_.WriteFile("work/proj/thing.yaml", kThing);
  }

  // An empty `rel` names the project folder itself, which is how the root of the session is given.
  std::string URI(std::string_view rel) const {
    return span::URIFromPath((sandbox_.WorkDir() / "proj" / rel).string()).str();
  }

  // Runs the client on `steps`; returns its output lines as values.
  // `peak_rss_kib`, when given, receives the client's peak resident set,
  // which covers the server's (its child).
  std::vector<Value> Drive(const Value& steps, std::vector<std::string> args = {"xpls", "serve"},
                           long* peak_rss_kib = nullptr) {
    // "stderr" asks the client to report the server's standard error as the last line of its
    // output. The tests rely on that place when they read out.back() or the last index.
    Value script{{"args", args}, {"steps", steps}, {"stderr", true}};
    auto path = sandbox_.WriteFile("script.json", script.dump());
    // The program is node, so the client script comes first among the arguments, then the server
    // binary and the path of the steps. NODE_PATH lets the script load vscode-jsonrpc from a
    // folder that is not above its own.
    auto r = sandbox_.Run({.args = {std::string(QO_TEST_SRCDIR_PATH) + "/testdata/client.js", cmdtest::QoBinary(),
                                    path.string()},
                           .env = {{"NODE_PATH", modules_}},
                           .program = node_});
    // These are EXPECT checks because an ASSERT cannot be used in a function that returns a value.
    // The run goes on after a failure, and the lines that were printed still reach the caller for
    // its own message.
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    if (peak_rss_kib != nullptr) *peak_rss_kib = r.peak_rss_kib;
    std::vector<Value> out;
    std::istringstream lines(r.stdout_text);
    for (std::string line; std::getline(lines, line);) {
      auto v = json::Parse(line);
      // A line that is not JSON fails the test and is left out, which shifts the index of every
      // later line. Callers that go by index therefore assert the number of lines first.
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(*v);
    }
    return out;
  }

  // Initializes at the folder and awaits the check of its metadata file: a
  // package's crossplane.yaml, or a project's morvane.yaml.
  Value Initialize(std::string_view metadata = "crossplane.yaml") const {
    // "await" lists the files whose diagnostics must arrive before the client takes the next step.
    // Without it the reply to a later step could come before the diagnostics of this one, and
    // comparing by index would not be stable.
    return {{"request", "initialize"}, {"params", {{"rootUri", URI("")}, {"capabilities", Value::object()}}},
            {"await", {URI(metadata)}}};
  }
  // With the default empty `await` the client waits for no diagnostics, which suits notifications
  // that publish none, such as "initialized", didClose and "exit".
  static Value Notify(std::string method, Value params, std::vector<std::string> await = {}) {
    return {{"notify", std::move(method)}, {"params", std::move(params)}, {"await", await}};
  }
  // The text travels in the message and need not equal the file on disk. The version is 1, so a
  // later change of the same document has to carry a higher one.
  Value Open(std::string_view rel, std::string_view text) const {
    return Notify("textDocument/didOpen",
                  {{"textDocument", {{"uri", URI(rel)}, {"languageId", "yaml"}, {"version", 1}, {"text", text}}}},
                  {URI(rel)});
  }
  // Builds one expected diagnostic. Lines and characters count from zero, characters are UTF-16
  // units and c2 lies just past the last marked one. Severity 1 is an error and 2 a warning, as
  // the protocol defines them.
  static Value D(int64_t line, int64_t c1, int64_t c2, int severity, std::string message) {
    return {{"range", {{"start", {{"line", line}, {"character", c1}}}, {"end", {{"line", line}, {"character", c2}}}}},
            {"severity", severity},
            {"source", "xpls"},
            {"message", std::move(message)}};
  }

  // A package as `qo dependency add` leaves it in the user's package
  // cache: under the name the project declares, whatever registry it was
  // pulled from.
  struct Package {
    // Registry and repository in one, for example "xpkg.morvane.io/acme/function-kcl".
    // CachePackages cuts it at the first and the last slash, so it needs at least one.
    std::string name;
    std::string version;
    std::string kind;
    // YAML texts of the definitions the package brings, empty for a package without any. The views
    // do not own their text, which has to outlive the call.
    std::vector<std::string_view> crds;
  };
  // Has to run before the command that reads the cache is started. A failed assertion in here only
  // leaves this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as
  // well.
  void CachePackages(const std::vector<Package>& packages) const {
    auto cache = xpkg::dep::cache::NewLocal((sandbox_.Home() / ".qo" / "cache").string());
    ASSERT_THAT(cache, IsOk());
    for (const Package& p : packages) {
      xpkg::ParsedPackage pkg;
      pkg.DepName = p.name;
      // The registry is what stands before the first slash, and the metadata name below is what
      // follows the last: "xpkg.morvane.io" and "function-kcl" for the package
      // xpkg.morvane.io/acme/function-kcl.
      pkg.Reg = p.name.substr(0, p.name.find('/'));
      pkg.Ver = p.version;
      // A SHA-256 digest is written as 64 hex digits, which is the length kept here.
      pkg.SHA = "sha256:" + std::string(64, 'a');
      pkg.Kind = p.kind;
      pkg.MetaObj = xpkg::Object({"meta.pkg.crossplane.io", "v1", p.kind},
                                 {{"apiVersion", "meta.pkg.crossplane.io/v1"},
                                  {"kind", p.kind},
                                  {"metadata", {{"name", p.name.substr(p.name.rfind('/') + 1)}}}});
      for (std::string_view text : p.crds) {
        auto crd = yaml::YAMLToJSON(text);
        ASSERT_THAT(crd, IsOk());
        pkg.Objs.push_back(xpkg::Object({"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}, *crd));
      }
      xpkg::Dependency dep;
      dep.package = p.name;
      // The constraint is the exact version, so the entry is stored for the very version the
      // package carries.
      dep.constraints = p.version;
      ASSERT_THAT((*cache)->Store(dep, &pkg), IsOk());
    }
    (*cache)->Close();
  }

  // WriteFile and ReadFile take paths from the sandbox root, where the project is work/proj, while
  // WorkDir() is already the work folder and needs only proj added.
  cmdtest::Sandbox sandbox_;
  std::string node_;
  std::string modules_;
};

// Follows one file through its three sources of truth: the text the editor opened, the edit made
// to it, and the file on disk. The disk copy keeps the wrong type throughout, so the error goes
// away with the edit in step 4 and returns with the save in step 5 and the watched change in step
// 8.
TEST_F(XplsServe, AnEditorSessionFromInitializeToExit) {
  Value steps = Value::array({
      Initialize(),
      Notify("initialized", Value::object()),
      Open("bucket.yaml", kBucket),
      Open("thing.yaml", kThing),
      // The fix: "big" becomes 3.
      Notify("textDocument/didChange",
             {{"textDocument", {{"uri", URI("bucket.yaml")}, {"version", 2}}},
              {"contentChanges", {{{"range", {{"start", {{"line", 3}, {"character", 26}}},
                                              {"end", {{"line", 3}, {"character", 31}}}}},
                                   {"text", "3"}}}}},
             {URI("bucket.yaml")}),
      // A save reads the folder from disk again, where the file still holds
      // the wrong type.
      Notify("textDocument/didSave", {{"textDocument", {{"uri", URI("bucket.yaml")}}}}, {URI("bucket.yaml")}),
      {{"request", "textDocument/hover"},
       {"params", {{"textDocument", {{"uri", URI("bucket.yaml")}}}, {"position", {{"line", 0}, {"character", 0}}}}}},
      Notify("textDocument/didClose", {{"textDocument", {{"uri", URI("bucket.yaml")}}}}),
      // A deleted file keeps no marks; the others of the batch get theirs.
      [&] {
        // In the protocol type 3 is a deleted file and type 2 a changed one. Both are awaited,
        // since one notification leads to two sets of diagnostics.
        Value v = Notify("workspace/didChangeWatchedFiles",
                         {{"changes", {{{"uri", URI("thing.yaml")}, {"type", 3}}, {{"uri", URI("bucket.yaml")}, {"type", 2}}}}},
                         {URI("thing.yaml"), URI("bucket.yaml")});
        // Asks the client to delete the file as part of this step, so that the disk agrees with
        // the notification. Deleting it in the test body would take it away before the session had
        // even opened it.
        v["remove"] = (sandbox_.WorkDir() / "proj" / "thing.yaml").string();
        return v;
      }(),
      {{"request", "shutdown"}},
      Notify("exit", nullptr),
  });
  std::vector<Value> out = Drive(steps);
  // The range counts UTF-16 units. The opening quote of note is at 13, its value takes 14 to 16
  // and the closing quote 17, so size begins at 20 and its value at 26. With its quotes "big" is
  // five long, which ends the range at 31. Counting bytes would move it three to the right.
  const Value wrong_type = Value::array(
      {D(3, 26, 31, 1, "spec.size in body must be of type integer: \"string\" (example.org/v1, Kind=Bucket)")});
  // Steps 1, 7 and 10 have no entry because they produce no line, and step 8 has two. The order of
  // the entries is part of what is checked.
  std::vector<Value> want = {
      {{"step", 0}, {"result", {{"capabilities", {{"textDocumentSync", 2}}}}}},
      {{"step", 0}, {"uri", URI("crossplane.yaml")}, {"diagnostics", Value::array()}},
      {{"step", 2}, {"uri", URI("bucket.yaml")}, {"diagnostics", wrong_type}},
      {{"step", 3},
       {"uri", URI("thing.yaml")},
       {"diagnostics", {D(0, 12, 26, 2, "no definition found for resource (example.org/v9, Kind=Thing)")}}},
      {{"step", 4}, {"uri", URI("bucket.yaml")}, {"diagnostics", Value::array()}},
      {{"step", 5}, {"uri", URI("bucket.yaml")}, {"diagnostics", wrong_type}},
      {{"step", 6}, {"error", {{"code", -32601}, {"message", "method not found: textDocument/hover"}}}},
      {{"step", 8}, {"uri", URI("thing.yaml")}, {"diagnostics", Value::array()}},
      {{"step", 8}, {"uri", URI("bucket.yaml")}, {"diagnostics", wrong_type}},
      {{"step", 9}, {"result", nullptr}},
  };
  // The two extra lines are the exit record and the standard error. This has to be an ASSERT,
  // because the loop and the accesses below index `out` without another check.
  ASSERT_EQ(out.size(), want.size() + 2) << Value(out).dump(1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i], want[i]) << i;
  const Value& end = out[want.size()];
  EXPECT_EQ(end["exit"], 0);
  EXPECT_EQ(end["messages"], Value::array());
  // The server itself asks the client to watch the folder's YAML files. Kind 7 is the protocol's
  // sum of created (1), changed (2) and deleted (4), so the deletion in step 8 is among the events
  // it asked for.
  EXPECT_EQ(end["registrations"],
            Value::array({{{"registrations",
                            {{{"id", "workspace/didChangeWatchedFiles-1"},
                              {"method", "workspace/didChangeWatchedFiles"},
                              {"registerOptions", {{"watchers", {{{"globPattern", "**/*.yaml"}, {"kind", 7}}}}}}}}}}}))
      << end.dump();
  // Without --verbose the debug lines stay out of standard error.
  EXPECT_EQ(out.back()["stderr"], "");
}

// An initialize the server cannot serve is answered with an error and the
// server stays for another; "exit" without "shutdown" ends with status 1;
// with --verbose the debug lines of dropped messages go to standard error.
TEST_F(XplsServe, FailedInitializeAndExitWithoutShutdown) {
  // The root with an https scheme is no folder, and the save names its document by a number
  // instead of an object. Neither may end the session, which the valid initialize after them
  // shows.
  Value steps = Value::array({
      {{"request", "initialize"}, {"params", {{"rootUri", "https://example.org/x"}, {"capabilities", Value::object()}}}},
      Notify("textDocument/didSave", {{"textDocument", 5}}),
      Initialize(),
      Notify("textDocument/didOpen", {{"textDocument", {{"uri", URI("missing.yaml")}}}}),
      Open("thing.yaml", kThing),
      Notify("exit", nullptr),
  });
  std::vector<Value> out = Drive(steps, {"xpls", "serve", "--verbose"});
  // The lines are the error, the reply to the second initialize, the diagnostics of
  // crossplane.yaml and of thing.yaml, the exit record and the standard error. The malformed save
  // and the open of missing.yaml add no line, only log entries.
  ASSERT_EQ(out.size(), 6u) << Value(out).dump(1);
  EXPECT_EQ(out[0]["error"]["message"], "initialize needs a \"rootUri\" naming a folder (a file URI)");
  EXPECT_EQ(out[1]["result"]["capabilities"]["textDocumentSync"], 2);
  EXPECT_EQ(out[3]["uri"], URI("thing.yaml"));
  EXPECT_EQ(out[4]["exit"], 1);
  std::string err = out[5]["stderr"].get<std::string>();
  EXPECT_NE(err.find("\"logger\":\"xpls\""), std::string::npos) << err;
  EXPECT_NE(err.find("failed to parse document save parameters"), std::string::npos) << err;
  EXPECT_NE(err.find("failed to validate nodes in workspace"), std::string::npos) << err;
  EXPECT_NE(err.find("exit notification received before shutdown"), std::string::npos) << err;
}

// The most a session may take of memory, the client's own included.
constexpr long kServePeakRSSKiB = 300 * 1024;

// A peer that sends header bytes and never a line end is cut off after one
// header line's worth, with the reason on standard error.
TEST_F(XplsServe, AHeaderWithoutLineEndEndsTheSession) {
  // The client sends 1 MiB 400 times, so 400 MiB with no line end. That is above the 300 MiB limit
  // on memory, so a server that kept the whole header would fail the last check, even if it ended
  // with the right message.
  long rss = 0;
  std::vector<Value> out =
      Drive(Value::array({Initialize(), {{"raw", std::string(1 << 20, 'a')}, {"repeat", 400}}}), {"xpls", "serve"}, &rss);
  ASSERT_EQ(out.size(), 4u) << Value(out).dump(1);
  EXPECT_EQ(out[0]["result"]["capabilities"]["textDocumentSync"], 2);
  EXPECT_EQ(out[2]["exit"], 1);
  std::string err = out[3]["stderr"].get<std::string>();
  EXPECT_NE(err.find("qo: error: header line longer than 65536 bytes\n"), std::string::npos) << err;
  // A measurement that was never taken would leave zero here and pass the upper limit unnoticed.
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, kServePeakRSSKiB) << "KiB";
}

// A second initialize, here at a root that climbs out of the project, is
// refused; the session goes on in the first folder.
TEST_F(XplsServe, ASecondInitializeIsRefused) {
  // Two steps up from proj lead through work to the sandbox root, where outside.yaml is written
  // next. The root is thus an existing folder with YAML in it, and the refusal cannot be put down
  // to a missing path.
  std::string climbing = URI("") + "/../../";
  sandbox_.WriteFile("outside.yaml", kThing);
  long rss = 0;
  Value steps = Value::array({
      Initialize(),
      {{"request", "initialize"}, {"params", {{"rootUri", climbing}, {"capabilities", Value::object()}}}},
      Open("thing.yaml", kThing),
      {{"request", "shutdown"}},
      Notify("exit", nullptr),
  });
  std::vector<Value> out = Drive(steps, {"xpls", "serve"}, &rss);
  ASSERT_EQ(out.size(), 7u) << Value(out).dump(1);
  // The code -32600 is JSON-RPC's "invalid request". Comparing the whole value also shows that the
  // reply carries no result beside the error.
  EXPECT_EQ(out[2], Value({{"step", 1}, {"error", {{"code", -32600}, {"message", "the server is already initialized"}}}}));
  EXPECT_EQ(out[3]["uri"], URI("thing.yaml"));
  // The one diagnostic is the warning that Thing has no definition, published under the URI of the
  // first folder, so the refused root did not replace it.
  EXPECT_EQ(out[3]["diagnostics"].size(), 1u);
  EXPECT_EQ(out[5]["exit"], 0);
  EXPECT_LT(rss, kServePeakRSSKiB) << "KiB";
}

// A folder of 50 MB of YAML is served in bounded memory; a file over
// 16 MiB is left out, and the debug lines say so.
TEST_F(XplsServe, ALargeWorkspaceIsBounded) {
  std::string doc;
  // Documents are added until the text reaches 100000 bytes, so the last one may carry it a little
  // beyond. Written to 500 files, that makes the 50 MB of the workspace.
  for (int i = 0; doc.size() < 100000; ++i) {
    doc += fmt::format("---\napiVersion: example.org/v1\nkind: Bucket\nmetadata:\n  name: b{}\n  labels:\n"
                       "    app: storage\n    tier: t{}\nspec:\n  note: \"bucket number {} of the workspace\"\n"
                       "  size: {}\n  tags: [a, b, c, d]\n",
                       i, i % 7, i, i);
  }
  // All files hold the same objects, so every name occurs 500 times in the workspace and the
  // server has to cope with the duplicates.
  for (int f = 0; f < 500; ++f) sandbox_.WriteFile(fmt::format("work/proj/many/f{:03}.yaml", f), doc);
  {
    // The stream lives in a block of its own, because its destructor writes out the last buffered
    // bytes. They have to be on disk before the server reads the folder.
    std::ofstream big(sandbox_.WorkDir() / "proj/big.yaml");
    // Two characters, 1021 more and the line end make 1024 bytes, so 17 * 1024 lines give 17 MiB,
    // just above the limit of 16 MiB. Every line is a YAML comment, so size is the only thing that
    // sets this file apart.
    std::string line = "# " + std::string(1021, 'x') + "\n";
    for (int i = 0; i < 17 * 1024; ++i) big << line;
  }
  long rss = 0;
  Value steps = Value::array({Initialize(), Open("many/f000.yaml", doc), {{"request", "shutdown"}}, Notify("exit", nullptr)});
  std::vector<Value> out = Drive(steps, {"xpls", "serve", "--verbose"}, &rss);
  // The failure texts are cut to 4000 characters, as the output and the log can be very long with
  // this many files.
  ASSERT_EQ(out.size(), 6u) << Value(out).dump(1).substr(0, 4000);
  EXPECT_EQ(out[0]["result"]["capabilities"]["textDocumentSync"], 2);
  EXPECT_EQ(out[2]["uri"], URI("many/f000.yaml"));
  EXPECT_EQ(out[4]["exit"], 0);
  std::string err = out[5]["stderr"].get<std::string>();
  // "file left out" does not occur within "files left out", so this check and the third one below
  // need two different log lines. The check between them makes sure the large file is named by its
  // path.
  EXPECT_NE(err.find("file left out of the workspace"), std::string::npos) << err.substr(0, 4000);
  EXPECT_NE(err.find((sandbox_.WorkDir() / "proj/big.yaml").string()), std::string::npos) << err.substr(0, 4000);
  EXPECT_NE(err.find("files left out of the workspace"), std::string::npos) << err.substr(0, 4000);
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, kServePeakRSSKiB) << "KiB";
}

// The definition that the cached function package carries. Its schema asks for an object and
// nothing more.
constexpr std::string_view kInputCRD = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: inputs.kcl.fn.example.org}
spec:
  group: kcl.fn.example.org
  names: {kind: KCLInput, plural: inputs}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object}}
)";

// Line 6: the constraint no cached version satisfies.
constexpr std::string_view kMeta = R"(apiVersion: meta.pkg.crossplane.io/v1
kind: Configuration
metadata: {name: platform}
spec:
  dependsOn:
  - function: xpkg.morvane.io/acme/function-kcl
    version: '>=v9.0.0'
)";

// Line 7: a step whose function is no dependency.
constexpr std::string_view kComposition = R"(apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata: {name: buckets}
spec:
  compositeTypeRef: {apiVersion: example.org/v1, kind: XBucket}
  pipeline:
  - step: render
    functionRef: {name: acme-function-other}
)";

// Package metadata and a composition, checked against a function package
// in the user's package cache; each fix clears its diagnostic.
TEST_F(XplsServe, DependenciesAreCheckedAgainstThePackageCache) {
  sandbox_.WriteFile("work/proj/crossplane.yaml", kMeta);
  sandbox_.WriteFile("work/proj/composition.yaml", kComposition);
  ASSERT_NO_FATAL_FAILURE(CachePackages({{"xpkg.morvane.io/acme/function-kcl", "v0.1.0", "Function", {kInputCRD}}}));

  // Replaces characters c1 to c2 of one line and awaits the new diagnostics. The version is fixed
  // at 2, so each document can be changed once in a session.
  auto change = [&](std::string_view rel, int64_t line, int64_t c1, int64_t c2, std::string text) {
    return Notify("textDocument/didChange",
                  {{"textDocument", {{"uri", URI(rel)}, {"version", 2}}},
                   {"contentChanges", {{{"range", {{"start", {{"line", line}, {"character", c1}}},
                                                   {"end", {{"line", line}, {"character", c2}}}}},
                                        {"text", text}}}}},
                  {URI(rel)});
  };
  Value steps = Value::array({
      Initialize(),
      Open("composition.yaml", kComposition),
      change("composition.yaml", 7, 38, 43, "kcl"),
      change("crossplane.yaml", 6, 17, 20, "0.1"),
      {{"request", "shutdown"}},
      Notify("exit", nullptr),
  });
  std::vector<Value> out = Drive(steps);
  Value none = Value::array();
  // Written out in full because this diagnostic has no severity, which D would always add. Its
  // range, 13 to 23, takes in the quotes around the constraint.
  Value version = {{"range", {{"start", {{"line", 6}, {"character", 13}}}, {"end", {{"line", 6}, {"character", 23}}}}},
                   {"source", "xpls"},
                   {"message", "Version matching >=v9.0.0 does not exist locally. Please run `qo dep update-cache` to fix."}};
  std::vector<Value> want = {
      {{"step", 0}, {"result", {{"capabilities", {{"textDocumentSync", 2}}}}}},
      {{"step", 0}, {"uri", URI("crossplane.yaml")}, {"diagnostics", {version}}},
      {{"step", 1},
       {"uri", URI("composition.yaml")},
       {"diagnostics", {D(7, 24, 43, 2, "package does not depend on function \"acme-function-other\"")}}},
      {{"step", 2}, {"uri", URI("composition.yaml")}, {"diagnostics", none}},
      {{"step", 3}, {"uri", URI("crossplane.yaml")}, {"diagnostics", none}},
      {{"step", 4}, {"result", nullptr}},
  };
  ASSERT_EQ(out.size(), want.size() + 2) << Value(out).dump(1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i], want[i]) << i;
  EXPECT_EQ(out[want.size()]["exit"], 0);
}

// A step calling a function the package does not depend on is warned of
// whatever the version of the package metadata.
TEST_F(XplsServe, CompositionStepsAreCheckedWithEitherMetadataVersion) {
  for (std::string version : {"v1", "v1alpha1"}) {
    SCOPED_TRACE(version);
    sandbox_.WriteFile("work/proj/crossplane.yaml", "apiVersion: meta.pkg.crossplane.io/" + version +
                                                        "\nkind: Configuration\nmetadata: {name: platform}\n"
                                                        "spec: {}\n");
    sandbox_.WriteFile("work/proj/composition.yaml", kComposition);
    Value initialize = Initialize();
    // Nothing is awaited for the metadata, so the test does not depend on whether or when its
    // diagnostics are published.
    initialize["await"] = Value::array();
    Value steps = Value::array({
        initialize,
        Open("composition.yaml", kComposition),
        {{"request", "shutdown"}},
        Notify("exit", nullptr),
    });
    std::vector<Value> out = Drive(steps);
    Value composition;
    // As the metadata's diagnostics are not awaited, the composition's line has no fixed index and
    // is looked up by URI. Lines without a "uri" yield an empty string and are passed over. If
    // none matches, the value stays null and the comparison fails.
    for (const Value& v : out) {
      if (v.value("uri", "") == URI("composition.yaml")) composition = v;
    }
    EXPECT_EQ(composition,
              Value({{"step", 1},
                     {"uri", URI("composition.yaml")},
                     {"diagnostics", {D(7, 24, 43, 2, "package does not depend on function \"acme-function-other\"")}}}))
        << Value(out).dump(1);
  }
}

// The manifest keeps unknown fields, so any object nested in it is accepted. The name in
// providerConfigRef has to be a string, which is the one rule kObject breaks.
constexpr std::string_view kObjectCRD = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: objects.kubernetes.crossplane.io}
spec:
  group: kubernetes.crossplane.io
  names: {kind: Object, plural: objects}
  scope: Cluster
  versions:
  - name: v1alpha2
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            required: [forProvider]
            properties:
              forProvider:
                type: object
                properties:
                  manifest: {type: object, x-kubernetes-preserve-unknown-fields: true}
              providerConfigRef:
                type: object
                properties:
                  name: {type: string}
)";

// Describes the input of the composition's dummy step. Its response accepts any object, so the
// empty one given there is valid.
constexpr std::string_view kDummyInputCRD = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: responses.dummy.fn.crossplane.io}
spec:
  group: dummy.fn.crossplane.io
  names: {kind: Response, plural: responses}
  scope: Namespaced
  versions:
  - name: v1beta1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          response: {type: object, x-kubernetes-preserve-unknown-fields: true}
)";

// A project as its author makes it: dependencies declared under their
// public names and pulled through a mirror, an XRD generated from an
// example, an embedded go-templating function, and a composition calling
// them all and one function the project does not have.
constexpr std::string_view kProject = R"(apiVersion: meta.dev.morvane.io/v2alpha1
kind: Project
metadata:
  name: platform
spec:
  repository: xpkg.morvane.io/acme/platform
  dependsOn:
  - apiVersion: pkg.crossplane.io/v1
    kind: Provider
    package: xpkg.crossplane.io/crossplane-contrib/provider-kubernetes
    version: v0.15.0
  - apiVersion: pkg.crossplane.io/v1
    kind: Function
    package: xpkg.crossplane.io/crossplane-contrib/function-dummy
    version: v0.4.1
  - function: xpkg.crossplane.io/crossplane-contrib/function-auto-ready
    version: v0.5.0
  schemas:
    languages: [json]
  imageConfig:
  - matchImages:
    - type: Prefix
      prefix: xpkg.crossplane.io
    rewriteImage:
      prefix: localhost:5999/mirror
)";

// The source of the XRD: the command derives the field types from these values, and subnets: 3
// becomes a number, the type named in the error expected for the broken file.
constexpr std::string_view kNetworkExample = R"(apiVersion: platform.acme.io/v1alpha1
kind: Network
metadata:
  name: example
  namespace: default
spec:
  region: eu-west-1
  subnets: 3
)";

// Apart from its name it differs from the example in subnets alone, where a word takes the place
// of the number, so one error is expected.
constexpr std::string_view kBrokenNetwork = R"(apiVersion: platform.acme.io/v1alpha1
kind: Network
metadata:
  name: broken
  namespace: default
spec:
  region: eu-west-1
  subnets: three
)";

// A step names a function by its package path without the registry and with a dash for the slash:
// crossplane-contrib/function-dummy becomes crossplane-contrib-function-dummy. The first two are
// dependencies of the project, the third is not.
constexpr std::string_view kNetworkComposition = R"(apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata:
  name: networks.platform.acme.io
spec:
  compositeTypeRef:
    apiVersion: platform.acme.io/v1alpha1
    kind: Network
  mode: Pipeline
  pipeline:
  - step: dummy
    functionRef:
      name: crossplane-contrib-function-dummy
    input:
      apiVersion: dummy.fn.crossplane.io/v1beta1
      kind: Response
      response: {}
  - step: ready
    functionRef:
      name: crossplane-contrib-function-auto-ready
  - step: patch
    functionRef:
      name: crossplane-contrib-function-patch-and-transform
)";

// The unquoted 7 is an integer in YAML, where the provider's definition wants a string.
constexpr std::string_view kObject = R"(apiVersion: kubernetes.crossplane.io/v1alpha2
kind: Object
metadata:
  name: namespace
spec:
  forProvider:
    manifest: {apiVersion: v1, kind: Namespace}
  providerConfigRef:
    name: 7
)";

TEST_F(XplsServe, AProjectWithMirroredDependenciesAndAnEmbeddedFunction) {
  // The project alone, without the fixture's files.
  for (const char* f : {"crd.yaml", "bucket.yaml", "thing.yaml"}) {
    std::filesystem::remove(sandbox_.WorkDir() / "proj" / f);
  }
  // The cache is filled first because the function command below and then the server both read the
  // dependencies from it.
  ASSERT_NO_FATAL_FAILURE(CachePackages({
      {"xpkg.crossplane.io/crossplane-contrib/provider-kubernetes", "v0.15.0", "Provider", {kObjectCRD}},
      {"xpkg.crossplane.io/crossplane-contrib/function-dummy", "v0.4.1", "Function", {kDummyInputCRD}},
      {"xpkg.crossplane.io/crossplane-contrib/function-auto-ready", "v0.5.0", "Function", {}},
  }));
  sandbox_.WriteFile("work/proj/morvane.yaml", kProject);
  sandbox_.WriteFile("work/proj/examples/networks/example.yaml", kNetworkExample);
  sandbox_.WriteFile("work/proj/apis/networks/composition.yaml", kNetworkComposition);
  std::string proj = (sandbox_.WorkDir() / "proj").string();
  // Has to come before the session, since no other file defines Network and the server would have
  // no schema to check the examples against. The path is relative to `dir`.
  auto xrd = sandbox_.Run({.args = {"xrd", "generate", "examples/networks/example.yaml"}, .dir = proj});
  ASSERT_EQ(xrd.exit_code, 0) << xrd.Describe();
  // The embedded function, made the composition's first step; the pinned
  // dependencies are taken from the cache, without the mirror.
  auto fn = sandbox_.Run({.args = {"function", "generate", "compose", "apis/networks/composition.yaml"}, .dir = proj});
  ASSERT_EQ(fn.exit_code, 0) << fn.Describe();
  ASSERT_TRUE(std::filesystem::exists(sandbox_.WorkDir() / "proj/functions/compose/01-compose.yaml.gotmpl"));
  // The command has inserted a step, so the file no longer equals kNetworkComposition. The text is
  // read back both to open it in the editor and to work out the range of the expected warning,
  // whose line has moved.
  auto composition = sandbox_.ReadFile("work/proj/apis/networks/composition.yaml");
  ASSERT_TRUE(composition);
  // This is the name under which the server must know the embedded function. The composition's
  // entry in `want` holds one warning, for another step, so this name has to resolve without a
  // package in the cache.
  ASSERT_THAT(*composition, ::testing::HasSubstr("functionRef:\n      name: acme-platformcompose\n"));
  sandbox_.WriteFile("work/proj/examples/networks/broken.yaml", kBrokenNetwork);
  sandbox_.WriteFile("work/proj/resources/namespace.yaml", kObject);

  Value steps = Value::array({
      Initialize("morvane.yaml"),
      Open("examples/networks/broken.yaml", kBrokenNetwork),
      Open("examples/networks/example.yaml", kNetworkExample),
      Open("apis/networks/composition.yaml", *composition),
      Open("resources/namespace.yaml", kObject),
      {{"request", "shutdown"}},
      Notify("exit", nullptr),
  });
  std::vector<Value> out = Drive(steps);
  // A diagnostic on the value of the first `entry` ("key: value", on one
  // line of ASCII text) of `text`.
  auto on = [](std::string_view text, std::string_view entry, int severity, std::string message) {
    size_t at = text.find(entry);
    EXPECT_NE(at, std::string_view::npos) << entry;
    // A missing entry has already failed the test. The null value only avoids arithmetic on npos
    // and cannot equal a real diagnostic.
    if (at == std::string_view::npos) return Value();
    size_t value = at + entry.find(": ") + 2;
    size_t line_start = text.rfind('\n', at) + 1;  // npos + 1 is the first line
    auto line = static_cast<int64_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    auto c1 = static_cast<int64_t>(value - line_start);
    return D(line, c1, c1 + static_cast<int64_t>(at + entry.size() - value), severity, std::move(message));
  };
  // The example and the project file are expected to be free of marks, which shows that the
  // generated XRD accepts its own source and that each declared version is found in the cache.
  std::vector<Value> want = {
      {{"step", 0}, {"result", {{"capabilities", {{"textDocumentSync", 2}}}}}},
      {{"step", 0}, {"uri", URI("morvane.yaml")}, {"diagnostics", Value::array()}},
      {{"step", 1},
       {"uri", URI("examples/networks/broken.yaml")},
       {"diagnostics",
        {on(kBrokenNetwork, "subnets: three", 1,
            "spec.subnets in body must be of type number: \"string\" (platform.acme.io/v1alpha1, Kind=Network)")}}},
      {{"step", 2}, {"uri", URI("examples/networks/example.yaml")}, {"diagnostics", Value::array()}},
      {{"step", 3},
       {"uri", URI("apis/networks/composition.yaml")},
       {"diagnostics",
        {on(*composition, "name: crossplane-contrib-function-patch-and-transform", 2,
            "package does not depend on function \"crossplane-contrib-function-patch-and-transform\"")}}},
      {{"step", 4},
       {"uri", URI("resources/namespace.yaml")},
       {"diagnostics",
        {on(kObject, "name: 7", 1,
            "spec.providerConfigRef.name in body must be of type string: \"integer\" "
            "(kubernetes.crossplane.io/v1alpha2, Kind=Object)")}}},
      {{"step", 5}, {"result", nullptr}},
  };
  ASSERT_EQ(out.size(), want.size() + 2) << Value(out).dump(1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i], want[i]) << i;
  EXPECT_EQ(out[want.size()]["exit"], 0);
}

}  // namespace
}  // namespace qo::cmd::xpls

