// The language runners of test folders.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/language/language.h"
#include "internal/tests/test.h"
#include "lib/chart/funcs.h"
#include "lib/json/json.h"
#include "lib/proc/proc.h"
#include "lib/template/template.h"
#include "lib/yaml/marshal.h"
#include "lib/yaml/reader.h"

namespace qo::tests {

namespace {

// Octal: the owner reads and writes, everyone else only reads.
constexpr fs::FileMode kFileMode = 0644;

// Called first by the container runners, whose `runner` pointer may be null when the builder was
// given no schema runner. QO_TRY hands the error back before an image is looked up or the pointer
// is used.
Status RequireSchemaRunner(const schemas::SchemaRunner* r) {
  if (!r) return Fail(New("no container runner is configured for this test"));
  return Ok();
}

// Runs `kcl run` in the KCL test image over the test folder. The program itself writes test.yaml,
// by a relative path, so the result depends on the container starting in the folder's copy; no
// copy paths are passed, which leaves both ends to Generate's defaults.
class KCL : public Runner {
 public:
  std::string_view Name() const override { return "kcl"; }
  Status Run(const ctx::Ctx& ctx, const fs::FsPtr& folder, const fs::FsPtr&, std::string_view,
             std::string_view abs_path, const schemas::SchemaRunner* runner) const override {
    QO_TRY(RequireSchemaRunner(runner));
    auto image = language::Image("kcl", language::kTestImage);
    if (!image) return Fail(Wrap(image.error(), "failed to execute KCL manifest generation"));
    Status s = runner->Generate(ctx, folder, "", abs_path, *image, {"kcl", "run", "-o", "test.yaml"});
    if (!s) return Fail(Wrap(s.error(), "failed to execute KCL manifest generation"));
    return Ok();
  }
};

// Places the test folder inside the Python package already installed in the image and starts that
// package's program. Unlike KCL, the output appears outside the copied folder, at /test.yaml, so
// the path to copy back has to be named.
class Python : public Runner {
 public:
  std::string_view Name() const override { return "python"; }
  Status Run(const ctx::Ctx& ctx, const fs::FsPtr& folder, const fs::FsPtr&, std::string_view,
             std::string_view abs_path, const schemas::SchemaRunner* runner) const override {
    QO_TRY(RequireSchemaRunner(runner));
    auto image = language::Image("python", language::kTestImage);
    if (!image) return Fail(Wrap(image.error(), "failed to execute Python manifest generation"));
    Status s = runner->Generate(ctx, folder, "", abs_path, *image, {"/venv/test/bin/tavlinpyrunner"},
                                {schemas::WithCopyToPath("/venv/test/lib/python3.11/site-packages/tavlinpyrunner"),
                                 schemas::WithWorkDirectory("/"), schemas::WithCopyFromPath("/test.yaml")});
    if (!s) return Fail(Wrap(s.error(), "failed to execute Python manifest generation"));
    return Ok();
  }
};

// Runs a test that is a Python project of its own. The whole enclosing project is copied in, not
// just the test folder, so the test can reach files elsewhere in the project; `rel_path` then says
// where in that copy to start.
class PythonProject : public Runner {
 public:
  std::string_view Name() const override { return "python-project"; }
  Status Run(const ctx::Ctx& ctx, const fs::FsPtr& folder, const fs::FsPtr& proj_fs, std::string_view rel_path,
             std::string_view, const schemas::SchemaRunner* runner) const override {
    QO_TRY(RequireSchemaRunner(runner));
    auto image = language::Image("python-sdk", language::kBuildImage);
    if (!image) return Fail(Wrap(image.error(), "failed to execute Python project test"));
    // Generate gets a file system it can write to while the project stays as it is: reads fall
    // through to `proj_fs`, writes stay in the memory layer and vanish with it.
    fs::FsPtr project = fs::NewCopyOnWriteFs(fs::NewReadOnlyFs(proj_fs), fs::NewMemMapFs());
    std::string work = std::string(rel_path);
    // The path is used inside a Linux container, so separators from a Windows host are turned
    // round: "tests\py-project" becomes "tests/py-project", and the work directory
    // "/project/tests/py-project".
    for (char& c : work)
      if (c == '\\') c = '/';
    // Standard output of the tests is the YAML, and the redirection keeps it in a file outside
    // /project. With `set -e` a failing hatch gives the shell a non-zero status, which comes back
    // as an error from Generate. The mounted volume keeps pip's cache from one run to the next.
    Status s = runner->Generate(ctx, project, "", DiskPath(proj_fs, "."), *image,
                                {"sh", "-c", "set -euo pipefail\n/build/bin/hatch run test > /test.yaml\n"},
                                {schemas::WithCopyToPath("/project"), schemas::WithWorkDirectory("/project/" + work),
                                 schemas::WithCopyFromPath("/test.yaml"),
                                 schemas::WithVolumeMount(std::string(kPythonPipCacheVolume), "/root/.cache/pip")});
    if (!s) return Fail(Wrap(s.error(), "failed to execute Python project test"));
    // The output was copied back to the root of the project overlay, while the builder reads
    // test.yaml from `folder`, so it has to be carried across.
    auto text = fs::ReadFile(*project, "test.yaml");
    if (!text) return Fail(Wrap(text.error(), "failed to read test.yaml from project"));
    Status w = fs::WriteFile(*folder, "test.yaml", *text, kFileMode);
    if (!w) return Fail(Wrap(w.error(), "failed to write test.yaml"));
    return Ok();
  }
};

// Uses the host's own `go` command, with no container, which is why the schema runner is ignored
// and may be null. The commands need a real directory and so work in `abs_path`; only the captured
// output goes through `folder`.
class Go : public Runner {
 public:
  std::string_view Name() const override { return "go"; }
  Status Run(const ctx::Ctx& ctx, const fs::FsPtr& folder, const fs::FsPtr&, std::string_view,
             std::string_view abs_path, const schemas::SchemaRunner*) const override {
    proc::Command tidy{.args = {"go", "mod", "tidy"}, .dir = std::string(abs_path)};
    // Joins both streams so that the failure message below, built from stdout_data, also shows
    // what tidy printed on standard error.
    tidy.stderr_sink = proc::Sink::Stdout();
    auto tidied = proc::Run(ctx, tidy);
    if (!tidied) return Fail(Wrapf(tidied.error(), "failed to run go mod tidy: {}", tidied.error().Message()));
    // Two failures are told apart: Run gives an error when there is no result to look at, and
    // Check turns an unsuccessful exit into one, reported with the command's output.
    if (Status ok = tidied->Check(); !ok)
      return Fail(Wrapf(ok.error(), "failed to run go mod tidy: {}", tidied->stdout_data));
    // Here the streams stay separate: standard output becomes test.yaml as it stands, so messages
    // on standard error must not mix into it and are used only for the failure text.
    auto ran = proc::Run(ctx, {.args = {"go", "run", "."}, .dir = std::string(abs_path)});
    if (!ran) return Fail(Wrapf(ran.error(), "failed to execute 'go run .': {}", ran.error().Message()));
    if (Status ok = ran->Check(); !ok)
      return Fail(Wrapf(ok.error(), "failed to execute 'go run .': {}", ran->stderr_data));
    Status w = fs::WriteFile(*folder, "test.yaml", ran->stdout_data, kFileMode);
    if (!w) return Fail(Wrap(w.error(), "failed to write test.yaml"));
    return Ok();
  }
};

// Joins the folder's files into one template text, executes it in this process and stores the
// result as test.yaml. Any failure to read, parse or execute ends the run before the file is
// written.
class GoTemplating : public Runner {
 public:
  std::string_view Name() const override { return "go-templating"; }
  Status Run(const ctx::Ctx&, const fs::FsPtr& folder, const fs::FsPtr&, std::string_view, std::string_view,
             const schemas::SchemaRunner*) const override {
    std::string joined;
    Status walked = fs::Walk(*folder, ".", [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
      if (err) return Fail(*err);
      // The dot test looks at the entry's own name. A hidden directory is not pruned by returning
      // Ok, so a file "a.tmpl" below ".x" is still read, while ".a.tmpl" is skipped.
      if (!info || info->IsDir() || info->name.starts_with(".")) return Ok();
      std::string text = QO_TRY(fs::ReadFile(*folder, path));
      joined += text;
      // Keeps the output of neighbouring files in separate YAML documents. The leading newline
      // matters when a file does not end in one, since "---" counts only at the start of a line.
      joined += "\n---\n";
      return Ok();
    });
    if (!walked) return Fail(Wrap(walked.error(), "failed to read templates"));
    lib_template::Template t("test");
    lib_template::FuncMap funcs;
    chart::funcs::AddStrings(funcs);
    chart::funcs::AddRegex(funcs);
    chart::funcs::AddPaths(funcs);
    chart::funcs::AddDefaults(funcs);
    chart::funcs::AddReflection(funcs);
    chart::funcs::AddMath(funcs);
    chart::funcs::AddLists(funcs);
    chart::funcs::AddDicts(funcs);
    chart::funcs::AddEncoding(funcs);
    chart::funcs::AddCrypto(funcs);
    chart::funcs::AddDates(funcs);
    chart::funcs::AddSemver(funcs);
    chart::funcs::AddNetwork(funcs);
    // Functions must be registered before Parse, because a template that names an unknown function
    // is rejected while parsing.
    Status f = t.Funcs(funcs);
    if (!f) return Fail(Wrap(f.error(), "failed to parse templates"));
    Status p = t.Parse(joined);
    if (!p) return Fail(Wrap(p.error(), "failed to parse templates"));
    // The templates get nil as their data, so they can rely only on their own text and the
    // functions above.
    auto out = t.ExecuteToString(lib_template::Value::Nil());
    if (!out) return Fail(Wrap(out.error(), "failed to execute templates"));
    Status w = fs::WriteFile(*folder, "test.yaml", *out, kFileMode);
    if (!w) return Fail(Wrap(w.error(), "failed to write test.yaml"));
    return Ok();
  }
};

// Takes a handwritten test.yaml and brings it to the one form the builder reads, a mapping with an
// `items` list. Separate documents are gathered into that list; a file already in that form is
// left untouched.
class YAML : public Runner {
 public:
  std::string_view Name() const override { return "yaml"; }
  Status Run(const ctx::Ctx&, const fs::FsPtr& folder, const fs::FsPtr&, std::string_view, std::string_view,
             const schemas::SchemaRunner*) const override {
    auto text = fs::ReadFile(*folder, "test.yaml");
    if (!text) return Fail(Wrap(text.error(), "failed to read test.yaml"));
    auto docs_all = yaml::YAMLStreamToJSON(*text);
    if (!docs_all) return Fail(Wrap(docs_all.error(), "failed to decode YAML document"));
    std::vector<json::Value> docs;
    // Null documents, such as those left by a stray "---", are dropped before numbering. The
    // numbers in the messages therefore count the remaining documents: after one empty document,
    // the next is document 1.
    for (auto& d : *docs_all)
      if (!d.is_null()) docs.push_back(std::move(d));
    if (docs.empty()) return Fail(New("test.yaml is empty or contains only empty documents"));
    // Only the presence of `items` is tested here; that it is a list is checked later by the
    // builder. Kinds inside it are not looked at on this path.
    if (docs.size() == 1 && docs[0].is_object() && docs[0].contains("items")) return Ok();
    json::Value items = json::Value::array();
    for (size_t i = 0; i < docs.size(); ++i) {
      size_t n = i + 1;
      const json::Value& d = docs[i];
      if (!d.is_object()) return Fail(Errorf("unexpected YAML structure in document {}: expected mapping/object", n));
      if (d.contains("items"))
        return Fail(Errorf("document {} contains 'items'; mixed multi-doc + items format is not supported", n));
      auto kind = d.find("kind");
      // The order of the tests matters: the iterator must be known to point at a value, and the
      // value to be a string, before get_ref reads it.
      if (kind == d.end() || !kind->is_string() || kind->get_ref<const std::string&>().empty())
        return Fail(Errorf("document {} missing required 'kind' field", n));
      const std::string& k = kind->get_ref<const std::string&>();
      if (k != "CompositionTest" && k != "OperationTest" && k != "E2ETest")
        return Fail(Errorf("unknown test kind in document {}: {}", n, k));
      items.push_back(d);
    }
    auto out = yaml::Marshal(json::Value{{"items", items}});
    if (!out) return Fail(Wrap(out.error(), "failed to marshal normalized YAML"));
    Status w = fs::WriteFile(*folder, "test.yaml", *out, kFileMode);
    if (!w) return Fail(Wrap(w.error(), "failed to write normalized test.yaml"));
    return Ok();
  }
};

}  // namespace

// This and the functions below each return one shared object that lives until the program ends, so
// the pointers Identify hands out do not dangle. The runners have no fields and Run is const, so
// one object serves all folders.
const Runner& KCLRunner() {
  static const KCL r;
  return r;
}
const Runner& PythonProjectRunner() {
  static const PythonProject r;
  return r;
}
const Runner& PythonRunner() {
  static const Python r;
  return r;
}
const Runner& GoRunner() {
  static const Go r;
  return r;
}
const Runner& GoTemplatingRunner() {
  static const GoTemplating r;
  return r;
}
const Runner& YAMLRunner() {
  static const YAML r;
  return r;
}

}  // namespace qo::tests
