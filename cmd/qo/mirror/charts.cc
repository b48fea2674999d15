// The work of the mirror commands that need the chart library, installed in
// the helper program beside qo.
#include "cmd/qo/mirror/mirror.h"
#include "internal/ctp/local.h"
#include "internal/language/language.h"

namespace qo::cmd::mirror {

// Fills in what Run depends on. Both image sources are stored as functions, so the lists are read
// when Run calls them and an error there surfaces from Run.
Status BuildImagesCmd::DoAfterApply() {
  m_ = QO_TRY(NewMirrorer(*this, authn::DefaultKeychain()));
  images_ = []() -> Result<std::map<std::string, std::map<std::string, std::string>>> {
    return *QO_TRY(language::Images());
  };
  dev_images_ = [] { return ctp::LocalDevImages(); };
  return Ok();
}

// Must run before the commands are applied, because an unset hook means a hand-over.
// BuildImagesCmd needs no run hook: its Run works from the functions stored by DoAfterApply.
void InstallChartCommands() {
  ChartHooks<BuildImagesCmd>::after_apply = [](BuildImagesCmd& c) { return c.DoAfterApply(); };
  ChartHooks<KVDImagesCmd>::after_apply = [](KVDImagesCmd& c) { return c.DoAfterApply(); };
  ChartHooks<KVDImagesCmd>::run = [](const KVDImagesCmd& c, const ctx::Ctx& ctx, qoterm::Printer& p) {
    return c.DoRun(ctx, p);
  };
  ChartHooks<SpaceImagesCmd>::after_apply = [](SpaceImagesCmd& c) { return c.DoAfterApply(); };
  ChartHooks<SpaceImagesCmd>::run = [](const SpaceImagesCmd& c, const ctx::Ctx& ctx, qoterm::Printer& p) {
    return c.DoRun(ctx, p);
  };
}

}  // namespace qo::cmd::mirror
