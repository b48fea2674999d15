/*
 * Renders simulation differences as text on a stream. Write prints the summary first, then one
 * line per object, and for a change that is neither a creation nor a deletion it builds a tree
 * from the field changes and prints it depth first. Every coloured piece passes through an
 * OutputStyles object, so the layout code is the same with and without colours. The free functions
 * at the end format references, paths and values for those lines.
 */
#include "internal/diff/printer.h"

#include <unistd.h>

#include <fmt/format.h>

#include "internal/diff/tree.h"
#include "lib/gofmt/quote.h"
#include "lib/gofmt/value.h"
#include "lib/term/terminal.h"

namespace qo::diff {

namespace {

// The four pieces are each three columns wide, which keeps nested levels aligned whichever of them
// a line uses.
constexpr std::string_view kBranch = " \u251c\u2500";
constexpr std::string_view kLastBranch = " \u2514\u2500";
constexpr std::string_view kPipe = " \u2502 ";
constexpr std::string_view kBlank = "   ";

class NoColors : public OutputStyles {
 public:
  std::string Create(std::string_view text) const override { return std::string(text); }
  std::string Delete(std::string_view text) const override { return std::string(text); }
  std::string Update(std::string_view text) const override { return std::string(text); }
};

// In each colour pair the first value is for a light background and the second for a dark one.
class TermColors : public OutputStyles {
 public:
  explicit TermColors(term::Renderer r) : r_(r) {}
  std::string Create(std::string_view text) const override { return create_.Render(text, r_); }
  std::string Delete(std::string_view text) const override { return delete_.Render(text, r_); }
  std::string Update(std::string_view text) const override { return update_.Render(text, r_); }

 private:
  term::Renderer r_;
  term::Style create_ = term::Style().Foreground(term::AdaptiveColor::Hex("#4caf50", "#94cf96"));
  term::Style update_ = term::Style().Foreground(term::AdaptiveColor::Hex("#eac835", "#f2de86"));
  term::Style delete_ = term::Style().Foreground(term::AdaptiveColor::Hex("#f44336", "#f88e86"));
};

class PrettyPrintWriter : public Writer {
 public:
  // The writer owns the styles but only refers to the stream, so the stream must outlive it.
  PrettyPrintWriter(std::ostream& w, std::unique_ptr<OutputStyles> styles) : w_(w), styles_(std::move(styles)) {}

  Status Write(const std::vector<ResourceDiff>& diffs) override {
    WriteSummary(diffs);
    for (const auto& d : diffs) {
      const auto& ref = d.SimulationChange.object_reference;
      std::string text = FormatObjectReference(ref.api_version, ref.kind, ref.name, ref.namespace_);
      const std::string& change = d.SimulationChange.change;
      if (change == "Create") {
        w_ << "[+] " << styles_->Create(text) << '\n';
      } else if (change == "Delete") {
        w_ << "[-] " << styles_->Delete(text) << '\n';
      } else {
        // Any change text other than "Create" and "Delete" ends up here, while WriteSummary counts
        // only an exact "Update".
        w_ << "[~] " << styles_->Update(text) << '\n';
        // A Secret's values stay out of every report.
        if (ref.kind == "Secret" && ref.api_version == "v1") continue;
        PrintTree(d.Diff);
      }
    }
    w_.flush();
    return Ok();
  }

 private:
  void WriteSummary(const std::vector<ResourceDiff>& diffs) {
    size_t added = 0, changed = 0, deleted = 0;
    for (const auto& d : diffs) {
      const std::string& c = d.SimulationChange.change;
      if (c == "Create") ++added;
      if (c == "Update") ++changed;
      if (c == "Delete") ++deleted;
    }
    w_ << "Simulation: " << styles_->Create(std::to_string(added)) << " resources added, "
       << styles_->Update(std::to_string(changed)) << " resources changed, "
       << styles_->Delete(std::to_string(deleted)) << " resources deleted\n\n";
  }

