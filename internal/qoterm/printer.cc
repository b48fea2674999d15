/*
 * Turns objects into table, JSON or YAML text and messages into prefixed or emoji lines.
 * NewPrinter picks one result printer by format and joins it with a spinner printer and a message
 * printer, so callers hold a single Printer. Result printers pull what they need from the Object's
 * functions during the call and write to the result writer; messages and spinners use the
 * information writer.
 */
#include "internal/qoterm/printer.h"

#include "internal/qoterm/table.h"
#include "internal/qoterm/tabwriter.h"
#include "internal/qoterm/terminal.h"
#include "internal/style/style.h"
#include "lib/template/template.h"

namespace qo::qoterm {

// ---------------------------------------------------------------------------
// Results

Status TableResultPrinter::PrintObjectValue(const Object& object, const std::vector<std::string>& headers) {
  // The cells are collected before rendering because RenderTable takes all rows at once; an object
  // with no rows passes just the headers.
  std::vector<std::vector<std::string>> rows;
  rows.reserve(object.rows);
  for (size_t i = 0; i < object.rows; ++i) rows.push_back(object.row(i));
  TableOptions options;
  options.renderer = OutputRenderer();
  if (pretty_) {
    options.border = kRoundedBorder;
    options.header_style = term::Style().Foreground(style::AccentColor);
  }
  (void)out_->Write(RenderTable(headers, rows, options) + "\n");
  return Ok();
}

Status TableResultPrinter::PrintObjectTemplateValue(const Object& object, std::string_view tmpl) {
  lib_template::Template t("out");
  QO_TRY(t.Parse(tmpl));
  // Output passes from the template to `sink`, then to `aligner`, then to `out_`. Parsing comes
  // first, so a malformed template returns its error before anything is written.
  TabWriter aligner([this](std::string_view text) { return out_->Write(text); }, 8, 1, ' ');
  lib_template::FuncWriter sink([&aligner](std::string_view text) { return aligner.Write(text); });
  QO_TRY(t.Execute(sink, object.template_value()));
  // The newline ends the last line, and Flush must follow it to hand on whatever the aligner still
  // holds.
  QO_TRY(aligner.Write("\n"));
  return aligner.Flush();
}

// The text is built completely before the single write, so an object that fails to convert leaves
// no partial JSON in the output.
Status JsonResultPrinter::PrintJSON(const Object& object, bool indent) {
  std::string text;
  json::WriteOptions opts = indent ? json::Indented() : json::WriteOptions{};
  QO_TRY(object.append_json(text, opts));
  text += '\n';
  return out_->Write(text);
}

Status JsonResultPrinter::PrintObjectValue(const Object& object, const std::vector<std::string>&) {
  return PrintJSON(object, pretty_);
}

// Passes false instead of `pretty_`: template output stays compact in pretty mode too, unlike
// PrintObjectValue.
Status JsonResultPrinter::PrintObjectTemplateValue(const Object& object, std::string_view) {
  return PrintJSON(object, false);
}

// Unlike PrintJSON this adds no newline; the marshalled text brings its own, as the "[]\n" of an
// empty list does.
Status YamlResultPrinter::PrintYAML(const Object& object) {
  std::string text = QO_TRY(object.marshal_yaml());
  return out_->Write(text);
}

Status YamlResultPrinter::PrintObjectValue(const Object& object, const std::vector<std::string>&) {
  return PrintYAML(object);
}

Status YamlResultPrinter::PrintObjectTemplateValue(const Object& object, std::string_view) {
  return PrintYAML(object);
}

// ---------------------------------------------------------------------------
// Messages

void PlainPrinter::Message(MessageKind kind, std::span<const gofmt::FormatArg> values) {
  std::string_view prefix;
  switch (kind) {
    case MessageKind::kInfo:
      prefix = "INFO: ";
      break;
    case MessageKind::kSuccess:
      prefix = "SUCCESS: ";
      break;
    case MessageKind::kWarning:
      prefix = "WARNING: ";
      break;
    case MessageKind::kError:
      prefix = "ERROR: ";
      break;
    case MessageKind::kPlain:
      break;
  }
  Write(std::string(prefix) + gofmt::SprintArgs(values, true));
}

void PrettyPrinter::Message(MessageKind kind, std::span<const gofmt::FormatArg> values) {
  std::string_view symbol;
  // Stays empty for kInfo and kPlain, which sends them through the uncoloured path below.
  std::optional<term::AdaptiveColor> color;
  switch (kind) {
    case MessageKind::kInfo:
      symbol = "ℹ️ ";
      break;
    case MessageKind::kSuccess:
      symbol = "🙌 ";
      color = style::SuccessColor;
      break;
    case MessageKind::kWarning:
      symbol = "⚠️ ";
      color = style::WarningColor;
      break;
    case MessageKind::kError:
      symbol = "⛔ ";
      color = style::ErrorColor;
      break;
    case MessageKind::kPlain:
      break;
  }
  if (!color) {
    Write(std::string(symbol) + gofmt::SprintArgs(values, true));
    return;
  }
  term::Style colored = term::Style().Foreground(*color);
  term::Renderer renderer = OutputRenderer();
  std::string line(symbol);
  // Values are rendered one at a time, so the spaces between them stay uncoloured. The separators
  // and the final newline are added by hand here; without values the line is just the symbol.
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line += ' ';
    line += colored.Render(gofmt::SprintArgs(values.subspan(i, 1), false), renderer);
  }
  Write(line + "\n");
}

std::shared_ptr<Printer> NewPrinter(std::shared_ptr<Writer> info, std::shared_ptr<Writer> result,
                                    std::string_view format, bool pretty) {
  std::shared_ptr<ResultPrinter> results;
  // The comparison is exact, so "JSON" in capitals gives a table.
  bool machine = format == "json" || format == "yaml";
  if (format == "json") {
    results = std::make_shared<JsonResultPrinter>(pretty, result);
  } else if (format == "yaml") {
    results = std::make_shared<YamlResultPrinter>(result);
  } else {
    results = std::make_shared<TableResultPrinter>(pretty, result);
  }
  // For JSON and YAML only the spinners are discarded; messages still go to `info`. `pretty`
  // therefore acts twice with "json": it indents the result and selects the emoji messages.
  auto spinners = std::make_shared<DefaultSpinnerPrinter>(pretty, machine ? DiscardWriter() : info);
  if (pretty) return std::make_shared<PrettyPrinter>(results, spinners, info);
  return std::make_shared<PlainPrinter>(results, spinners, info);
}

}  // namespace qo::qoterm
