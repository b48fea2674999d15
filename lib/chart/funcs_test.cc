// The template function library against helm: every function helm's engine
// offers exists here, deterministic calls give helm's text, random and
// time-dependent ones have the same shape, keys and certificates read in
// openssl as helm's do, and errors carry helm's message.
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/chart/chart.h"
#include "lib/chart/engine.h"
#include "lib/ctx/ctx.h"
#include "lib/proc/proc.h"
#include "lib/template/template.h"
#include "testing/chart/helm.h"
#include "testing/peer/peer.h"

namespace qo::chart {
namespace {

// The functions helm 3.17's template engine offers (text/template's
// builtins, sprig's library without env and expandenv, Helm's own), as
// probing helm with templates calling each name found them.
const std::vector<std::string> kHelmFunctions = {
    // text/template
    "and", "or", "not", "len", "index", "slice", "print", "printf", "println", "html", "js", "urlquery", "call", "eq",
    "ne", "lt", "le", "gt", "ge",
    // strings
    "hello", "abbrev", "abbrevboth", "trunc", "trim", "upper", "lower", "title", "untitle", "substr", "repeat",
    "trimall", "trimAll", "trimSuffix", "trimPrefix", "nospace", "initials", "randAlphaNum", "randAlpha", "randAscii",
    "randNumeric", "swapcase", "shuffle", "snakecase", "camelcase", "kebabcase", "wrap", "wrapWith", "contains",
    "hasPrefix", "hasSuffix", "quote", "squote", "cat", "indent", "nindent", "replace", "plural", "toString",
    "toStrings", "split", "splitList", "splitn", "join", "sortAlpha", "seq",
    // regular expressions
    "regexMatch", "mustRegexMatch", "regexFindAll", "mustRegexFindAll", "regexFind", "mustRegexFind",
    "regexReplaceAll", "mustRegexReplaceAll", "regexReplaceAllLiteral", "mustRegexReplaceAllLiteral", "regexSplit",
    "mustRegexSplit", "regexQuoteMeta",
    // paths
    "base", "dir", "clean", "ext", "isAbs", "osBase", "osClean", "osDir", "osExt", "osIsAbs",
    // defaults and flow
    "default", "empty", "coalesce", "all", "any", "ternary", "fail", "required",
    // reflection
    "typeOf", "typeIs", "typeIsLike", "kindOf", "kindIs", "deepEqual", "deepCopy", "mustDeepCopy",
    // math
    "atoi", "int64", "int", "float64", "toDecimal", "until", "untilStep", "add1", "add", "sub", "div", "mod", "mul",
    "randInt", "add1f", "addf", "subf", "divf", "mulf", "biggest", "max", "min", "maxf", "minf", "ceil", "floor",
    "round",
    // lists
    "tuple", "list", "append", "push", "mustAppend", "mustPush", "prepend", "mustPrepend", "first", "mustFirst",
    "rest", "mustRest", "last", "mustLast", "initial", "mustInitial", "reverse", "mustReverse", "uniq", "mustUniq",
    "without", "mustWithout", "has", "mustHas", "mustSlice", "concat", "chunk", "mustChunk", "compact",
    "mustCompact",
    // dictionaries
    "dict", "get", "set", "unset", "hasKey", "pluck", "keys", "pick", "omit", "merge", "mergeOverwrite", "mustMerge",
    "mustMergeOverwrite", "values", "dig",
    // encoding
    "b64enc", "b64dec", "b32enc", "b32dec", "toJson", "fromJson", "toPrettyJson", "toRawJson", "mustFromJson",
    "mustToJson", "mustToPrettyJson", "mustToRawJson", "fromJsonArray", "toYaml", "toYamlPretty", "fromYaml",
    "fromYamlArray", "toToml", "fromToml",
    // crypto
    "sha1sum", "sha256sum", "sha512sum", "adler32sum", "bcrypt", "htpasswd", "genPrivateKey", "derivePassword",
    "buildCustomCert", "genCA", "genCAWithKey", "genSelfSignedCert", "genSelfSignedCertWithKey", "genSignedCert",
    "genSignedCertWithKey", "encryptAES", "decryptAES", "randBytes", "uuidv4",
    // dates
    "ago", "date", "date_in_zone", "date_modify", "dateInZone", "dateModify", "duration", "durationRound", "htmlDate",
    "htmlDateInZone", "must_date_modify", "mustDateModify", "mustToDate", "now", "toDate", "unixEpoch",
    // semantic versions
    "semver", "semverCompare",
    // network
    "urlParse", "urlJoin", "getHostByName",
    // Helm's own
    "include", "tpl", "lookup",
};

// Names helm does not offer, and neither do we: sprig's functions reading
// the environment, and ones charts sometimes guess at.
const std::vector<std::string> kNotOffered = {"env", "expandenv", "mustToYaml", "mustFromYaml", "toBool", "uuid"};

// Functions of helm's map that this library leaves out on purpose, with the
// reason. Empty: every one is here.
const std::map<std::string, std::string> kDeliberatelyAbsent = {};

// The values.yaml of every chart the tests write, with at least one value of each kind the
// expressions read through .Values: text, whole number, fraction, boolean, mixed list, nested map,
// null and empty text. Changing an entry changes the output of many cases at once, though in both
// engines alike.
const char* kValues = R"(str: hello
num: 3
float: 1.5
bool: true
list: [1, two, 3.5]
map: {a: 1, b: {c: x}}
nothing: null
empty: ""
)";

// The smallest chart description the tests use. The name passed in also becomes the first part of
// the template paths, which PathOf relies on.
std::string ChartYaml(const std::string& name) { return "apiVersion: v2\nname: " + name + "\nversion: 0.1.0\n"; }

// The chart `dir`/c with one template per entry of `templates`.
std::string WriteChart(const peer::TempDir& dir, const std::vector<std::string>& templates) {
  dir.Put("c/Chart.yaml", ChartYaml("c"));
  dir.Put("c/values.yaml", kValues);
  // One file per expression lets a single render cover a whole table. The zero-padded index has to
  // be formatted as in PathOf, since that path is how an output is matched to its expression
  // again.
  for (size_t i = 0; i < templates.size(); ++i) dir.Put(fmt::format("c/templates/t{:04}.yaml", i), templates[i]);
  return dir.Path("c");
}

// The markers fence off an expression's own output, so blanks and newlines at its edges survive
// and the surrounding text each engine prints can be cut away.
std::string Marked(const std::string& expr) { return "<<" + expr + ">>"; }

// What `helm template --debug` printed for each template, by path (the text
// between the markers).
std::map<std::string, std::string> HelmOutputs(const std::string& out) {
  // Walks the output from one "# Source: " heading to the next. Each section is searched for the
  // markers, and a section lacking them gets no entry, which callers see as a missing path and not
  // as an empty text.
  std::map<std::string, std::string> res;
  const std::string head = "# Source: ";
  size_t p = 0;
  while ((p = out.find(head, p)) != std::string::npos) {
    size_t nl = out.find('\n', p);
    std::string source = out.substr(p + head.size(), nl - p - head.size());
    // The end of a section is a document separator followed by another source heading. A bare
    // "---" inside a template's own output therefore does not end it early.
    size_t next = out.find("\n---\n" + head, nl);
    std::string body = out.substr(nl + 1, next == std::string::npos ? std::string::npos : next - nl - 1);
    // The first opening and the last closing marker are used, so a ">>" within the output itself
    // is kept as part of it.
    size_t a = body.find("<<"), b = body.rfind(">>");
    if (a != std::string::npos && b != std::string::npos && b >= a) res[source] = body.substr(a + 2, b - a - 2);
    // Going on from the end of this heading line, and not from its start, keeps the same heading
    // from being found again.
    p = nl;
  }
  return res;
}

// The outcome of rendering one chart with helm and with this library. The maps go from template
// path to the text between the markers, and an empty error text means that the side reported no
// failure. Tests check the errors first, because a failed render can leave its map empty.
struct Rendered2 {
  std::map<std::string, std::string> ours, theirs;
  std::string helm_error, our_error;
};

// Writes the expressions into a temporary chart and renders that same chart twice: by running helm
// and by calling Load, CoalesceValues and RenderTemplates here. Expression i ends up under
// PathOf(i) in both maps. A template failure ends the render for the whole chart, so expressions
// that are meant to fail have to be passed one at a time.
Rendered2 RenderWithBoth(const testing_chart::Helm& helm, const std::vector<std::string>& exprs) {
  peer::TempDir dir("qo-funcs");
  std::vector<std::string> templates;
  for (const auto& e : exprs) templates.push_back(Marked(e));
  std::string chart_dir = WriteChart(dir, templates);
  Rendered2 r;
  // The release name "r" must be the same as in the RenderOptions below, since some expressions
  // print .Release.Name.
  auto theirs = helm.Run({"template", "r", chart_dir, "--debug"});
  // Outputs that are not YAML documents make helm fail after it printed
  // them; other failures are the templates'.
  if (!theirs.ok) {
    // The marker "\nError: " is 8 characters long, so p + 8 is where the message begins. Only its
    // first line is kept, which is the part compared with our message.
    size_t p = theirs.stderr_text.find("\nError: ");
    std::string line = p == std::string::npos ? theirs.stderr_text : theirs.stderr_text.substr(p + 8);
    line = line.substr(0, line.find('\n'));
    // A YAML complaint concerns the text after rendering and says nothing about the functions
    // under test, so it does not count as an error here.
    if (!line.starts_with("YAML parse error")) r.helm_error = line;
  }
  r.theirs = HelmOutputs(theirs.stdout_text);
  auto loaded = Load(chart_dir);
  if (!loaded) {
    r.our_error = loaded.error().Message();
    // Returning early keeps helm's half of the result, so a test can still show what helm made of
    // the same chart.
    return r;
  }
  // Empty user values leave the chart's own values.yaml as the source of .Values, just as in the
  // helm call, which passes no overrides.
  auto vals = CoalesceValues(**loaded, Values::object());
  if (!vals) {
    r.our_error = vals.error().Message();
    return r;
  }
  RenderOptions opts{.release_name = "r", .namespace_ = "default"};
  auto out = RenderTemplates(**loaded, *vals, opts);
  if (!out) {
    r.our_error = out.error().Message();
    return r;
  }
  for (const auto& [path, text] : *out) {
    // The same marker rule as in HelmOutputs, so both maps hold text that was cut out in the same
    // way and can be compared directly.
    size_t a = text.find("<<"), b = text.rfind(">>");
    if (a != std::string::npos && b != std::string::npos && b >= a) r.ours[path] = text.substr(a + 2, b - a - 2);
  }
  return r;
}

// The key of expression i in both result maps: the chart name, the templates directory and the
// file name that WriteChart gave it.
std::string PathOf(size_t i) { return fmt::format("c/templates/t{:04}.yaml", i); }

// ---- Every function helm offers exists here.

TEST(FunctionMapTest, EveryFunctionHelmOffersIsDefined) {
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  // Helm first: the list is exactly what it offers.
  std::string calls;
  // The calls carry no arguments, which is enough because they are only parsed and never run.
  for (const auto& n : kHelmFunctions) calls += "{{ " + n + " }}";
  peer::TempDir dir("qo-funcs");
  // An unknown function is an error when a template is parsed, even inside a branch that is not
  // taken. One successful render thus shows that helm knows each name in the list, without any of
  // them being executed.
  auto res = helm.Run({"template", "r", WriteChart(dir, {"{{ if false }}" + calls + "{{ end }}"})});
  EXPECT_TRUE(res.ok) << res.stderr_text;
  // These names are tried one per chart: parsing stops at the first unknown function, so a joint
  // template would prove just the first of them missing.
  for (const auto& n : kNotOffered) {
    peer::TempDir d("qo-funcs");
    auto r = helm.Run({"template", "r", WriteChart(d, {"{{ if false }}{{ " + n + " }}{{ end }}"})});
    EXPECT_FALSE(r.ok) << n;
    // Checking the message as well as the failure makes sure the chart was refused for this name
    // and not for some other reason.
    EXPECT_NE(r.stderr_text.find("function \"" + n + "\" not defined"), std::string::npos) << r.stderr_text;
  }

  // Now the same question for this library, with a fresh template per name so that a failure
  // points at one function. No helm run is needed here.
  for (const auto& n : kHelmFunctions) {
    SCOPED_TRACE(n);
    lib_template::Template t("t");
    ASSERT_TRUE(AddFunctions(t, nullptr));
    auto st = t.Parse("{{ if false }}{{ " + n + " }}{{ end }}");
    // A name listed as left out has to be unknown here, so an entry that goes stale once the
    // function exists makes the test fail. With the map empty, each name must parse.
    if (kDeliberatelyAbsent.count(n)) {
      EXPECT_FALSE(st);
    } else {
      // The streamed message is evaluated only if the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(st) << st.error().Message();
    }
  }
  for (const auto& n : kNotOffered) {
    lib_template::Template t("t");
    ASSERT_TRUE(AddFunctions(t, nullptr));
    auto st = t.Parse("{{ if false }}{{ " + n + " }}{{ end }}");
    // ASSERT is needed here because the next line reads the error, which exists only after a
    // failure.
    ASSERT_FALSE(st) << n;
    EXPECT_NE(st.error().Message().find("function \"" + n + "\" not defined"), std::string::npos);
  }
}

// ---- Deterministic calls give helm's text.

// Calls of every deterministic function, with the edge cases charts run
// into. The output of each is compared with helm's.
const std::vector<std::string> kSameAsHelm = {
    // text/template
    R"T({{ and 1 0 }} {{ or 0 "" "x" }} {{ not 0 }} {{ len .Values.list }} {{ index .Values.map "a" }})T",
    R"T({{ print 1 "a" 2 }} {{ printf "%05.2f|%-4s|%x|%q|%v" 3.14159 "ab" 255 "q" .Values.list }})T",
    R"T({{ println "a" 1 }}{{ html "<a href='x'>&</a>" }} {{ js "it's \"x\" <y>" }} {{ urlquery "a b&c" }})T",
    R"T({{ eq 1 1 }} {{ ne "a" "b" }} {{ lt 1 2 }} {{ le 2 2 }} {{ gt 3 2 }} {{ ge 1 2 }} {{ eq .Values.str "hello" "x" }})T",
    // strings
    R"T({{ hello }} {{ abbrev 5 "hello world" }} {{ abbrev 3 "hello" }} {{ abbrevboth 5 10 "1234 5678 9123" }})T",
    R"T({{ abbrevboth 0 4 "abcdefghij" }} {{ abbrevboth 1 6 "abcdefghij" }} {{ abbrevboth 10 8 "abcdefghijklmno" }})T",
    R"T({{ trunc 5 "hello world" }} {{ trunc -5 "hello world" }} {{ trunc 50 "hi" }} {{ trim "  a b \n" }})T",
    R"T({{ upper "aBc" }} {{ lower "AbC" }} {{ title "hello wOrld-foo bar_baz" }} {{ untitle "Hello World" }})T",
    R"T({{ substr 1 3 "hello" }} {{ substr 0 -1 "hello" }} {{ substr -1 2 "hello" }} {{ repeat 3 "ab" }})T",
    R"T({{ trimall "$" "$5.00$" }} {{ trimAll "ab" "abxba" }} {{ trimSuffix "-" "a-" }} {{ trimPrefix "-" "-a" }})T",
    R"T({{ nospace "a b  c\td" }} {{ initials "first second third" }} {{ swapcase "Hello World" }})T",
    R"T({{ snakecase "FirstName" }} {{ snakecase "HTTPServer" }} {{ camelcase "http_server" }} {{ kebabcase "FirstName" }})T",
    R"T({{ snakecase "first-name_and space" }} {{ camelcase "first-name and_space" }} {{ kebabcase "HelloWorld2You" }})T",
    R"T({{ wrap 10 "Lorem ipsum dolor sit amet consectetur" }}|{{ wrap 3 "abcdefgh ij" }}|{{ wrap 0 "a b" }})T",
    R"T({{ wrapWith 5 "\t" "Hello World" }}|{{ wrapWith 3 "<br>" "abcdefgh ij" }}|{{ wrap 5 "a  b   c" }})T",
    R"T({{ wrap 5 "line one\nline two longer" }}|{{ wrap 4 "  lead  spaces here" }}|{{ wrapWith 4 "|" "abcdefghij klm" }})T",
    R"T({{ contains "ell" "hello" }} {{ hasPrefix "he" "hello" }} {{ hasSuffix "lo" "hello" }})T",
    R"T({{ quote "a" 1 .Values.nothing "b\"c" }} {{ squote "a" 1 }} {{ cat "a" 1 .Values.nothing "b" }})T",
    R"T({{ indent 2 "a\nb" }}|{{ nindent 2 "a\nb" }}|{{ replace "a" "b" "banana" }}|{{ replace "" "-" "abc" }})T",
    R"T({{ plural "one" "many" 1 }} {{ plural "one" "many" 2 }} {{ toString 1 }} {{ toString .Values.list }})T",
    R"T({{ toStrings (list 1 "a" 2.5 true) }} {{ split "," "a,b,c" }} {{ splitList "," "a,b,,c" }})T",
    R"T({{ splitn "," 2 "a,b,c" }} {{ join "-" (list 1 "a" .Values.nothing 2) }} {{ join "," "abc" }})T",
    R"T({{ sortAlpha (list "b" "a" 3 "C") }} {{ seq 5 }} {{ seq 2 5 }} {{ seq 5 2 }} {{ seq 0 2 10 }} {{ seq 0 }})T",
    // regular expressions
    R"T({{ regexMatch "^[a-z]+$" "abc" }} {{ mustRegexMatch "a.c" "xabcx" }} {{ regexFindAll "[0-9]+" "a1b22c333" -1 }})T",
    R"T({{ mustRegexFindAll "[0-9]" "a1b2c3" 2 }} {{ regexFind "[0-9]+" "ab12cd34" }} {{ mustRegexFind "x" "abc" }})T",
    R"T({{ regexReplaceAll "a(x*)b" "-ab-axxb-" "${1}W" }} {{ mustRegexReplaceAll "(?P<d>[0-9])" "a1b2" "<$d>" }})T",
    R"T({{ regexReplaceAllLiteral "a(x*)b" "-ab-axxb-" "${1}" }} {{ mustRegexReplaceAllLiteral "\\." "a.b" "$" }})T",
    R"T({{ regexSplit "z+" "pizza" -1 }} {{ mustRegexSplit "," "a,b,c" 2 }} {{ regexSplit "" "abc" -1 }})T",
    R"T({{ regexQuoteMeta "1.5*[x]" }} {{ regexQuoteMeta "a-b c\\d{1}^$|?+()" }} {{ regexMatch "(" "x" }})T",
    // paths
    R"T({{ base "/a/b.txt" }} {{ dir "/a/b.txt" }} {{ clean "a//b/../c/." }} {{ ext "x/y.tar.gz" }} {{ isAbs "/a" }})T",
    R"T({{ osBase "/a/b" }} {{ osClean "/a/../b" }} {{ osDir "a/b/c" }} {{ osExt "f.yaml" }} {{ osIsAbs "rel" }} {{ base "" }} {{ dir "" }})T",
    // defaults and flow
    R"T({{ default "d" "" }} {{ default "d" "x" }} {{ default "d" .Values.nothing }} {{ default 5 0 }} {{ default "d" false }})T",
    R"T({{ empty "" }} {{ empty 0 }} {{ empty (list) }} {{ empty (dict) }} {{ empty .Values.map }} {{ empty false }})T",
    R"T({{ coalesce "" 0 "x" }} {{ coalesce .Values.nothing .Values.empty }} {{ all 1 "a" true }} {{ all 1 0 }})T",
    R"T({{ any 0 "" "x" }} {{ any 0 false }} {{ ternary "y" "n" true }} {{ true | ternary "y" "n" }})T",
    R"T({{ required "msg" "v" }})T",
    // reflection
    R"T({{ typeOf (add 1 2) }} {{ typeOf "a" }} {{ typeOf .Values.list }} {{ typeOf .Values.map }} {{ typeOf .Values.num }} {{ typeOf 1.5 }})T",
    R"T({{ typeOf .Values.nothing }} {{ typeOf (list) }} {{ typeOf (dict) }} {{ typeOf true }} {{ typeOf (semver "1.2.3") }})T",
    R"T({{ typeIs "string" "a" }} {{ typeIsLike "string" "a" }} {{ kindOf (add1 1) }} {{ kindOf .Values.list }} {{ kindOf .Values.map }})T",
    R"T({{ kindOf .Values.float }} {{ kindOf "a" }} {{ kindOf true }} {{ kindOf .Values.nothing }} {{ kindIs "map" .Values.map }})T",
    R"T({{ deepEqual (list 1 2) (list 1 2) }} {{ deepEqual .Values.map (dict "a" 1) }} {{ deepCopy .Values.map }} {{ mustDeepCopy (list 1) }})T",
    // math
    R"T({{ atoi "42" }} {{ atoi "x" }} {{ int64 "7" }} {{ int 3.9 }} {{ int "0x1F" }} {{ int "010" }} {{ float64 "1.5" }} {{ float64 2 }})T",
    R"T({{ toDecimal "0777" }} {{ toDecimal 777 }} {{ until 3 }} {{ until -2 }} {{ untilStep 0 10 3 }} {{ untilStep 5 0 -2 }})T",
    R"T({{ add1 1 }} {{ add 1 2 3 }} {{ sub 5 2 }} {{ div 7 2 }} {{ mod 7 3 }} {{ mul 2 3 4 }} {{ add .Values.num 1 }})T",
    R"T({{ add1f 1.5 }} {{ addf 1.5 2 }} {{ subf 5 1.5 }} {{ divf 7 2 }} {{ mulf 1.5 2 }} {{ divf 1 3 }})T",
    R"T({{ biggest 1 5 3 }} {{ max 1 5 3 }} {{ min 4 2 9 }} {{ maxf 1.5 2.5 }} {{ minf 1.5 -2.5 }})T",
    R"T({{ ceil 1.2 }} {{ floor 1.8 }} {{ round 3.14159 2 }} {{ round 2.5 0 }} {{ round 2.45 1 0.6 }} {{ ceil "2.1" }})T",
    // lists
    R"T({{ tuple 1 "a" }} {{ list 1 (list 2) }} {{ append (list 1) 2 }} {{ push (list 1) 2 }} {{ mustAppend (list) 1 }})T",
    R"T({{ mustPush (list 1) 2 }} {{ prepend (list 1) 0 }} {{ mustPrepend (list 1) 0 }} {{ first .Values.list }} {{ mustFirst (list) }})T",
    R"T({{ rest .Values.list }} {{ mustRest (list 1) }} {{ last .Values.list }} {{ mustLast (list 1 2) }} {{ initial (list 1 2 3) }})T",
    R"T({{ mustInitial (list 1) }} {{ reverse (list 1 2 3) }} {{ mustReverse (list) }} {{ uniq (list 1 2 1 "a" "a") }} {{ mustUniq (list 1 1) }})T",
    R"T({{ without (list 1 2 3 2) 2 }} {{ mustWithout (list 1 2) 3 }} {{ has 2 (list 1 2) }} {{ mustHas "x" (list) }} {{ has 1 .Values.nothing }})T",
    R"T({{ slice (list 1 2 3 4) 1 3 }} {{ mustSlice (list 1 2 3) 1 }} {{ slice (list 1 2 3) }} {{ concat (list 1) (list 2 3) .Values.list }})T",
    R"T({{ chunk 2 (list 1 2 3 4 5) }} {{ mustChunk 3 (list 1 2) }} {{ compact (list 1 0 "" "a" .Values.nothing false) }} {{ mustCompact (list) }})T",
    // dictionaries
    R"T({{ dict "a" 1 "b" "x" }} {{ dict "odd" }} {{ get .Values.map "a" }} {{ get .Values.map "zz" }} {{ hasKey .Values.map "b" }})T",
    R"T({{ $d := dict "a" 1 }}{{ $_ := set $d "b" 2 }}{{ $d }} {{ $_ := unset $d "a" }}{{ $d }} {{ set (dict) "k" "v" }})T",
    R"T({{ pluck "a" (dict "a" 1) (dict "b" 2) (dict "a" 3) }} {{ keys (dict "b" 1 "a" 2) | sortAlpha }} {{ values (dict "a" 1) }})T",
    R"T({{ pick (dict "a" 1 "b" 2 "c" 3) "a" "c" }} {{ omit (dict "a" 1 "b" 2) "a" }} {{ dig "b" "c" "def" .Values.map }} {{ dig "b" "z" "def" .Values.map }})T",
    R"T({{ merge (dict "a" 1 "n" (dict "x" 1)) (dict "a" 2 "b" 2 "n" (dict "y" 2)) }} {{ mergeOverwrite (dict "a" 1 "n" (dict "x" 1)) (dict "a" 2 "n" (dict "x" 3)) }})T",
    R"T({{ mustMerge (dict "a" "") (dict "a" "x") }} {{ mustMergeOverwrite (dict "a" "x") (dict "a" "") }} {{ merge (dict) .Values.map }})T",
    // encoding
    R"T({{ b64enc "hello" }} {{ b64dec "aGVsbG8=" }} {{ b64dec "!!" }} {{ b32enc "hello" }} {{ b32dec "NBSWY3DP" }} {{ b32dec "1" }})T",
    R"T({{ toJson .Values.map }} {{ toJson "<a&b>" }} {{ toRawJson "<a&b>" }} {{ toJson .Values.list }} {{ toJson .Values.nothing }})T",
    R"T({{ toPrettyJson .Values.map }} {{ mustToJson (list 1) }} {{ mustToPrettyJson (dict) }} {{ mustToRawJson (dict "a" "<") }})T",
    R"T({{ fromJson "{\"a\": 1, \"b\": [1, 2.5]}" }} {{ fromJson "bad" }} {{ fromJson "[1]" }} {{ fromJsonArray "[1, \"a\"]" }} {{ fromJsonArray "{}" }})T",
    R"T({{ mustFromJson "{\"a\": {\"b\": 2}}" }} {{ (mustFromJson "{\"n\": 3}").n | typeOf }})T",
    R"T({{ toYaml .Values.map }}|{{ toYamlPretty .Values.list }}|{{ toYaml "s" }}|{{ toYaml .Values.nothing }})T",
    R"T({{ fromYaml "a: 1\nb: [x, y]" }} {{ fromYaml "- 1" }} {{ fromYamlArray "- 1\n- a" }} {{ fromYamlArray "a: 1" }} {{ fromYaml ": :" }})T",
    R"T({{ toToml .Values }})T",
    R"T({{ toToml (dict "a" (dict "b" (dict "c" 1)) "k" (list (dict "x" 1) (dict "y" (list (dict "z" 2))))) }})T",
    R"T({{ toToml (dict "u" 1.5e20 "n" -0.0 "i" 7 "e" 1e-7 "s" "q\"\\\n\t\u0001" "key with space" (list) "b" (dict)) }})T",
    R"T({{ toToml (dict "nested" (dict "l" (list 1 (list "a")) "t" true)) }}|{{ toToml (list 1 2) }}|{{ toToml "str" }})T",
    R"T({{ fromToml "a = 1\nb = 2.5\nc = \"s\"\n[t]\nd = true\n[[arr]]\nx = 1\n[[arr]]\nx = 2" | toJson }})T",
    R"T({{ fromToml "s = 'lit'\nm = \"\"\"\nline\"\"\"\nh = 0xff\no = 0o17\nb = 0b101\nu = 1_000\ni = [1, 2,\n 3, ] # c\nt = {x = 1, y.z = 2}\n\"q k\" = 1" | toJson }})T",
    R"T({{ (fromToml "a = 1").a | typeOf }} {{ (fromToml "a = 1.0").a | typeOf }} {{ hasKey (fromToml "a = ") "Error" }} {{ hasKey (fromToml "a = 1\na = 2") "Error" }})T",
    // crypto (deterministic)
    R"T({{ sha1sum "abc" }} {{ sha256sum "abc" }} {{ adler32sum "abc" }})T",
    R"T({{ sha512sum "abc" }})T",
    R"T({{ derivePassword 1 "long" "password" "user" "example.com" }} {{ derivePassword 1 "maximum" "password" "user" "example.com" }})T",
    R"T({{ derivePassword 2 "pin" "password" "user" "example.com" }} {{ derivePassword 1 "medium" "pw" "ü" "exämple.com" }})T",
    R"T({{ derivePassword 7 "short" "p" "u" "s" }} {{ derivePassword 1 "basic" "p" "u" "s" }} {{ derivePassword 1 "phrase" "p" "u" "s" }})T",
    R"T({{ htpasswd "us:er" "pass" }} {{ genPrivateKey "nope" }})T",
    R"T({{ decryptAES "secretkey" "4kWGYQDgvDVS8IH5752x3obdaAPmqWXzA2E7An0KPv4=" }} {{ decryptAES "k" (encryptAES "k" "") }} {{ decryptAES "k" (encryptAES "k" "exactly sixteen!") }})T",
    R"T({{ decryptAES "a key longer than thirty-two bytes, truncated" (encryptAES "a key longer than thirty-two bytes, truncated" "x") }})T",
    // dates (fixed times)
    R"T({{ toDate "2006-01-02" "2017-12-31" }} | {{ toDate "02/01/2006 15:04 MST" "31/12/2017 10:11 PST" }} | {{ toDate "Jan _2 2006 3:04pm -0700" "Feb  3 2020 4:05pm +0130" }})T",
    R"T({{ toDate "2006" "x" }} | {{ toDate "2006-01-02T15:04:05Z07:00" "2020-01-02T03:04:05.123+02:00" }} | {{ toDate "Monday, 02-Jan-06 15:04:05.000 MST" "Tuesday, 04-Feb-20 13:14:15.678 UTC" }})T",
    R"T({{ toDate "2006-002" "2020-060" }} | {{ toDate "20060102150405" "20200304050607" }} | {{ toDate "3:04:05 PM" "12:01:02 AM" }} | {{ toDate "15:04 Z07:00" "10:00 Z" }})T",
    R"T({{ toDate "2006-01-02" "2017-02-30" }} | {{ toDate "2006-01-02 15:04:05.999999999" "2017-02-03 04:05:06.5" }} | {{ toDate "Jan 2 2006 GMT-0700" "Mar 4 2021 GMT+3" }})T",
    R"T({{ (toDate "2006-01-02" "2017-12-31") | date "Jan 2, 2006 (Mon) 15:04:05" }} {{ dateModify "-1.5h" (toDate "2006-01-02" "2017-12-31") }} {{ dateModify "bad" (toDate "2006-01-02" "2017-12-31") }})T",
    R"T({{ date_modify "24h" (toDate "2006-01-02" "2020-02-28") }} {{ mustDateModify "1h30m" (toDate "2006-01-02" "2020-01-01") }} {{ must_date_modify "-1s" (toDate "2006-01-02" "2020-01-01") }})T",
    R"T({{ date "2006-01-02" (toDate "2006-01-02" "2020-05-06") }} {{ htmlDate (toDate "2006-01-02" "2020-05-06") }} {{ unixEpoch (toDate "2006-01-02" "2020-05-06") }})T",
    R"T({{ dateInZone "2006-01-02 15:04 MST" (toDate "2006-01-02" "2020-05-06") "UTC" }} {{ date_in_zone "15:04" (toDate "2006-01-02" "2020-05-06") "Local" }} {{ htmlDateInZone (toDate "2006-01-02" "2020-05-06") "UTC" }})T",
    R"T({{ date "2006-01-02" 1600000000 }} {{ htmlDate 0 }} {{ (mustToDate "2006-01-02" "2017-12-31").Unix }})T",
    R"T({{ duration "95" }} {{ duration 95 }} {{ duration "x" }} {{ duration "3661" }} {{ duration .Values.num }})T",
    R"T({{ durationRound "2h10m5s" }} {{ durationRound "400h" }} {{ durationRound 3600 }} {{ durationRound "-3h" }} {{ durationRound "1s" }} {{ durationRound "61s" }} {{ durationRound "9000h" }} {{ durationRound "800h" }} {{ durationRound "bad" }})T",
    // semantic versions
    R"T({{ semverCompare ">=1.2.3" "1.2.3" }} {{ semverCompare "^1.2" "1.9.0" }} {{ semverCompare "~1.2.0" "1.3.0" }} {{ semverCompare "1.2.x" "1.2.9" }})T",
    R"T({{ semverCompare ">=1.20.0-0" "v1.21.3-gke.100" }} {{ semverCompare ">=1.20.0" "v1.21.3-gke.100" }} {{ semverCompare "<1.25" "1.24.9" }} {{ semverCompare ">1.2 <1.4 || >=2.0" "1.3.1" }})T",
    R"T({{ semverCompare "1.2 - 1.4" "1.4.5" }} {{ semverCompare ">= 1.2, < 2" "1.9.9" }} {{ semverCompare "=1.2.3" "1.2.3+build" }} {{ semverCompare "!=1.2.3" "1.2.4" }})T",
    R"T({{ semverCompare "^0.2.3" "0.3.0" }} {{ semverCompare "~1" "1.9.9" }} {{ semverCompare "*" "2.0.0-alpha" }} {{ semverCompare ">=1.0.0-alpha" "1.0.0-beta.2" }})T",
    R"T({{ semverCompare ">=1.2" "1.2" }} {{ semverCompare "^1.2.3-beta" "1.2.3-beta.1" }} {{ semverCompare "<=1.2.3" "1.2.3-rc1" }} {{ semverCompare "1.x" "1.0.0-rc1" }})T",
    R"T({{ $v := semver "v1.2.3-beta.1+build.5" }}{{ $v.Major }} {{ $v.Minor }} {{ $v.Patch }} {{ $v.Prerelease }} {{ $v.Metadata }} {{ $v.Original }} {{ $v }})T",
    R"T({{ (semver "1.2").Minor }} {{ (semver "1").Patch }})T",
    // network
    R"T({{ urlParse "https://u:p@host.example:8080/a/b?x=1&y=2#frag" | toJson }} {{ urlParse "mailto:joe@example.com" | toJson }})T",
    R"T({{ urlParse "http://[::1]:80/a%20b/c?q=%20#f%20g" | toJson }} {{ urlParse "/rel/path?x" | toJson }} {{ urlParse "" | toJson }})T",
    R"T({{ urlJoin (dict "scheme" "https" "host" "h:1" "path" "/p" "query" "a=b" "fragment" "f" "userinfo" "u:p") }} {{ urlJoin (dict "opaque" "o" "scheme" "mailto") }})T",
    R"T({{ urlJoin (dict "path" "a b" "host" "h" "scheme" "s" "userinfo" "u:p" "fragment" "f g!") }} {{ urlJoin (dict "path" "a:b") }} {{ urlJoin (dict "host" "h" "path" "rel") }} {{ urlJoin (dict) }})T",
    R"T({{ getHostByName "localhost" }})T",
    R"T({{ semverCompare ">=x" "1.0.0" }} {{ semverCompare "x" "0.0.1" }} {{ semverCompare ">=1.21-0" "v1.32.0" }} {{ semverCompare "<1.19-0" .Capabilities.KubeVersion.Version }})T",
    // idioms of real charts
    R"T({{ printf "%s-%s" .Release.Name "a-very-long-chart-name-that-goes-past-the-dns-label-limit-of-63" | trunc 63 | trimSuffix "-" }})T",
    R"T({{ quote .Values.num }} {{ quote .Values.float }} {{ toString .Values.num }} {{ int .Values.float }} {{ printf "%d %v %s" .Values.num .Values.num .Values.num }})T",
    R"T({{ toJson (dict "n" .Values.num "f" .Values.float "i" 3) }} {{ .Values.num | int64 | toString }} {{ add .Values.num .Values.float }} {{ mul .Values.float 2 }})T",
    R"T({{ (lookup "v1" "Secret" "ns" "s").data }} {{ dig "b" "c" "" (.Values.map | default dict) }} {{ .Values.map | toYaml | nindent 4 }})T",
    // Helm's own
    R"T({{ define "x" }}[{{ . }}]{{ end }}{{ include "x" "v" }} {{ tpl "{{ .Values.str }}-{{ .Release.Name }}" . }} {{ lookup "v1" "Pod" "ns" "n" }} {{ lookup "v1" "Pod" "" "" | len }})T",
};

