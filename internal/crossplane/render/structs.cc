/*
 * Carries objects between JSON, protobuf Struct values and typed messages. Going in, one function
 * checks the top level and another recurses through the nested values; coming back, the Struct and
 * Value converters call each other until they reach scalars. Typed messages are filled by way of
 * JSON text. The functions share no state.
 */
#include "internal/crossplane/render/structs.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>

namespace qo::crossplane::render {

namespace {

google::protobuf::Value ValueFromJSON(const json::Value& v) {
  google::protobuf::Value out;
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      out.set_null_value(google::protobuf::NULL_VALUE);
      break;
    case json::Value::value_t::boolean:
      out.set_bool_value(v.get<bool>());
      break;
    case json::Value::value_t::number_integer:
      // A double holds whole numbers exactly up to 2^53, so 9007199254740993 becomes
      // 9007199254740992.
      out.set_number_value(static_cast<double>(v.get<int64_t>()));
      break;
    case json::Value::value_t::number_unsigned:
      // Read as unsigned, so that values above the int64 maximum do not turn negative.
      out.set_number_value(static_cast<double>(v.get<uint64_t>()));
      break;
    case json::Value::value_t::number_float:
      out.set_number_value(v.get<double>());
      break;
    case json::Value::value_t::string:
      out.set_string_value(v.get<std::string>());
      break;
    case json::Value::value_t::array: {
      // Taking the mutable list selects the list kind even when the loop adds nothing, so [] stays
      // an empty list.
      auto* list = out.mutable_list_value();
      for (const auto& item : v) *list->add_values() = ValueFromJSON(item);
      break;
    }
    case json::Value::value_t::object: {
      auto* fields = out.mutable_struct_value()->mutable_fields();
      for (const auto& [k, item] : v.items()) (*fields)[k] = ValueFromJSON(item);
      break;
    }
    case json::Value::value_t::binary:
      // A Struct has no binary kind, so the bytes are dropped and null takes their place.
      out.set_null_value(google::protobuf::NULL_VALUE);
      break;
  }
  return out;
}

}  // namespace

Result<google::protobuf::Struct> StructFromJSON(const json::Value& object) {
  // Only the outermost value has to be an object, since a Struct is a map of fields; arrays and
  // scalars are fine below it.
  if (!object.is_object()) {
    return Fail(Errorf("cannot convert {} to a structure: not an object", json::detail::KindName(object)));
  }
  google::protobuf::Struct out;
  auto* fields = out.mutable_fields();
  for (const auto& [k, item] : object.items()) (*fields)[k] = ValueFromJSON(item);
  return out;
}

json::Value JSONFromValue(const google::protobuf::Value& value) {
  switch (value.kind_case()) {
    case google::protobuf::Value::kNullValue:
    // A Value whose kind was never set reads as null.
    case google::protobuf::Value::KIND_NOT_SET:
      return nullptr;
    case google::protobuf::Value::kNumberValue:
      return value.number_value();
    case google::protobuf::Value::kStringValue:
      return value.string_value();
    case google::protobuf::Value::kBoolValue:
      return value.bool_value();
    case google::protobuf::Value::kStructValue:
      return JSONFromStruct(value.struct_value());
    case google::protobuf::Value::kListValue: {
      json::Value arr = json::Value::array();
      for (const auto& item : value.list_value().values()) arr.push_back(JSONFromValue(item));
      return arr;
    }
  }
  return nullptr;
}

json::Value JSONFromStruct(const google::protobuf::Struct& s) {
  // Starting from an object makes an empty Struct come back as {} and not null.
  json::Value obj = json::Value::object();
  for (const auto& [k, v] : s.fields()) obj[k] = JSONFromValue(v);
  return obj;
}

Status MessageFromStruct(const google::protobuf::Struct& s, google::protobuf::Message& out) {
  std::string text;
  auto st = google::protobuf::util::MessageToJsonString(s, &text);
  if (!st.ok()) return Fail(Wrap(New(std::string(st.message())), "cannot marshal struct to json"));
  // Clearing waits until the text exists, so a marshal failure leaves the caller's message
  // untouched, while a parse failure has already lost its old contents.
  out.Clear();
  st = google::protobuf::util::JsonStringToMessage(text, &out);
  if (!st.ok()) return Fail(Wrap(New(std::string(st.message())), "cannot unmarshal message from json"));
  return Ok();
}

std::string SerializeDeterministic(const google::protobuf::Message& message) {
  std::string out;
  {
    // The inner scope matters: destroying the coded stream flushes it and gives unused buffer
    // space back, so the string has its final length only after the block. Declaration order
    // ensures that the coded stream goes first.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

}  // namespace qo::crossplane::render
