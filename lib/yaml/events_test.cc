// Our scanner against libyaml, event by event with every position: on real
// charts rendered by helm, on the repository's YAML fixtures, on hard cases
// and on random mutations of real documents. Where the scanner reads a text
// it must give exactly libyaml's events; where it hands a text over, Reader
// must still give libyaml's events or libyaml's error.
#include "lib/yaml/events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/gofmt/quote.h"
#include "lib/yaml/reader.h"
#include "testing/chart/helm.h"
#include "testing/param_name.h"
#include "testing/peer/peer.h"

namespace qo::yaml::events {
namespace {

using Lines = std::vector<std::string>;

// Flattens a reading into one string with one event on each line, since GoogleTest prints a
// line-by-line diff when two multi-line strings differ. For whole charts that shows the one event
// that went wrong instead of two complete lists.
std::string Join(const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// `scanned` stays false both when the scanner handed the text over and when a comparison ended
// before the scanner's result was known.
struct Outcome {
  bool scanned = false;  // our scanner read the whole text
};

// Compares the three readings of `text`; returns whether our scanner read it
// all. Failures name the input.
Outcome Compare(const std::string& text) {
  // Checks here use EXPECT and ADD_FAILURE with an early return, because the ASSERT macros need a
  // function that returns void. Callers therefore go on after a failure, and a loop that should
  // stop has to test for it.
  Outcome o;
  const std::string shown = gofmt::Quote(text);
  auto lib = EventLines(text, Via::kLibyaml);
  auto ours = EventLines(text, Via::kScanner);
  auto reader = EventLines(text, Via::kReader);
  // A scanner reading has two layers. The outer Result must hold a value even for broken YAML,
  // since the scanner has no errors of its own to report; the inner optional is empty when some
  // part went to libyaml.
  EXPECT_TRUE(ours.has_value()) << shown;
  if (!ours.has_value()) return o;
  o.scanned = ours->has_value();
  // A text the scanner read to the end must also be valid for libyaml. Accepting more than libyaml
  // counts as a failure just as wrong events do.
  if (o.scanned) {
    if (!lib.has_value()) {
      ADD_FAILURE() << "libyaml fails (" << lib.error().Message() << ") but our scanner read " << shown;
      return o;
    }
    EXPECT_EQ(Join(**ours), Join(**lib)) << shown;
  }
  // Reader is compared whether or not the scanner coped, because it is what callers use and it has
  // to match libyaml on both paths.
  if (lib.has_value()) {
    if (!reader.has_value()) {
      ADD_FAILURE() << "Reader fails (" << reader.error().Message() << ") where libyaml reads " << shown;
      return o;
    }
    EXPECT_EQ(Join(**reader), Join(**lib)) << shown;
  } else {
    if (reader.has_value()) {
      ADD_FAILURE() << "Reader reads what libyaml refuses (" << lib.error().Message() << "): " << shown;
      return o;
    }
    // Both refuse the text, so the messages must match to the letter, including any line number in
    // them.
    EXPECT_EQ(reader.error().Message(), lib.error().Message()) << shown;
  }
  return o;
}

// Mappings nested `depth` deep, one key per level, and a sequence inside.
std::string Nested(int depth) {
  // Each level is indented by one space more than its parent: `Nested(2)` gives `k0:`, then `
  // k1:`, then `  - end`. The cases below use depth 150 as one the scanner must read and depth 300
  // as one it must hand over.
  std::string out;
  for (int i = 0; i < depth; i++) out += std::string(static_cast<size_t>(i), ' ') + "k" + std::to_string(i) + ":\n";
  out += std::string(static_cast<size_t>(depth), ' ') + "- end\n";
  return out;
}

struct HardCase {
  std::string yaml;
  bool scanned;  // whether our scanner reads it (else libyaml does)
};

class EventsHardCaseTest : public testing::TestWithParam<HardCase> {};

// Besides equal events this pins who did the reading. A scanner that starts giving up on a listed
// text fails here although Reader would still be right, and so does one that starts to read a text
// listed as false. Changing what the scanner supports means changing these flags.
TEST_P(EventsHardCaseTest, SameAsLibyaml) {
  const HardCase& c = GetParam();
  const Outcome o = Compare(c.yaml);
  EXPECT_EQ(o.scanned, c.scanned) << gofmt::Quote(c.yaml);
}

// Documents, nesting, flow collections and line endings. One unsupported part makes the flag false
// for the whole text: the anchor in the second of three documents is enough. The case with `- x`
// after `note:` is false because a sequence entry cannot follow a finished value in a mapping, not
// because of its accented letters. The byte order mark is a literal of its own since the `a` after
// it would otherwise be read as another hex digit of the escape.
const std::vector<HardCase>& StructureCases() {
  // Built on first call, so it is ready whenever the parameter lists are expanded, and never
  // freed, so no destructor runs at exit. The mutation test takes its texts from the same list.
  static const auto* cases = new std::vector<HardCase>{
      HardCase{"", true}, HardCase{"# only\n# comments\n", true}, HardCase{"a: 1", true},
      HardCase{"a: 1\nb:\n  c: 2\n  d:\n  - x\n  - y\ne: 3\n", true},
      HardCase{"- a: 1\n  b: 2\n- c: 3\n", true}, HardCase{"- - a\n  - b\n- c\n", true},
      HardCase{"a:\n- 1\n- 2\nb:\n  - 3\n", true}, HardCase{"a:\nb:\n", true}, HardCase{"-\n- \n-  # c\n", true},
      HardCase{"a: key:value\nk: v:w\n", true}, HardCase{"a: b#c\nd: e #f\ng: '#h' # i\n", true},
      HardCase{"\"quoted key\": 1\n'single': 2\n", true},
      HardCase{"---\n---\n# c\n---\na: 1\n...\n---\nb\n...\n", true}, HardCase{"--- text\n--- 'q'\n--- |\n  b\n", true},
      HardCase{"---", true}, HardCase{"a: 1\n...\n", true}, HardCase{"a: 1\r\nb:\r\n  - 2\r\n", true},
      HardCase{"\xEF\xBB\xBF" "a: 1\n", true}, HardCase{"a: 1\n  \n\n", true}, HardCase{"  a: 1\n  b: 2\n", true},
      HardCase{"a:\n  b:\n    c:\n      d:\n        e: [f]\n", true},
      HardCase{"a: []\nb: {}\nc: [1, 'two', \"3\", x y]\nd: {k: v, 'q': \"w\"}\ne: [[], {}, [a]]\n", true},
      HardCase{"é: ü\nnote: \"naïve — ✓\"\n- x\n", false}, HardCase{"é: ü\nlist:\n- 日本\n", true}, HardCase{"a: 😀 x\nb: |\n  😀\nc: '😀'\n", true},
      HardCase{"a: &x 1\nb: *x\n", false}, HardCase{"a: !!str 1\n", false}, HardCase{"%YAML 1.1\n---\na\n", false},
      HardCase{"? a\n: b\n", false}, HardCase{"a: [1,\n  2]\n", false},
      HardCase{"a: b\n c: d\n", false}, HardCase{"a: b: c\n", false}, HardCase{"a: 1\nb\n", false},
      HardCase{"a: 1\n---\nb: &y 2\n---\nc: 3\n", false}, HardCase{"a\n...\nb\n", false},
      HardCase{"- a\nb: c", false}, HardCase{"a: - b\n", false}, HardCase{"--- a: b\n", false},
      HardCase{"a: \xff\n", false}, HardCase{"a: b\rc: d\n", false}, HardCase{"a: \"x\\/y\"\n", false},
      HardCase{std::string(300, '[') + std::string(300, ']'), false},
      HardCase{"a:\n" + std::string(5000, ' ') + "b: 1\n", true},
      HardCase{"a:\n  - b: 1\n    c: 2\n ", true}, HardCase{"a:\n  b:\n  - x\n ", true},
      HardCase{"a:\n  b: 1\n  # c", true}, HardCase{"a:\n  b:\n    c: 1\n   ", true}, HardCase{Nested(150), true},
      HardCase{Nested(300), false}, HardCase{"a: |\r\n  x\r\n\r\n  y\r\nb: 'q\r\n  r'\r\nc: p\r\n  q\r\n", true}};
  return *cases;
}

// Plain, quoted and block scalars. Tabs show how narrow the limits are: inside a block scalar's
// text or a comment they are read, but after a colon, in quotes or as indentation the text is
// handed over. The key of 1101 characters exceeds the 1024 that YAML allows a key without `?`.
const std::vector<HardCase>& ScalarCases() {
  static const auto* cases = new std::vector<HardCase>{
      HardCase{"a: one\n  two\n\n  three\n\n\n  four   \nb: x\n", true},
      HardCase{"- one\n two\n- x\n  - y\n", true}, HardCase{"plain\nroot\n", true},
      HardCase{"a: 'it''s\n  folded\n\n  here '\n", true},
      HardCase{"a: \"esc \\t \\n \\\" \\\\ \\x41 \\u00e9 \\U0001F600 \\0 \\N \\_\"\n", true},
      HardCase{"a: \"line\\\n   joined\\\n\n  x\"\n", true}, HardCase{"a: \"bad \\q\"\n", false},
      HardCase{"a: \"\\ud800\"\n", false}, HardCase{"a: 'unterminated\n", false},
      HardCase{"a: \"x\n---\ny\"\n", false}, HardCase{"a: \"q\nb: 1\n", false},
      HardCase{"a: |\n  x\n   y\n\n  z\n\n\nb: >\n  folded\n  text\n\n  para\n   indented\n  back\n", true},
      HardCase{"a: |-\n  strip\n\n\nb: |+\n  keep\n\n\nc: >-\n  x\n\nd: >+\n  y\n", true},
      HardCase{"a: |2\n    two more\n   one\nb: |1-\n  x\nc: >+2\n   y\n", true},
      HardCase{"- |\n  in seq\n- >\n\n  leading blank\n", true}, HardCase{"a: |\n", true}, HardCase{"a: |", true},
      HardCase{"a: | # comment\n  x\n", true}, HardCase{"a: |0\n  x\n", false},
      HardCase{"a: |\n    x\n  y: 1\n", false}, HardCase{"--- |\n  top\n--- >-\n  folded top\n", true},
      HardCase{"a: |\n  x", true}, HardCase{"a: >\n  x\n\n\n", true}, HardCase{"a: |+\n\n", true},
      HardCase{"a: -1\nb: --x\n", true}, HardCase{"a:\n  b: 'x\ny'\n- \"a\n b\"\n", false},
      HardCase{"a:\n  b: 'x\ny'\n", true}, HardCase{"- \"a\n b\"\n- 'c\n\n  d'\n", true},
      HardCase{"- |\n x\n-\n  >-\n   y\n", true}, HardCase{"a: x\n  - y\n  z # c\n", true},
      HardCase{"a:\n  b: 1\n # c\n  d: 2\n#e\nf:   # g\nh  : 1\n", true},
      HardCase{"key: |\n\n  \n  text\n   \n", true}, HardCase{"--- # c\na: 1\n... # d\n--- x\n", true},
      HardCase{"a\n...\n---\nb\n", true}, HardCase{"a: \"\"\nb: ''\nc: ''''\nd: \" \"\n", true},
      HardCase{"a: |\n  x\ty\n  \tz\nb: >\n  a\n  \tb\n  c\n", true}, HardCase{"# \tcomment\na: 1 #\tx\n", true},
      HardCase{"a:\tb\n", false}, HardCase{"a: b\t\n", false}, HardCase{"a:\n\tb: 1\n", false}, HardCase{"a:\n\t- b\n", false},
      HardCase{"a: |\n\tx\n", false}, HardCase{"a: 'x\ty'\n", false}, HardCase{"a: [x,\ty]\n", false},
      HardCase{"a:\n  x:\n    b: 'q\n  ' c: d\n", false}, HardCase{"- 'x\n' - c\n", false},
      HardCase{"a: {nam :other}\n", false}, HardCase{"a: ['q'x]\n", false}, HardCase{"a: \"q\n  r\" # c\n", true},
      HardCase{"c: - \n", false}, HardCase{"a: 'x' y\n", false}, HardCase{"a: :x\n", false},
      HardCase{std::string("k") + std::string(1100, 'x') + ": v\n", false}, HardCase{"a: 'q'\n  b: c\n", false}};
  return *cases;
}

// Both lists feed one suite, so each needs its own prefix; GoogleTest rejects two instantiations
// of a suite under the same name.
INSTANTIATE_TEST_SUITE_P(Structure, EventsHardCaseTest, testing::ValuesIn(StructureCases()),
                         [](const auto& info) { return testcase::ParamName(info.index, info.param.yaml); });

INSTANTIATE_TEST_SUITE_P(Scalars, EventsHardCaseTest, testing::ValuesIn(ScalarCases()),
                         [](const auto& info) { return testcase::ParamName(info.index, info.param.yaml); });

// The environment variable wins over the path compiled into the test, so that the binary can run
// against a source tree in another place.
std::string SourceRoot() {
  const char* root = std::getenv("QO_SOURCE_ROOT");
  return root != nullptr ? root : QO_TEST_SOURCE_ROOT;
}

std::string ReadFile(const std::filesystem::path& p) {
  // Binary mode keeps CR LF pairs as they are, which matters because event positions count bytes.
  // A file that cannot be opened reads as an empty text.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The rendered manifests of the shared public charts, CRDs included.
std::vector<std::string> RenderedCharts() {
  testing_chart::Helm helm;
  std::string shared = testing_chart::SharedChartsDir();
  std::vector<std::string> out;
  // An empty list means that helm or the charts are absent. The mutation test then simply works
  // without them, while the chart test insists on two texts.
  if (!helm.Found() || shared.empty()) return out;
  auto cm = helm.Run({"template", "cm", shared + "/cert-manager", "--namespace", "cm", "--set", "crds.enabled=true"});
  EXPECT_TRUE(cm.ok) << cm.stderr_text;
  out.push_back(cm.stdout_text);
  auto xp = helm.Run({"template", "xp", shared + "/crossplane", "--namespace", "xp", "--include-crds"});
  EXPECT_TRUE(xp.ok) << xp.stderr_text;
  out.push_back(xp.stdout_text);
  return out;
}

std::vector<std::string> Fixtures() {
  std::vector<std::string> out;
  namespace fs = std::filesystem;
  const fs::path root = SourceRoot();
  // The order of the files is whatever the file system gives, so nothing may depend on a fixture's
  // place in the list.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (it->is_directory() && (name == ".git" || name == "build" || name == "node_modules")) {
      // Keeps the iterator from descending into the directory it stands on; `continue` alone would
      // skip the entry but still visit everything below it.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || p.string().find("/testdata/") == std::string::npos) continue;
    if (p.extension() == ".yaml" || p.extension() == ".yml") out.push_back(ReadFile(p));
  }
  return out;
}

TEST(EventsRealTest, ChartsAreReadByOurScanner) {
  QO_REQUIRE_HELM_AND_SHARED_CHARTS(helm, shared);
  const std::vector<std::string> charts = RenderedCharts();
  ASSERT_EQ(charts.size(), 2u);
  for (const std::string& text : charts) {
    // Guards against a rendering that is nearly empty, which would pass the comparison without
    // testing anything.
    ASSERT_GT(text.size(), 10000u);
    EXPECT_TRUE(Compare(text).scanned);
    // The public entry points take the fast path too.
    const size_t before = Fallbacks();
    auto docs = ParseStream(text);
    ASSERT_TRUE(docs.has_value()) << docs.error().Message();
    auto json = YAMLStreamToJSON(text);
    ASSERT_TRUE(json.has_value()) << json.error().Message();
    // The counter covers the whole process, so only the difference means something. `before` is
    // taken after Compare, whose own readings therefore cannot disturb it.
    EXPECT_EQ(Fallbacks(), before);
  }
}

TEST(EventsRealTest, RepositoryFixtures) {
  const std::vector<std::string> fixtures = Fixtures();
  // A wrong source root would yield few files or none and let the loop below pass with nothing
  // compared.
  ASSERT_GT(fixtures.size(), 50u);
  size_t scanned = 0;
  // Compare reports mismatches itself; the sum only tells how often the scanner did the work. With
  // 60 fixtures at least 31 have to be scanned.
  for (const std::string& text : fixtures) scanned += Compare(text).scanned ? 1 : 0;
  // Most fixtures are plain block YAML.
  EXPECT_GT(scanned * 2, fixtures.size());
}

// Random small edits with YAML's significant characters: either both read
// the same events, or our scanner hands the text to libyaml.
TEST(EventsRealTest, MutationsOfRealDocuments) {
  std::vector<std::string> sources = Fixtures();
  for (std::string& chart : RenderedCharts()) sources.push_back(std::move(chart));
  for (const auto* cases : {&StructureCases(), &ScalarCases()}) {
    for (const HardCase& c : *cases) sources.push_back(c.yaml);
  }
  // The first 40 lines of each document, so that each case stays small.
  std::vector<std::string> pieces;
  for (const std::string& text : sources) {
    // Cuts the text before each line that starts with `---`, so the marker opens the next piece.
    // For `a: 1\n---\nb: 2\n` the newline is found at 4, `next` becomes 5, and the pieces are `a:
    // 1\n` and `---\nb: 2\n`.
    size_t pos = 0;
    while (pos < text.size()) {
      size_t next = text.find("\n---", pos);
      next = next == std::string::npos ? text.size() : next + 1;
      size_t end = pos;
      for (int i = 0; i < 40 && end < next; i++) {
        end = text.find('\n', end);
        end = end == std::string::npos || end + 1 > next ? next : end + 1;
      }
      // Lines past the fortieth are dropped, not made into another piece, because `pos` moves on
      // to `next` and not to `end`.
      pieces.push_back(text.substr(pos, end - pos));
      pos = next == pos ? pos + 1 : next;
    }
  }
  ASSERT_FALSE(pieces.empty());
  static constexpr std::string_view kSnippets[] = {": ", "- ", "\n", "\n  ", "\n- ", " #", "---\n", "...\n", "|\n",
                                                   ">-\n", "|+2\n", "\r\n", ", ", "? ", "\n\n   ", "''", "\\\n"};
  static constexpr std::string_view kChars = " \n-:#'\"|>[]{},?&*!%@`\\\t.\r+0a";
  // The fixed seed repeats the same numbers on every run, but the texts they select also depend on
  // the contents and order of `pieces`. Adding or removing a draw changes all cases after it.
  std::mt19937 rng(20261219);
  size_t scanned = 0;
  constexpr int kCases = 20000;
  // Stops at the first failing case, so that the log shows one input and not thousands.
  for (int n = 0; n < kCases && !HasFailure(); n++) {
    // The number of extra documents comes from a draw of 0 to 3 with a loop that runs while it is
    // above 1: 0 and 1 add none, 2 adds one and 3 adds two. Half of the cases thus stay a single
    // piece.
    std::string text = pieces[rng() % pieces.size()];
    // Some cases are streams of several documents, so that the edit may land
    // in a later one.
    for (int more = static_cast<int>(rng() % 4); more > 1; more--) text += "---\n" + pieces[rng() % pieces.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; e++) {
      // `at` may equal the size, where an insertion appends; deleting and overwriting check for
      // that and then do nothing. Positions are bytes, so an edit can split a multi-byte
      // character, and the readings must agree on such text too.
      const size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      const char c = kChars[rng() % kChars.size()];
      switch (rng() % 4) {
        case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 3: text.insert(at, kSnippets[rng() % std::size(kSnippets)]); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    // More than 5000 of the 20000 cases have to be scanned for the check after the loop to pass.
    scanned += Compare(text).scanned ? 1 : 0;
  }
  // A scanner that hands everything over would pass the comparisons.
  EXPECT_GT(scanned, static_cast<size_t>(kCases / 4));
}

// A document that our scanner hands over mid-stream: the callback sees each
// document once, and errors carry the lines of the whole text.
TEST(EventsReaderTest, HandsOverMidStream) {
  const size_t before = Fallbacks();
  std::vector<std::string> seen;
  // The first document is plain, the second needs libyaml for its anchor and alias, and the third
  // has a flow list over two lines. The callback must see them in order, with the alias already
  // replaced by 2.
  Status st = ForEachJSONDocument("a: 1\n---\nb: &x 2\nc: *x\n---\nd: [1,\n 2]\n",
                                  [&](nlohmann::json&& doc, const Mark&) -> Status {
                                    seen.push_back(doc.dump());
                                    return Ok();
                                  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1})", R"({"b":2,"c":2})", R"({"d":[1,2]})"}));
  EXPECT_GT(Fallbacks(), before);

  seen.clear();
  st = ForEachJSONDocument("a: 1\n---\nb: 2\n---\nc: &x\n  d: e\n f\n", [&](nlohmann::json&& doc, const Mark&) -> Status {
    seen.push_back(doc.dump());
    return Ok();
  });
  ASSERT_FALSE(st.has_value());
  // The line is counted from the top of the stream. The third document has only four lines, so a
  // count restarted at the hand-over could not reach 6. The two documents before it have been
  // delivered by then.
  EXPECT_EQ(st.error().Message(), "yaml: line 6: did not find expected key");
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));
}

// A document too large to hold its events (a whole List) is read by
// libyaml after a small one that our scanner took: the same events.
TEST(EventsReaderTest, AVeryLargeDocumentIsStreamedByLibyaml) {
  std::string text = "kind: ConfigMap\n---\nkind: List\nitems:\n";
  // Each item is a mapping with one key and one value, which makes four events, so this single
  // document has over 160000.
  for (int i = 0; i < 40000; ++i) text += "- name: item" + std::to_string(i) + "\n";
  const size_t before = Fallbacks();
  auto read = EventLines(text, Via::kReader);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  auto libyaml = EventLines(text, Via::kLibyaml);
  ASSERT_TRUE(libyaml.has_value()) << libyaml.error().Message();
  EXPECT_EQ(*read, *libyaml);
  // The measured span covers both readings above, and together they may add just one hand-over:
  // Reader passing on the rest of the text once, not once for each item.
  EXPECT_EQ(Fallbacks(), before + 1);
}

}  // namespace
}  // namespace qo::yaml::events
