/*
 * Turns run settings and prepared manifests into a test case with per-object entries, then renders
 * those as step files. PrepareConfig starts each entry from the defaults, lets the manifest's
 * annotations override them, and decides which steps are skipped. Render takes both results, so it
 * must run second; it builds one JSON value from them and executes the embedded templates against
 * it. Quoting for JSON, shell and JMESPath is done while that value is built, which gives the
 * templates text ready to insert.
 */
#include "internal/tavlin/config.h"

#include <cstdlib>
#include <filesystem>

#include "embed/internal_tavlin_templates.h"
#include "internal/tavlin/log.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/duration.h"
#include "lib/gofmt/quote.h"
#include "lib/gofmt/strconv.h"
#include "lib/gofmt/value.h"
#include "lib/proc/shell.h"
#include "lib/template/template.h"

namespace qo::tavlin {
namespace {

constexpr std::string_view kTimeoutAnnotation = "tavlin.morvane.io/timeout";
constexpr std::string_view kConditionsAnnotation = "tavlin.morvane.io/conditions";
constexpr std::string_view kPreAssertAnnotation = "tavlin.morvane.io/pre-assert-hook";
constexpr std::string_view kPostAssertAnnotation = "tavlin.morvane.io/post-assert-hook";
constexpr std::string_view kPreDeleteAnnotation = "tavlin.morvane.io/pre-delete-hook";
constexpr std::string_view kPostDeleteAnnotation = "tavlin.morvane.io/post-delete-hook";
constexpr std::string_view kUpdateParameterAnnotation = "tavlin.morvane.io/update-parameter";
constexpr std::string_view kDisableImportAnnotation = "tavlin.morvane.io/disable-import";
constexpr std::string_view kExampleIDAnnotation = "meta.morvane.io/example-id";
// Supplies the update parameter for manifests that carry no update-parameter annotation.
constexpr const char* kUpdateParameterEnv = "TAVLIN_UPDATE_PARAMETER";

// Where the helper scripts of the webhook check and of the import step come
// from.
constexpr std::string_view kScriptsBase = "https://raw.githubusercontent.com/morvane/tavlin/main/scripts/";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An annotation that is present but empty comes back as an empty string, not as nullopt; the
// update parameter in PrepareConfig depends on that difference.
std::optional<std::string> Annotation(const std::map<std::string, std::string>& a, std::string_view key) {
  auto it = a.find(std::string(key));
  if (it == a.end()) return std::nullopt;
  return it->second;
}

// Resolves a hook against the folder of its manifest, not the working directory:
// "./hooks/../pre.sh" in /work/tests/e2e/manifest-0.yaml becomes /work/tests/e2e/pre.sh.
Result<std::string> HookPath(const std::string& manifest_path, const std::string& hook) {
  return fs::Abs(fs::Join(fs::Dir(manifest_path), fs::Clean(hook)));
}

// Go's "%v" of a value decoded from JSON, where every number is a float.
json::Value AsGoFloats(const json::Value& v) {
  // The conversion decides how the number prints later: 2000000 as a double comes out as 2e+06.
  if (v.is_number()) return json::Value(v.get<double>());
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(AsGoFloats(e));
    return out;
  }
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [k, e] : v.items()) out[k] = AsGoFloats(e);
    return out;
  }
  return v;
}

// Follows the first entry at each level until it meets a value that is not an object, appending
// each key with a leading dot: {"tags":{"env":"dev"}} gives ".tags.env" and "dev". An array counts
// as a leaf and is printed whole. An empty object ends the walk with the path so far and leaves
// the value untouched. The key is appended to, so pass it in empty.
void FirstLeaf(const json::Value& object, std::string& key, std::string& value) {
  const json::Value* at = &object;
  while (at->is_object() && !at->empty()) {
    auto it = at->begin();
    key += "." + it.key();
    if (!it->is_object()) {
      value.clear();
      gofmt::AppendValue(value, AsGoFloats(*it));
      return;
    }
    at = &*it;
  }
}

// The assertion key of one condition type: the first condition of that
// type, as an expression over the status.
std::string ConditionKey(const std::string& type) {
  // Two layers of quoting, in this order: quotes and backslashes are escaped for the JMESPath
  // literal, then dump() makes the whole expression a double-quoted JSON string, which YAML also
  // accepts as a key.
  std::string literal;
  for (char c : type) {
    if (c == '\'' || c == '\\') literal.push_back('\\');
    literal.push_back(c);
  }
  return json::Value("(conditions[?type == '" + literal + "'] | [0])").dump();
}

