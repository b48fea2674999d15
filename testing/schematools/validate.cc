/*
 * Checks JSON documents by handing them to a Python process running jsonschema. ValidateAgainstCRD
 * picks a version's schema, converts it to JSON Schema and passes it to ValidateAgainstSchema,
 * which does the run. An invalid document is a successful result holding a message, while an error
 * means the check itself could not be done.
 */
#include "testing/schematools/validate.h"

#include <fmt/format.h>

#include "internal/schemas/jsonschema/json_generator.h"
#include "lib/proc/proc.h"

namespace qo::schematools {

bool HasJSONSchema(const std::string& python) {
  auto probe = proc::Run(ctx::Background(), {.args = {python, "-c", "import jsonschema"}});
  return probe && probe->state.Success();
}

Result<std::string> ValidateAgainstSchema(const std::string& python, const json::Value& schema,
                                          const json::Value& doc) {
  peer::TempDir dir;
  dir.Put("schema.json", schema.dump());
  dir.Put("doc.json", doc.dump());
  // After -c, sys.argv[1] is the schema and sys.argv[2] the document. Only ValidationError is
  // caught, so an invalid document still exits with 0; a malformed schema or a failed import exits
  // nonzero and is reported below with its stderr.
  auto run = proc::Run(ctx::Background(),
                       {.args = {python, "-c",
                                 "import json,sys,jsonschema\n"
                                 "try:\n"
                                 "  jsonschema.validate(json.load(open(sys.argv[2])), json.load(open(sys.argv[1])))\n"
                                 "except jsonschema.ValidationError as e:\n"
                                 "  print(e.message)\n",
                                 dir.Path("schema.json"), dir.Path("doc.json")}});
  if (!run) return Fail(run.error());
  if (!run->state.Success()) return Fail("python3 failed: " + run->stderr_data);
  std::string out = run->stdout_data;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Result<std::string> ValidateAgainstCRD(const std::string& python, const json::Value& crd, const json::Value& doc,
                                       std::string_view version) {
  const json::Value* schema = nullptr;
  if (crd.contains("spec") && crd["spec"].contains("versions")) {
    for (const json::Value& v : crd["spec"]["versions"]) {
      // An empty version accepts the first entry. The loop stops at the first match even if that
      // entry has no schema, so no other version's schema is used in its place.
      if (!version.empty() && v.value("name", std::string()) != version) continue;
      if (v.contains("schema") && v["schema"].contains("openAPIV3Schema")) schema = &v["schema"]["openAPIV3Schema"];
      break;
    }
  }
  if (schema == nullptr) return Fail(fmt::format("the CRD has no schema for version '{}'", version));
  json::Value js = QO_TRY(schemas::jsonschema::OAPISchemaToJSONSchema(*schema));
  schemas::jsonschema::MutateJSONSchema(js);
  // The API server checks metadata itself; the CRD's schema names only what
  // it limits further.
  js["properties"]["metadata"] = {{"type", "object"}};
  return ValidateAgainstSchema(python, js, doc);
}

}  // namespace qo::schematools
