// Writing to standard output and standard error, with the first failure
// kept, so that a program can end with an error when its output was lost
// (a full disk, a closed descriptor).
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

#include "lib/errors/errors.h"

namespace qo::fs {

// Writes all of `data` to `stream` and flushes it. A failure reads
// "write /dev/stdout: no space left on device" (the stream named
// /dev/stdout, /dev/stderr, or "stream" for others) and is remembered for
// StreamError.
Status WriteStream(std::FILE* stream, std::string_view data);

// The first failure to write to `stream`: one WriteStream met, else one
// found now by flushing what the stream still buffers, else (the stream is
// marked failed by some other write) one read from its descriptor: "bad
// file descriptor" when it is closed or not open for writing,
// "input/output error" otherwise. Nothing when every write succeeded.
std::optional<Error> StreamError(std::FILE* stream);

// Makes sure descriptors 0, 1 and 2 are open, so that files the program
// opens never take their place: a closed one is replaced by /dev/null
// opened the other way (reading a closed stdin, or writing a closed stdout
// or stderr, still fails with "bad file descriptor").
void GuardStandardDescriptors();

}  // namespace qo::fs
