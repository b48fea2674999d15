/*
 * Runs the helm binary for tests and renders charts with both helm and lib/chart. Helm::Run is
 * where helm gets started; Package, HelmJSON and RenderBoth build argument lists for it and turn a
 * failed run into an error. Documents parses the rendered text of both sides in the same way, and
 * MaskPEM removes key material that would differ between two renders.
 */
#include "testing/chart/helm.h"

#include <filesystem>
#include <fstream>

#include "lib/chart/chart.h"
#include "lib/chart/engine.h"
#include "lib/ctx/ctx.h"
#include "lib/json/base64.h"
#include "lib/proc/proc.h"
#include "lib/yaml/reader.h"

namespace qo::testing_chart {

Helm::Helm() {
  // path_ stays empty when helm is not found, and Found() tests just that.
  if (auto p = peer::FindProgram("helm")) path_ = *p;
}

HelmOutput Helm::Run(const std::vector<std::string>& args, const std::vector<std::string>& env) const {
  std::vector<std::string> full = {path_};
  full.insert(full.end(), args.begin(), args.end());
  // The folders lie below home_, so runs of one Helm object share their cache and data while two
  // objects share nothing. HELM_NO_PLUGINS keeps installed plugins out of the run.
  std::vector<std::string> extra = {"HOME=" + home_.str(), "HELM_CONFIG_HOME=" + home_.Path("config"),
                                    "HELM_CACHE_HOME=" + home_.Path("cache"), "HELM_DATA_HOME=" + home_.Path("data"),
                                    "XDG_CONFIG_HOME=" + home_.Path("xdg"), "HELM_NO_PLUGINS=1"};
  extra.insert(extra.end(), env.begin(), env.end());
  proc::Command cmd{.args = full, .extra_env = extra};
  auto res = proc::Run(ctx::Background(), cmd);
  HelmOutput out;
  // A helm that could not be started looks like one that failed: ok stays false and the reason is
  // in stderr_text, so callers need a single check.
  if (!res) {
    out.stderr_text = res.error().Message();
    return out;
  }
  out.ok = res->state.Success();
  out.stdout_text = res->stdout_data;
  out.stderr_text = res->stderr_data;
  return out;
}

std::string FixtureDir() { return std::string(QO_SOURCE_ROOT_PATH) + "/lib/chart/testdata"; }

std::string SharedChartsDir() { return peer::SharedDir("charts"); }

std::string HelmError(const std::string& stderr_text) {
  std::string s = stderr_text;
  // The 7 is the length of "Error: ". For "Error: boom\nUse --debug flag to see more\n" this
  // leaves "boom". A text with neither marker only loses its trailing newlines and spaces.
  if (auto p = s.find("Error: "); p != std::string::npos) s = s.substr(p + 7);
  if (auto p = s.find("\nUse --debug flag"); p != std::string::npos) s = s.substr(0, p);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Result<std::string> Package(const Helm& helm, const std::string& dir, const std::string& name,
                            const std::string& version, const std::string& values_yaml,
                            const std::map<std::string, std::string>& templates) {
  namespace fs = std::filesystem;
  // Name and version are part of the folder name, so several versions of a chart can be made in
  // one dir.
  fs::path src = fs::path(dir) / ("src-" + name + "-" + version);
  std::error_code ec;
  fs::create_directories(src / "templates", ec);
  if (ec) return Fail("cannot make " + src.string() + ": " + ec.message());
  std::ofstream(src / "Chart.yaml") << "apiVersion: v2\nname: " << name << "\nversion: " << version << "\n";
  std::ofstream(src / "values.yaml") << values_yaml;
  // Only templates/ itself has been created, so the keys must be plain file names.
  for (const auto& [file, text] : templates) std::ofstream(src / "templates" / file) << text;
  auto out = helm.Run({"package", src.string(), "--destination", (fs::path(dir) / "pkg").string()});
  if (!out.ok) return Fail("helm package: " + out.stderr_text);
  // helm names the archive after the name and version in Chart.yaml, so the path is known without
  // reading helm's output.
  return (fs::path(dir) / "pkg" / (name + "-" + version + ".tgz")).string();
}

Result<nlohmann::json> HelmJSON(const Helm& helm, const std::vector<std::string>& args, const std::string& ns,
                                const std::string& kubeconfig) {
  std::vector<std::string> all = args;
  for (const auto& a : {"-n", ns.c_str(), "-o", "json", "--kubeconfig", kubeconfig.c_str()}) all.emplace_back(a);
  auto out = helm.Run(all);
  if (!out.ok) return Fail("helm: " + HelmError(out.stderr_text));
  // parse throws on bad input; the error returned instead carries helm's raw output, which shows
  // what was printed in place of JSON.
  try {
    return nlohmann::json::parse(out.stdout_text);
  } catch (const std::exception& e) {
    return Fail(std::string("helm gave no JSON: ") + e.what() + ": " + out.stdout_text);
  }
}

std::string CopyFixture(const std::string& name, const std::string& dir) {
  namespace fs = std::filesystem;
  fs::path target = fs::path(dir) / name;
  // overwrite_existing allows copying the same fixture into dir again. This form of fs::copy
  // throws when it fails.
  fs::copy(fs::path(FixtureDir()) / name, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  if (name == "crossplane") {
    auto metrics = chart::LoadDir(FixtureDir() + "/metrics");
    if (metrics) {
      if (auto data = chart::Archive(**metrics)) {
        std::ofstream(target / "charts" / "metrics-0.1.0.tgz", std::ios::binary) << *data;
      }
    }
  }
  return target.string();
}

namespace {

// Each "-----BEGIN X-----...-----END X-----" of `s` as "<X>".
std::string MaskBlocks(const std::string& s) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t begin = s.find("-----BEGIN ", pos);
    if (begin == std::string::npos) break;
    // The 11 is the length of "-----BEGIN ", so the type is the text from there to the next five
    // dashes.
    size_t type_end = s.find("-----", begin + 11);
    if (type_end == std::string::npos) break;
    std::string type = s.substr(begin + 11, type_end - begin - 11);
    // Built from the type just read, so a block ends only at a marker of its own type. "a
    // -----BEGIN X-----q-----END X----- b" becomes "a <X> b".
    std::string end_marker = "-----END " + type + "-----";
    size_t end = s.find(end_marker, type_end);
    if (end == std::string::npos) break;
    out += s.substr(pos, begin - pos) + "<" + type + ">";
    pos = end + end_marker.size();
  }
  // Adds what follows the last whole block. A block with no end also lands here and is kept
  // unchanged.
  return out + s.substr(pos);
}

}  // namespace

// Walks objects and arrays recursively and builds a new value; doc is not changed, and values that
// are not strings come back as they are.
nlohmann::json MaskPEM(const nlohmann::json& doc) {
  if (doc.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : doc.items()) out[k] = MaskPEM(v);
    return out;
  }
  if (doc.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : doc) out.push_back(MaskPEM(v));
    return out;
  }
  if (!doc.is_string()) return doc;
  const std::string& s = doc.get_ref<const std::string&>();
  if (s.find("-----BEGIN ") != std::string::npos) return MaskBlocks(s);
  auto decoded = json::DecodeBase64(s);
  // Ordinary words can be valid base64 by chance, so the decoded text counts only if it holds a
  // PEM header. The "base64:" prefix keeps an encoded block distinct from a plain one when
  // documents are compared.
  if (!decoded.bad_at && !decoded.bytes.empty()) {
    std::string text(decoded.bytes.begin(), decoded.bytes.end());
    if (text.find("-----BEGIN ") != std::string::npos) return "base64:" + MaskBlocks(text);
  }
  return doc;
}

