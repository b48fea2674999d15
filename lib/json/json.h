// Go-compatible JSON: generic values, records, and the stream encoder.
//
//   std::string text = QO_TRY(qo::json::Marshal(record));
//   Dep d = QO_TRY(qo::json::Unmarshal<Dep>(text));
//   qo::json::Encoder enc(std::cout);  // one value per line, like json.Encoder
//   enc.SetIndent("", "  ");
//   QO_TRY(enc.Encode(value));
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/json/write.h"

namespace qo::json {

// Writes values each followed by "\n" (Go's json.Encoder). HTML escaping is on
// unless turned off; indentation is off unless set.
class Encoder {
 public:
  explicit Encoder(Sink sink) : sink_(std::move(sink)) {}
  // Appends to `out`.
  explicit Encoder(std::string& out)
      : sink_([&out](std::string_view s) -> Status {
          out.append(s);
          return Ok();
        }) {}
  // Writes to `out`; a failed stream is an error "write error".
  explicit Encoder(std::ostream& out)
      : sink_([&out](std::string_view s) -> Status {
          out.write(s.data(), static_cast<std::streamsize>(s.size()));
          if (!out) return Fail("write error");
          return Ok();
        }) {}

  Encoder& SetEscapeHTML(bool on) {
    opts_.escape_html = on;
    return *this;
  }
  Encoder& SetIndent(std::string_view prefix, std::string_view indent) {
    opts_.prefix = std::string(prefix);
    opts_.indent = std::string(indent);
    return *this;
  }

  Status Encode(const Value& v) { return WriteValue(sink_, v, opts_, "\n"); }
  Status Encode(const OrderedValue& v) { return WriteValue(sink_, v, opts_, "\n"); }
  template <NotGeneric T>
  Status Encode(const T& v) {
    std::string text;
    QO_TRY(AppendValue(text, v, opts_));
    text.push_back('\n');
    return sink_(text);
  }

 private:
  Sink sink_;
  WriteOptions opts_;
};

}  // namespace qo::json
