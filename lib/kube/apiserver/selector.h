// Label and field selectors as the Kubernetes API server reads them from the
// labelSelector and fieldSelector query parameters.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::apiserver {

// One requirement of a label selector.
struct Requirement {
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kDoesNotExist, kGreaterThan, kLessThan };
  std::string key;
  Op op = Op::kEquals;
  std::vector<std::string> values;
};

// A label selector: every requirement must hold. The empty selector
// matches everything.
class LabelSelector {
 public:
  // Parses "a=b,c!=d,e in (x,y),f notin (z),g,!h,n>3" ("==" is "=").
  // Errors read "unable to parse requirement: ..." or name the bad key or
  // value as the server does.
  static Result<LabelSelector> Parse(std::string_view text);
  bool Matches(const std::map<std::string, std::string>& labels) const;
  const std::vector<Requirement>& requirements() const { return reqs_; }

 private:
  std::vector<Requirement> reqs_;
};

// A field selector over metadata.name and metadata.namespace ("=", "==",
// "!="). Other fields are an error "field label not supported: F".
class FieldSelector {
 public:
  static Result<FieldSelector> Parse(std::string_view text);
  bool Matches(const std::string& name, const std::string& ns) const;

 private:
  struct Term {
    std::string field;
    bool equal = true;
    std::string value;
  };
  std::vector<Term> terms_;
};

}  // namespace qo::apiserver
