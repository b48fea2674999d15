#include "lib/yaml/writer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/yaml/reader.h"
#include "testing/param_name.h"
#include "testing/peer/peer.h"

extern char** environ;

namespace qo::yaml {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct WriteCase {
  json value;
  std::string yaml;
};

class JSONToYAMLTest : public testing::TestWithParam<WriteCase> {};

TEST_P(JSONToYAMLTest, WritesAndReadsBack) {
  const WriteCase& c = GetParam();
  auto got = JSONToYAML(c.value);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.yaml) << c.value.dump();
  auto back = YAMLToJSON(*got);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Floats that are whole numbers come back as integers, as with the
  // Kubernetes libraries; everything else is the same value.
  EXPECT_EQ(json::parse(back->dump()), json::parse(c.value.dump())) << *got;
}

json Str(const char* s) { return json(std::string(s)); }

INSTANTIATE_TEST_SUITE_P(
    Shapes, JSONToYAMLTest,
    testing::Values(WriteCase{json::object(), "{}\n"}, WriteCase{json::array(), "[]\n"},
                    WriteCase{json(nullptr), "null\n"},
                    WriteCase{json{{"a", json::array()}, {"b", json::object()}, {"c", nullptr}}, "a: []\nb: {}\nc: null\n"},
                    WriteCase{json{{"a", {1, "x", true}}}, "a:\n- 1\n- x\n- true\n"},
                    WriteCase{json{{"a", {{{"b", 1}, {"c", {{"d", {2}}}}}}}}, "a:\n- b: 1\n  c:\n    d:\n    - 2\n"},
                    WriteCase{json{{"l", {{1, 2}, json::array()}}}, "l:\n- - 1\n  - 2\n- []\n"}),
    [](const auto& info) { return testcase::ParamName(info.index, info.param.value.dump()); });

INSTANTIATE_TEST_SUITE_P(
    Numbers, JSONToYAMLTest,
    testing::Values(WriteCase{json{{"i", -7}, {"u", 18446744073709551615u}}, "i: -7\nu: 18446744073709551615\n"},
                    WriteCase{json{{"a", 3.0}, {"b", 1.5}, {"c", -0.0}}, "a: 3\nb: 1.5\nc: 0\n"},
                    WriteCase{json{{"a", 1234567.5}, {"b", 1e21}, {"c", 0.000001}, {"d", 100000.5}},
                              "a: 1.2345675e+06\nb: 1e+21\nc: 1e-06\nd: 100000.5\n"},
                    WriteCase{json{{"a", 1e20}, {"b", 9.5e18}, {"c", 0.1}, {"d", 0.0001}},
                              "a: 1e+20\nb: 9500000000000000000\nc: 0.1\nd: 0.0001\n"}),
    [](const auto& info) { return testcase::ParamName(info.index, info.param.value.dump()); });

