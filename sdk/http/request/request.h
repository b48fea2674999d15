// The request identifier of cloud API calls: every request carries an
// "x-request-id" header, taken from the call's context when it holds one and
// generated otherwise.
#pragma once

#include <string>

#include "lib/ctx/ctx.h"
#include "lib/http/client.h"

namespace qo::sdk::request {

// The header carrying the identifier.
inline constexpr std::string_view kHeader = "x-request-id";

// The request identifier carried by `ctx`, or the empty text. Contexts carry
// no values, so this is the empty text for every context the program makes.
std::string IDFromContext(const ctx::Ctx& ctx);

// A new random (version 4) UUID in its 36-character text form.
std::string NewUUID();

// Adds the identifier of `ctx` (a new UUID when it has none) as another value
// of "x-request-id" of `req`, keeping values already there. Suits
// http::Options::on_request.
void AddID(const ctx::Ctx& ctx, http::Request& req);

}  // namespace qo::sdk::request