// Renders the whole table in one chart, once per engine, and compares the outputs entry by entry.
// Because one failing expression would take down the render for all, a new case belongs in this
// table only if helm renders it without an error.
TEST(FunctionTableTest, DeterministicCallsGiveHelmsText) {
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  auto r = RenderWithBoth(helm, kSameAsHelm);
  // Both errors are checked before the loop, as a failed render would otherwise show up as a long
  // list of missing outputs.
  ASSERT_EQ(r.helm_error, "");
  ASSERT_EQ(r.our_error, "");
  for (size_t i = 0; i < kSameAsHelm.size(); ++i) {
    SCOPED_TRACE(kSameAsHelm[i]);
    auto want = r.theirs.find(PathOf(i));
    // Looking the path up separately tells a template helm printed nothing for from one whose text
    // is different.
    ASSERT_NE(want, r.theirs.end()) << "helm printed nothing for " << PathOf(i);
    // The index operator gives an empty text when our side has no entry, so a missing output shows
    // up as a mismatch here.
    EXPECT_EQ(r.ours[PathOf(i)], want->second);
  }
}

// ---- Random and time-dependent calls have helm's shape.

struct Shape {
  std::string expr;
  std::string pattern;  // the whole output must match
};

// The patterns pin down what chance leaves fixed. The upper bound of randInt is excluded, so 3 to
// 6 gives 3, 4 or 5 and -2 to -1 can only be -2. Nine random bytes are 12 base64 characters.
// Seventeen bytes encrypted are padded to 32 and preceded by a 16-byte IV, and those 48 bytes make
// 64 base64 characters without an equals sign.
const std::vector<Shape> kSameShape = {
    {R"({{ randAlphaNum 12 }})", "[A-Za-z0-9]{12}"},
    {R"({{ randAlpha 7 }}|{{ randAlphaNum 0 }})", "[A-Za-z]{7}\\|"},
    {R"({{ randNumeric 9 }})", "[0-9]{9}"},
    {R"({{ randAscii 20 | len }})", "20"},
    {R"({{ randInt 3 6 }} {{ randInt -2 -1 }})", "[345] -2"},
    {R"({{ randBytes 9 }} {{ randBytes 0 }})", "[A-Za-z0-9+/]{12} "},
    {R"({{ uuidv4 }})", "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"},
    {R"({{ shuffle "hello" | len }} {{ shuffle "" }}|{{ shuffle "aaa" }})", "5 \\|aaa"},
    {R"({{ bcrypt "pass" }})", "\\$2a\\$10\\$[./A-Za-z0-9]{53}"},
    {R"({{ htpasswd "user" "pass" }})", "user:\\$2a\\$10\\$[./A-Za-z0-9]{53}"},
    {R"({{ encryptAES "k" "0123456789abcdef0" }})", "[A-Za-z0-9+/]{64}"},
    {R"({{ now | typeOf }} {{ now | date "2006" | len }} {{ ago now }})", "time.Time 4 0s"},
    {R"({{ now | unixEpoch | len }} {{ htmlDate now | len }} {{ dateInZone "15:04" now "UTC" | len }})", "10 10 5"},
    {R"({{ durationRound now }} {{ ago (toDate "2006-01-02" "2020-01-01") | len | lt 5 }})", "0s true"},
    {R"({{ genPrivateKey "ecdsa" | len | lt 100 }})", "true"},
    {R"({{ values (dict "a" 1 "b" 2) }})", "\\[(1 2|2 1)\\]"},
};