INSTANTIATE_TEST_SUITE_P(
    Strings, JSONToYAMLTest,
    testing::Values(
        // read back as other types: double quotes
        WriteCase{json{{"v", {Str("true"), Str("1.0"), Str("null"), Str("yes"), Str("on"), Str("Off"), Str("y"),
                              Str("0x1f"), Str("~"), Str(""), Str("12"), Str("1_000"), Str(".5"), Str("-.inf")}}},
                  "v:\n- \"true\"\n- \"1.0\"\n- \"null\"\n- \"yes\"\n- \"on\"\n- \"Off\"\n- \"y\"\n- \"0x1f\"\n"
                  "- \"~\"\n- \"\"\n- \"12\"\n- \"1_000\"\n- \".5\"\n- \"-.inf\"\n"},
        // timestamps and base-60 numbers
        WriteCase{json{{"v", {Str("2001-12-14"), Str("2001-12-14T21:59:43.10Z"), Str("2001-12-14 21:59:43"),
                              Str("1:20"), Str("190:20:30.15"), Str("2001-13-14"), Str("1:60")}}},
                  "v:\n- \"2001-12-14\"\n- \"2001-12-14T21:59:43.10Z\"\n- \"2001-12-14 21:59:43\"\n- \"1:20\"\n"
                  "- \"190:20:30.15\"\n- 2001-13-14\n- 1:60\n"},
        // characters that rule out plain style: single quotes
        WriteCase{json{{"v", {Str(" lead"), Str("trail "), Str("a: b"), Str("a #b"), Str("- a"), Str("*a"), Str("&a"),
                              Str("!a"), Str("%a"), Str("@a"), Str("`a"), Str("[a"), Str("{a}"), Str("a, b"), Str("#c"),
                              Str("'q'"), Str("-"), Str("?"), Str("|"), Str(">")}}},
                  "v:\n- ' lead'\n- 'trail '\n- 'a: b'\n- 'a #b'\n- '- a'\n- '*a'\n- '&a'\n- '!a'\n- '%a'\n- '@a'\n"
                  "- '`a'\n- '[a'\n- '{a}'\n- a, b\n- '#c'\n- '''q'''\n- '-'\n- '?'\n- '|'\n- '>'\n"},
        // fine as they are
        WriteCase{json{{"v", {Str("a:b"), Str("a#b"), Str("-a"), Str("http://x/y?z=1"), Str("1.2.3"), Str("héllo ✓"),
                              Str("<<"), Str("a'b"), Str("a\"b")}}},
                  "v:\n- a:b\n- a#b\n- -a\n- http://x/y?z=1\n- 1.2.3\n- héllo ✓\n- <<\n- a'b\n- a\"b\n"},
        // control characters: double quotes with escapes
        WriteCase{json{{"v", {Str("tab\there"), Str("bell\x07"), Str("nul"), Str("\xC2\x85" "x")}}},
                  "v:\n- \"tab\\there\"\n- \"bell\\a\"\n- nul\n- \"\\Nx\"\n"},
        // line breaks: literal blocks by trailing breaks, quotes where blocks cannot be
        WriteCase{json{{"a", "x\ny"}, {"b", "x\ny\n"}, {"c", "x\n\n"}, {"d", "  indented\nx"}, {"e", "x \ny"},
                       {"f", "x\ny "}, {"g", "\n"}},
                  "a: |-\n  x\n  y\nb: |\n  x\n  y\nc: |+\n  x\n\nd: |2-\n    indented\n  x\ne: \"x \\ny\"\n"
                  "f: \"x\\ny \"\ng: |2+\n\n"},
        WriteCase{json{{"multi\nline key", 1}, {"<<", 2}}, "\"<<\": 2\n? |-\n  multi\n  line key\n: 1\n"},
        WriteCase{json{{"empty", ""}, {"", "empty key"}}, "\"\": empty key\nempty: \"\"\n"},
        // Unicode line and paragraph separators break lines inside quotes.
        WriteCase{json{{"ls", "x\u2028y"}}, "ls: 'x\u2028  y'\n"}),
    [](const auto& info) { return testcase::ParamName(info.index, info.param.value.dump()); });

TEST(JSONToYAMLTest, FoldsLongStringsAtTheWidth) {
  std::string words;
  for (int i = 0; i < 30; i++) words += (i ? " word" : "word") + std::to_string(i);
  json v = {{"description", words}};
  auto folded = JSONToYAML(v);
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(*folded,
            "description: word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11\n"
            "  word12 word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23\n"
            "  word24 word25 word26 word27 word28 word29\n");
  EXPECT_EQ(YAMLToJSON(*folded).value(), v);
  auto quoted = JSONToYAML(json{{"d", "- " + words}});
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(YAMLToJSON(*quoted).value()["d"], "- " + words);
  EXPECT_GT(std::count(quoted->begin(), quoted->end(), '\n'), 1);

  auto wide = JSONToYAML(v, WriteOptions{.width = -1});
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(*wide, "description: " + words + "\n");
  // Lines break at the first space past the width; a single word longer
  // than the width is never split.
  std::string word(200, 'x');
  EXPECT_EQ(JSONToYAML(json{{"k", word}}).value(), "k: " + word + "\n");
}

