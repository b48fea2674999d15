// The decoded tests of a project and the choice of one kind among them.
//
//   std::vector<TestObject> objects = ...;   // from the test builder
//   auto tests = ConvertCompositionTests(objects);
//   if (!tests) return Fail(Wrap(tests.error(), "unable to validate composition tests"));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "pkg/apis/compositiontests/v1alpha1/compositiontest.h"
#include "pkg/apis/e2etests/v1alpha1/e2etest.h"
#include "pkg/apis/operationtests/v1alpha1/operationtest.h"

namespace qo::testapis {

using CompositionTest = compositiontests::v1alpha1::CompositionTest;
using OperationTest = operationtests::v1alpha1::OperationTest;
using E2ETest = e2etests::v1alpha1::E2ETest;

// One decoded test of any of the three kinds.
using TestObject = std::variant<CompositionTest, OperationTest, E2ETest>;

// The test `object` holds when its "kind" names one of the three kinds and
// it decodes into that kind; nothing otherwise (no kind, another kind, a
// decoding failure).
std::optional<TestObject> DecodeTest(const json::Value& object);

// The valid composition tests of `objects`, in order; objects of the other
// kinds are passed over. Errors: one aggregate of every invalid test's
// messages (flattened, each distinct message once) beside the valid tests
// in `valid`; "no valid CompositionTests found" when there is none of the
// kind at all.
Result<std::vector<CompositionTest>> ConvertCompositionTests(const std::vector<TestObject>& objects,
                                                             std::vector<CompositionTest>* valid = nullptr);
// The same for operation tests ("no valid OperationTests found").
Result<std::vector<OperationTest>> ConvertOperationTests(const std::vector<TestObject>& objects,
                                                         std::vector<OperationTest>* valid = nullptr);

// The test's metadata.name.
const std::string& TestName(const TestObject& t);

// `errs` as one aggregate: nested aggregates flattened into one list.
std::optional<Error> FlattenedAggregate(std::vector<Error> errs);

}  // namespace qo::testapis
