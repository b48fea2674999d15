// The command span of a run: its name and start attributes, from the
// selected command's node and the process environment.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/otel/client.h"
#include "lib/cli/parser.h"
#include "lib/cli/model.h"

namespace qo::cmd {

using Getenv = std::function<std::optional<std::string>(const std::string&)>;
Getenv ProcessGetenv();

// "ci.env" when CI is set and not empty; "ci.provider" naming the first CI
// system whose detection succeeds.
std::vector<otel::Attribute> CiAttrs(const Getenv& getenv = ProcessGetenv());

// "flags.set", "flags.count" and "flags.values.<name>" for the flags of the
// command itself that have a value (given, from the environment or
// declared default); values only for flags carrying the telemetry mark.
std::vector<otel::Attribute> FlagAttrs(const qo::cli::Node& command);

// Names from the root down to `selected`, empty ones left out.
std::vector<std::string> CommandNames(const qo::cli::Node& selected);

// Starts the span "<names joined by '-'>" with its start attributes.
std::shared_ptr<otel::Span> CreateCommandSpan(const otel::Tracer& tracer, const qo::cli::Node& selected,
                                              const Getenv& getenv = ProcessGetenv());

}  // namespace qo::cmd

namespace qo::cmd {

// The process-wide telemetry client and command span of the run. Replaced
// by every root after-apply hook (nested runs included); read by the exit
// routine. Both start empty.
std::shared_ptr<otel::Client> CurrentTelemetryClient();
void SetCurrentTelemetryClient(std::shared_ptr<otel::Client> client);
std::shared_ptr<otel::Span> CurrentCommandSpan();
void SetCurrentCommandSpan(std::shared_ptr<otel::Span> span);

// The telemetry keys of the configuration, each with its default.
struct TelemetrySettings {
  bool disabled = false;
  std::string endpoint;
  bool debug = false;
  bool insecure = false;
  std::string identity;
  std::string key;
};

// Reads "telemetry.disabled", "telemetry.endpoint", "telemetry.debug",
// "telemetry.insecure", "telemetry.identity" and "telemetry.key" in this
// order. Errors: "failed to parse telemetry.disabled configuration: CAUSE",
// "failed to parse telemetry endpoint: CAUSE",
// "failed to parse telemetry.debug configuration: CAUSE",
// "failed to parse telemetry.insecure configuration: CAUSE". `debug` is
// stored into `otel_debug` as soon as it is read.
Result<TelemetrySettings> ReadTelemetrySettings(const ::qo::config::Config& cfg, bool& otel_debug);

// The collector address of a "telemetry.endpoint" value: host and port of
// a URL with an authority ("https://c.example:4317/x" gives
// "c.example:4317"), else the text as written ("c.example:443",
// "127.0.0.1:4317").
Result<std::string> TelemetryEndpoint(std::string_view text);

// Errors of initOTEL that come from the configuration file itself rather
// than from a telemetry key.
inline constexpr ErrorKind kConfigUnreadable{"*fmt.wrapError"};

// Opens the configuration file store at its default path (creating it when
// missing), reads the telemetry keys and creates the client. Errors:
// "failed to initialize config: CAUSE", "failed to read config: CAUSE", the
// settings' errors (not with DO_NOT_TRACK set: the client is then off), and
// the client's unchanged.
Result<std::shared_ptr<otel::Client>> InitOTEL(bool& otel_debug);

// The span of the selected command with the "version.build" event; none
// without a process-wide client.
std::shared_ptr<otel::Span> CreateCommandSpans(const qo::cli::Context& ctx, const Getenv& getenv = ProcessGetenv());

// Marks `span` failed with the type name of the innermost cause of `err`.
void FailCommandSpan(otel::Span& span, const Error& err);

// Shuts `client` down within `limit` (pending spans exported or dropped).
// A failure is written to `out` as "Error shutting down OTEL client: %v"
// when `otel_debug`.
void ShutdownTelemetry(otel::Client& client, bool otel_debug, std::FILE* out,
                       std::chrono::milliseconds limit = std::chrono::seconds(1));

}  // namespace qo::cmd