json::Value ResourceData(const Resource& r) {
  json::Value d = json::Value::object();
  d["Name"] = r.Name;
  d["Namespace"] = r.Namespace;
  d["KindGroup"] = r.KindGroup;
  d["YAML"] = r.YAML;
  d["APIVersion"] = r.APIVersion;
  d["Kind"] = r.Kind;
  // Written in Go's duration form, so 900 seconds becomes "15m0s".
  d["Timeout"] = gofmt::FormatDuration(r.Timeout);
  json::Value conditions = json::Value::array();
  for (const auto& c : r.Conditions) conditions.push_back({{"Type", c}, {"Key", ConditionKey(c)}});
  d["Conditions"] = conditions;
  // Stores each path plain, as a JSON string and as a shell word. For an unset hook the JSON form
  // is a pair of quotes, so only the plain form can be tested for emptiness.
  auto hook = [&d](const char* name, const std::string& path) {
    d[name] = path;
    d[std::string(name) + "JSON"] = json::Value(path).dump();
    d[std::string(name) + "Shell"] = proc::ShellQuote(path);
  };
  hook("PreAssertScriptPath", r.PreAssertScriptPath);
  hook("PostAssertScriptPath", r.PostAssertScriptPath);
  hook("PreDeleteScriptPath", r.PreDeleteScriptPath);
  hook("PostDeleteScriptPath", r.PostDeleteScriptPath);
  d["UpdateParameter"] = r.UpdateParameter;
  d["UpdateAssertKey"] = r.UpdateAssertKey;
  d["UpdateAssertValue"] = r.UpdateAssertValue;
  // The retry function runs its command through eval, so the patch is
  // quoted once for the script and once for eval.
  d["UpdatePatchShell"] = proc::ShellQuote(proc::ShellQuote("{\"spec\":{\"forProvider\":" + r.UpdateParameter + "}}"));
  // The key already begins with a dot, so ".tags.env" gives {.status.atProvider.tags.env}. The
  // patch writes spec.forProvider, while this path reads the observed value under status.
  d["UpdateJSONPathShell"] = proc::ShellQuote("{.status.atProvider" + r.UpdateAssertKey + "}");
  d["UpdateAssertValueShell"] = proc::ShellQuote(r.UpdateAssertValue);
  d["SkipImport"] = r.SkipImport;
  d["Root"] = r.Root;
  return d;
}

json::Value TestCaseData(const TestCase& tc) {
  json::Value d = json::Value::object();
  d["Timeout"] = gofmt::FormatDuration(tc.Timeout);
  d["SetupScriptPath"] = tc.SetupScriptPath;
  d["SetupScriptPathJSON"] = json::Value(tc.SetupScriptPath).dump();
  d["TeardownScriptPath"] = tc.TeardownScriptPath;
  d["TeardownScriptPathJSON"] = json::Value(tc.TeardownScriptPath).dump();
  d["SkipUpdate"] = tc.SkipUpdate;
  d["SkipImport"] = tc.SkipImport;
  d["SkipWebhookCheck"] = tc.SkipWebhookCheck;
  d["OnlyCleanTavlinResources"] = tc.OnlyCleanTavlinResources;
  d["TestDirectory"] = tc.TestDirectory;
  return d;
}

}  // namespace