Result<std::vector<Document>> Documents(const std::string& text) {
  std::vector<Document> out;
  for (const auto& part : chart::SplitManifests(text)) {
    Document d;
    std::string body = part;
    const std::string prefix = "# Source: ";
    // True only when the part starts with the prefix. "# Source: c/templates/a.yaml\nkind: X"
    // gives that path as the source and "kind: X" as the body; without a newline the body is
    // empty.
    if (body.rfind(prefix, 0) == 0) {
      auto nl = body.find('\n');
      d.source = body.substr(prefix.size(), nl == std::string::npos ? std::string::npos : nl - prefix.size());
      body = nl == std::string::npos ? "" : body.substr(nl + 1);
    }
    auto j = yaml::YAMLToJSON(body);
    if (!j) return Fail(Wrapf(j.error(), "document from {}", d.source));
    d.doc = std::move(*j);
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::pair<std::vector<Document>, std::vector<Document>>> RenderBoth(const Helm& helm, const std::string& dir,
                                                                          const std::vector<std::string>& helm_args,
                                                                          const nlohmann::json& values,
                                                                          const std::string& release) {
  // The two sides get their values by separate routes, helm from helm_args and lib/chart from
  // values. The caller must make them say the same, or the documents differ for that reason alone.
  std::vector<std::string> args = {"template", release, dir};
  args.insert(args.end(), helm_args.begin(), helm_args.end());
  auto theirs = helm.Run(args);
  if (!theirs.ok) return Fail("helm template: " + theirs.stderr_text);
  auto c = chart::Load(dir);
  if (!c) return Fail(Wrap(c.error(), "loading the chart"));
  auto ours = chart::RenderChart(**c, values, chart::RenderOptions{.release_name = release});
  if (!ours) return Fail(Wrap(ours.error(), "rendering the chart"));
  auto got = QO_TRY(Documents(chart::TemplateText(*ours, false)));
  auto want = QO_TRY(Documents(theirs.stdout_text));
  return std::make_pair(std::move(got), std::move(want));
}

}  // namespace qo::testing_chart
