// The Kubernetes client's leveled log (klog style): a message has a level
// and is written only when the process-wide verbosity is at least that
// level. Until SetOutput is called nothing is written. The program routes it
// into its own logger (internal/logging's SetKlogLogger does).
//
//   if (klog::V(6)) klog::Info(6, fmt::format("GET {} 200 OK in 3 milliseconds", url));
#pragma once

#include <functional>
#include <string_view>

namespace qo::klog {

using Output = std::function<void(int level, std::string_view msg)>;

// Sets the verbosity and where messages go (nothing when `output` is empty).
// Process-wide; the last call wins.
void SetOutput(int verbosity, Output output);

// True when messages at `level` are written. Cheap: call it before building
// a message.
bool V(int level);

// Writes `msg` when V(level).
void Info(int level, std::string_view msg);

}  // namespace qo::klog