// Two runs cannot give equal text for these calls, so each engine's output is matched against the
// pattern on its own. Checking helm's output too proves that the pattern describes helm and not
// just this library.
TEST(FunctionTableTest, RandomAndTimeDependentCallsHaveHelmsShape) {
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  std::vector<std::string> exprs;
  // The order is kept, so index i stands for the same case in the table, the chart and both result
  // maps.
  for (const auto& s : kSameShape) exprs.push_back(s.expr);
  auto r = RenderWithBoth(helm, exprs);
  ASSERT_EQ(r.helm_error, "");
  ASSERT_EQ(r.our_error, "");
  for (size_t i = 0; i < kSameShape.size(); ++i) {
    SCOPED_TRACE(kSameShape[i].expr);
    std::regex re(kSameShape[i].pattern);
    // regex_match has to cover the whole output, so stray text before or after fails. An output
    // that is missing reads as empty, which none of the patterns accepts.
    EXPECT_TRUE(std::regex_match(r.theirs[PathOf(i)], re)) << "helm: " << r.theirs[PathOf(i)];
    EXPECT_TRUE(std::regex_match(r.ours[PathOf(i)], re)) << "ours: " << r.ours[PathOf(i)];
  }
}

// ---- Failing calls fail as helm's do.

struct Failing {
  std::string expr;
  std::string message;  // the reason, after "execution error at (PLACE): "
};

