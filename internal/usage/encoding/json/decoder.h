// The JSON array form of usage events, read as a stream and written byte
// for byte as the billing report carries it.
//
//   auto dec = QO_TRY(NewMXPGVKEventDecoder(body));   // reads the "["
//   while (dec.More()) {
//     model::MXPGVKEvent e = QO_TRY(dec.Decode());
//   }
//   QO_TRY(dec.Err());                                // a read failure ends the stream too
//
//   sink.Write("[");
//   MXPGVKEventEncoder enc(sink);
//   QO_TRY(enc.Encode(e));    // ",\n{...}" after the first
//   QO_TRY(enc.Close());      // "\n]\n"
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/usage/model/model.h"
#include "lib/errors/errors.h"
#include "lib/tar/bufio.h"
#include "lib/tar/tar.h"

namespace qo::usage::encoding {

// Reads the elements of one JSON array of events from a byte stream, one
// element in memory at a time. The closing bracket is never consumed and
// nothing after it is read.
class MXPGVKEventDecoder {
 public:
  // True when another element follows: the next non-blank byte is neither
  // "]" nor "}" and the stream has not ended or failed. A stream that ends
  // after a complete element without its closing bracket ends here cleanly.
  bool More();
  // The next element, as a fresh event: keys matched without regard to
  // case, unknown keys ignored, times as RFC 3339 strings (null leaves
  // them empty), the value a JSON number. Fails with "error decoding next
  // event: %s" (a stream that ends inside an element is a failure).
  Result<model::MXPGVKEvent> Decode();
  // The read failure that made More false, if any; the end of the stream is
  // no failure.
  Status Err() const;

 private:
  friend Result<MXPGVKEventDecoder> NewMXPGVKEventDecoder(tar::Source& in);
  explicit MXPGVKEventDecoder(tar::Source& in);
  Status SkipSpace();
  // The raw text of the next JSON value.
  Status ReadValue(std::string& out);

  std::unique_ptr<tar::BufferedSource> in_;
  bool decoded_any_ = false;
  std::optional<Error> read_err_;
  std::string element_;  // reused between elements
};

// Reads the stream's first token: fails with "reader does not contain
// valid JSON: %s" when it cannot be read and "reader does not contain JSON
// array. expected [, got %s" when it is not "[".
Result<MXPGVKEventDecoder> NewMXPGVKEventDecoder(tar::Source& in);

// Decodes one event from a parsed JSON element (the mapping Decode uses).
Result<model::MXPGVKEvent> DecodeEvent(std::string_view element);

// Writes events as the elements of a JSON array whose "[" its owner wrote.
class MXPGVKEventEncoder {
 public:
  explicit MXPGVKEventEncoder(tar::Sink& out) : out_(out) {}
  // One write of "," (after the first element), a line break and the
  // event's compact JSON. A value that JSON cannot hold (NaN, infinities)
  // fails before anything is written.
  Status Encode(const model::MXPGVKEvent& e);
  // Writes "\n]\n" in one write.
  Status Close();

 private:
  tar::Sink& out_;
  bool wrote_ = false;
};

// The compact JSON of one event, keys in record order, times in RFC 3339
// with fractional seconds only when not zero, <, > and & escaped.
Result<std::string> MarshalEvent(const model::MXPGVKEvent& e);

}  // namespace qo::usage::encoding
