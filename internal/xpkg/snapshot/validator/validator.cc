/*
 * Gathers the problems that a chain of validators finds in one object, and builds those chains
 * kind by kind.
 */
#include "internal/xpkg/snapshot/validator/validator.h"

namespace qo::xpkg::snapshot::validator {

const Result& EmptyResult() {
  static const Result empty;
  return empty;
}

Result ObjectValidator::Validate(const ctx::Ctx& ctx, const json::Value& object) const {
  Result out;
  for (const ValidatorPtr& v : chain_) {
    Result r = v->Validate(ctx, object);
    // `r` belongs to this round alone, so its problems can be moved instead of copied.
    out.errors.insert(out.errors.end(), std::make_move_iterator(r.errors.begin()),
                      std::make_move_iterator(r.errors.end()));
  }
  return out;
}

void Add(Map& m, const GVK& gvk, ValidatorPtr v) {
  auto& chain = m[gvk];
  // For a new kind operator[] leaves a null pointer, which has to be filled before the append.
  if (!chain) chain = std::make_shared<ObjectValidator>();
  chain->AddToChain(std::move(v));
}

Result UsingContext::Validate(const ctx::Ctx& /*ctx*/, const json::Value& object) const {
  Result out;
  for (schemas::openapi::SchemaError& e : schemas::openapi::Validate(object, *k_)) out.errors.emplace_back(std::move(e));
  return out;
}

}  // namespace qo::xpkg::snapshot::validator