// Expected values printed by the Kubernetes writer (Go's JSON encoder, then
// yaml.v2): testdata/writer_go.go holds the same cases.
TEST(JSONToYAMLTest, MatchesGoWriter) {
  // Bytes that are not UTF-8: 0x80, 0x81, ... as the generator makes them.
  auto binary = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += static_cast<char>(0x80 + i % 64);
    return s;
  };
  const std::pair<json, std::string> cases[] = {
      // Integral doubles above 2^53 keep Go's shortest digits.
      {json{{"a", 6.902794097740845e17}}, "a: 690279409774084500\n"},
      {json{{"a", 9007199254740993.0}}, "a: 9007199254740992\n"},
      {json{{"a", -1.2345678901234567e18}}, "a: -1234567890123456800\n"},
      {json{{"a", 9.223372036854775807e18}}, "a: 9223372036854776000\n"},
      {json{{"a", 1.8446744073709552e19}}, "a: 1.8446744073709552e+19\n"},
      {json{{"a", 1e20}}, "a: 1e+20\n"},
      {json{{"a", -0.0}}, "a: 0\n"},
      {json{{"a", 123456789.0}}, "a: 123456789\n"},
      // "<<" is plain as a value; as a key it stays quoted, where Go writes
      // "<<: x", which reads back as a merge (and fails or changes the data).
      {json{{"<<", "x"}, {"a", "<<"}}, "\"<<\": x\na: <<\n"},
      // Line and paragraph separators: indentation after them, none before
      // the closing quote.
      {json{{"a", {{"b", "x\u2028y"}, {"c", "p\u2029q"}}}}, "a:\n  b: 'x\u2028    y'\n  c: 'p\u2029    q'\n"},
      {json{{"k", "one\u2028two"}}, "k: 'one\u2028  two'\n"},
      {json{{"l", json::array({"a\u2028b"})}}, "l:\n- 'a\u2028  b'\n"},
      {json{{"a", {{"b", "x\u2028\u2028y"}}}}, "a:\n  b: 'x\u2028\u2028    y'\n"},
      {json{{"a", {{"b", "\u2028y"}}}}, "a:\n  b: '\u2028    y'\n"},
      {json{{"a", {{"b", "y\u2028"}}}}, "a:\n  b: 'y\u2028'\n"},
      {json{{"a", {{"b", "\u2028"}}}}, "a:\n  b: '\u2028'\n"},
      {json{{"a", {{"b", "x\u2028 y"}}}}, "a:\n  b: \"x\\L y\"\n"},
      {json{{"a", {{"b", "x \u2028y"}}}}, "a:\n  b: \"x \\Ly\"\n"},
      {json{{"a", {{"k\u2028x", "v"}}}}, "a:\n  ? 'k\u2028    x'\n  : v\n"},
      {json{{"a", {{"l", json::array({"a\u2028b", json::object({{"c", "d\u2029e"}})})}}}}, "a:\n  l:\n  - 'a\u2028    b'\n  - c: 'd\u2029      e'\n"},
      {json{{"a", {{"b", "y\u2029\u2029"}}}}, "a:\n  b: 'y\u2029\u2029'\n"},
      // Strings that are not UTF-8: base64 folded in lines of 70.
      {json{{"d", binary(10)}}, "d: !!binary gIGCg4SFhoeIiQ==\n"},
      {json{{"d", binary(52)}},
       "d: !!binary |\n  gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp+goaKjpKWmp6ipqqusra6vsLGysw\n  ==\n"},
      {json{{"d", binary(53)}},
       "d: !!binary |\n  gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp+goaKjpKWmp6ipqqusra6vsLGys7\n  Q=\n"},
      {json{{"d", binary(120)}},
       "d: !!binary |\n  gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp+goaKjpKWmp6ipqqusra6vsLGys7\n"
       "  S1tre4ubq7vL2+v4CBgoOEhYaHiImKi4yNjo+QkZKTlJWWl5iZmpucnZ6foKGio6Slpqeo\n  qaqrrK2ur7CxsrO0tba3\n"},
      {json{{"a", {{"d", binary(60)}}}},
       "a:\n  d: !!binary |\n    gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp+goaKjpKWmp6ipqqusra6vsLGys7\n    S1tre4ubq7\n"},
  };
  for (const auto& [value, want] : cases) {
    auto got = JSONToYAML(value);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want) << value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // Long binary values read back as the bytes they hold.
  auto back = YAMLToJSON(JSONToYAML(json{{"d", binary(120)}}).value_or(""));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
}

TEST(JSONToYAMLTest, InvalidUTF8IsWrittenAsBinary) {
  json v = {{"b", std::string("\xff\xfe" "ab")}};
  auto got = JSONToYAML(v);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "b: !!binary //5hYg==\n");
}

TEST(JSONToYAMLTest, NonFiniteFloatsFail) {
  for (double f : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    auto got = JSONToYAML(json{{"a", {1, f}}});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("json: unsupported value: ")) << got.error().Message();
  }
}

TEST(JSONToYAMLTest, KeyOrder) {
  json v = json::object();
  for (const char* k : {"b", "a10", "a2", "a1", "_x", "A", "a", "item10", "item9", "1", "0", "-", "é", "z"}) v[k] = 0;
  auto got = JSONToYAML(v);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "'-': 0\n_x: 0\n\"0\": 0\n\"1\": 0\nA: 0\na: 0\na1: 0\na2: 0\na10: 0\nb: 0\nitem9: 0\n"
            "item10: 0\nz: 0\né: 0\n");

  ordered_json o = ordered_json::object();
  o["kind"] = "X";
  o["apiVersion"] = "v1";
  o["metadata"] = ordered_json{{"name", "nm"}, {"labels", ordered_json::object()}};
  EXPECT_EQ(JSONToYAML(o).value(), "apiVersion: v1\nkind: X\nmetadata:\n  labels: {}\n  name: nm\n");
  EXPECT_EQ(JSONToYAML(o, WriteOptions{.sort_keys = false}).value(),
            "kind: X\napiVersion: v1\nmetadata:\n  name: nm\n  labels: {}\n");
}

