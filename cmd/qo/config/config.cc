#include "cmd/qo/config/config.h"

#include "internal/config/config.h"

namespace qo::cmd::config {

namespace {

// The configuration file, created empty when missing.
Result<::qo::config::Config> Load(::qo::config::Source& src) {
  QO_TRY_WRAP(src.Initialize(), "failed to initialize config");
  return QO_TRY_WRAP(src.GetConfig(), "failed to read config");
}

}  // namespace

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::get, "get").Help("Get configuration values.");
  s.Cmd(&Cmd::set, "set").Help("Set configuration values.");
}

Status Cmd::BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const {
  return feature::HideMaturity(element, maturity);
}

Status GetCmd::Run(qoterm::Printer& printer) const {
  auto src = ::qo::config::NewFSSource();
  auto cfg = QO_TRY(Load(*src));
  // The lines of the default form; --format json or yaml prints the keys
  // as one object.
  // As a JSON object, so that no keys print as {} rather than null.
  const json::Value keys(cfg.GetBaseConfiguration());
  return printer.PrintObjectTemplate(keys,
                                     "Configuration:{{range $key, $value := .}}\n- {{$key}} = {{$value}}{{end}}");
}

std::string GetCmd::Help() const {
  return "The `get` command shows global configuration values for the `qo` CLI.\n"
         "\n"
         "#### Configuration Keys\n"
         "\n"
         "- `telemetry.disabled`: Controls whether anonymous telemetry is collected.\n";
}

void SetCmd::Describe(qo::cli::Schema<SetCmd>& s) {
  // Completion offers the keys listed to users, and "true" and "false" for
  // the value of a key whose default is one of them.
  s.Arg(&SetCmd::Key, "key").Help("Configuration key to set.").Predict([](const qo::cli::CompletionArgs&) {
    std::vector<std::string> keys;
    for (const auto& [name, flag] : ::qo::config::ConfigurationFlags()) {
      if (!flag.Internal) keys.push_back(name);
    }
    return keys;
  });
  s.Arg(&SetCmd::Value, "value").Help("Configuration value to set.").Predict([](const qo::cli::CompletionArgs& args) {
    const auto& flags = ::qo::config::ConfigurationFlags();
    auto it = flags.find(args.last_completed);
    if (it == flags.end() || (it->second.Default != "true" && it->second.Default != "false")) {
      return std::vector<std::string>{};
    }
    return std::vector<std::string>{"true", "false"};
  });
}

Status SetCmd::Run(qoterm::Printer& printer) const {
  auto src = ::qo::config::NewFSSource();
  QO_TRY_WRAP(src->Initialize(), "failed to initialize config");
  // Held until the file is written: a parallel writer's change is read
  // here, not overwritten.
  auto lock = QO_TRY_WRAP(src->Lock(), "failed to lock config");
  auto cfg = QO_TRY_WRAP(src->GetConfig(), "failed to read config");

  const auto& flags = ::qo::config::ConfigurationFlags();
  auto flag = flags.find(Key);
  if (flag == flags.end()) {
    printer.Printfln("Invalid configuration key: %s", Key);
    printer.Printfln("Valid configuration keys:");
    for (const auto& [name, flag] : flags) {
      if (!flag.Internal) printer.Printfln("- %s: %s", name, flag.Description);
    }
    return Fail(Errorf("invalid configuration key: {}", Key));
  }
  QO_TRY(::qo::config::CheckConfigurationValue(flag->second, Value));

  const auto& stored = cfg.GetBaseConfiguration();
  auto it = stored.find(Key);
  if (it != stored.end() && it->second == Value) {
    printer.Printfln("Configuration already set: %s = %s", Key, Value);
    return Ok();
  }
  cfg.SetBaseConfiguration(Key, Value);
  QO_TRY_WRAP(src->UpdateConfig(cfg), "failed to write config");
  QO_TRY_WRAP(lock->Release(), "failed to unlock config");
  printer.Printfln("Configuration updated: %s = %s", Key, Value);
  return Ok();
}

std::string SetCmd::Help() const {
  return "The `set` command sets a global configuration value for the `qo` CLI.\n"
         "\n"
         "#### Configuration Keys\n"
         "\n"
         "- `telemetry.disabled`: Set to `true` to disable the collection of anonymous telemetry.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "Disable collection of anonymous telemetry:\n"
         "\n"
         "```shell\n"
         "qo config set telemetry.disabled true\n"
         "```\n";
}

}  // namespace qo::cmd::config
