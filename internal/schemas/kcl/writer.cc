#include "internal/schemas/kcl/writer.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/filesystem/filesystem.h"
#include "internal/schemas/worktree.h"
#include "internal/version/build.h"
#include "lib/gofmt/quote.h"
#include "lib/gofmt/strconv.h"

namespace qo::schemas::kcl {

namespace {

constexpr std::string_view kGVK = "x-kubernetes-group-version-kind";
constexpr std::string_view kComponentPrefix = "#/components/schemas/";
constexpr std::string_view kMetaV1 = "io.k8s.apimachinery.pkg.apis.meta.v1";
constexpr std::string_view kRuntime = "io.k8s.apimachinery.pkg.runtime";

// Checked accessors: documents come from outside and may hold anything.
const json::Value* Member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string StringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = Member(v, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

const json::Value* ObjectMember(const json::Value& v, std::string_view key) {
  const json::Value* m = Member(v, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

const json::Value* ArrayMember(const json::Value& v, std::string_view key) {
  const json::Value* m = Member(v, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

bool HasType(const json::Value& s, std::string_view name) {
  const json::Value* t = Member(s, "type");
  if (t == nullptr) return false;
  if (t->is_string()) return t->get<std::string>() == name;
  if (t->is_array()) {
    for (const auto& e : *t) {
      if (e.is_string() && e.get<std::string>() == name) return true;
    }
  }
  return false;
}

std::string_view AfterLast(std::string_view s, char c) {
  size_t i = s.rfind(c);
  return i == std::string_view::npos ? s : s.substr(i + 1);
}

// The text before the last '.', or nothing when there is none.
std::string_view PackageOf(std::string_view name) {
  size_t i = name.rfind('.');
  return i == std::string_view::npos ? std::string_view() : name.substr(0, i);
}

std::string RefName(const json::Value& s) { return std::string(AfterLast(StringMember(s, "$ref"), '/')); }

// What a reference to another component of the source stands for; the
// schema itself when it is no such reference.
const json::Value& Resolve(const json::Value& s, const SchemaTable& table) {
  std::string ref = StringMember(s, "$ref");
  if (!ref.starts_with(kComponentPrefix)) return s;
  auto it = table.find(ref.substr(kComponentPrefix.size()));
  return it == table.end() ? s : it->second;
}


// Title case of one word run: the first letter of every word upper case,
// the others lower case; letters and digits continue a word.
std::string Title(std::string_view s) {
  std::string out;
  bool in_word = false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out.push_back(in_word ? static_cast<char>(std::tolower(u)) : static_cast<char>(std::toupper(u)));
      in_word = true;
    } else {
      out.push_back(c);
      in_word = std::isdigit(u) != 0 || c == '\'';
    }
  }
  return out;
}

bool EndsInPlainType(std::string_view r) {
  return r.ends_with("IntOrString") || r.ends_with("RawExtension") || r.ends_with("Quantity") || r.ends_with("Time");
}

// The KCL type a reference to `r` stands for inside the file of `current`;
// empty when `r` is empty.
std::string FormatTypeReference(std::string_view r, std::string_view current) {
  if (r.empty()) return {};
  if (r.ends_with("IntOrString")) return "int | str";
  if (r.ends_with("Quantity") || r.ends_with("Time")) return "str";
  if (r.ends_with("RawExtension")) return "any";
  auto in_package = [&](std::string_view pkg, std::string_view type) -> std::string {
    if (current.starts_with(std::string(pkg) + ".")) return std::string(type);
    return GetImportAlias(pkg) + "." + std::string(type);
  };
  if (r.starts_with("io.k8s.api.")) {
    std::string_view pkg = PackageOf(r);
    if (std::ranges::count(pkg, '.') >= 4) return in_package(pkg, AfterLast(r, '.'));
  }
  for (auto [prefix, alias] : {std::pair{std::string(kMetaV1) + ".", std::string_view("v1.")},
                               std::pair{std::string(kRuntime) + ".", std::string_view("runtime.")}}) {
    if (r.starts_with(prefix)) {
      std::string type(r.substr(prefix.size()));
      return current.starts_with(prefix) ? type : std::string(alias) + type;
    }
  }
  if (r.starts_with("io.k8s.apimachinery.pkg.")) return in_package(PackageOf(r), AfterLast(r, '.'));
  return std::string(AfterLast(r, '.'));
}

std::string ConvertType(const json::Value* s, std::string_view current) {
  if (s == nullptr || !s->is_object()) return "any";
  if (const json::Value* all = ArrayMember(*s, "allOf")) {
    for (const auto& m : *all) {
      std::string t = FormatTypeReference(RefName(m), current);
      if (!t.empty()) return t;
    }
  }
  if (std::string t = FormatTypeReference(RefName(*s), current); !t.empty()) return t;
  if (HasType(*s, "array")) {
    if (const json::Value* items = ObjectMember(*s, "items")) return "[" + ConvertType(items, current) + "]";
  }
  if (HasType(*s, "object")) {
    if (const json::Value* ap = ObjectMember(*s, "additionalProperties")) {
      return "{str:" + ConvertType(ap, current) + "}";
    }
    const json::Value* props = ObjectMember(*s, "properties");
    return props != nullptr && !props->empty() ? "dict" : "{str: any}";
  }
  if (HasType(*s, "string")) return "str";
  if (HasType(*s, "integer")) return "int";
  if (HasType(*s, "number")) return "float";
  if (HasType(*s, "boolean")) return "bool";
  return "any";
}

class ImportCollector {
 public:
  void AddName(std::string_view name) {
    if (name.starts_with("io.k8s.")) packages_.insert(std::string(PackageOf(name)));
  }
  void AddUnlessPlain(std::string_view name) {
    if (!EndsInPlainType(name)) AddName(name);
  }
  void Search(const json::Value& s) {
    if (!s.is_object() || !visited_.insert(&s).second) return;
    if (const json::Value* all = ArrayMember(s, "allOf")) {
      for (const auto& m : *all) {
        if (std::string r = RefName(m); !r.empty()) AddUnlessPlain(r);
      }
    }
    if (std::string r = RefName(s); !r.empty()) {
      AddUnlessPlain(r);
      return;
    }
    if (const json::Value* items = ObjectMember(s, "items")) Search(*items);
    if (const json::Value* props = ObjectMember(s, "properties")) {
      for (const auto& [_, p] : props->items()) Search(p);
    }
    if (const json::Value* ap = ObjectMember(s, "additionalProperties")) Search(*ap);
  }
  std::set<std::string>& Packages() { return packages_; }

 private:
  std::set<std::string> packages_;
  std::set<const json::Value*> visited_;
};

std::vector<std::string> TrimmedLines(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  std::vector<std::string> out;
  std::string_view rest = trim(text);
  for (;;) {
    size_t nl = rest.find('\n');
    out.emplace_back(trim(rest.substr(0, nl)));
    if (nl == std::string_view::npos) return out;
    rest.remove_prefix(nl + 1);
  }
}

void AppendRequired(std::set<std::string>& out, const json::Value& s) {
  if (const json::Value* req = ArrayMember(s, "required")) {
    for (const auto& r : *req) {
      if (r.is_string()) out.insert(r.get<std::string>());
    }
  }
}

}  // namespace

std::string GetImportAlias(std::string_view pkg) {
  if (pkg == kMetaV1) return "v1";
  if (pkg == kRuntime) return "runtime";
  std::vector<std::string> pieces = SplitAll(pkg, ".");
  size_t n = pieces.size();
  if (pkg.starts_with("io.k8s.api.") && n > 4) return pieces[3] + Title(pieces[4]);
  if (pkg.starts_with("io.k8s.apimachinery.pkg.") && n > 4) {
    if (pieces[4] == "apis" && n >= 6) return pieces[n - 2] + Title(pieces[n - 1]);
    return pieces[4];
  }
  if (n < 2) return "unknown";
  return pieces[n - 2] + Title(pieces[n - 1]);
}

std::string ToKCLFileName(std::string_view name) {
  std::string out(name);
  std::ranges::replace(out, '.', '/');
  return out + ".k";
}

void ProcessKCLSchemaDefaults(json::Value& schema) {
  const json::Value* gvks = ArrayMember(schema, kGVK);
  if (gvks == nullptr) return;
  const json::Value* first = nullptr;
  for (const auto& e : *gvks) {
    if (e.is_object()) {
      first = &e;
      break;
    }
  }
  if (first == nullptr) return;
  std::string group = StringMember(*first, "group");
  std::string version = StringMember(*first, "version");
  std::string kind = StringMember(*first, "kind");
  std::string api_version = group.empty() ? version : group + "/" + version;
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
    if (auto p = it->find("apiVersion"); p != it->end() && p->is_object()) (*p)["default"] = api_version;
    if (auto p = it->find("kind"); p != it->end() && p->is_object()) (*p)["default"] = kind;
  }
  json::Value& required = schema["required"];
  if (!required.is_array()) required = json::Value::array();
  for (const char* name : {"apiVersion", "kind"}) {
    if (std::ranges::find(required, json::Value(name)) == required.end()) required.push_back(name);
  }
}

std::string FormatDefaultValue(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case json::Value::value_t::string:
      return gofmt::Quote(v.get<std::string>());
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      // Defaults are read as float64, and printed the way Go prints one.
      return gofmt::FormatFloat(v.get<double>(), 'g', -1, 64);
    case json::Value::value_t::array: {
      std::vector<std::string> items;
      for (const auto& e : v) items.push_back(FormatDefaultValue(e));
      return fmt::format("[{}]", fmt::join(items, ", "));
    }
    case json::Value::value_t::object: {
      std::vector<std::string> items;
      for (const auto& [k, e] : v.items()) items.push_back(gofmt::Quote(k) + ": " + FormatDefaultValue(e));
      return fmt::format("{{{}}}", fmt::join(items, ", "));
    }
    default:
      return "None";
  }
}

std::string GenerateKCLFile(std::string_view name, const json::Value& schema, const SchemaTable& table,
                            std::string_view version) {
  std::string simple(AfterLast(name, '.'));

  // Imports of the schema's own properties and of its allOf members.
  ImportCollector imports;
  if (const json::Value* props = ObjectMember(schema, "properties")) {
    for (const auto& [_, p] : props->items()) imports.Search(p);
  }
  if (const json::Value* all = ArrayMember(schema, "allOf")) {
    for (const auto& m : *all) {
      if (std::string r = RefName(m); !r.empty()) imports.AddName(r);
    }
  }
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    imports.Packages().erase(std::string(name.substr(0, dot)));
  }

