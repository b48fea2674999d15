/*
 * Runs the workspace over small folders of YAML and compares the resulting View, the status and
 * the printed warnings with what is expected. Apart from the test of the read limits, the path is
 * the same: a map of path to text becomes an in-memory file system, ParseTree builds a workspace
 * over it and parses, and small helpers flatten parts of the View into maps and lists that compare
 * easily. The limits test works in a temporary folder of the operating system, as it needs a FIFO.
 * The tests that reparse or write start from a parsed workspace, because both build on the state
 * that Parse left in the View.
 */
#include "internal/xpkg/workspace/workspace.h"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/qoterm/writer.h"
#include "internal/span/span.h"
#include "lib/fs/fs.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::xpkg::workspace {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Files = std::map<std::string, std::string>;

// Failures are reported with EXPECT rather than ASSERT, since gtest's ASSERT macros return without
// a value and so cannot be used in a function that returns one. A setup step that fails marks the
// test as failed but still hands back the file system.
fs::FsPtr MemFs(const Files& files) {
  fs::FsPtr mem = fs::NewMemMapFs();
  for (const auto& [path, text] : files) {
    EXPECT_THAT(mem->MkdirAll(fs::Dir(path), 0755), IsOk());
    EXPECT_THAT(fs::WriteFile(*mem, path, text, 0644), IsOk());
  }
  return mem;
}

// What one run of Parse left behind. `ws` is null when the workspace could not be built, so tests
// check it, or a status that must be OK, before using it. `status` is the result of Parse itself,
// kept unchecked so that a test can expect an error.
struct Parsed {
  std::unique_ptr<Workspace> ws;
  Status status;
  std::string warnings;
};

// Builds a workspace over `fsys`, parses it once and captures what was printed. The printer writes
// into a buffer shared with this function, which is how the warnings can be read back as text
// after the parse.
Parsed ParseTree(fs::FsPtr fsys, bool permissive, std::string root = "/") {
  auto out = std::make_shared<qoterm::BufferWriter>();
  std::vector<Option> opts{WithFS(std::move(fsys)),
                           WithPrinter(qoterm::NewPrinter(out, qoterm::DiscardWriter(), "default", false))};
  if (permissive) opts.push_back(WithPermissiveParser());
  auto ws = Workspace::New(std::move(root), opts);
  EXPECT_THAT(ws, IsOk());
  // The failed status goes with the null workspace, so a caller that only looks at the status does
  // not take this for a successful parse.
  if (!ws) return {nullptr, Fail("no workspace"), ""};
  Parsed p{std::move(*ws), Ok(), ""};
  p.status = p.ws->Parse(ctx::Background());
  // The text is copied once Parse is done; warnings from a later ParseFile on the same workspace
  // do not show up in `warnings`.
  p.warnings = out->Text();
  return p;
}

// "Kind/name" of every node, with the file it came from.
std::map<std::string, std::string> NodeFiles(const View& v) {
  // The version and group are not part of the key, so nodes that differ only there fall together
  // and the last one in the order of the node map stays. Cases with such nodes must look at
  // Nodes() directly.
  std::map<std::string, std::string> out;
  for (const auto& [id, node] : v.Nodes()) out[id.gvk.kind + "/" + id.name] = node->GetFileName();
  return out;
}

// Four lines of YAML, followed by `rest` at the top level. `rest` must therefore start at column 1
// and end with a newline; the text then ends with a newline too, and a "---\n" can be appended to
// start another document. The values are inserted unquoted.
std::string Obj(std::string_view api, std::string_view kind, std::string_view name, std::string_view rest = "") {
  return fmt::format("apiVersion: {}\nkind: {}\nmetadata:\n  name: {}\n{}", api, kind, name, rest);
}

const std::string kConfigMap = Obj("v1", "ConfigMap", "cm");
// The exact layout matters: the test of node positions expects the functionRef name at a fixed
// line and column, so adding or reindenting a line here shifts those numbers.
const std::string kPipelineComposition =
    Obj("apiextensions.crossplane.io/v1", "Composition", "comp",
        "spec:\n  compositeTypeRef: {apiVersion: a.example.io/v1, kind: XA}\n  mode: Pipeline\n  pipeline:\n"
        "  - step: one\n    functionRef:\n      name: fn\n");
