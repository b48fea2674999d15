/*
 * Sets up OpenTelemetry from the user's configuration and describes the selected command as a
 * span. InitOTEL turns the telemetry keys into a client, and CreateCommandSpans takes the current
 * client and starts a span with the command's names, flags, CI details and build version. Neither
 * of them fills the process-wide slots, so the caller must store the client before asking for a
 * span. Both slots share one mutex. FailCommandSpan marks an error on the span, and
 * ShutdownTelemetry ends the client within a time limit.
 */
#include "cmd/qo/telemetry.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/version/build.h"

namespace qo::cmd {

// Keeps an unset variable (nullopt) apart from one set to empty text, and copies the value, so the
// result doesn't depend on later changes to the environment.
Getenv ProcessGetenv() {
  return [](const std::string& k) -> std::optional<std::string> {
    const char* v = std::getenv(k.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
}

std::vector<otel::Attribute> CiAttrs(const Getenv& getenv) {
  // Needs only non-empty text, whatever it says; truthy below also requires the text to parse as a
  // true boolean, and treats text that doesn't parse as false.
  auto set = [&](const char* k) {
    auto v = getenv(k);
    return v && !v->empty();
  };
  auto truthy = [&](const char* k) {
    auto v = getenv(k);
    return v && otel::ParseBool(*v).value_or(false);
  };
  std::vector<otel::Attribute> out;
  if (set("CI")) out.push_back(otel::Bool("ci.env", true));
  struct System {
    const char* name;
    std::function<bool()> detect;
  };
  // Order decides, because the first match wins and some systems share variables. With BUILD_ID,
  // BUILD_URL and PROJECT_ID all set, Jenkins is reported and Google Cloud Build is not reached.
  const System systems[] = {
      {"GitHub Actions", [&] { return truthy("GITHUB_ACTIONS"); }},
      {"Azure Pipelines", [&] { return truthy("TF_BUILD"); }},
      {"Appveyor", [&] { return truthy("APPVEYOR"); }},
      {"Travis CI", [&] { return truthy("TRAVIS"); }},
      {"Circle CI", [&] { return truthy("CIRCLECI"); }},
      {"AWS CodeBuild", [&] { return set("CODEBUILD_BUILD_ID") && set("AWS_REGION"); }},
      {"Jenkins", [&] { return set("BUILD_ID") && set("BUILD_URL"); }},
      {"Google Cloud Build", [&] { return set("BUILD_ID") && set("PROJECT_ID"); }},
      {"TeamCity", [&] { return set("TEAMCITY_VERSION"); }},
      {"JetBrains Space", [&] { return set("JB_SPACE_API_URL"); }},
  };
  for (const auto& s : systems) {
    if (s.detect()) {
      out.push_back(otel::String("ci.provider", s.name));
      break;
    }
  }
  return out;
}

std::vector<otel::Attribute> FlagAttrs(const qo::cli::Node& command) {
  std::vector<std::string> names;
  std::vector<otel::Attribute> values;
  for (const auto& f : command.flags) {
    // A flag left at its default counts as well; only help flags and flags with neither a given
    // nor a default value are skipped.
    if (f->is_help || !(f->set || f->default_value.has_value())) continue;
    names.push_back(f->name);
    // The name is reported for every flag that gets this far, the value only for flags marked for
    // telemetry. A new flag whose value may be private must stay unmarked.
    if (!f->telemetry || !f->value) continue;
    std::string text;
    auto texts = f->value->Texts();
    // Joins repeated values with commas: a and b become "a,b".
    for (size_t i = 0; i < texts.size(); ++i) text += (i ? "," : "") + texts[i];
    values.push_back(otel::String("flags.values." + f->name, text));
  }
  std::vector<otel::Attribute> out;
  if (!names.empty()) {
    // Taken before names is moved into the attribute below, after which its size can no longer be
    // relied on.
    auto count = static_cast<int64_t>(names.size());
    out.push_back(otel::Strings("flags.set", std::move(names)));
    out.push_back(otel::Int("flags.count", count));
  }
  for (auto& v : values) out.push_back(std::move(v));
  return out;
}

std::vector<std::string> CommandNames(const qo::cli::Node& selected) {
  std::vector<std::string> names;
  // Walks from the selected command up to the root, so the names arrive in reverse and are turned
  // round at the end. Nodes without a name are left out.
  for (const qo::cli::Node* n = &selected; n; n = n->parent) {
    if (!n->name.empty()) names.push_back(n->name);
  }
  std::reverse(names.begin(), names.end());
  return names;
}

std::shared_ptr<otel::Span> CreateCommandSpan(const otel::Tracer& tracer, const qo::cli::Node& selected,
                                              const Getenv& getenv) {
  auto names = CommandNames(selected);
  // The names team and create give "team create" for the command.full attribute and "team-create"
  // for the span's name.
  std::string full, dashed;
  for (size_t i = 0; i < names.size(); ++i) {
    full += (i ? " " : "") + names[i];
    dashed += (i ? "-" : "") + names[i];
  }
  std::vector<otel::Attribute> attrs{otel::String("command.full", full), otel::String("command.name", selected.name)};
  for (auto& a : CiAttrs(getenv)) attrs.push_back(std::move(a));
  // Only the selected node's own flags are reported; those declared on its parents are not looked
  // at.
  if (!selected.flags.empty()) {
    for (auto& a : FlagAttrs(selected)) attrs.push_back(std::move(a));
  }
  if (!selected.positionals.empty()) {
    attrs.push_back(otel::Int("args.count", static_cast<int64_t>(selected.positionals.size())));
  }
  return tracer.Start(dashed, std::move(attrs));
}

namespace {

// Guards both slots below. The slot functions don't lock, so callers must hold this mutex while
// they use the returned reference.
std::mutex& TelemetryMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<otel::Client>& ClientSlot() {
  // Allocated once and never deleted, so the slot stays valid for code that runs while static
  // objects are being destroyed at exit.
  static auto* slot = new std::shared_ptr<otel::Client>();
  return *slot;
}
std::shared_ptr<otel::Span>& SpanSlot() {
  static auto* slot = new std::shared_ptr<otel::Span>();
  return *slot;
}

std::string ConfigValue(const ::qo::config::Config& cfg, std::string_view key) {
  const auto& flags = ::qo::config::ConfigurationFlags();
  auto it = flags.find(key);
  // The default comes from the flag table; a key that isn't listed there falls back to empty text.
  return cfg.GetBaseConfigurationValue(std::string(key), it == flags.end() ? "" : it->second.Default);
}

Result<bool> BoolKey(const ::qo::config::Config& cfg, std::string_view key) {
  auto v = otel::ParseBool(ConfigValue(cfg, key));
  if (!v) return Fail(Wrap(v.error(), fmt::format("failed to parse {} configuration", key)));
  return *v;
}

}  // namespace

// Returns a shared copy, so the client stays alive for the caller even if another thread replaces
// it right after the lock is released.
std::shared_ptr<otel::Client> CurrentTelemetryClient() {
  std::lock_guard lock(TelemetryMu());
  return ClientSlot();
}
void SetCurrentTelemetryClient(std::shared_ptr<otel::Client> client) {
  std::lock_guard lock(TelemetryMu());
  ClientSlot() = std::move(client);
}
std::shared_ptr<otel::Span> CurrentCommandSpan() {
  std::lock_guard lock(TelemetryMu());
  return SpanSlot();
}
void SetCurrentCommandSpan(std::shared_ptr<otel::Span> span) {
  std::lock_guard lock(TelemetryMu());
  SpanSlot() = std::move(span);
}

Result<std::string> TelemetryEndpoint(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (parsed) {
    if (parsed->has_authority() && !parsed->encoded_host().empty()) {
      return std::string(parsed->encoded_host_and_port());
    }
    return std::string(text);
  }
  // "127.0.0.1:4317" reads as neither a scheme nor a relative reference,
  // yet names a collector as plainly as "collector:4317" does.
  if (text.find("://") == std::string_view::npos && text.find_first_of(" \t\r\n") == std::string_view::npos) {
    return std::string(text);
  }
  // Reached by text that doesn't parse and contains either "://" or whitespace, and so can't be
  // taken for a plain host and port.
  return Fail(Wrap(Errorf("parse \"{}\": {}", text, parsed.error().message()), "failed to parse telemetry endpoint"));
}

Result<TelemetrySettings> ReadTelemetrySettings(const ::qo::config::Config& cfg, bool& otel_debug) {
  TelemetrySettings s;
  s.disabled = QO_TRY(BoolKey(cfg, ::qo::config::kTelemetryDisabled));
  s.endpoint = QO_TRY(TelemetryEndpoint(ConfigValue(cfg, ::qo::config::kTelemetryEndpoint)));
  s.debug = QO_TRY(BoolKey(cfg, ::qo::config::kTelemetryDebug));
  // Handed to the caller before the remaining keys are read, so the debug choice is known even if
  // a later key is malformed. If an earlier key fails, the caller's value stays as it was.
  otel_debug = s.debug;
  s.insecure = QO_TRY(BoolKey(cfg, ::qo::config::kTelemetryInsecure));
  s.identity = ConfigValue(cfg, ::qo::config::kTelemetryIdentity);
  s.key = ConfigValue(cfg, ::qo::config::kTelemetryKey);
  return s;
}

Result<std::shared_ptr<otel::Client>> InitOTEL(bool& otel_debug) {
  auto path = ::qo::config::GetDefaultPath();
  // Failures to find, load or read the configuration all carry kConfigUnreadable, which lets a
  // caller tell them from a malformed telemetry value, returned further down without that kind.
  if (!path) return Fail(Wrap(path.error(), "failed to initialize config").WithKind(kConfigUnreadable));
  auto src = ::qo::config::NewFSSource({::qo::config::FSSource::WithPath(*path)});
  if (auto st = src->Initialize(); !st) {
    return Fail(Wrap(st.error(), "failed to initialize config").WithKind(kConfigUnreadable));
  }
  auto cfg = src->GetConfig();
  if (!cfg) return Fail(Wrap(cfg.error(), "failed to read config").WithKind(kConfigUnreadable));
  auto settings = ReadTelemetrySettings(*cfg, otel_debug);
  if (!settings) {
    // Nothing is sent under DO_NOT_TRACK, so a malformed telemetry key
    // stops no command then.
    const char* dnt = std::getenv("DO_NOT_TRACK");
    if (dnt == nullptr || *dnt == '\0') return Fail(settings.error());
    // A disabled client rather than a null one, so callers can treat both outcomes alike.
    return otel::NewClient("", "qo-cli", "", {}, false, /*disabled=*/true, false, "");
  }
  const TelemetrySettings& s = *settings;
  return otel::NewClient(s.identity, "qo-cli", s.endpoint, {}, s.insecure, s.disabled, s.debug, s.key);
}

// Returns null when no client is stored or no command was selected, so the caller must check
// before using the span.
std::shared_ptr<otel::Span> CreateCommandSpans(const qo::cli::Context& ctx, const Getenv& getenv) {
  auto client = CurrentTelemetryClient();
  if (!client) return nullptr;
  const qo::cli::Node* selected = ctx.Selected();
  if (selected == nullptr) return nullptr;
  auto span = CreateCommandSpan(client->Tracer(), *selected, getenv);
  span->AddEvent("version.build", {otel::String("version.client", std::string(version::Version())),
                                   otel::String("version." + std::string(version::ToolchainName()),
                                                std::string(version::ToolchainVersion())),
                                   otel::String("version.os", std::string(version::OS())),
                                   otel::String("version.arch", std::string(version::Arch()))});
  return span;
}

void FailCommandSpan(otel::Span& span, const Error& err) {
  // Records the kind of the innermost error, the root cause beneath the wrapping, and not the
  // message, which may contain names or paths.
  span.SetStatus(otel::StatusCode::kError, Innermost(err).Kind().name);
}

void ShutdownTelemetry(otel::Client& client, bool otel_debug, std::FILE* out, std::chrono::milliseconds limit) {
  // A disabled client, or one without a provider, has nothing to shut down.
  if (client.config().Disabled || !client.HasProvider()) return;
  auto st = client.ShutdownWithin(limit);
  // A failed or late shutdown doesn't affect the command's result; it is reported to out only when
  // debugging is on.
  if (!st && otel_debug) {
    std::string line = fmt::format("Error shutting down OTEL client: {}\n", st.error());
    std::fwrite(line.data(), 1, line.size(), out);
  }
}

}  // namespace qo::cmd