// Works on local copies and moves them out at the end, so an error leaves both output arguments
// unchanged. Entries keep the order of the manifests.
Status PrepareConfig(const AutomatedTest& settings, const std::vector<Manifest>& manifests, TestCase& test_case,
                     std::vector<Resource>& resources) {
  TestCase tc;
  tc.Timeout = settings.default_timeout;
  tc.SetupScriptPath = settings.setup_script_path;
  tc.TeardownScriptPath = settings.teardown_script_path;
  tc.OnlyCleanTavlinResources = settings.only_clean_tavlin_resources;
  std::vector<Resource> out;
  bool any_root = false;
  const char* env_update = std::getenv(kUpdateParameterEnv);
  for (const auto& m : manifests) {
    Resource r;
    auto gvk = GVKOf(m.Object);
    r.APIVersion = gvk.GV().String();
    r.Kind = gvk.kind;
    // The core group is empty and leaves a trailing dot, as in "secret.".
    r.KindGroup = Lower(gvk.kind) + "." + gvk.group;
    // Missing or malformed metadata is treated as an empty object, which gives an empty name and
    // namespace. The conditional produces a temporary, kept alive by the const reference.
    const auto& md = m.Object.contains("metadata") && m.Object["metadata"].is_object() ? m.Object["metadata"]
                                                                                        : json::Value::object();
    r.Name = md.value("name", "");
    r.Namespace = md.value("namespace", "");
    r.YAML = m.YAML;
    r.Timeout = settings.default_timeout;
    r.Conditions = settings.default_conditions;
    auto a = AnnotationsOf(m.Object);

    if (auto v = Annotation(a, kTimeoutAnnotation)) {
      // Whole seconds only: "900" is accepted, "15m" is an error.
      auto secs = gofmt::Atoi(*v);
      if (!secs) return Fail(Wrap(secs.error(), "timeout value is not valid"));
      r.Timeout = std::chrono::seconds(*secs);
      // The case timeout is the maximum of the default and all resource timeouts. With a default
      // of 10 minutes, 900 raises it to 15, while 300 shortens only its own resource.
      if (r.Timeout > tc.Timeout) tc.Timeout = r.Timeout;
    }
    if (auto v = Annotation(a, kConditionsAnnotation)) {
      // The annotation replaces the default conditions instead of adding to them.
      r.Conditions.clear();
      size_t start = 0;
      while (true) {
        size_t comma = v->find(',', start);
        // Blanks and empty pieces are kept: "Ready, Synced" gives "Ready" and " Synced". The last
        // piece is stored before the loop ends.
        r.Conditions.push_back(v->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    struct Hook {
      std::string_view key;
      std::string* field;
      const char* what;
    };
    // The pointers refer to fields of r, so this table must not be used after r is moved into the
    // result below.
    const Hook hooks[] = {{kPreAssertAnnotation, &r.PreAssertScriptPath, "pre assert"},
                          {kPostAssertAnnotation, &r.PostAssertScriptPath, "post assert"},
                          {kPreDeleteAnnotation, &r.PreDeleteScriptPath, "pre delete"},
                          {kPostDeleteAnnotation, &r.PostDeleteScriptPath, "post delete"}};
    for (const auto& h : hooks) {
      auto v = Annotation(a, h.key);
      if (!v) continue;
      auto abs = HookPath(m.FilePath, *v);
      if (!abs) return Fail(Wrapf(abs.error(), "cannot find absolute path for {} hook", h.what));
      *h.field = *abs;
    }
    std::string update;
    // The annotation wins even when it is empty, so an empty one turns the update off for this
    // manifest although the environment variable is set.
    if (auto v = Annotation(a, kUpdateParameterAnnotation)) update = *v;
    else if (env_update != nullptr) update = env_update;
    if (!update.empty()) {
      r.UpdateParameter = update;
      // With exceptions disabled, bad JSON yields a discarded value, which must be checked before
      // use.
      auto parsed = json::Value::parse(update, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) {
        return Fail(Wrapf(New(parsed.is_discarded() ? "invalid JSON" : "the value is not an object"),
                          "cannot unmarshal JSON object: {}", update));
      }
      FirstLeaf(parsed, r.UpdateAssertKey, r.UpdateAssertValue);
    }
    if (auto v = Annotation(a, kDisableImportAnnotation); v && *v == "true") r.SkipImport = true;
    if (auto v = Annotation(a, kExampleIDAnnotation)) {
      std::string first_label = gvk.group.substr(0, gvk.group.find('.'));
      // Only the expected side is lowered, so the annotation itself must be lower case. Group
      // s3.aws.example.org, version v1beta1 and kind Bucket match "s3/v1beta1/bucket".
      if (*v == Lower(first_label + "/" + gvk.version + "/" + gvk.kind)) {
        r.Root = true;
        any_root = true;
        // Only the root's annotation drops the import step for the whole case; on another object
        // it marks just that entry.
        if (r.SkipImport) {
          Log("Skipping import step because the root resource has disable import annotation");
          tc.SkipImport = true;
        }
        if (update.empty()) {
          Log("Skipping update step because the root resource does not have the update parameter");
          tc.SkipUpdate = true;
        }
      }
    }
    out.push_back(std::move(r));
  }
  if (!any_root) {
    Log("Skipping update step because the root resource does not exist");
    tc.SkipUpdate = true;
  }
  // The settings can only add skips; they do not bring back a step that was ruled out above.
  if (settings.skip_update) {
    Log("Skipping update step because the skip-update option is set to true");
    tc.SkipUpdate = true;
  }
  if (settings.skip_import) {
    Log("Skipping import step because the skip-import option is set to true");
    tc.SkipImport = true;
  }
  if (settings.skip_webhook_check) {
    Log("Skipping webhook check because the skip-webhook-check option is set to true");
    tc.SkipWebhookCheck = true;
  }
  test_case = std::move(tc);
  resources = std::move(out);
  return Ok();
}

Result<std::map<std::string, std::string>> Render(const TestCase& test_case, const std::vector<Resource>& resources,
                                                  bool skip_delete) {
  json::Value data = json::Value::object();
  data["TestCase"] = TestCaseData(test_case);
  data["Resources"] = json::Value::array();
  for (const auto& r : resources) data["Resources"].push_back(ResourceData(r));
  data["WebhookCheckURL"] = std::string(kScriptsBase) + "check_endpoints.sh";
  data["PatchScriptURL"] = std::string(kScriptsBase) + "patch.sh";
  data["PatchNamespacedScriptURL"] = std::string(kScriptsBase) + "patch-ns.sh";
  auto value = lib_template::Value::FromJson(data);

  std::map<std::string, std::string> out;
  for (const auto& f : embed::internal_tavlin_templates().Files()) {
    std::string name(f.path);
    // The number prefix ties a template to its step. A skipped template is not even parsed, so its
    // errors stay hidden, and "00-" has no skip.
    if (name.starts_with("01-") && test_case.SkipUpdate) continue;
    if (name.starts_with("02-") && test_case.SkipImport) continue;
    if (name.starts_with("03-") && skip_delete) continue;
    lib_template::Template t(name);
    if (Status s = t.Parse(f.data); !s) return Fail(Wrapf(s.error(), "cannot parse template {}", gofmt::Quote(name)));
    auto text = t.ExecuteToString(value);
    // The first failure ends the rendering, and files already rendered are dropped with it.
    if (!text) return Fail(Wrapf(text.error(), "cannot execute template {}", gofmt::Quote(name)));
    out[name] = std::move(*text);
  }
  return out;
}

}  // namespace qo::tavlin
