// The report of a simulation's differences: a summary line, one line per
// changed object with a marker ("[+]" added, "[-]" deleted, "[~]"
// changed), and below each changed object the tree of its changed fields
// with their old and new values. The values of v1 Secrets are never shown.
//
//   std::ostringstream out;
//   auto w = diff::NewPrettyPrintWriter(out, /*colors=*/false);
//   QO_TRY(w->Write(diffs));
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/diff/compare.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/term/ansi.h"
#include "sdk/apis/spaces/v1alpha1/types.h"

namespace qo::diff {

// One changed object of a simulation.
struct ResourceDiff {
  // The change entry exactly as the simulation listed it.
  spaces::v1alpha1::SimulationChange SimulationChange;
  // The field changes of an update; empty for a creation or a deletion.
  std::vector<Change> Diff;
};

// Writes reports of differences.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes the report of `diffs`; failures of the stream are not reported.
  virtual Status Write(const std::vector<ResourceDiff>& diffs) = 0;
};

// The three styles of a report. Each returns `text` styled.
class OutputStyles {
 public:
  virtual ~OutputStyles() = default;
  virtual std::string Create(std::string_view text) const = 0;
  virtual std::string Delete(std::string_view text) const = 0;
  virtual std::string Update(std::string_view text) const = 0;
};

// A writer to `w`: with `colors`, counts, references and values are
// coloured for the colour profile and background of the terminal on
// standard output (nothing is coloured when that is no colour terminal);
// without, the report holds no escape sequence.
std::unique_ptr<Writer> NewPrettyPrintWriter(std::ostream& w, bool colors);
// The same, coloured for `renderer`.
std::unique_ptr<Writer> NewPrettyPrintWriter(std::ostream& w, const term::Renderer& renderer);

// "Kind.apiVersion namespace/name", or "Kind.apiVersion name" without a
// namespace.
std::string FormatObjectReference(std::string_view api_version, std::string_view kind, std::string_view name,
                                  const std::optional<std::string>& ns);
// The segments joined with ".", one leading "." removed.
std::string FormatFieldPath(const std::vector<std::string>& segments);
// The text of a value in a report: "<nil>" when absent, text in Go's %q
// form, anything else in Go's %v form.
std::string GetLoggedOutputByType(const std::optional<json::Value>& v);

}  // namespace qo::diff