// Each message is the end of helm's error line; the place in front of it is left out because the
// test compares that part separately. The regexFind and mustRegexFind families appear on purpose
// with different texts for similar faults: the plain names carry the "regexp: Compile(...)" prefix
// and the must names do not. Some cases fail inside include or tpl, to check how an error is
// reported through a nested call.
const std::vector<Failing> kFailLikeHelm = {
    {R"({{ randInt 5 5 }})", "invalid argument to Intn"},
    {R"({{ fail "stop here" }})", "stop here"},
    {R"({{ required "need x" .Values.nothing }})", "need x"},
    {R"({{ decryptAES "k" "abc" }})", "illegal base64 data at input byte 0"},
    {R"({{ decryptAES "k" "YWJj" }})",
     "runtime error: slice bounds out of range [:16] with capacity 3"},
    {R"({{ decryptAES "k" "YWJjZGVmZ2hpamtsbW5vcA==" }})", "runtime error: index out of range [-1]"},
    {R"({{ genSignedCert "x" (list "notanip") nil 1 (genCA "c" 1) }})", "error parsing ip: notanip"},
    {R"({{ genSelfSignedCert "x" (list "1.2.3") nil 1 }})", "error parsing ip: 1.2.3"},
    {R"({{ genCAWithKey "x" 1 "garbage" }})", "parsing private key: no PEM data in input"},
    {R"({{ buildCustomCert "!!" "Yg==" }})", "unable to decode base64 certificate"},
    {R"({{ buildCustomCert "YQ==" "!!" }})", "unable to decode base64 private key"},
    {R"({{ buildCustomCert "YQ==" "Yg==" }})", "unable to decode certificate"},
    {R"({{ mustToDate "2006-01-02" "2017-13-31" }})", "parsing time \"2017-13-31\": month out of range"},
    {R"({{ mustToDate "2006-01-02" "2017-1-31" }})",
     "parsing time \"2017-1-31\" as \"2006-01-02\": cannot parse \"1-31\" as \"01\""},
    {R"({{ mustToDate "2006-01-02 MST" "2017-01-31 x" }})",
     "parsing time \"2017-01-31 x\" as \"2006-01-02 MST\": cannot parse \"x\" as \"MST\""},
    {R"({{ mustToDate "2006-01-02" "2017-01-31 extra" }})",
     "parsing time \"2017-01-31 extra\": extra text: \" extra\""},
    {R"({{ mustDateModify "x" now }})", "time: invalid duration \"x\""},
    {R"({{ urlParse "1http://x" }})",
     "unable to parse url: parse \"1http://x\": first path segment in URL cannot contain colon"},
    {R"({{ urlJoin (dict "userinfo" "u@x:p/w") }})",
     "unable to parse userinfo in dict: parse \"proto://u@x:p/w@host\": invalid port \":p\" after host"},
    {R"({{ regexFind "(" "x" }})", "regexp: Compile(`(`): error parsing regexp: missing closing ): `(`"},
    {R"({{ regexSplit "a**" "x" -1 }})", "regexp: Compile(`a**`): error parsing regexp: invalid nested repetition operator: `**`"},
    {R"({{ mustRegexReplaceAll "[z-a]" "x" "y" }})", "error parsing regexp: invalid character class range: `z-a`"},
    {R"({{ mustRegexMatch "(" "x" }})", "error parsing regexp: missing closing ): `(`"},
    {R"({{ mustFromJson "{bad" }})", "invalid character 'b' looking for beginning of object key string"},
    {R"({{ semverCompare "" "1.0.0" }})", "improper constraint: "},
    {R"({{ semverCompare ">=1 <<2" "1.0.0" }})", "improper constraint: >=1 <<2"},
    {R"({{ semver "x" }})", "Invalid Semantic Version"},
    {R"({{ semverCompare ">=1.0.0" "x.y" }})", "Invalid Semantic Version"},
    {R"({{ div 1 0 }})", "runtime error: integer divide by zero"},
    {R"({{ slice "abcdef" 1 3 }})", "list should be type of slice or array but string"},
    {R"({{ define "a" }}{{ fail "in a" }}{{ end }}{{ include "a" . }})", "in a"},
    {R"({{ tpl "{{ required \"inner\" .Values.nothing }}" . }})", "inner"},
    {R"({{ define "a" }}{{ randInt 1 1 }}{{ end }}{{ include "a" . }})", "invalid argument to Intn"},
    {R"({{ include "nope" . }})", "template: no template \"nope\" associated with template \"gotpl\""},
    {R"({{ required "must be set" "" }})", "must be set"},
    {R"({{ call "x" }})", "non-function \"x\" of type string"},
};

// Runs the failing expressions and compares the complete error lines. The table guards against a
// change in helm, while the second check ties this library to whatever helm really printed.
TEST(FunctionTableTest, FailingCallsFailAsHelmsDo) {
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  for (const auto& c : kFailLikeHelm) {
    SCOPED_TRACE(c.expr);
    // One chart per case, because the first failure ends a render and would hide the others.
    auto r = RenderWithBoth(helm, {c.expr});
    // If helm accepts the call, helm_error is empty and this fails, so a case that no longer fails
    // in helm is noticed.
    EXPECT_TRUE(r.helm_error.ends_with(": " + c.message)) << "helm: " << r.helm_error;
    // The full line is compared here, including the place of the error, and not just the reason
    // from the table.
    EXPECT_EQ(r.our_error, r.helm_error);
  }
}

// ---- Every function of helm's map is called by one of the tables.

TEST(FunctionTableTest, EveryFunctionIsCalled) {
  // This test needs no helm: it reads the tables' source text and looks for each function's name
  // in it. A function added to the list without a case in some table is thereby reported.
  std::string all;
  for (const auto& e : kSameAsHelm) all += e + "\n";
  for (const auto& s : kSameShape) all += s.expr + "\n";
  for (const auto& f : kFailLikeHelm) all += f.expr + "\n";
  // Certificates and keys are called by the openssl tests below.
  all += "genCA genCAWithKey genSelfSignedCert genSelfSignedCertWithKey genSignedCert genSignedCertWithKey genPrivateKey";
  std::set<std::string> words;
  // Whole identifiers are collected, digits included, so "add1f" counts as itself and does not
  // also cover "add" or "add1".
  std::regex word("[A-Za-z_][A-Za-z0-9_]*");
  // A default-constructed iterator marks the end. The iterators refer to the text in all, so it
  // must stay unchanged while the loop runs.
  for (auto it = std::sregex_iterator(all.begin(), all.end(), word); it != std::sregex_iterator(); ++it) {
    words.insert(it->str());
  }
  for (const auto& n : kHelmFunctions) {
    if (kDeliberatelyAbsent.count(n)) continue;
    EXPECT_TRUE(words.count(n)) << n << " is called by no case";
  }
}

// ---- Keys and certificates, read by openssl.

struct OpenSSL {
  // Full path of the openssl program, filled in by the fixture's SetUp before a test uses Run.
  std::string path;
  // Runs openssl with `args`, `input` on stdin; stdout, or the failure.
  Result<std::string> Run(const std::vector<std::string>& args, const std::string& input = "") const {
    // The program's own path goes first in the argument list, followed by the caller's arguments.
    std::vector<std::string> full = {path};
    full.insert(full.end(), args.begin(), args.end());
    auto res = proc::Run(ctx::Background(), {.args = full, .stdin_source = proc::Source::Bytes(input)});
    // There are two ways to fail: the program could not be run at all, or it ran and exited with
    // an error. In the second case its stderr text becomes the error, so a test's output shows
    // openssl's own explanation.
    if (!res) return Fail(res.error());
    if (!res->state.Success()) return Fail(res->stderr_data);
    return res->stdout_data;
  }
};

// The parts of `openssl x509 -text` that do not change from one
// certificate to the next: names, algorithms, key sizes, extensions
// (without key identifiers' values), validity length.
std::string CertificateShape(const OpenSSL& openssl, const std::string& pem) {
  auto text = openssl.Run({"x509", "-noout", "-text"}, pem);
  // The failure is returned as the shape itself, so an unreadable certificate shows its reason in
  // the comparison's output.
  if (!text) return "unreadable: " + text.error().Message();
  std::string out;
  std::istringstream in(*text);
  std::string line;
  // Set after a heading whose value lines differ from one certificate to the next, and cleared by
  // the first line that is not hex.
  bool skip_hex = false;
  while (std::getline(in, line)) {
    // Indentation is removed so that the prefixes below can be tested at position 0. For a line
    // that is empty or all spaces, min turns npos into the line's length and t becomes empty.
    std::string t = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    // Matches the lines of a hex dump: pairs of hex digits with colons between them, with or
    // without a colon at the end, such as "3a:0f:" or "3a:0f".
    bool hex = std::regex_match(t, std::regex("([0-9a-fA-F]{2}:)+[0-9a-fA-F]{0,2}"));
    if (hex && skip_hex) continue;
    skip_hex = false;
    // The dates depend on when each engine ran, so they are left out here; their distance is
    // checked by ValidityDays.
    if (t.starts_with("Not Before") || t.starts_with("Not After")) continue;
    if (t.starts_with("Serial Number") || t.starts_with("Modulus") || t.starts_with("Signature Value") ||
        t.starts_with("pub:") || t.starts_with("X509v3 Subject Key Identifier") ||
        t.starts_with("X509v3 Authority Key Identifier")) {
      // The heading line itself still goes into the shape, so a missing extension is noticed even
      // though its value is not compared.
      skip_hex = true;
    }
    if (hex) continue;
    out += t + "\n";
  }
  return out;
}

// Days between the validity dates.
int64_t ValidityDays(const OpenSSL& openssl, const std::string& pem) {
  // The ISO form gives a date that the fixed strptime pattern below can read, after a "name="
  // prefix.
  auto start = openssl.Run({"x509", "-noout", "-startdate", "-dateopt", "iso_8601"}, pem);
  auto end = openssl.Run({"x509", "-noout", "-enddate", "-dateopt", "iso_8601"}, pem);
  // No case expects a negative number of days, so -1 cannot pass for a real result.
  if (!start || !end) return -1;
  auto seconds = [](const std::string& s) {
    std::tm tm{};
    // Reading starts behind the equals sign and stops after the seconds, so a zone letter at the
    // end is ignored.
    strptime(s.substr(s.find('=') + 1).c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // timegm takes the fields as UTC, so the result does not depend on the time zone of the
    // machine running the test.
    return static_cast<int64_t>(timegm(&tm));
  };
  // 86400 seconds make a day. The division drops a part of a day, so 30 days and a few seconds
  // still count as 30.
  return (seconds(*end) - seconds(*start)) / 86400;
}

// The template outputs for `exprs` from helm and from us (each a PEM text
// or several, base64-encoded to stay one YAML-safe line).
std::pair<std::vector<std::string>, std::vector<std::string>> PemsFromBoth(const testing_chart::Helm& helm,
                                                                           const std::vector<std::string>& exprs) {
  std::vector<std::string> wrapped;
  for (const auto& e : exprs) wrapped.push_back(e);
  auto r = RenderWithBoth(helm, wrapped);
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns something. The caller goes on with empty texts after a failure.
  EXPECT_EQ(r.helm_error, "");
  EXPECT_EQ(r.our_error, "");
  std::vector<std::string> theirs, ours;
  // Both lists keep the order of exprs, and a path without output becomes an empty text, so the
  // lists have the same length as exprs.
  for (size_t i = 0; i < exprs.size(); ++i) {
    theirs.push_back(r.theirs[PathOf(i)]);
    ours.push_back(r.ours[PathOf(i)]);
  }
  return {theirs, ours};
}

// Common ground for the tests that need helm to render and openssl to judge the result. SetUp runs
// before each test, checks for both programs and stores the path of openssl, so the test bodies
// can use the two members without looking again.
class KeysAndCertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!helm_.Found()) {
      QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
    }
    auto p = peer::FindProgram("openssl");
    if (!p) {
      QO_PEER_UNAVAILABLE(peer::MissingMessage("openssl"));
    }
    // Reached once the lookup has a result; the tests rely on this path being set.
    openssl_.path = *p;
  }
  testing_chart::Helm helm_;
  OpenSSL openssl_;
};

TEST_F(KeysAndCertificatesTest, PrivateKeysReadAsHelmsDo) {
  // The last entry is an empty type name, where the two engines have to agree on the key they
  // choose by default.
  const std::vector<std::string> types = {"rsa", "ecdsa", "ed25519", "dsa", ""};
  std::vector<std::string> exprs;
  // Each type gets its own template, so output i belongs to types[i].
  for (const auto& t : types) exprs.push_back("{{ genPrivateKey \"" + t + "\" }}");
  auto [theirs, ours] = PemsFromBoth(helm_, exprs);
  for (size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i]);
    // The same PEM block type, and the same kind and size of key.
    EXPECT_EQ(ours[i].substr(0, ours[i].find('\n')), theirs[i].substr(0, theirs[i].find('\n')));
    // The keys themselves are random and cannot be compared. The first line of this listing
    // describes the key as a whole, so just that line is matched between the engines below.
    auto want = openssl_.Run({"pkey", "-noout", "-text"}, theirs[i]);
    auto got = openssl_.Run({"pkey", "-noout", "-text"}, ours[i]);
    // Both results are asserted before they are dereferenced in the next comparison.
    ASSERT_TRUE(want) << want.error().Message();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->substr(0, got->find('\n')), want->substr(0, want->find('\n')));
    // openssl's consistency check has to succeed except for ed25519 and dsa keys, for which its
    // outcome is not counted.
    EXPECT_TRUE(openssl_.Run({"pkey", "-check", "-noout"}, ours[i]) || types[i] == "ed25519" || types[i] == "dsa");
  }
}

