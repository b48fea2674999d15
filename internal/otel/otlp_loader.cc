// Opens the exporter module on first use (see otlp_module.h).
#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

#include "internal/otel/otlp.h"
#include "internal/otel/otlp_module.h"
#include "lib/fs/fs.h"

#ifndef QO_OTLP_MODULE
#define QO_OTLP_MODULE ""
#endif

namespace qo::otel {

namespace {

inline constexpr const char* kModuleName = "qo-otlp.so";

// The outcome of the one load: both pointers set, or both null with `error` saying why. After a
// success `error` may still hold the failure of an earlier candidate, so callers must test the
// pointers, not the text.
struct Module {
  QoOTLPNewExporter new_exporter = nullptr;
  QoOTLPSetLogging set_logging = nullptr;
  std::string error;
};

std::string ExecutableDir() {
  auto path = fs::Executable();
  return path ? fs::Dir(*path) : "";
}

// The module beside the executable, else the one the build made. Opened
// once; never closed.
const Module& LoadModule() {
  // A local static is initialised once, even when several threads arrive first together. A failed
  // load is kept as well and not tried again.
  static const Module module = [] {
    Module m;
    std::vector<std::string> candidates;
    if (std::string dir = ExecutableDir(); !dir.empty()) candidates.push_back(dir + "/" + kModuleName);
    if (std::string built = QO_OTLP_MODULE; !built.empty()) candidates.push_back(built);
    void* handle = nullptr;
    for (const auto& path : candidates) {
      // A file that is not there is no error by itself, so it cannot overwrite the message of a
      // candidate that exists but fails to load.
      if (access(path.c_str(), R_OK) != 0) continue;
      // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of an export;
      // RTLD_LOCAL keeps the module's symbols from libraries loaded later.
      handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) break;
      m.error = dlerror();
    }
    if (handle == nullptr) {
      if (m.error.empty()) m.error = std::string("exporter module ") + kModuleName + " not found";
      return m;
    }
    m.new_exporter = reinterpret_cast<QoOTLPNewExporter>(dlsym(handle, kQoOTLPNewExporter));
    m.set_logging = reinterpret_cast<QoOTLPSetLogging>(dlsym(handle, kQoOTLPSetLogging));
    if (m.new_exporter == nullptr || m.set_logging == nullptr) {
      m.error = std::string("exporter module ") + kModuleName + " lacks its entry points";
      m.new_exporter = nullptr;
      m.set_logging = nullptr;
    }
    return m;
  }();
  return module;
}

class LoadedExporter : public SpanExporter {
 public:
  explicit LoadedExporter(std::unique_ptr<ModuleExporter> impl) : impl_(std::move(impl)) {}
  Status Export(const std::vector<SpanData>& spans, const Resource& resource, const std::string& scope,
                std::chrono::system_clock::time_point deadline) override {
    std::string err = impl_->Export(spans, resource, scope, deadline);
    if (!err.empty()) return Fail(err);
    return Ok();
  }

 private:
  std::unique_ptr<ModuleExporter> impl_;
};

}  // namespace

void SetRPCLogging(bool debug) {
  // Loads the module even when `debug` is false. A failed load is silent here;
  // NewOTLPTraceExporter reports it.
  const Module& m = LoadModule();
  if (m.set_logging) m.set_logging(debug);
}

Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(const OTLPOptions& options) {
  // Checked before LoadModule, so a missing endpoint does not cost a load.
  if (options.endpoint.empty()) return Fail("no collector endpoint");
  const Module& m = LoadModule();
  if (!m.new_exporter) return Fail(m.error);
  ModuleOptions mo{options.endpoint, options.headers, options.insecure};
  std::string error;
  // Takes ownership of the raw pointer. Its destructor is code in the module, which is why the
  // module must stay open.
  std::unique_ptr<ModuleExporter> impl(m.new_exporter(&mo, &error));
  if (!impl) return Fail(error);
  return std::shared_ptr<SpanExporter>(std::make_shared<LoadedExporter>(std::move(impl)));
}

}  // namespace qo::otel
