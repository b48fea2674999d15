// The command span of a run: its name and start attributes, from the
// selected command's node and the process environment.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/otel/client.h"
#include "lib/cli/model.h"

namespace qo::cmd {

using Getenv = std::function<std::optional<std::string>(const std::string&)>;
Getenv ProcessGetenv();

// "ci.env" when CI is set and not empty; "ci.provider" naming the first CI
// system whose detection succeeds.
std::vector<otel::Attribute> ciAttrs(const Getenv& getenv = ProcessGetenv());

// "flags.set", "flags.count" and "flags.values.<name>" for the flags of the
// command itself that have a value (given, from the environment or
// declared default); values only for flags carrying the telemetry mark.
std::vector<otel::Attribute> flagAttrs(const qo::cli::Node& command);

// Names from the root down to `selected`, empty ones left out.
std::vector<std::string> CommandNames(const qo::cli::Node& selected);

// Starts the span "<names joined by '-'>" with its start attributes.
std::shared_ptr<otel::Span> createCommandSpan(const otel::Tracer& tracer, const qo::cli::Node& selected,
                                              const Getenv& getenv = ProcessGetenv());

}  // namespace qo::cmd