// Compares each generating function with helm by the shape of the certificate, and then tests our
// certificate by itself: its lifetime, whether the key next to it is its own, and whether openssl
// accepts who signed it.
TEST_F(KeysAndCertificatesTest, CertificatesReadAsHelmsDoAndVerify) {
  // Each case renders "CERT\nCA-CERT" (the CA empty for self-signed ones)
  // and the key; the WithKey forms get an ECDSA or Ed25519 key.
  struct Gen {
    // The label names the case in a failure and also steers the check at the end of the loop:
    // labels that start with "genCA" are verified as certificate authorities. Renaming one can
    // therefore change what is tested.
    std::string label, expr;
    int64_t days;
    // When true, the expression must print the CA's certificate as its third block, since the loop
    // takes the issuer from there.
    bool signed_by_ca;
  };
  // Template text that creates a CA in $ca and prints nothing, to be put in front of cases that
  // need one.
  const std::string ca = R"({{ $ca := genCA "my-ca" 365 }})";
  // The blocks are always printed as certificate, then key, then the CA's certificate where there
  // is one; the loop below picks them by those positions. The number of days has to repeat the one
  // in the expression. The last case signs with an ECDSA CA, where the other signed cases use the
  // one from genCA.
  const std::vector<Gen> gens = {
      {"genCA", ca + R"({{ $ca.Cert }}{{ $ca.Key }})", 365, false},
      {"genCAWithKey", R"({{ $ca := genCAWithKey "ec-ca" 10 (genPrivateKey "ecdsa") }}{{ $ca.Cert }}{{ $ca.Key }})", 10,
       false},
      {"genSelfSignedCert",
       R"T({{ $c := genSelfSignedCert "self.example" (list "10.0.0.1" "::1") (list "a.example" "b.example") 30 }}{{ $c.Cert }}{{ $c.Key }})T",
       30, false},
      {"genSelfSignedCertWithKey",
       R"T({{ $c := genSelfSignedCertWithKey "ed" nil (list "x.example") 2 (genPrivateKey "ed25519") }}{{ $c.Cert }}{{ $c.Key }})T",
       2, false},
      {"genSignedCert",
       ca + R"({{ $c := genSignedCert "svc.example" (list "10.0.0.2") (list "svc" "svc.ns.svc") 90 $ca }}{{ $c.Cert }}{{ $c.Key }}{{ $ca.Cert }})",
       90, true},
      {"genSignedCertWithKey",
       ca + R"({{ $c := genSignedCertWithKey "k.example" nil nil 5 $ca (genPrivateKey "ecdsa") }}{{ $c.Cert }}{{ $c.Key }}{{ $ca.Cert }})",
       5, true},
      {"genSignedCertOfEcCA",
       R"T({{ $ca := genCAWithKey "ec-ca" 10 (genPrivateKey "ecdsa") }}{{ $c := genSignedCert "leaf" nil (list "l") 3 $ca }}{{ $c.Cert }}{{ $c.Key }}{{ $ca.Cert }})T",
       3, true},
  };
  std::vector<std::string> exprs;
  for (const auto& g : gens) exprs.push_back(g.expr);
  auto [theirs, ours] = PemsFromBoth(helm_, exprs);
  // One directory serves all cases; ca.pem and cert.pem are overwritten in each round, before
  // openssl reads them.
  peer::TempDir dir("qo-certs");
  for (size_t i = 0; i < gens.size(); ++i) {
    SCOPED_TRACE(gens[i].label);
    // Cuts a text into its PEM blocks, each running from its BEGIN line to the end of its END
    // line, and skips whatever stands between them.
    auto split = [](const std::string& text) {
      std::vector<std::string> blocks;
      size_t p = 0;
      while ((p = text.find("-----BEGIN", p)) != std::string::npos) {
        size_t end = text.find("-----END", p);
        // end first points at the END marker and then moves to the newline behind it, so that the
        // whole END line is included.
        end = text.find('\n', end);
        // The + 1 takes the newline along, which keeps each block a complete text that can be
        // written to a file or passed to openssl.
        blocks.push_back(text.substr(p, end - p + 1));
        p = end;
      }
      return blocks;
    };
    auto want = split(theirs[i]);
    auto got = split(ours[i]);
    ASSERT_EQ(got.size(), want.size()) << ours[i];
    // A certificate and a key are needed before got[0] and got[1] may be read.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(CertificateShape(openssl_, got[0]), CertificateShape(openssl_, want[0]));
    // The lifetime is checked against the number requested in the expression, not against helm's
    // certificate.
    EXPECT_EQ(ValidityDays(openssl_, got[0]), gens[i].days);
    // The key is the certificate's.
    auto cert_pub = openssl_.Run({"x509", "-noout", "-pubkey"}, got[0]);
    // Both commands print a public key in PEM form, one taken from the certificate and one derived
    // from the private key, so equal texts mean that the two belong together.
    auto key_pub = openssl_.Run({"pkey", "-pubout"}, got[1]);
    ASSERT_TRUE(cert_pub && key_pub);
    EXPECT_EQ(*cert_pub, *key_pub);
    // The first line names the block type, so the key must be written in the same PEM format as
    // helm's.
    EXPECT_EQ(got[1].substr(0, got[1].find('\n')), want[1].substr(0, want[1].find('\n')));
    // Signed by the CA, or by itself.
    std::string issuer = gens[i].signed_by_ca ? got[2] : got[0];
    // The issuer is the only certificate openssl is told to trust. For a self-signed case it is
    // the certificate itself.
    dir.Put("ca.pem", issuer);
    dir.Put("cert.pem", got[0]);
    // With -partial_chain openssl accepts a trusted certificate as the end of the chain even if it
    // is not a self-signed root.
    auto verified = openssl_.Run({"verify", "-CAfile", dir.Path("ca.pem"), "-partial_chain", dir.Path("cert.pem")});
    if (gens[i].signed_by_ca || gens[i].label.starts_with("genCA")) {
      EXPECT_TRUE(verified) << verified.error().Message();
    } else {
      // A self-signed leaf is not a CA: it checks against itself only as a
      // trusted end entity.
      auto self = openssl_.Run({"verify", "-CAfile", dir.Path("ca.pem"), "-partial_chain", "-x509_strict",
                                dir.Path("cert.pem")});
      // For a self-signed leaf it is enough that either of the two runs accepts it.
      EXPECT_TRUE(self || verified) << (verified ? "" : verified.error().Message());
    }
  }
}

