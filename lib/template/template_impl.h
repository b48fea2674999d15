// Internal state behind Template handles.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/template/parse.h"
#include "lib/template/template.h"

namespace qo::lib_template {

struct Template::Impl {
  std::string name;
  Common* common = nullptr;
  std::shared_ptr<const Tree> tree;
  std::string left_delim, right_delim;
};

struct Template::Common {
  // Every template made in this set, including ones not (yet) associated.
  std::deque<std::shared_ptr<Impl>> all;
  // The associated templates by name.
  std::map<std::string, Impl*, std::less<>> tmpl;
  FuncMap funcs;
  MissingKey missing_key = MissingKey::kInvalid;
};

// A handle on `impl` of the set `common`.
Template MakeTemplateHandle(std::shared_ptr<Template::Common> common, Template::Impl* impl);

// The builtin function names.
bool IsBuiltin(std::string_view name);

// Runs `impl`'s tree on `data`.
Status ExecuteImpl(const std::shared_ptr<Template::Common>& common, const Template::Impl& impl, Writer& out,
                   const Value& data);

}  // namespace qo::lib_template
