// An ordered list of registration steps for one group version, run against
// any number of schemes.
//
//   runtime::SchemeBuilder builder;
//   builder.Register([](runtime::Scheme& s) { return s.AddKind<Foo, FooList>(gv, "Foo", "foos", Scope::kCluster); });
//   QO_TRY(builder.AddToScheme(scheme));
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "sdk/apis/runtime/scheme.h"

namespace qo::runtime {

class SchemeBuilder {
 public:
  using Step = std::function<Status(Scheme&)>;
  // Appends a step; steps run in the order they were registered.
  void Register(Step step) { steps_.push_back(std::move(step)); }
  // Runs every step against `scheme`, stopping at the first error.
  Status AddToScheme(Scheme& scheme) const {
    for (const Step& step : steps_) QO_TRY(step(scheme));
    return Ok();
  }

 private:
  std::vector<Step> steps_;
};

}  // namespace qo::runtime
