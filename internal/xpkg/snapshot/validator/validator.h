// Checks of parsed objects and the problems they find.
//
//   validator::Map table;
//   validator::Add(table, gvk, std::make_shared<UsingContext>(schema));
//   validator::Result r = table.at(gvk)->Validate(ctx, object);
//   for (const validator::Problem& p : r.errors) ...
//
// A problem is a schema error of the structural validator (code, field,
// message), a ValidationError (code, message and the dot path of the
// offending YAML value, "[n]" for list items), a plain error (carried but
// never shown) or empty (a check that found nothing).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/schemas/openapi/structural.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "sdk/apis/meta/meta.h"

namespace qo::xpkg::snapshot::validator {

using GVK = meta::GroupVersionKind;

// Codes of the language server's own problems.
inline constexpr int32_t kCodeWarning = 100;
inline constexpr int32_t kCodeDefinition = 500;
inline constexpr int32_t kCodeDependency = 0;

struct ValidationError {
  int32_t TypeCode = 0;
  std::string Message;
  std::string Name;
  const std::string& Error() const { return Message; }
  int32_t Code() const { return TypeCode; }
  bool operator==(const ValidationError&) const = default;
};

using Problem = std::variant<std::monostate, schemas::openapi::SchemaError, ValidationError, qo::Error>;

struct Result {
  std::vector<Problem> errors;
};

// The result without problems that validators give for objects they cannot
// read.
const Result& EmptyResult();

class Validator {
 public:
  virtual ~Validator() = default;
  virtual Result Validate(const ctx::Ctx& ctx, const json::Value& object) const = 0;
};
using ValidatorPtr = std::shared_ptr<const Validator>;

// The chain one kind maps to: every validator's problems, in chain order.
class ObjectValidator final : public Validator {
 public:
  Result Validate(const ctx::Ctx& ctx, const json::Value& object) const override;
  void AddToChain(ValidatorPtr v) { chain_.push_back(std::move(v)); }
  size_t size() const { return chain_.size(); }

 private:
  std::vector<ValidatorPtr> chain_;
};

using Map = std::map<GVK, std::shared_ptr<ObjectValidator>>;

// Appends `v` to the chain of `gvk`, starting one when the map has none.
void Add(Map& m, const GVK& gvk, ValidatorPtr v);

// A structural schema as a validator.
class UsingContext final : public Validator {
 public:
  explicit UsingContext(std::shared_ptr<const schemas::openapi::Structural> schema) : k_(std::move(schema)) {}
  Result Validate(const ctx::Ctx& ctx, const json::Value& object) const override;

 private:
  std::shared_ptr<const schemas::openapi::Structural> k_;
};

}  // namespace qo::xpkg::snapshot::validator
