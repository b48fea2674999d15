// Objects as google.protobuf.Struct values and back.
//
// An object's JSON form becomes a Struct value by value: objects, arrays,
// strings, booleans and null keep their shape, and every number becomes a
// double, which is all a Struct can hold. The reverse gives numbers back as
// doubles too (a whole number prints without a fraction through lib/json).
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>

#include <string>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::crossplane::render {

// The Struct of a JSON object. Fails when `object` is not an object.
Result<google::protobuf::Struct> StructFromJSON(const json::Value& object);
// The JSON form of a Struct value and of a Struct.
json::Value JSONFromValue(const google::protobuf::Value& value);
json::Value JSONFromStruct(const google::protobuf::Struct& s);

// A typed object (a record with kFields) as a Struct, through its JSON form:
// "cannot convert typed object to unstructured" when the record does not
// encode as an object.
template <typename T>
Result<google::protobuf::Struct> StructFromTyped(const T& object) {
  json::Value v = json::Value(json::ToJSON(object));
  if (!v.is_object()) return Fail(Wrap(New("not an object"), "cannot convert typed object to unstructured"));
  return StructFromJSON(v);
}

// Fills `out` from a Struct: the Struct's protobuf JSON form parsed into the
// message, a field the message does not declare being an error. Errors:
// "cannot marshal struct to json", "cannot unmarshal message from json".
Status MessageFromStruct(const google::protobuf::Struct& s, google::protobuf::Message& out);

// The protobuf wire form, with map entries in key order so that one message
// always gives the same bytes.
std::string SerializeDeterministic(const google::protobuf::Message& message);

}  // namespace qo::crossplane::render