  // The properties: those of the allOf members first, the schema's own win.
  std::set<std::string> required;
  std::map<std::string, const json::Value*> properties;
  AppendRequired(required, schema);
  if (const json::Value* all = ArrayMember(schema, "allOf")) {
    for (const auto& m : *all) {
      const json::Value& member = Resolve(m, table);
      AppendRequired(required, member);
      if (const json::Value* props = ObjectMember(member, "properties")) {
        for (const auto& [k, p] : props->items()) properties[k] = &p;
      }
    }
  }
  const json::Value* own = ObjectMember(schema, "properties");
  if (own != nullptr) {
    for (const auto& [k, p] : own->items()) properties[k] = &p;
  }

  struct Prop {
    std::string display;
    std::string type;
    std::optional<std::string> default_text;
    bool required;
    std::string description;
  };
  std::vector<Prop> props;
  for (const auto& [k, p] : properties) {
    const json::Value& value = Resolve(*p, table);
    Prop prop{.display = k == "type" ? "$type" : k,
              .type = ConvertType(p, name),
              .required = required.contains(k),
              .description = StringMember(value, "description")};
    // A default beside a reference belongs to the property; else the
    // referenced schema's counts.
    const json::Value* def = Member(*p, "default");
    if (def == nullptr || def->is_null()) def = Member(value, "default");
    if (def != nullptr && !def->is_null()) prop.default_text = FormatDefaultValue(*def);
    props.push_back(std::move(prop));
  }

