#include "cmd/qo/telemetry.h"

#include <algorithm>
#include <cstdlib>

namespace qo::cmd {

Getenv ProcessGetenv() {
  return [](const std::string& k) -> std::optional<std::string> {
    const char* v = std::getenv(k.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
}

std::vector<otel::Attribute> ciAttrs(const Getenv& getenv) {
  auto set = [&](const char* k) {
    auto v = getenv(k);
    return v && !v->empty();
  };
  auto truthy = [&](const char* k) {
    auto v = getenv(k);
    return v && otel::ParseBool(*v).value_or(false);
  };
  std::vector<otel::Attribute> out;
  if (set("CI")) out.push_back(otel::Bool("ci.env", true));
  struct System {
    const char* name;
    std::function<bool()> detect;
  };
  const System systems[] = {
      {"GitHub Actions", [&] { return truthy("GITHUB_ACTIONS"); }},
      {"Azure Pipelines", [&] { return truthy("TF_BUILD"); }},
      {"Appveyor", [&] { return truthy("APPVEYOR"); }},
      {"Travis CI", [&] { return truthy("TRAVIS"); }},
      {"Circle CI", [&] { return truthy("CIRCLECI"); }},
      {"AWS CodeBuild", [&] { return set("CODEBUILD_BUILD_ID") && set("AWS_REGION"); }},
      {"Jenkins", [&] { return set("BUILD_ID") && set("BUILD_URL"); }},
      {"Google Cloud Build", [&] { return set("BUILD_ID") && set("PROJECT_ID"); }},
      {"TeamCity", [&] { return set("TEAMCITY_VERSION"); }},
      {"JetBrains Space", [&] { return set("JB_SPACE_API_URL"); }},
  };
  for (const auto& s : systems) {
    if (s.detect()) {
      out.push_back(otel::String("ci.provider", s.name));
      break;
    }
  }
  return out;
}

std::vector<otel::Attribute> flagAttrs(const qo::cli::Node& command) {
  std::vector<std::string> names;
  std::vector<otel::Attribute> values;
  for (const auto& f : command.flags) {
    if (f->is_help || !(f->set || f->default_value.has_value())) continue;
    names.push_back(f->name);
    if (!f->telemetry || !f->value) continue;
    std::string text;
    auto texts = f->value->Texts();
    for (size_t i = 0; i < texts.size(); ++i) text += (i ? "," : "") + texts[i];
    values.push_back(otel::String("flags.values." + f->name, text));
  }
  std::vector<otel::Attribute> out;
  if (!names.empty()) {
    auto count = static_cast<int64_t>(names.size());
    out.push_back(otel::Strings("flags.set", std::move(names)));
    out.push_back(otel::Int("flags.count", count));
  }
  for (auto& v : values) out.push_back(std::move(v));
  return out;
}

std::vector<std::string> CommandNames(const qo::cli::Node& selected) {
  std::vector<std::string> names;
  for (const qo::cli::Node* n = &selected; n; n = n->parent) {
    if (!n->name.empty()) names.push_back(n->name);
  }
  std::reverse(names.begin(), names.end());
  return names;
}

std::shared_ptr<otel::Span> createCommandSpan(const otel::Tracer& tracer, const qo::cli::Node& selected,
                                              const Getenv& getenv) {
  auto names = CommandNames(selected);
  std::string full, dashed;
  for (size_t i = 0; i < names.size(); ++i) {
    full += (i ? " " : "") + names[i];
    dashed += (i ? "-" : "") + names[i];
  }
  std::vector<otel::Attribute> attrs{otel::String("command.full", full), otel::String("command.name", selected.name)};
  for (auto& a : ciAttrs(getenv)) attrs.push_back(std::move(a));
  if (!selected.flags.empty()) {
    for (auto& a : flagAttrs(selected)) attrs.push_back(std::move(a));
  }
  if (!selected.positionals.empty()) {
    attrs.push_back(otel::Int("args.count", static_cast<int64_t>(selected.positionals.size())));
  }
  return tracer.Start(dashed, std::move(attrs));
}

}  // namespace qo::cmd
