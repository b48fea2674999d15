/*
 * Turns JSON objects into typed tests and picks out the valid ones of a single kind. DecodeTest
 * chooses the type by the "kind" text, and the two public converters share one template that
 * validates each matching test and gathers the failures into a flat aggregate. Callers can receive
 * the valid tests even when others fail.
 */
#include "pkg/apis/testkinds/tests.h"

#include <utility>

namespace qo::testapis {

namespace {

// Walks depth first, so the causes keep their order: [a, [b, c]] becomes a, b, c. An aggregate is
// recognised by the address of its kind, not by its text.
void Flatten(const Error& e, std::vector<Error>& out) {
  if (&e.Kind() == &kAggregateError) {
    for (const Error& c : e.Causes()) Flatten(c, out);
    return;
  }
  out.push_back(e);
}

template <typename T>
std::optional<TestObject> Decode(const json::Value& object) {
  T t;
  if (!json::DecodeInto(object, t)) return std::nullopt;
  return TestObject(std::move(t));
}

template <typename T>
Result<std::vector<T>> Convert(const std::vector<TestObject>& objects, std::vector<T>* valid_out,
                               std::string_view none) {
  std::vector<T> valid;
  std::vector<Error> failures;
  bool any = false;
  for (const TestObject& o : objects) {
    const T* t = std::get_if<T>(&o);
    if (!t) continue;
    any = true;
    if (std::optional<Error> err = t->Validate()) failures.push_back(*err);
    else valid.push_back(*t);
  }
  // Tests of the kind that are all invalid do not end here; they give the aggregate below. On this
  // path valid_out is not touched.
  if (!any) return Fail(std::string(none));
  // Success depends on an empty failure list giving no aggregate.
  if (std::optional<Error> agg = FlattenedAggregate(std::move(failures))) {
    if (valid_out) *valid_out = std::move(valid);
    return Fail(*agg);
  }
  // Copied, not moved, because the same list is also the return value.
  if (valid_out) *valid_out = valid;
  return valid;
}

}  // namespace

std::optional<Error> FlattenedAggregate(std::vector<Error> errs) {
  std::vector<Error> flat;
  for (const Error& e : errs) Flatten(e, flat);
  return Aggregate(std::move(flat));
}

std::optional<TestObject> DecodeTest(const json::Value& object) {
  if (!object.is_object()) return std::nullopt;
  auto kind = object.find("kind");
  if (kind == object.end() || !kind->is_string()) return std::nullopt;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == compositiontests::v1alpha1::kKind) return Decode<CompositionTest>(object);
  if (k == operationtests::v1alpha1::kKind) return Decode<OperationTest>(object);
  if (k == e2etests::v1alpha1::kKind) return Decode<E2ETest>(object);
  return std::nullopt;
}

Result<std::vector<CompositionTest>> ConvertCompositionTests(const std::vector<TestObject>& objects,
                                                             std::vector<CompositionTest>* valid) {
  return Convert<CompositionTest>(objects, valid, "no valid CompositionTests found");
}

Result<std::vector<OperationTest>> ConvertOperationTests(const std::vector<TestObject>& objects,
                                                         std::vector<OperationTest>* valid) {
  return Convert<OperationTest>(objects, valid, "no valid OperationTests found");
}

const std::string& TestName(const TestObject& t) {
  // The spelled-out return type keeps this a reference; a deduced one would copy the name and
  // leave the function returning a dangling reference. The result lives only as long as `t`.
  return std::visit([](const auto& x) -> const std::string& { return x.metadata.name; }, t);
}

}  // namespace qo::testapis
