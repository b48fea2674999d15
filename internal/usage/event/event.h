// What the billing readers, aggregation and report share: a stream of usage
// events, the windows of a billing period, and a sink of events.
#pragma once

#include <memory>
#include <utility>

#include "internal/usage/model/model.h"
#include "internal/usage/time/time.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/tar/bufio.h"

namespace qo::usage::event {

// The end of a stream of events: the byte streams' own end-of-stream error
// (tar::EndOfStream), compared by identity.
inline const Error& EndOfStream() { return tar::EndOfStream(); }
inline bool IsEOF(const Error& err) { return tar::IsEOF(err); }

// A stream of usage events. Read gives a fresh event each time, and
// EndOfStream() once the events are exhausted; any other error is a
// failure. Close releases what the reader holds (connections, streams).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<model::MXPGVKEvent> Read(const ctx::Ctx& ctx) = 0;
  virtual Status Close() = 0;
};

using ReaderPtr = std::unique_ptr<Reader>;

struct Window {
  ReaderPtr reader;
  time::Range range;
};

// The windows of a billing period, each with a reader of its events.
class WindowIterator {
 public:
  virtual ~WindowIterator() = default;
  virtual bool More() = 0;
  virtual Result<Window> Next() = 0;
};

// A sink of events.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(const model::MXPGVKEvent& e) = 0;
};

}  // namespace qo::usage::event
