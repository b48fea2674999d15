// The Printer: every line a command shows goes through it. Information
// messages go to the information writer (plain prefixes "INFO: " ... or
// emoji and colours in pretty mode), results to the result writer as a
// table, JSON or YAML by format, and spinners to the spinner writer.
//
//   printer.PrintInfo("No control planes found");
//   QO_TRY(printer.PrintObject(ctps, {"NAME", "READY"},
//                              [](const ControlPlane& c) { return std::vector<std::string>{c.name, c.ready}; }));
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/qoterm/spinner.h"
#include "internal/qoterm/writer.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/sprintf.h"
#include "lib/json/json.h"
#include "lib/template/value.h"
#include "lib/yaml/marshal.h"

namespace qo::qoterm {

// An object handed to the result printers, seen through what each form
// needs. Made by MakeObject; refers to the caller's value for the call only.
struct Object {
  // Appends the object's JSON text.
  std::function<Status(std::string& out, const json::WriteOptions& opts)> append_json;
  // The object as YAML through the program's marshaller.
  std::function<Result<std::string>()> marshal_yaml;
  // The object as templates see it.
  std::function<lib_template::Value()> template_value;
  // Table rows: the number of elements and the cells of element i.
  size_t rows = 0;
  std::function<std::vector<std::string>(size_t i)> row;
};

namespace detail {

template <typename T>
struct IsList : std::false_type {};
template <typename E, typename A>
struct IsList<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <typename E, size_t N>
struct IsList<std::array<E, N>> : std::true_type {
  using Elem = E;
};

template <typename T>
concept HasTemplateValue = requires(const T& v) {
  { ToTemplateValue(v) } -> std::convertible_to<lib_template::Value>;
};

// How templates see a value: its ToTemplateValue (found by argument-
// dependent lookup; types give their Go field names this way), else its JSON
// form.
template <typename T>
lib_template::Value TemplateValueOf(const T& v) {
  if constexpr (std::is_same_v<T, lib_template::Value>) {
    return v;
  } else if constexpr (HasTemplateValue<T>) {
    return ToTemplateValue(v);
  } else if constexpr (std::is_same_v<T, json::Value> || std::is_same_v<T, json::OrderedValue>) {
    return lib_template::Value::FromJson(v);
  } else {
    return lib_template::Value::FromJson(json::ToJSON(v));
  }
}

template <typename T>
Status AppendJSON(std::string& out, const T& v, const json::WriteOptions& opts) {
  if constexpr (std::is_same_v<T, json::Value> || std::is_same_v<T, json::OrderedValue>) {
    return json::AppendValue(out, v, opts);
  } else if constexpr (IsList<T>::value) {
    // A list is always written as a list, also when empty.
    if (v.empty()) {
      out += "[]";
      return Ok();
    }
    return json::AppendValue(out, v, opts);
  } else {
    return json::AppendValue(out, v, opts);
  }
}

template <typename T>
Result<std::string> MarshalYAML(const T& v) {
  if constexpr (IsList<T>::value) {
    if (v.empty()) return std::string("[]\n");
    return yaml::Marshal(v);
  } else {
    return yaml::Marshal(v);
  }
}

}  // namespace detail

// The object view of `value`. Lists (std::vector, std::array, and JSON
// arrays) give one table row per element; anything else is a single row.
template <typename T, typename RowFn>
Object MakeObject(const T& value, RowFn&& row_fn) {
  Object o;
  o.append_json = [&value](std::string& out, const json::WriteOptions& opts) {
    return detail::AppendJSON(out, value, opts);
  };
  o.marshal_yaml = [&value] { return detail::MarshalYAML(value); };
  o.template_value = [&value] { return detail::TemplateValueOf(value); };
  if constexpr (detail::IsList<T>::value) {
    o.rows = value.size();
    o.row = [&value, &row_fn](size_t i) -> std::vector<std::string> { return row_fn(value[i]); };
  } else if constexpr (std::is_same_v<T, json::Value> || std::is_same_v<T, json::OrderedValue>) {
    if (value.is_array()) {
      o.rows = value.size();
      o.row = [&value, &row_fn](size_t i) -> std::vector<std::string> { return row_fn(value[i]); };
    } else {
      o.rows = 1;
      o.row = [&value, &row_fn](size_t) -> std::vector<std::string> { return row_fn(value); };
    }
  } else {
    o.rows = 1;
    o.row = [&value, &row_fn](size_t) -> std::vector<std::string> { return row_fn(value); };
  }
  return o;
}

template <typename T>
Object MakeObject(const T& value) {
  static constexpr auto kNoRow = [](const auto&) { return std::vector<std::string>{}; };
  return MakeObject(value, kNoRow);
}

// The result part of the Printer.
class ResultPrinter {
 public:
  virtual ~ResultPrinter() = default;

