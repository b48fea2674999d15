// Opening an address in the user's web browser.
//
//   QO_TRY(browser::OpenBrowser(ctx, "http://localhost:8080"));
#pragma once

#include <functional>
#include <string>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::browser {

// Opens `url` in the user's browser: the program named by $BROWSER (one
// program, run without a shell, the address as its argument), else the
// first of xdg-open, x-www-browser and www-browser that exists. Its output
// is discarded; it fails when the program cannot be run or exits with an
// error.
using BrowserOpener = std::function<Status(const ctx::Ctx& ctx, const std::string& url)>;
Status OpenBrowser(const ctx::Ctx& ctx, const std::string& url);

}  // namespace qo::browser