  void PrintTree(const std::vector<Change>& changes) {
    DiffTreeNode<Change> root = BuildDiffTree(changes);
    auto children = root.Children();
    for (size_t i = 0; i < children.size(); ++i) {
      // Starts a new path for each top-level child, led by the root's key; FormatFieldPath drops
      // the dot that an empty first key would leave.
      std::vector<std::string> path{root.key()};
      PrintNode("", i + 1 == children.size(), path, *children[i]);
    }
  }

  // Prints one line for node and then what lies below it. The path collects the keys passed on the
  // way down a chain, so spec with the single child size becomes "spec.size". Where a node has
  // several children the chain stops, and each child begins a fresh path, so its label is relative
  // to the line above. Values are printed at leaves only.
  void PrintNode(const std::string& prefix, bool last, std::vector<std::string>& path,
                 const DiffTreeNode<Change>& node) {
    const DiffTreeNode<Change>* at = &node;
    path.push_back(at->key());
    // A chain of single children prints as one line with the joined path.
    while (at->num_children() == 1) {
      at = at->Children().front();
      path.push_back(at->key());
    }
    w_ << prefix << (last ? kLastBranch : kBranch) << "[~] " << FormatFieldPath(path) << '\n';
    // Below a last child nothing continues downwards, so its column stays blank; otherwise the
    // vertical line runs on to the next sibling.
    std::string child_prefix = prefix + std::string(last ? kBlank : kPipe);
    if (at->IsLeaf()) {
      PrintFieldUpdate(child_prefix, at->value());
      return;
    }
    auto children = at->Children();
    for (size_t i = 0; i < children.size(); ++i) {
      std::vector<std::string> fresh;
      PrintNode(child_prefix, i + 1 == children.size(), fresh, *children[i]);
    }
  }

  // Without a change both sides print as "<nil>", as does the absent side of an added or removed
  // field.
  void PrintFieldUpdate(const std::string& prefix, const std::optional<Change>& change) {
    std::optional<json::Value> from, to;
    if (change) {
      from = change->from;
      to = change->to;
    }
    w_ << prefix << kBranch << "[-] " << styles_->Delete(GetLoggedOutputByType(from)) << '\n';
    w_ << prefix << kLastBranch << "[+] " << styles_->Create(GetLoggedOutputByType(to)) << '\n';
  }

  std::ostream& w_;
  std::unique_ptr<OutputStyles> styles_;
};

}  // namespace

std::unique_ptr<Writer> NewPrettyPrintWriter(std::ostream& w, bool colors) {
  if (!colors) return std::make_unique<PrettyPrintWriter>(w, std::make_unique<NoColors>());
  // The colour profile comes from standard output even when w is another stream.
  return NewPrettyPrintWriter(w, term::Default().RendererFor(STDOUT_FILENO));
}

std::unique_ptr<Writer> NewPrettyPrintWriter(std::ostream& w, const term::Renderer& renderer) {
  return std::make_unique<PrettyPrintWriter>(w, std::make_unique<TermColors>(renderer));
}

std::string FormatObjectReference(std::string_view api_version, std::string_view kind, std::string_view name,
                                  const std::optional<std::string>& ns) {
  std::string who = ns ? fmt::format("{}/{}", *ns, name) : std::string(name);
  return fmt::format("{}.{} {}", kind, api_version, who);
}

std::string FormatFieldPath(const std::vector<std::string>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '.';
    out += segments[i];
  }
  // With an empty first segment, {"", "spec", "size"} joins to ".spec.size" and is returned as
  // "spec.size".
  if (out.starts_with('.')) out.erase(0, 1);
  return out;
}

std::string GetLoggedOutputByType(const std::optional<json::Value>& v) {
  // Only an absent value stops here; a JSON null is present and goes on to AppendValue.
  if (!v) return "<nil>";
  if (v->is_string()) return gofmt::Quote(v->get_ref<const std::string&>());
  std::string out;
  gofmt::AppendValue(out, *v);
  return out;
}

}  // namespace qo::diff