  std::string out;
  out += "\"\"\"\n";
  out += fmt::format("This file was generated by qo-cli version {}. DO NOT EDIT.\n", version);
  out += "\"\"\"\n";
  for (const auto& pkg : imports.Packages()) out += fmt::format("import {} as {}\n", pkg, GetImportAlias(pkg));
  if (!imports.Packages().empty()) out += "\n";

  out += fmt::format("schema {}:\n", simple);
  std::string description = StringMember(schema, "description");
  // The docstring also holds the attributes of allOf members, so that they
  // never stand outside it as code.
  bool docstring = !description.empty() || !props.empty();
  if (docstring) {
    out += "    \"\"\"\n";
    if (!description.empty()) {
      for (const auto& line : TrimmedLines(description)) out += "    " + line + "\n";
    }
  }
  if (!props.empty()) {
    out += "\n    Attributes\n    ----------\n";
    for (const auto& p : props) {
      out += fmt::format("    {} : {}, default is {}, {}\n", p.display, p.type, p.default_text.value_or("Undefined"),
                         p.required ? "required" : "optional");
      if (!p.description.empty()) {
        for (const auto& line : TrimmedLines(p.description)) out += "        " + line + "\n";
      }
    }
  }
  if (docstring) out += "    \"\"\"\n\n";
  for (const auto& p : props) {
    out += fmt::format("\n    {}{}: {}", p.display, p.required ? "" : "?", p.type);
    if (p.default_text) out += " = " + *p.default_text;
  }
  return out;
}

Result<fs::FsPtr> GenerateKCLFromOpenAPI(const ctx::Ctx& ctx, fs::Fs& input) {
  auto out = fs::NewMemMapFs();
  if (auto st = out->MkdirAll("models", 0755); !st) return Fail(Wrap(st.error(), "failed to create models directory"));

  // The documents with schemas, by path (walk order).
  std::vector<json::Value> documents;
  auto walked = filesystem::Walk(input, ".", [&](const std::string& path, const fs::FileInfo* info,
                                                 const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    QO_TRY(ctx.Check());
    if (info->IsDir()) return Ok();
    std::string lower = path;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!lower.ends_with(".json")) return Ok();
    auto data = fs::ReadFile(input, path);
    if (!data) return Fail(Wrapf(data.error(), "failed to read file {}", gofmt::Quote(path)));
    auto doc = json::Parse(*data);
    if (!doc || !doc->is_object()) return Ok();
    const json::Value* components = ObjectMember(*doc, "components");
    const json::Value* schemas = components == nullptr ? nullptr : ObjectMember(*components, "schemas");
    if (schemas == nullptr || schemas->empty()) return Ok();
    documents.push_back(std::move(*doc));
    return Ok();
  });
  if (!walked) return Fail(Wrap(walked.error(), "failed to walk OpenAPI filesystem"));
  if (documents.empty()) return fs::FsPtr();

  SchemaTable table;
  for (auto& doc : documents) {
    for (auto& [name, schema] : doc["components"]["schemas"].items()) {
      if (!schema.is_object()) continue;
      ProcessKCLSchemaDefaults(schema);
      table[name] = std::move(schema);
    }
  }
  for (const auto& [name, schema] : table) {
    std::string text = GenerateKCLFile(name, schema, table, version::Version());
    std::string path = "models/" + ToKCLFileName(name);
    if (auto st = out->MkdirAll(fs::Dir(path), 0755); !st) {
      return Fail(Wrapf(st.error(), "failed to create directory for {}", name));
    }
    if (auto st = fs::WriteFile(*out, path, text, 0644); !st) {
      return Fail(Wrapf(st.error(), "failed to write KCL schema for {}", name));
    }
  }
  if (auto st = fs::WriteFile(*out, "models/kcl.mod",
                              "[package]\nname = \"models\"\nedition = \"v0.10.0\"\nversion = \"0.0.1\"\n", 0644);
      !st) {
    return Fail(Wrap(st.error(), "failed to write kcl.mod"));
  }
  return out;
}

}  // namespace qo::schemas::kcl