// Feeds a key and certificate made by openssl through buildCustomCert. They have to come back
// unchanged, and the result has to work as a CA for genSignedCert.
TEST_F(KeysAndCertificatesTest, CustomCertificateIsTakenAsGiven) {
  peer::TempDir dir("qo-certs");
  // The key comes from outside both engines, so the test does not lean on key generation in either
  // of them.
  auto key = openssl_.Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  ASSERT_TRUE(key) << key.error().Message();
  dir.Put("key.pem", *key);
  // With -x509 openssl writes a finished self-signed certificate and not a signing request, so it
  // can serve as a trusted root further down.
  auto cert = openssl_.Run({"req", "-x509", "-new", "-key", dir.Path("key.pem"), "-subj", "/CN=custom", "-days", "3"});
  ASSERT_TRUE(cert) << cert.error().Message();
  // buildCustomCert takes its arguments in base64. This small encoder produces it on one line, so
  // the result can stand inside a quoted template text.
  auto b64 = [](const std::string& s) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Writing i + 2 < s.size() avoids subtracting from an unsigned size, which would wrap for
    // texts shorter than two bytes.
    for (; i + 2 < s.size(); i += 3) {
      // Three bytes form 24 bits, which are read out as four 6-bit indexes: "Man" gives 19, 22, 5
      // and 46, or "TWFu". The uint8_t casts keep bytes from 0x80 up from turning negative.
      uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
      out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    // One byte is left over: its 8 bits fill two digits and two equals signs complete the group,
    // so "M" gives "TQ==".
    if (i + 1 == s.size()) {
      uint32_t v = uint8_t(s[i]) << 16;
      out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
      // Two bytes are left over: their 16 bits fill three digits and one equals sign follows, so
      // "Ma" gives "TWE=".
      uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
      out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
  };
  std::string expr = "{{ $c := buildCustomCert \"" + b64(*cert) + "\" \"" + b64(*key) + "\" }}{{ $c.Cert }}{{ $c.Key }}";
  // A CA built from it signs certificates openssl verifies against it.
  std::string signed_expr = "{{ $ca := buildCustomCert \"" + b64(*cert) + "\" \"" + b64(*key) +
                            "\" }}{{ (genSignedCert \"leaf\" nil nil 1 $ca).Cert }}";
  // Both expressions go into one chart, so index 0 is the certificate and key handed back and
  // index 1 is the leaf signed with them.
  auto [theirs, ours] = PemsFromBoth(helm_, {expr, signed_expr});
  EXPECT_EQ(ours[0], theirs[0]);
  // Nothing may be reformatted on the way: the output is byte for byte the two files openssl
  // wrote, joined together.
  EXPECT_EQ(ours[0], *cert + *key);
  dir.Put("ca.pem", *cert);
  dir.Put("leaf.pem", ours[1]);
  // No -partial_chain is needed here, because the custom certificate is self-signed and can end
  // the chain as a root.
  auto verified = openssl_.Run({"verify", "-CAfile", dir.Path("ca.pem"), dir.Path("leaf.pem")});
  EXPECT_TRUE(verified) << verified.error().Message();
  // The leaf's signature and serial number differ between the engines, so the shapes are compared
  // and not the texts.
  EXPECT_EQ(CertificateShape(openssl_, ours[1]), CertificateShape(openssl_, theirs[1]));
}

// ---- Passwords and AES against their peers.

TEST(PasswordsTest, HtpasswdAcceptsTheHashes) {
  // Gives the path of the program in the variable htpasswd, which is used as the first argument
  // below.
  QO_REQUIRE_PEER(htpasswd, "htpasswd");
  lib_template::Template t("t");
  ASSERT_TRUE(AddFunctions(t, nullptr));
  // The rendered text is a complete password file. The line for ann comes whole from the htpasswd
  // function; the line for bob is put together from a name and a bare bcrypt hash, here of an
  // empty password.
  ASSERT_TRUE(t.Parse(R"({{ htpasswd "ann" "s3cret pass" }}
bob:{{ bcrypt "" }}
)"));
  // The template reads no data, so an empty value is enough. This library is used directly,
  // without a chart or helm.
  auto out = t.ExecuteToString(lib_template::Value());
  ASSERT_TRUE(out) << out.error().Message();
  peer::TempDir dir("qo-htpasswd");
  dir.Put("users", *out);
  struct Check {
    std::string user, password;
    bool ok;
  };
  // The wrong password for ann shows that the program really compares; without it, a check that
  // accepts anything would pass.
  for (const auto& c : std::vector<Check>{{"ann", "s3cret pass", true}, {"ann", "wrong", false}, {"bob", "", true}}) {
    // -v verifies a password and does not change the file, and -b takes the password from the
    // command line.
    auto res = proc::Run(ctx::Background(), {.args = {htpasswd, "-vb", dir.Path("users"), c.user, c.password}});
    ASSERT_TRUE(res);
    // The exit status carries the verdict. Whether the program could be run at all was settled by
    // the assertion before.
    EXPECT_EQ(res->state.Success(), c.ok) << c.user << ": " << res->stderr_data;
  }
}

// Encrypts the same text with both engines and then lets each one decrypt what the other produced.
// Agreement on the key derivation, the padding and the position of the IV is thereby tested
// without comparing ciphertexts.
TEST(AESTest, HelmDecryptsOursAndWeDecryptHelms) {
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  // Longer than the 16-byte AES block, so the chaining between blocks is covered, and with
  // characters of more than one byte.
  const std::string plain = "a secret of more than one block, with ünïcode";
  auto first = RenderWithBoth(helm, {"{{ encryptAES \"pw\" \"" + plain + "\" }}"});
  ASSERT_EQ(first.helm_error, "");
  ASSERT_EQ(first.our_error, "");
  std::string theirs = first.theirs[PathOf(0)], ours = first.ours[PathOf(0)];
  EXPECT_NE(theirs, ours);  // random IVs
  // Both engines render both expressions. Template 0 decrypts our ciphertext and template 1
  // decrypts helm's, so the crossed pairs are helm's output for 0 and ours for 1, and those are
  // the two checked below.
  auto second = RenderWithBoth(helm, {"{{ decryptAES \"pw\" \"" + ours + "\" }}", "{{ decryptAES \"pw\" \"" + theirs + "\" }}"});
  ASSERT_EQ(second.helm_error, "");
  ASSERT_EQ(second.our_error, "");
  EXPECT_EQ(second.theirs[PathOf(0)], plain);
  EXPECT_EQ(second.ours[PathOf(1)], plain);
}

}  // namespace
}  // namespace qo::chart