  // Table (headers, then one row per element made by `row`), JSON or YAML.
  template <typename T, typename RowFn>
  Status PrintObject(const T& object, const std::vector<std::string>& headers, RowFn&& row) {
    return PrintObjectValue(MakeObject(object, row), headers);
  }
  // Table form: `tmpl` executed on the object through a column aligner and
  // a final newline; JSON (compact) and YAML ignore the template.
  template <typename T>
  Status PrintObjectTemplate(const T& object, std::string_view tmpl) {
    return PrintObjectTemplateValue(MakeObject(object), tmpl);
  }
  // The values as Go's Println prints them, in every format.
  template <typename... Args>
  void PrintResult(const Args&... values) {
    PrintResultText(gofmt::Sprintln(values...));
  }

  virtual Status PrintObjectValue(const Object& object, const std::vector<std::string>& headers) = 0;
  virtual Status PrintObjectTemplateValue(const Object& object, std::string_view tmpl) = 0;
  virtual void PrintResultText(std::string_view text) = 0;
};

class TableResultPrinter : public ResultPrinter {
 public:
  TableResultPrinter(bool pretty, std::shared_ptr<Writer> out) : pretty_(pretty), out_(std::move(out)) {}
  Status PrintObjectValue(const Object& object, const std::vector<std::string>& headers) override;
  Status PrintObjectTemplateValue(const Object& object, std::string_view tmpl) override;
  void PrintResultText(std::string_view text) override { (void)out_->Write(text); }

 private:
  bool pretty_;
  std::shared_ptr<Writer> out_;
};

class JsonResultPrinter : public ResultPrinter {
 public:
  JsonResultPrinter(bool pretty, std::shared_ptr<Writer> out) : pretty_(pretty), out_(std::move(out)) {}
  Status PrintObjectValue(const Object& object, const std::vector<std::string>& headers) override;
  Status PrintObjectTemplateValue(const Object& object, std::string_view tmpl) override;
  void PrintResultText(std::string_view text) override { (void)out_->Write(text); }

 private:
  Status PrintJSON(const Object& object, bool indent);
  bool pretty_;
  std::shared_ptr<Writer> out_;
};

class YamlResultPrinter : public ResultPrinter {
 public:
  explicit YamlResultPrinter(std::shared_ptr<Writer> out) : out_(std::move(out)) {}
  Status PrintObjectValue(const Object& object, const std::vector<std::string>& headers) override;
  Status PrintObjectTemplateValue(const Object& object, std::string_view tmpl) override;
  void PrintResultText(std::string_view text) override { (void)out_->Write(text); }

 private:
  Status PrintYAML(const Object& object);
  std::shared_ptr<Writer> out_;
};

// The four kinds of information message.
enum class MessageKind { kPlain, kInfo, kSuccess, kWarning, kError };

// The whole printer: messages, results and spinners. The result and spinner
// operations are forwarded unchanged to the printers it holds.
class Printer : public ResultPrinter, public SpinnerPrinter {
 public:
  Printer(std::shared_ptr<ResultPrinter> result, std::shared_ptr<SpinnerPrinter> spinner, std::shared_ptr<Writer> out)
      : result_(std::move(result)), spinner_(std::move(spinner)), out_(std::move(out)) {}

