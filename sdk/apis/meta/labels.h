// Label sets and label selectors as Kubernetes evaluates them.
//
//   Selector s = QO_TRY(LabelSelectorAsSelector(&label_selector));
//   bool chosen = s.Matches(MapLabels(object.metadata.labels));
//
// Conversion errors carry Kubernetes' validation texts, e.g.
// `key: Invalid value: "a b": name part must consist of alphanumeric
// characters, ...` or `"Foo" is not a valid label selector operator`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "sdk/apis/meta/meta.h"

namespace qo::meta {

// The questions a label selector asks of a label set.
class Labels {
 public:
  virtual ~Labels() = default;
  virtual bool Has(std::string_view key) const = 0;
  // The value, or the empty text when the key is absent.
  virtual std::string Get(std::string_view key) const = 0;
  // The value and whether the key is present.
  virtual std::optional<std::string> Lookup(std::string_view key) const = 0;
};

// A label set over a map the caller keeps alive.
class MapLabels : public Labels {
 public:
  explicit MapLabels(const std::map<std::string, std::string>& labels) : labels_(labels) {}
  bool Has(std::string_view key) const override;
  std::string Get(std::string_view key) const override;
  std::optional<std::string> Lookup(std::string_view key) const override;

 private:
  const std::map<std::string, std::string>& labels_;
};

// One requirement of a selector.
struct Requirement {
  enum class Op { kEquals, kIn, kNotIn, kExists, kDoesNotExist };
  std::string key;
  Op op = Op::kEquals;
  std::vector<std::string> values;
  bool Matches(const Labels& labels) const;
};

// A parsed label selector: every requirement must hold. A selector that
// matches nothing is distinct from the empty one, which matches everything.
class Selector {
 public:
  static Selector Everything() { return Selector(false); }
  static Selector Nothing() { return Selector(true); }
  explicit Selector(std::vector<Requirement> reqs) : reqs_(std::move(reqs)) {}

  bool Matches(const Labels& labels) const;
  bool Empty() const { return !nothing_ && reqs_.empty(); }
  const std::vector<Requirement>& requirements() const { return reqs_; }

 private:
  explicit Selector(bool nothing) : nothing_(nothing) {}
  bool nothing_ = false;
  std::vector<Requirement> reqs_;
};

// Kubernetes' conversion of a label selector: no selector matches nothing,
// an empty one everything; match labels (in key order) and then match
// expressions become requirements, each validated as Kubernetes validates
// them (keys as qualified names, values as label values, the value count
// the operator needs).
Result<Selector> LabelSelectorAsSelector(const LabelSelector* ps);

// Kubernetes' checks of label keys and values; empty when valid.
std::vector<std::string> IsQualifiedName(std::string_view value);
std::vector<std::string> IsValidLabelValue(std::string_view value);
std::vector<std::string> IsDNS1123Subdomain(std::string_view value);

}  // namespace qo::meta
