// qo mirror build-images: the toolchain images of every project language and
// the images of a local development control plane.
#include <set>

#include <fmt/format.h>

#include "cmd/qo/mirror/mirror.h"

namespace qo::cmd::mirror {

// The enum rejects other language names at parsing time. An absent flag leaves the list empty,
// which Run takes as no limit.
void BuildImagesCmd::Describe(qo::cli::Schema<BuildImagesCmd>& s) {
  DescribeCommonFlags(s);
  s.Flag(&BuildImagesCmd::Language, "language")
      .Short('l')
      .Enum({"go", "go-templating", "kcl", "python"})
      .Help("Limit mirroring to the given project languages. May be repeated or comma-separated. Defaults to all "
            "languages.");
}

// In a process where InstallChartCommands has run, the hook prepares this command; elsewhere it is
// unset and the helper program takes over.
Status BuildImagesCmd::AfterApply() {
  // The dev control plane images come with the control-plane library, which
  // brings the chart library.
  if (auto& h = ChartHooks<BuildImagesCmd>::after_apply) return h(*this);
  return HandOver();
}

// Works in three passes: collect the images, check the whole list of targets, then mirror one
// image at a time. It needs the mirrorer and the two image sources that DoAfterApply sets.
Status BuildImagesCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  auto table = images_();
  if (!table) return Fail(Wrap(table.error(), "failed to parse language images"));
  std::set<std::string> selected(Language.begin(), Language.end());
  // The Python SDK images have their own key in the table, which the flag does not offer. With
  // --language=go,python the set becomes go, python and python-sdk.
  if (selected.contains("python")) selected.insert("python-sdk");

  // The whole list first: repository, identifier, and what to name on
  // failure.
  struct Item {
    std::string repo, id, written, failure;
  };
  std::vector<Item> items;
  // Keys are repository and identifier joined by "|", so an image named by several languages or by
  // the dev list is mirrored once. The first mention wins and gives the text for a failure.
  std::set<std::string> seen;
  for (const auto& [lang, types] : *table) {
    if (!selected.empty() && !selected.contains(lang)) continue;
    for (const auto& [type, image] : types) {
      auto parsed = ParseImageRef(image);
      if (!parsed) return Fail(Wrap(parsed.error(), fmt::format("failed to parse image \"{}\" ({}/{})", image, lang, type)));
      if (!seen.insert(parsed->first + "|" + parsed->second).second) continue;
      items.push_back({parsed->first, parsed->second, image, fmt::format("failed to mirror {} ({}/{})", image, lang, type)});
    }
  }
  // These are added without looking at the selected languages.
  auto dev = dev_images_();
  if (!dev) return Fail(Wrap(dev.error(), "failed to determine mirror sources for dev control planes"));
  for (const auto& image : *dev) {
    auto parsed = ParseImageRef(image);
    if (!parsed) return Fail(Wrap(parsed.error(), fmt::format("failed to parse image \"{}\"", image)));
    if (!seen.insert(parsed->first + "|" + parsed->second).second) continue;
    items.push_back({parsed->first, parsed->second, image, fmt::format("failed to mirror {}", image)});
  }

  std::vector<std::string> refs;
  for (const auto& it : items) refs.push_back(Mirrorer::Reference(it.repo, it.id));
  // Checking the full list first means that an unsuitable target is reported before the first
  // copy, not halfway through.
  QO_TRY(m_.CheckTargets(refs));

  std::vector<std::string> written;
  for (const auto& it : items) {
    // Keeps the reference as it was written in the source list, not the parsed pair, because the
    // printed overlay is built from these strings.
    written.push_back(it.written);
    // The first failure stops the loop. Images mirrored earlier stay where they are, and no
    // overlay is printed.
    if (auto st = m_.Mirror(ctx, printer, it.repo, it.id); !st) return Fail(Wrap(st.error(), it.failure));
  }
  // An output folder leaves destination_registry empty and needs no redirection. A dry run is not
  // excluded, so it shows the entries too.
  if (!m_.destination_registry.empty()) PrintImageConfigOverlay(printer, m_.destination_registry, written);
  return Ok();
}

std::string BuildImagesCmd::Help() const {
  return "Mirror the container images needed to build and run projects: the base images of functions, the images "
         "used to generate schemas and run tests, and the images of a local development control plane (the kind node "
         "image and the local registry image).\n\n"
         "With a destination registry the command prints the `imageConfig` entries to add to the project's "
         "morvane.yaml so that builds pull from the mirror; the same entries redirect what `qo project run --local` "
         "pulls. The development control plane images are mirrored whatever `--language` says.\n\n"
         "#### Examples\n\n"
         "```shell\n"
         "# Copy everything to a private registry (log in first with docker login):\n"
         "qo mirror build-images --destination-registry=registry.example.com/mirror\n\n"
         "# Save everything as .tgz files in a local folder (pulled with the local Docker credentials):\n"
         "qo mirror build-images --output-dir=./mirror\n\n"
         "# Only the images of two languages:\n"
         "qo mirror build-images --language=go,python --destination-registry=registry.example.com/mirror\n\n"
         "# Dry run against a registry (a request to the source registry confirms each image is available):\n"
         "qo mirror build-images --destination-registry=registry.example.com/mirror --dry-run\n\n"
         "# Dry run into a local folder:\n"
         "qo mirror build-images --output-dir=./mirror --dry-run\n"
         "```\n";
}

}  // namespace qo::cmd::mirror