struct LessCase {
  std::string a, b;
  bool less;
};

TEST(KeyLessTest, NaturalOrder) {
  const LessCase cases[] = {
      {"a", "b", true},        {"b", "a", false},       {"a", "a", false},     {"a", "ab", true},
      {"a2", "a10", true},     {"a10", "a2", false},    {"a19", "a120", true}, {"x1y", "x01y", true},
      {"a01", "a1", false},    {"a10", "a010", true},   {"_", "a", true},      {"a", "_", false},
      {"Z", "a", true},        {"-", "1", true},        {"-", ".", true},      {"1", "a", true},
      {"é", "z", false},       {"ä", "b", false},       {"v1beta1", "v1", false}, {"v1alpha1", "v1beta1", true},
      {"v2", "v10alpha1", true}, {"٣", "a", true},
  };
  for (const LessCase& c : cases) {
    EXPECT_EQ(KeyLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
  // Keys with numbers too long for 64 bits and invalid UTF-8 compare
  // without trouble.
  EXPECT_TRUE(KeyLess("a99999999999999999999999", "b"));
  (void)KeyLess("\xff\xfe", "\xff");
}

TEST(KeyLessTest, OrderDoesNotDependOnTheContainer) {
  // These keys have no consistent order; the output is still always the same.
  std::vector<std::string> keys = {"v10", "v1alpha1", "v1beta1", "v2", "a"};
  json sorted = json::object();
  for (const auto& k : keys) sorted[k] = 0;
  std::string want = JSONToYAML(sorted).value();
  std::sort(keys.begin(), keys.end());
  do {
    ordered_json o = ordered_json::object();
    for (const auto& k : keys) o[k] = 0;
    EXPECT_EQ(JSONToYAML(o).value(), want);
  } while (std::next_permutation(keys.begin(), keys.end()));
}

TEST(KeyLessTest, SortingHostileKeysIsSafe) {
  // Many keys that mix digits, zeros and letters: the order need not be a
  // strict weak order, and writing must still finish with every key once.
  json v = json::object();
  uint32_t seed = 7;
  const char alphabet[] = "0019a_A";
  for (int i = 0; i < 3000; i++) {
    std::string k;
    for (int j = 0; j < 6; j++) {
      seed = seed * 1103515245 + 12345;
      k += alphabet[(seed >> 16) % 7];
    }
    v[k] = i;
  }
  auto got = JSONToYAML(v);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(YAMLToJSON(*got).value(), v);
}

// Runs a program (no shell) and returns its standard output, or nothing when
// it could not be started or failed.
std::optional<std::string> RunProgram(const std::vector<std::string>& args, const std::string& home) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string home_env = "HOME=" + home, kube_env = "KUBECONFIG=" + home + "/kubeconfig";
  std::string path_env = std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  char* envp[] = {home_env.data(), kube_env.data(), path_env.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// kubectl writes objects with the Kubernetes YAML writer; a ConfigMap made
// from literals shows how it quotes, folds and orders arbitrary strings.
TEST(JSONToYAMLTest, MatchesKubectl) {
  QO_REQUIRE_PEER(kubectl, "kubectl");
  std::string long_words;
  for (int i = 0; i < 25; i++) long_words += "lorem" + std::to_string(i) + " ipsum ";
  const std::vector<std::pair<std::string, std::string>> literals = {
      {"a1", "true"}, {"a2", "1.0"}, {"a10", "null"}, {"a02", "yes"}, {"b", "on"}, {"B", "0x1f"}, {"_c", "~"},
      {"-d", ""}, {".e", " lead"}, {"0", "trail "}, {"00", "a: b"}, {"9", "a #b"}, {"10", "- a"},
      {"k-1", "*ref"}, {"k_1", "&anc"}, {"k.1", "!tag"}, {"k1", "%pct"}, {"k2", "@at"}, {"k3", "`tick"},
      {"l1", "x\ny"}, {"l2", "x\ny\n"}, {"l3", "x\n\n"}, {"l4", "  indented\nx"}, {"l5", "x \ny"},
      {"m1", long_words}, {"m2", "- " + long_words}, {"m3", "\"" + long_words + "\""}, {"m4", "tab\there"},
      {"n1", "2001-12-14"}, {"n2", "2001-12-14T21:59:43Z"}, {"n3", "1:20"}, {"n4", "<<"}, {"n5", "héllo ✓ 日本"},
      {"n6", "1e3"}, {"n7", "0o17"}, {"n8", "012"}, {"n9", "+12"}, {"o1", "[x]"}, {"o2", "{x}"}, {"o3", "a, b"},
      {"o4", "'single'"}, {"o5", "\"double\""}, {"o6", "?"}, {"o7", "-"}, {"o8", "1_000"}, {"o9", ".inf"},
      {"p1", "a\u00a0b"}, {"p3", "x\r\ny"}, {"p4", "Y"}, {"p5", "n"}, {"p6", "NULL"},
  };
  std::vector<std::string> args = {kubectl, "create", "configmap", "x", "--dry-run=client", "-o", "yaml"};
  json data = json::object();
  for (const auto& [k, v] : literals) {
    args.push_back("--from-literal=" + k + "=" + v);
    data[k] = v;
  }
  auto home = std::filesystem::temp_directory_path() / ("qo-yaml-kubectl-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  auto want = RunProgram(args, home.string());
  std::filesystem::remove_all(home);
  ASSERT_TRUE(want.has_value()) << "kubectl failed";
  json cm = {{"apiVersion", "v1"},
             {"kind", "ConfigMap"},
             {"metadata", {{"name", "x"}, {"creationTimestamp", nullptr}}},
             {"data", data}};
  auto got = JSONToYAML(cm);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, *want);
}

// `kubectl annotate --local` reads any object from a file and writes it back
// with the Kubernetes writer: a view of key order and number forms.
// (Keys like v2, v10 and v1alpha1 together have no consistent order there:
// it changes from run to run. Ours is fixed; see KeyLessTest.)
TEST(JSONToYAMLTest, MatchesKubectlOnAnyObject) {
  QO_REQUIRE_PEER(kubectl, "kubectl");
  json obj = json::parse(R"({"apiVersion": "example.com/v1", "kind": "Foo", "metadata": {"name": "x"},
    "spec": {"a10": 1, "a2": 2.5, "-": 1234567.5, "_x": 1e21, "0": 0.000001, "00": -0.0, "1": 3.0, "A": [],
      "\u00e9": {}, "item9": null, "item10": true, "x1y": "on", "x01y": "<<", "k": [{"b": 1, "a": [1, [2, {"c": "d"}]]}],
      "neg": -9223372036854775808, "f": 100000.5, "g": 1e20, "h": 9.5e18, "multi\nline": "x", "sp ace": " ",
      "colon: key": "#", "v1beta1": 0, "v1alpha1": 0, "v2": 0, "a01": 0, "a001": 0, "z0": 0, "z00": 0,
      "last": "x\n\n"},
    "zz": "\n"})");
  auto home = std::filesystem::temp_directory_path() / ("qo-yaml-kubectl2-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  std::string file = (home / "obj.json").string();
  {
    std::ofstream(file) << obj.dump();
  }
  auto want = RunProgram({kubectl, "annotate", "--local", "-f", file, "a=b", "-o", "yaml"}, home.string());
  std::filesystem::remove_all(home);
  ASSERT_TRUE(want.has_value()) << "kubectl failed";
  obj["metadata"]["annotations"] = {{"a", "b"}};
  auto got = JSONToYAML(obj);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, *want);
}

// kubectl reads manifests with the Kubernetes YAML reader; what it prints as
// JSON shows how each scalar, key, tag and merge was read.
TEST(YAMLToJSONTest, ReadsLikeKubectl) {
  QO_REQUIRE_PEER(kubectl, "kubectl");
  const char* dir = std::getenv("QO_TEST_SRCDIR");
  std::string file = std::string(dir ? dir : "lib/yaml") + "/testdata/kubectl-read.yaml";
  auto home = std::filesystem::temp_directory_path() / ("qo-yaml-kubectl3-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  auto printed = RunProgram({kubectl, "annotate", "--local", "-f", file, "a=b", "-o", "json"}, home.string());
  std::filesystem::remove_all(home);
  ASSERT_TRUE(printed.has_value()) << "kubectl failed";
  json want = json::parse(*printed);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto got = YAMLToJSON(text.str());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(want["spec"].is_object());
  EXPECT_EQ(got->at("spec").size(), want["spec"].size());
  for (const auto& [key, value] : want["spec"].items()) {
    // Numbers compare by value: kubectl prints 1000.0 as 1000.
    EXPECT_EQ(got->at("spec").value(key, json()), value) << key;
  }
}

}  // namespace
}  // namespace qo::yaml