const std::string kConfiguration = Obj("meta.pkg.crossplane.io/v1", "Configuration", "cfg");
const std::string kProject =
    Obj("meta.dev.morvane.io/v2alpha1", "Project", "proj", "spec:\n  repository: xpkg.example.io/acme/proj\n");

// One folder and all that is expected of parsing it. Expectations left out are checked as empty,
// not skipped: a case without `warnings` demands that nothing was printed, and one without `nodes`
// that the view holds none.
struct ParseCase {
  std::string label;
  Files files;
  bool permissive = false;
  // The error of Parse, exact; empty for success.
  std::string error;
  // "Kind/name" to the file of the node.
  std::map<std::string, std::string> nodes;
  // Lines the printer received, in order.
  std::vector<std::string> warnings;
  // Optional further checks for what the fields above cannot express; runs last, also after a
  // failed comparison of the nodes or warnings.
  std::function<void(const View&)> check;
};

// Splits at newlines without a trailing empty entry: "a\nb\n" gives {"a", "b"}, as does "a\nb".
// Blank lines in between are kept as empty strings, so an unexpected blank line of output fails a
// comparison.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline runs to the end of the text; `at` then becomes size + 1, which
    // ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

TEST(WorkspaceParse, Cases) {
  const std::vector<ParseCase> cases = {
      {.label = "only .yaml files outside .github are read",
       .files = {{"/a.yaml", kConfigMap},
                 {"/b.yml", Obj("v1", "ConfigMap", "yml")},
                 {"/c.YAML", Obj("v1", "ConfigMap", "upper")},
                 {"/.github/workflows/ci.yaml", Obj("v1", "ConfigMap", "github")},
                 {"/sub/.github.yaml", Obj("v1", "ConfigMap", "dotfile")}},
       .nodes = {{"ConfigMap/cm", "/a.yaml"}, {"ConfigMap/dotfile", "/sub/.github.yaml"}}},
      {.label = "a document without kind is skipped with a warning, the rest of the file parses",
       .files = {{"/a.yaml", "foo: bar\n---\n" + kConfigMap + "---\n---\n- just\n- a list\n"}},
       .nodes = {{"ConfigMap/cm", "/a.yaml"}},
       .warnings = {"WARNING: ignoring document 1 in file a.yaml: missing 'kind' field, not a Kubernetes object",
                    "WARNING: ignoring document 4 in file a.yaml: missing 'kind' field, not a Kubernetes object"}},
      {.label = "a syntax error fails the parse after every file was read",
       .files = {{"/a.yaml", "a: [b\n"}, {"/b.yaml", kConfigMap}},
       .error = "failed to parse file a.yaml: yaml: line 1: did not find expected ',' or ']'",
       .nodes = {{"ConfigMap/cm", "/b.yaml"}}},
      {.label = "permissive parsing skips a file that does not parse",
       .files = {{"/a.yaml", "a: [b\n"}, {"/b.yaml", kConfigMap}},
       .permissive = true,
       .nodes = {{"ConfigMap/cm", "/b.yaml"}},
       .warnings = {"WARNING: ignoring file /a.yaml: yaml: line 1: did not find expected ',' or ']'"}},
      {.label = "failures of several files are aggregated",
       .files = {{"/a.yaml", Obj("apiextensions.crossplane.io/v1", "Composition", "c1", "spec:\n  mode: Resources\n")},
                 {"/b.yaml", Obj("apiextensions.crossplane.io/v1", "Composition", "c2", "spec: {}\n")}},
       .error = "[failed to parse file a.yaml: unknown Composition mode, "
                "failed to parse file b.yaml: pipeline in Composition is malformed]"},
      {.label = "failures of several documents of one file are aggregated under the file",
       .files = {{"/a.yaml", Obj("apiextensions.crossplane.io/v1", "Composition", "c1", "spec:\n  mode: Resources\n") +
                                 "---\n" + kConfigMap + "---\n" +
                                 Obj("apiextensions.crossplane.io/v1", "Composition", "c2", "spec: {}\n")}},
       .error = "failed to parse file a.yaml: [unknown Composition mode, pipeline in Composition is malformed]",
       .nodes = {{"ConfigMap/cm", "/a.yaml"}}},
      {.label = "permissive parsing names the document of a file of several",
       .files = {{"/a.yaml", kConfigMap + "---\n" +
                                 Obj("apiextensions.crossplane.io/v1", "Composition", "c1", "spec:\n  mode: Resources\n")},
                 {"/b.yaml", Obj("apiextensions.crossplane.io/v1", "Composition", "c2", "spec: {}\n")}},
       .permissive = true,
       .nodes = {{"ConfigMap/cm", "/a.yaml"}},
       .warnings = {"WARNING: ignoring document 2 in file /a.yaml: unknown Composition mode",
                    "WARNING: ignoring file /b.yaml: pipeline in Composition is malformed"}},
      {.label = "the later of two equal objects in walk order wins",
       .files = {{"/b/x.yaml", kConfigMap}, {"/a.yaml", kConfigMap}, {"/c.yaml", Obj("v2", "ConfigMap", "cm")}},
       .nodes = {{"ConfigMap/cm", "/c.yaml"}},
       .check =
           [](const View& v) {
             // Same name, other version: two nodes.
             EXPECT_EQ(v.Nodes().size(), 2u);
             // NodeFiles merges the v1 and v2 objects under "ConfigMap/cm", so the v1 node is
             // looked up by its full identity. Its apiVersion "v1" has no slash, hence the empty
             // group. "/a.yaml" is walked before "/b/x.yaml", which therefore supplies the node.
             EXPECT_EQ(v.Nodes().at({"cm", {"", "v1", "ConfigMap"}})->GetFileName(), "/b/x.yaml");
             // Every file records the identities parsed from it.
             for (const char* path : {"/a.yaml", "/b/x.yaml"}) {
               // "/a.yaml" keeps its identity in the list although its node lost its place in the
               // view to the one from "/b/x.yaml".
               EXPECT_THAT(v.FileDetails().at(span::URIFromPath(path)).NodeIDs,
                           ElementsAre(NodeIdentifier{"cm", {"", "v1", "ConfigMap"}}));
             }
           }},
      {.label = "compositions: pipelines, other modes and ones that are not compositions by type",
       .files = {{"/a.yaml", kPipelineComposition},
                 {"/b.yaml", Obj("apiextensions.crossplane.io/v1", "Composition", "typed-wrong", "spec: oops\n")},
                 {"/c.yaml", Obj("apiextensions.crossplane.io/v1", "Composition", "no-mode",
                                 "spec:\n  pipeline: []\n")}},
       .nodes = {{"Composition/comp", "/a.yaml"},
                 {"Composition/typed-wrong", "/b.yaml"},
                 {"Composition/no-mode", "/c.yaml"}}},
      {.label = "a composition whose pipeline is null is malformed",
       .files = {{"/a.yaml", Obj("apiextensions.crossplane.io/v1", "Composition", "c",
                                 "spec:\n  mode: Pipeline\n  pipeline: null\n")}},
       .error = "failed to parse file a.yaml: pipeline in Composition is malformed"},
      {.label = "composite resource definitions map composite kinds to claim kinds",
       .files = {{"/apis/claim.yaml", Obj("apiextensions.crossplane.io/v1", "CompositeResourceDefinition",
                                          "xbuckets.a.example.io",
                                          "spec:\n  group: a.example.io\n  names: {kind: XBucket, plural: xbuckets}\n"
                                          "  claimNames: {kind: Bucket, plural: buckets}\n  versions:\n"
                                          "  - {name: v1alpha1, referenceable: false}\n"
                                          "  - {name: v1beta1, referenceable: true}\n"
                                          "  - {name: v1, referenceable: false}\n")},
                 {"/apis/noclaim.yaml",
                  Obj("apiextensions.crossplane.io/v1", "CompositeResourceDefinition", "xnets.a.example.io",
                      "spec:\n  group: a.example.io\n  names: {kind: XNet}\n  versions:\n"
                      "  - {name: v1, referenceable: true}\n")},
                 {"/apis/v2.yaml", Obj("apiextensions.crossplane.io/v2", "CompositeResourceDefinition",
                                       "xdbs.a.example.io",
                                       "spec:\n  group: a.example.io\n  names: {kind: XDB}\n"
                                       "  claimNames: {kind: DB}\n  versions:\n  - {name: v1, referenceable: true}\n")},
                 {"/apis/broken.yaml", Obj("apiextensions.crossplane.io/v1", "CompositeResourceDefinition", "x",
                                           "spec:\n  versions: oops\n")}},
       .permissive = true,
       .nodes = {{"CompositeResourceDefinition/xbuckets.a.example.io", "/apis/claim.yaml"},
                 {"CompositeResourceDefinition/xnets.a.example.io", "/apis/noclaim.yaml"},
                 {"CompositeResourceDefinition/xdbs.a.example.io", "/apis/v2.yaml"}},
       .warnings = {"WARNING: ignoring file /apis/broken.yaml: json: cannot decode string in field "
                    "CompositeResourceDefinitionSpec.spec.versions as []CompositeResourceDefinitionVersion"},
       .check =
           [](const View& v) {
             // The version comes from the entry marked referenceable: of v1alpha1, v1beta1 and v1
             // that is v1beta1, for the composite and the claim alike. XNet has no claimNames and
             // maps to an empty kind. XDB is missing although it names a claim, because its
             // definition is apiextensions v2; it still has a node. The broken definition adds
             // neither an entry nor a node.
             std::map<GroupVersionKind, GroupVersionKind> want = {
                 {{"a.example.io", "v1beta1", "XBucket"}, {"a.example.io", "v1beta1", "Bucket"}},
                 {{"a.example.io", "v1", "XNet"}, {}},
             };
             EXPECT_EQ(v.XRClaimsRefs(), want);
           }},
      {.label = "documents below folders whose path holds \"example\" are examples too",
       .files = {{"/examples/a.yaml", Obj("a.example.io/v1", "XBucket", "one")},
                 {"/my-example-set/sub/b.yaml", Obj("a.example.io/v1", "XBucket", "two") + "---\n" + kConfigMap},
                 {"/Examples/c.yaml", Obj("a.example.io/v1", "XBucket", "upper")},
                 {"/example.yaml", Obj("a.example.io/v1", "XBucket", "file-name-only")}},
       .nodes = {{"XBucket/one", "/examples/a.yaml"},
                 {"XBucket/two", "/my-example-set/sub/b.yaml"},
                 {"ConfigMap/cm", "/my-example-set/sub/b.yaml"},
                 {"XBucket/upper", "/Examples/c.yaml"},
                 {"XBucket/file-name-only", "/example.yaml"}},
       .check =
           [](const View& v) {
             // The nodes are reduced to their names per kind, keeping the order of each list, so
             // the comparison also covers the parse order.
             std::map<std::string, std::vector<std::string>> got;
             for (const auto& [gvk, nodes] : v.Examples()) {
               for (const auto& n : nodes) got[gvk.kind].push_back(n->GetObject()["metadata"]["name"]);
             }
             // "/Examples" does not count, as the match respects case, and neither does
             // "/example.yaml", where only the file name matches. The ConfigMap shows that the
             // kind of object does not matter, just the folder.
             EXPECT_EQ(got, (std::map<std::string, std::vector<std::string>>{{"ConfigMap", {"cm"}},
                                                                            {"XBucket", {"one", "two"}}}));
           }},
      {.label = "package metadata",
       .files = {{"/pkg/crossplane.yaml", kConfiguration}},
       .nodes = {{"Configuration/cfg", "/pkg/crossplane.yaml"}},
       .warnings = {"xpkg loaded package meta information from pkg/crossplane.yaml"},
       .check =
           [](const View& v) {
             // Ends the check here when there is no metadata, since the next line dereferences it.
             ASSERT_TRUE(v.Meta());
             EXPECT_EQ(v.Meta()->Object().GVK(), kConfigurationV1);
             EXPECT_EQ(v.MetaPath(), "/pkg/crossplane.yaml");
             EXPECT_EQ(v.MetaLocation(), "/pkg");
           }},
      {.label = "of package metadata and a project, the one parsed later is the metadata",
       .files = {{"/crossplane.yaml", kConfiguration}, {"/morvane.yaml", kProject}},
       .nodes = {{"Configuration/cfg", "/crossplane.yaml"}, {"Project/proj", "/morvane.yaml"}},
       .warnings = {"xpkg loaded package meta information from crossplane.yaml"},
       .check =
           [](const View& v) {
             ASSERT_TRUE(v.Meta());
             // "/crossplane.yaml" is walked before "/morvane.yaml", so the project replaces the
             // configuration. The expected warnings hold one line, for the package metadata;
             // loading a project prints none.
             EXPECT_EQ(v.Meta()->Object().GVK(), kProjectV2Alpha1);
             EXPECT_EQ(v.Meta()->Object().JSON()["spec"]["repository"], "xpkg.example.io/acme/proj");
             EXPECT_EQ(v.MetaPath(), "/morvane.yaml");
             // A project does not move the metadata folder.
             EXPECT_EQ(v.MetaLocation(), "/");
           }},
      {.label = "no metadata: the default metadata file",
       .files = {{"/a.yaml", kConfigMap}},
       .nodes = {{"ConfigMap/cm", "/a.yaml"}},
       .check =
           [](const View& v) {
             EXPECT_FALSE(v.Meta());
             // Write relies on this path when no metadata was parsed: it names the file to create.
             EXPECT_EQ(v.MetaPath(), "/crossplane.yaml");
           }},
      {.label = "a project that does not decode fails its file",
       .files = {{"/morvane.yaml", Obj("meta.dev.morvane.io/v2alpha1", "Project", "p", "spec:\n  repository: [x]\n")}},
       .error = "failed to parse file morvane.yaml: json: cannot decode array in field "
                "ProjectSpec.spec.repository as string"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    Parsed p = ParseTree(MemFs(c.files), c.permissive);
    // Fatal, and so ends the remaining cases as well, because the lines below dereference the
    // workspace. The other comparisons let the loop go on to the next case.
    ASSERT_NE(p.ws, nullptr);
    if (c.error.empty()) {
      EXPECT_THAT(p.status, IsOk());
    } else {
      EXPECT_THAT(p.status, HasErrorMessage(c.error));
    }
    // Compared for failing cases too: one bad file or document must not keep the others out of the
    // view.
    EXPECT_EQ(NodeFiles(p.ws->View()), c.nodes);
    EXPECT_EQ(Lines(p.warnings), c.warnings);
    if (c.check) c.check(p.ws->View());
  }
}

// Enough files to be parsed on several threads: what comes out is in walk
// order all the same (the last file defining an identity wins, failures are
// aggregated in file order).
TEST(WorkspaceParse, ManyFilesKeepWalkOrder) {
  Files files;
  std::map<std::string, std::string> nodes;
  for (int i = 0; i < 80; ++i) {
    // The number is padded to two digits so that lexical order equals numeric order; without it
    // "/f10.yaml" would be walked before "/f2.yaml" and the expectations below would not hold.
    std::string path = fmt::format("/f{:02}.yaml", i);
    std::string own = fmt::format("cm-{:02}", i);
    // Two failures far apart, so that their order in the aggregated error says something about how
    // the results of the threads are put together.
    if (i == 7 || i == 41) {
      files[path] = Obj("apiextensions.crossplane.io/v1", "Composition", own, "spec: {}\n");
      continue;
    }
    files[path] = Obj("v1", "ConfigMap", own) + "---\n" + Obj("v1", "ConfigMap", "same");
    nodes["ConfigMap/" + own] = path;
    // Overwritten in each pass that gets here, so the expected file ends up as "/f79.yaml", the
    // last one walked.
    nodes["ConfigMap/same"] = path;
  }
  Parsed p = ParseTree(MemFs(files), false);
  ASSERT_NE(p.ws, nullptr);
  EXPECT_THAT(p.status, HasErrorMessage("[failed to parse file f07.yaml: pipeline in Composition is malformed, "
                                        "failed to parse file f41.yaml: pipeline in Composition is malformed]"));
  EXPECT_EQ(NodeFiles(p.ws->View()), nodes);
  // The two files that fail are counted: their text is held even though no node came from them.
  EXPECT_EQ(p.ws->View().FileDetails().size(), 80u);
}

// The names of the files Parse took, in walk order.
std::vector<std::string> Taken(const View& v) {
  // The names come in the key order of the map, which equals walk order here because the files lie
  // side by side in one folder. With subfolders the base names alone would not tell.
  std::vector<std::string> out;
  for (const auto& [uri, details] : v.FileDetails()) out.push_back(fs::Base(uri.str()));
  return out;
}

// What a bounded parse leaves out: files over the size limit, what is not
// a regular file (a FIFO is not waited for), and everything from the file
// that passes the total or what the parsed files hold.
TEST(WorkspaceParse, LimitsLeaveFilesOut) {
  peer::TempDir dir("qo-workspace-test");
  const std::string root = dir.str();
  // Writes the same ConfigMap padded with newlines to `size` bytes, which changes the size but not
  // the object. The object takes 52 bytes, so 80 adds 28 newlines; a smaller `size` still gives 53
  // bytes. As all files define one object, the test counts files and not nodes.
  auto put = [&](const std::string& name, size_t size) {
    std::string text = kConfigMap;
    text.resize(std::max(size, text.size() + 1), '\n');
    ASSERT_THAT(fs::WriteFile(*fs::NewOsFs(), root + "/" + name, text, 0644), IsOk());
  };
  struct Case {
    std::string label;
    Limits limits;
    std::vector<std::string> want;  // empty: a prefix of the files, neither none nor all
  };
  put("a.yaml", 80);
  // Opening a FIFO for reading normally blocks until someone writes to it, and nobody does here.
  // If the parse tried to read it like a file, the test would hang instead of failing.
  ASSERT_EQ(::mkfifo((root + "/b.yaml").c_str(), 0600), 0);
  // Over the max_file of 100 used below, so it is skipped alone and the walk goes on.
  put("c.yaml", 150);
  for (const char* name : {"d.yaml", "e.yaml", "f.yaml", "g.yaml", "h.yaml", "i.yaml"}) put(name, 80);
  // For "size and total" the sum is 80 after a, 160 after d and 240 after e; f would make it 320,
  // past 250, so it and all later files stay out. The 150 bytes of c are not counted, or d would
  // already be too much. For "held" the seven small files come to 560 bytes, far below max_total,
  // so just max_held can cut the list.
  const std::vector<Case> cases = {
      {"size and total", {.max_file = 100, .max_total = 250, .max_held = int64_t{1} << 30},
       {"a.yaml", "d.yaml", "e.yaml"}},
      {"held", {.max_file = 100, .max_total = 10000, .max_held = 6000}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto ws = Workspace::New(root, {WithPermissiveParser(), WithLimits(c.limits)});
    ASSERT_THAT(ws, IsOk());
    // Leaving files out is not an error: the status stays OK.
    EXPECT_THAT((*ws)->Parse(ctx::Background()), IsOk());
    std::vector<std::string> taken = Taken((*ws)->View());
    if (!c.want.empty()) {
      EXPECT_EQ(taken, c.want);
      continue;
    }
    const std::vector<std::string> all = {"a.yaml", "d.yaml", "e.yaml", "f.yaml", "g.yaml", "h.yaml", "i.yaml"};
    ASSERT_FALSE(taken.empty());
    // How much memory a parsed file takes depends on the platform and the node types, so no exact
    // count is expected. The two bounds show that the limit let something through and did stop the
    // walk.
    ASSERT_LT(taken.size(), all.size());
    EXPECT_EQ(taken, std::vector<std::string>(all.begin(), all.begin() + static_cast<ptrdiff_t>(taken.size())));
  }
}

TEST(WorkspaceParse, FileDetailsHoldTheTextByURI) {
  const std::string text = "# the config\n" + kConfigMap;
  // "/b.txt" is there to be ignored; the single entry expected below proves that its text is not
  // held either.
  Parsed p = ParseTree(MemFs({{"/dir with space/a.yaml", text}, {"/b.txt", "x"}}), false);
  ASSERT_THAT(p.status, IsOk());
  const auto& details = p.ws->View().FileDetails();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details.begin()->first.str(), "file:///dir%20with%20space/a.yaml");
  // The body is the file's text unchanged, leading comment included; offsets in the syntax trees
  // count from its start.
  EXPECT_EQ(details.begin()->second.Body, text);
}

TEST(WorkspaceParse, NodesCarryPositionsIntoTheirFile) {
  // The second document's body starts on line 6 (1-based), column 1; its
  // functionRef name on line 16, column 13.
  const std::string text = kConfigMap + "---\n" + kPipelineComposition;
  Parsed p = ParseTree(MemFs({{"/c.yaml", text}}), false);
  ASSERT_THAT(p.status, IsOk());
  const NodePtr& node = p.ws->View().Nodes().at({"comp", kCompositionV1});
  const yaml::Node& ast = node->GetAST();
  ASSERT_EQ(ast.kind, yaml::NodeKind::kMapping);
  auto conv = span::NewContentConverter("c.yaml", text);
  // Offsets count from the start of the file, not of the document: the ConfigMap takes 52 bytes
  // and the separator 4, so this body starts at offset 56.
  EXPECT_THAT(conv.ToPosition(static_cast<int64_t>(ast.start.offset)), IsOkAndHolds(span::Position{6, 1}));
  const yaml::Node* name = ast.Get("spec")->Get("pipeline")->children[0].Get("functionRef")->Get("name");
  ASSERT_NE(name, nullptr);
  // The end offset is exclusive, so the difference of the two is the length of the scalar.
  EXPECT_EQ(text.substr(name->start.offset, name->end.offset - name->start.offset), "fn");
  EXPECT_THAT(conv.ToPosition(static_cast<int64_t>(name->start.offset)), IsOkAndHolds(span::Position{16, 13}));
  // The generic object and the syntax tree describe the same document; the object has the values,
  // the tree adds where they stand.
  EXPECT_EQ(node->GetObject()["spec"]["pipeline"][0]["step"], "one");
}

TEST(WorkspaceParse, WalkFailuresEndTheParse) {
  // Permissive on purpose: it forgives documents and files that do not parse, but a root that
  // cannot be walked still fails.
  Parsed p = ParseTree(MemFs({{"/a.yaml", kConfigMap}}), true, "/missing");
  EXPECT_THAT(p.status, HasErrorMessage(HasSubstr("/missing")));
  EXPECT_THAT(p.ws->View().Nodes(), IsEmpty());
}

TEST(WorkspaceParseFile, ReparsesReplacedText) {
  Parsed p = ParseTree(MemFs({{"/a.yaml", kConfigMap}}), false);
  ASSERT_THAT(p.status, IsOk());
  View& v = p.ws->View();
  // ParseFile works on the text held in FileDetails and does not go to the file system, so a path
  // without held text is an error.
  EXPECT_THAT(v.ParseFile(ctx::Background(), "/never-read.yaml"), HasErrorMessage("invalid path supplied"));

  // An edit renames the object: the new node joins the old one, which stays.
  v.FileDetails().at(span::URIFromPath("/a.yaml")).Body = Obj("v1", "ConfigMap", "renamed");
  ASSERT_THAT(v.ParseFile(ctx::Background(), "/a.yaml"), IsOk());
  EXPECT_EQ(NodeFiles(v), (std::map<std::string, std::string>{{"ConfigMap/cm", "/a.yaml"},
                                                              {"ConfigMap/renamed", "/a.yaml"}}));
  // The identities of a file pile up across parses just as the nodes do: the old name stays listed
  // beside the new one.
  EXPECT_EQ(v.FileDetails().at(span::URIFromPath("/a.yaml")).NodeIDs.size(), 2u);

  // Text that no longer parses is reported with the path relative to the root.
  v.FileDetails().at(span::URIFromPath("/a.yaml")).Body = "a: [\n";
  EXPECT_THAT(v.ParseFile(ctx::Background(), "/a.yaml"), HasErrorMessage(HasSubstr("failed to parse file a.yaml: yaml:")));
}

// ---------------------------------------------------------------------------
// Write.

TEST(WorkspaceWrite, ReplacesOnlyTheMetadataDocument) {
  const std::string before = "# other objects stay as they are\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\n";
  const std::string after = "---\n# trailing\nkind: Secret   # odd spacing kept\napiVersion: v1\nmetadata: {name: s}\n";
  // The metadata is the second of three documents, so Write has to keep text on both sides. The
  // comments and odd spacing around it would be lost if the whole file were parsed and printed
  // again.
  const std::string file = before + "---\n# the package\n" + kConfiguration + "spec:\n  dependsOn: []\n" + after;
  fs::FsPtr mem = MemFs({{"/crossplane.yaml", file}});
  // Differs from the 0644 that a new file gets, so the check at the end can tell a kept mode from
  // a default one.
  ASSERT_THAT(mem->Chmod("/crossplane.yaml", 0600), IsOk());
  Parsed p = ParseTree(mem, false);
  ASSERT_THAT(p.status, IsOk());
  ASSERT_TRUE(p.ws->View().Meta());
  Meta m = *p.ws->View().Meta();
  ASSERT_THAT(m.Upsert(Dependency{.package = "xpkg.example.io/acme/fn", .type = "Function", .constraints = "v1.0.0"}),
              IsOk());
  ASSERT_THAT(p.ws->Write(m), IsOk());

  auto written = fs::ReadFile(*mem, "/crossplane.yaml");
  ASSERT_THAT(written, IsOk());
  // The metadata body is printed anew, with the empty "[]" turned into a block list and the
  // dependency type "Function" written as the key `function`. The comment before the body
  // survives, as it lies outside the replaced text.
  EXPECT_EQ(*written, before + "---\n# the package\n"
                               "apiVersion: meta.pkg.crossplane.io/v1\nkind: Configuration\nmetadata:\n  name: cfg\n"
                               "spec:\n  dependsOn:\n  - function: xpkg.example.io/acme/fn\n    version: v1.0.0\n" +
                          after);
  auto info = mem->Stat("/crossplane.yaml");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->Perm(), 0600u);
}

TEST(WorkspaceWrite, WritesTheDefaultMetadataFileWhenThereIsNone) {
  fs::FsPtr mem = MemFs({{"/a.yaml", kConfigMap}});
  Parsed p = ParseTree(mem, false);
  ASSERT_THAT(p.status, IsOk());
  // The view has no metadata to start from, so it is built by hand. The null creationTimestamp is
  // there to show that Write leaves it out of the YAML.
  Meta m = Meta::New(xpkg::Object(kProviderV1, json::Value::parse(R"({"apiVersion":"meta.pkg.crossplane.io/v1",
      "kind":"Provider","metadata":{"name":"p","creationTimestamp":null}})")));
  // Creates the file at the default MetaPath, which did not exist before.
  ASSERT_THAT(p.ws->Write(m), IsOk());
  EXPECT_THAT(fs::ReadFile(*mem, "/crossplane.yaml"),
              IsOkAndHolds("apiVersion: meta.pkg.crossplane.io/v1\nkind: Provider\nmetadata:\n  name: p\n"));
  auto info = mem->Stat("/crossplane.yaml");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->Perm(), 0644u);
}

}  // namespace
}  // namespace qo::xpkg::workspace
