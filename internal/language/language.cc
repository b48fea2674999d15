/*
 * Looks up toolchain image references in a table compiled into the program. Image asks Images for
 * the table, and the first such call parses the embedded YAML through ParseImageTable; later calls
 * share that one result, be it a table or an error.
 */
#include "internal/language/language.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "embed/internal_language_images.h"
#include "lib/gofmt/quote.h"
#include "lib/yaml/reader.h"

namespace qo::language {

namespace detail {

Result<ImageTable> ParseImageTable(std::string_view yaml) {
  nlohmann::json doc = QO_TRY(qo::yaml::YAMLToJSON(yaml));
  ImageTable table;
  // An empty document gives an empty table, as does a null "languages" below; a value of the wrong
  // type is an error.
  if (doc.is_null()) return table;
  if (!doc.is_object()) return Fail("image table must be a mapping");
  auto it = doc.find("languages");
  if (it == doc.end() || it->is_null()) return table;
  if (!it->is_object()) return Fail("image table: languages must be a mapping");
  for (const auto& [lang, images] : it->items()) {
    if (!images.is_object()) return Fail(Errorf("image table: language {} must be a mapping", gofmt::Quote(lang)));
    // Creates the row even for a language with no images, so a lookup there reports a missing
    // image type rather than a missing language.
    auto& row = table[lang];
    for (const auto& [type, ref] : images.items()) {
      if (!ref.is_string()) {
        return Fail(Errorf("image table: image {} of language {} must be a string", gofmt::Quote(type),
                           gofmt::Quote(lang)));
      }
      row[type] = ref.get<std::string>();
    }
  }
  return table;
}

}  // namespace detail

Result<const ImageTable*> Images() {
  static std::once_flag once;
  static std::optional<Result<ImageTable>> loaded;
  std::call_once(once, [] {
    auto file = embed::internal_language_images().Find("images.yaml");
    loaded.emplace(detail::ParseImageTable(file.value_or(std::string_view())));
  });
  if (!*loaded) return Fail(loaded->error());
  // Points into static storage that does not change after the call_once, so callers may keep the
  // pointer and read through it from several threads without a lock.
  return &loaded->value();
}

Result<std::string> Image(std::string_view language, std::string_view image_type) {
  const ImageTable* table = QO_TRY(Images());
  auto lang = table->find(std::string(language));
  if (lang == table->end()) return Fail(Errorf("language {} not found", gofmt::Quote(language)));
  auto img = lang->second.find(std::string(image_type));
  if (img == lang->second.end()) {
    return Fail(Errorf("image type {} not found for language {}", gofmt::Quote(image_type), gofmt::Quote(language)));
  }
  return img->second;
}

}  // namespace qo::language
