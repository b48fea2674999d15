#include "internal/render/driver.h"

#include <fmt/format.h>
#include <grpc/support/log.h>

#include "internal/crossplane/render/contextfn/contextfn.h"
#include "internal/crossplane/render/request.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/quote.h"
#include "lib/yaml/writer.h"

namespace qo::render::driver {

Status InsideProject(std::string_view path) {
  std::string clean = fs::Clean(path);
  if (clean == ".." || clean.starts_with("../")) {
    return Fail(Errorf("{} is outside the project folder", gofmt::Quote(path)));
  }
  return Ok();
}

Result<std::map<std::string, std::string>> BuildContextData(fs::Fs& fsys,
                                                            const std::map<std::string, std::string>& files,
                                                            const std::map<std::string, std::string>& values) {
  for (const auto& [key, path] : files) {
    if (auto st = InsideProject(path); !st) {
      return Fail(Wrapf(st.error(), "cannot read context value for key {}", gofmt::Quote(key)));
    }
  }
  return crossplane::render::BuildContextData(fsys, files, values);
}

json::Value ContextStep(std::string_view name, const std::string& input) {
  json::Value step = json::Value::object();
  step["step"] = std::string(name);
  step["functionRef"] = json::Value::object();
  step["functionRef"]["name"] = std::string(crossplane::render::contextfn::kFunctionName);
  // The inputs are the context function's own JSON texts.
  auto parsed = json::Parse(input);
  step["input"] = parsed ? std::move(*parsed) : json::Value::object();
  return step;
}

void DiscardGrpcLogs() {
  gpr_set_log_function([](gpr_log_func_args*) {});
}

Status AppendDocument(std::string& out, const json::Value& object, std::string_view what) {
  auto text = yaml::JSONToYAML(object);
  if (!text) return Fail(Wrap(text.error(), fmt::format("failed to encode {} to YAML", what)));
  out += "---\n";
  out += *text;
  return Ok();
}

std::vector<std::string> EndedFunctions(const crossplane::render::FunctionAddresses& runtimes) {
  auto [limited, cancel] = ctx::WithTimeout(ctx::Background(), kEndedCheckTimeout);
  std::vector<std::string> ended = runtimes.EndedFunctions(limited);
  cancel();
  return ended;
}

Error WithEndedFunctions(Error err, const std::vector<std::string>& ended) {
  if (ended.empty()) return err;
  std::string text = err.Message();
  for (const std::string& e : ended) text += "\n" + e;
  return WrapWithMessage(err, std::move(text));
}

}  // namespace qo::render::driver
