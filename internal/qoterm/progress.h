// Where a command's progress lines go.
//
//   // in the command's Describe:
//   s.Provide<qoterm::ProgressOnStderr>(qoterm::ProgressOnStderr::Instance());
#pragma once

namespace qo::qoterm {

// Offered by a command whose standard output is a data stream (the render
// commands' YAML documents), through Schema::Provide: its information lines
// and spinners go to standard error, so that the stream can be redirected
// or piped whole. Every other command keeps both on standard output.
struct ProgressOnStderr {
  // The one instance commands offer.
  static ProgressOnStderr* Instance() {
    static ProgressOnStderr instance;
    return &instance;
  }
};

}  // namespace qo::qoterm
