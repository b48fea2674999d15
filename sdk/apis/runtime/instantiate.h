// Keeps the JSON encoders and decoders of large records out of the
// translation units that use them: a header declares QO_JSON_EXTERN_RECORD(T)
// for its kinds at global scope, and source files define them with
// QO_JSON_INSTANTIATE_ENCODE(T) and QO_JSON_INSTANTIATE_DECODE(T) (kept apart
// so that each compiles one direction). The entry points of lib/json for T
// are then compiled once.
#pragma once

#include <string>
#include <string_view>

#include "lib/json/record.h"

#define QO_JSON_ENCODE_ENTRY_POINTS_(prefix, T)                  \
  prefix ::qo::json::OrderedValue qo::json::ToJSON<T>(const T&); \
  prefix ::qo::Status qo::json::AppendValue<T>(std::string&, const T&, const ::qo::json::WriteOptions&)

#define QO_JSON_DECODE_ENTRY_POINTS_(prefix, T)                                                              \
  prefix ::qo::Status qo::json::DecodeInto<T>(const ::qo::json::Value&, T&, const ::qo::json::DecodeOptions&); \
  prefix ::qo::Result<T> qo::json::FromJSON<T>(const ::qo::json::Value&, const ::qo::json::DecodeOptions&);   \
  prefix ::qo::Result<T> qo::json::Unmarshal<T>(std::string_view, const ::qo::json::DecodeOptions&)

#define QO_JSON_EXTERN_RECORD(T)                       \
  QO_JSON_ENCODE_ENTRY_POINTS_(extern template, T); \
  QO_JSON_DECODE_ENTRY_POINTS_(extern template, T)
#define QO_JSON_INSTANTIATE_ENCODE(T) QO_JSON_ENCODE_ENTRY_POINTS_(template, T)
#define QO_JSON_INSTANTIATE_DECODE(T) QO_JSON_DECODE_ENTRY_POINTS_(template, T)
