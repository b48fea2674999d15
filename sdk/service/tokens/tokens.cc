/*
 * Creates, reads, updates and deletes tokens over HTTP. The two writing calls wrap the caller's
 * parameters in a document with a "data" member before sending them. Calls that take an id turn it
 * into a path segment first, and a failed step returns its error at once.
 */
#include "sdk/service/tokens/tokens.h"

namespace qo::sdk::tokens {
namespace {

constexpr std::string_view kPrefix = "v1/tokens";

// Inline puts the members of params beside "type", not below a "params" key: {"type": "tokens",
// "attributes": {...}, "relationships": {...}}.
struct CreateData {
  std::string type = "tokens";
  TokenCreateParameters params;
  static constexpr auto kFields = json::Fields(json::Field(&CreateData::type, "type"), json::Inline(&CreateData::params));
};
struct UpdateData {
  std::string type = "tokens";
  TokenUpdateParameters params;
  static constexpr auto kFields = json::Fields(json::Field(&UpdateData::type, "type"), json::Inline(&UpdateData::params));
};
template <typename D>
struct Document {
  D data;
  static constexpr auto kFields = json::Fields(json::Field(&Document::data, "data"));
};

}  // namespace

Result<TokenResponse> Client::Create(const ctx::Ctx& ctx, const TokenCreateParameters& params) const {
  TokenResponse out;
  QO_TRY(CallWithBody(*cfg_.client, ctx, "POST", kPrefix, "", Document<CreateData>{{"tokens", params}},
                      DecodeInto(&out)));
  return out;
}

Result<TokenResponse> Client::Get(const ctx::Ctx& ctx, std::string_view id) const {
  std::string seg = QO_TRY(PathSegment("token id", id));
  TokenResponse out;
  QO_TRY(sdk::Call(*cfg_.client, ctx, "GET", kPrefix, seg, DecodeInto(&out)));
  return out;
}

Result<TokenResponse> Client::Update(const ctx::Ctx& ctx, const TokenUpdateParameters* params) const {
  // Must come before params->id and *params are read.
  if (params == nullptr) return Fail("parameters must be supplied");
  // The id is used twice: here in the path, and again in the body as a member of the inlined
  // params.
  std::string seg = QO_TRY(PathSegment("token id", params->id));
  TokenResponse out;
  QO_TRY(CallWithBody(*cfg_.client, ctx, "PATCH", kPrefix, seg, Document<UpdateData>{{"tokens", *params}},
                      DecodeInto(&out)));
  return out;
}

Status Client::Delete(const ctx::Ctx& ctx, std::string_view id) const {
  std::string seg = QO_TRY(PathSegment("token id", id));
  return sdk::Call(*cfg_.client, ctx, "DELETE", kPrefix, seg);
}

}  // namespace qo::sdk::tokens