  // Go's Print: values in their default text form, a space between two
  // neighbours only when neither is a string; no newline.
  template <typename... Args>
  void Print(const Args&... values) {
    Write(gofmt::Sprint(values...));
  }
  // Go's Println: values separated by spaces, then a newline.
  template <typename... Args>
  void Println(const Args&... values) {
    Write(gofmt::Sprintln(values...));
  }
  template <typename... Args>
  void Printf(std::string_view format, const Args&... values) {
    Write(gofmt::Sprintf(format, values...));
  }
  template <typename... Args>
  void Printfln(std::string_view format, const Args&... values) {
    Write(gofmt::Sprintf(std::string(format) + "\n", values...));
  }
  template <typename... Args>
  void PrintInfo(const Args&... values) {
    Message(MessageKind::kInfo, Args_(values...));
  }
  template <typename... Args>
  void PrintSuccess(const Args&... values) {
    Message(MessageKind::kSuccess, Args_(values...));
  }
  template <typename... Args>
  void PrintWarning(const Args&... values) {
    Message(MessageKind::kWarning, Args_(values...));
  }
  template <typename... Args>
  void PrintError(const Args&... values) {
    Message(MessageKind::kError, Args_(values...));
  }

  // A prefixed message line made of `values`.
  virtual void Message(MessageKind kind, std::span<const gofmt::FormatArg> values) = 0;

  // Forwarded result operations.
  Status PrintObjectValue(const Object& object, const std::vector<std::string>& headers) override {
    return result_->PrintObjectValue(object, headers);
  }
  Status PrintObjectTemplateValue(const Object& object, std::string_view tmpl) override {
    return result_->PrintObjectTemplateValue(object, tmpl);
  }
  void PrintResultText(std::string_view text) override { result_->PrintResultText(text); }

  // Forwarded spinner operations.
  std::unique_ptr<SuccessSpinner> NewSuccessSpinner(std::string title) override {
    return spinner_->NewSuccessSpinner(std::move(title));
  }
  void ReleaseTerminal() override { spinner_->ReleaseTerminal(); }
  Status WrapAsyncWithSuccessSpinners(std::function<Status(async::EventChannel*)> work) override {
    return spinner_->WrapAsyncWithSuccessSpinners(std::move(work));
  }
  Status WrapWithSuccessSpinner(std::string title, std::function<Status()> work) override {
    return spinner_->WrapWithSuccessSpinner(std::move(title), std::move(work));
  }

 protected:
  void Write(std::string_view text) { (void)out_->Write(text); }

 private:
  template <typename... Args>
  static std::vector<gofmt::FormatArg> Args_(const Args&... values) {
    return std::vector<gofmt::FormatArg>{gofmt::FormatArg(values)...};
  }

  std::shared_ptr<ResultPrinter> result_;
  std::shared_ptr<SpinnerPrinter> spinner_;
  std::shared_ptr<Writer> out_;
};

// Messages with words: "INFO: ", "SUCCESS: ", "WARNING: ", "ERROR: ".
class PlainPrinter : public Printer {
 public:
  using Printer::Printer;
  void Message(MessageKind kind, std::span<const gofmt::FormatArg> values) override;
};

// Messages with emoji; success, warning and error values coloured one by one.
class PrettyPrinter : public Printer {
 public:
  using Printer::Printer;
  void Message(MessageKind kind, std::span<const gofmt::FormatArg> values) override;
};

// The printer of a command run. `format` "json" and "yaml" choose those
// result forms and silence the spinners; anything else gives tables.
std::shared_ptr<Printer> NewPrinter(std::shared_ptr<Writer> info, std::shared_ptr<Writer> result,
                                    std::string_view format, bool pretty);

}  // namespace qo::qoterm
