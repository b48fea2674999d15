/*
 * Decodes a Kubernetes protobuf body into the JSON form of its object by field number, without
 * generated message classes. Reader cuts a message into fields and Each hands them to a callback;
 * a nested message is read by another Each over the bytes of its field. DecodeProtobuf reads the
 * envelope first, picks a KindReader by the apiVersion and kind found there, and only then walks
 * the object inside. The first error ends the decoding and goes up to the caller. Fields are views
 * into the body, so nothing is copied until a value is stored.
 */
#include "lib/kube/apiserver/protobuf.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/json/base64.h"

namespace qo::apiserver {
namespace {

// One field of a message: its number and either a varint or bytes.
struct Field {
  int number = 0;
  uint64_t varint = 0;
  std::string_view bytes;
};

// A cursor over one message. `pos_` never passes the end of the data, so the subtractions
// `data_.size() - pos_` below cannot wrap around.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // The next field; nothing at the end. Fails on malformed input.
  Result<std::optional<Field>> Next() {
    if (pos_ >= data_.size()) return std::optional<Field>();
    uint64_t tag = QO_TRY(Varint());
    Field f;
    // The low three bits of a tag are the wire type and the rest is the field number: 0x12 is
    // field 2 of type 2, a length and bytes.
    f.number = static_cast<int>(tag >> 3);
    switch (tag & 7) {
      case 0: f.varint = QO_TRY(Varint()); break;
      // Fixed-width values are stepped over but the field is still returned, with `varint` zero
      // and `bytes` empty.
      case 1: QO_TRY(Skip(8)); break;
      case 5: QO_TRY(Skip(4)); break;
      case 2: {
        uint64_t len = QO_TRY(Varint());
        // The length is compared with what is left, because `pos_ + len` could overflow for a huge
        // length.
        if (len > data_.size() - pos_) return Fail("protobuf: truncated field");
        f.bytes = data_.substr(pos_, len);
        pos_ += len;
        break;
      }
      // The size of a field of another type is not known here, so reading cannot go on behind it.
      default: return Fail(fmt::format("protobuf: unsupported wire type {}", tag & 7));
    }
    return std::optional<Field>(f);
  }

 private:
  // Seven bits per byte, lowest first, with the high bit set while more follow: 0xAC 0x02 is 44 +
  // (2 << 7) = 300. The loop takes ten bytes at most, enough for 64 bits, and fails if the tenth
  // still announces another.
  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return Fail("protobuf: truncated varint");
      auto b = static_cast<uint8_t>(data_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return Fail("protobuf: varint too long");
  }
  Status Skip(size_t n) {
    if (n > data_.size() - pos_) return Fail("protobuf: truncated field");
    pos_ += n;
    return Ok();
  }

  std::string_view data_;
  size_t pos_ = 0;
};

using Handler = std::function<Status(const Field&)>;

// Calls `fn` in wire order, once per occurrence, so a repeated field arrives as several calls.
// Handlers return Ok for numbers they don't know, which is how unknown fields get ignored.
Status Each(std::string_view msg, const Handler& fn) {
  Reader r(msg);
  while (true) {
    auto f = QO_TRY(r.Next());
    if (!f) return Ok();
    QO_TRY(fn(*f));
  }
}

std::string Base64(std::string_view b) {
  std::string out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(b.data()), b.size());
  return out;
}

// A map entry {1: key, 2: value} into `out[key]`; bytes values as base64.
Status MapEntry(std::string_view entry, json::Value& out, bool bytes_value) {
  // Both start empty because an entry may leave out its key or value; an entry without field 2
  // gives the key an empty string.
  std::string key, value;
  QO_TRY(Each(entry, [&](const Field& f) -> Status {
    if (f.number == 1) key = f.bytes;
    if (f.number == 2) value = f.bytes;
    return Ok();
  }));
  // Callers pass something like `m["labels"]`, which is null when first touched. Later entries
  // find the object and add to it, and a repeated key takes the last value.
  if (!out.is_object()) out = json::Value::object();
  out[key] = bytes_value ? Base64(value) : value;
  return Ok();
}

void Append(json::Value& list, json::Value v) {
  if (!list.is_array()) list = json::Value::array();
  list.push_back(std::move(v));
}

Result<json::Value> OwnerReference(std::string_view msg) {
  json::Value o = json::Value::object();
  QO_TRY(Each(msg, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1: o["kind"] = f.bytes; break;
      case 3: o["name"] = f.bytes; break;
      case 4: o["uid"] = f.bytes; break;
      case 5: o["apiVersion"] = f.bytes; break;
      case 6: o["controller"] = f.varint != 0; break;
      case 7: o["blockOwnerDeletion"] = f.varint != 0; break;
    }
    return Ok();
  }));
  return o;
}

Result<json::Value> ObjectMeta(std::string_view msg) {
  json::Value m = json::Value::object();
  QO_TRY(Each(msg, [&](const Field& f) -> Status {
    // Indexed by field number, with a null in front since numbering starts at 1. The range check
    // below has to match its length.
    static constexpr const char* kStrings[] = {nullptr, "name", "generateName", "namespace", "selfLink", "uid",
                                               "resourceVersion"};
    if (f.number >= 1 && f.number <= 6) {
      // An encoder may write unset strings as empty ones; dropping them makes the field read as
      // absent.
      if (!f.bytes.empty()) m[kStrings[f.number]] = f.bytes;
      return Ok();
    }
    switch (f.number) {
      case 7: m["generation"] = static_cast<int64_t>(f.varint); break;
      case 11: QO_TRY(MapEntry(f.bytes, m["labels"], false)); break;
      case 12: QO_TRY(MapEntry(f.bytes, m["annotations"], false)); break;
      case 13: Append(m["ownerReferences"], QO_TRY(OwnerReference(f.bytes))); break;
      case 14: Append(m["finalizers"], std::string(f.bytes)); break;
      default: break;  // timestamps and managed fields are the server's
    }
    return Ok();
  }));
  return m;
}

// Reads the fields of one kind into `obj`; field 1 is always metadata.
using KindReader = std::function<Status(const Field&, json::Value& obj)>;

// `out` is left untouched when no field matches, so a caller can tell an absent list by its still
// being null.
Status StringList(std::string_view msg, int number, json::Value& out) {
  return Each(msg, [&](const Field& f) -> Status {
    if (f.number == number) Append(out, std::string(f.bytes));
    return Ok();
  });
}

// The readers are static, so the returned pointer stays valid after the call. Null means the kind
// has no reader.
const KindReader* ReaderFor(std::string_view api_version, std::string_view kind) {
  static const KindReader kConfigMap = [](const Field& f, json::Value& o) -> Status {
    switch (f.number) {
      case 2: return MapEntry(f.bytes, o["data"], false);
      case 3: return MapEntry(f.bytes, o["binaryData"], true);
      case 4: o["immutable"] = f.varint != 0; break;
    }
    return Ok();
  };
  static const KindReader kSecret = [](const Field& f, json::Value& o) -> Status {
    switch (f.number) {
      // Secret data is raw bytes on the wire but base64 text in JSON, so "hi" becomes "aGk=".
      // stringData is plain text in both.
      case 2: return MapEntry(f.bytes, o["data"], true);
      case 3: o["type"] = f.bytes; break;
      case 4: return MapEntry(f.bytes, o["stringData"], false);
      case 5: o["immutable"] = f.varint != 0; break;
    }
    return Ok();
  };
  static const KindReader kNamespace = [](const Field& f, json::Value& o) -> Status {
    if (f.number == 2) {
      json::Value finalizers;
      QO_TRY(StringList(f.bytes, 1, finalizers));
      // An empty spec still yields a spec object; finalizers are added only if there were some.
      o["spec"] = json::Value::object();
      if (!finalizers.is_null()) o["spec"]["finalizers"] = finalizers;
    }
    return Ok();
  };
  static const KindReader kServiceAccount = [](const Field& f, json::Value& o) -> Status {
    switch (f.number) {
      case 3: {
        json::Value ref = json::Value::object();
        QO_TRY(Each(f.bytes, [&](const Field& g) -> Status {
          if (g.number == 1) ref["name"] = g.bytes;
          return Ok();
        }));
        Append(o["imagePullSecrets"], ref);
        break;
      }
      case 4: o["automountServiceAccountToken"] = f.varint != 0; break;
    }
    return Ok();
  };
  if (api_version != "v1") return nullptr;
  if (kind == "ConfigMap") return &kConfigMap;
  if (kind == "Secret") return &kSecret;
  if (kind == "Namespace") return &kNamespace;
  if (kind == "ServiceAccount") return &kServiceAccount;
  return nullptr;
}

}  // namespace

Result<json::Value> DecodeProtobuf(std::string_view body) {
  // The length is given because the prefix ends in a zero byte, where a view made from the bare
  // literal would stop after three characters.
  static constexpr std::string_view kMagic{"k8s\0", 4};
  if (!body.starts_with(kMagic)) return Fail("protobuf: the body does not start with the Kubernetes prefix");
  std::string api_version, kind;
  std::string_view raw;
  QO_TRY(Each(body.substr(kMagic.size()), [&](const Field& f) -> Status {
    if (f.number == 1) {
      return Each(f.bytes, [&](const Field& t) -> Status {
        if (t.number == 1) api_version = t.bytes;
        if (t.number == 2) kind = t.bytes;
        return Ok();
      });
    }
    // Only remembered here: the object can't be read before its kind is known, and this way the
    // order of the envelope's fields doesn't matter.
    if (f.number == 2) raw = f.bytes;
    return Ok();
  }));
  const KindReader* read = ReaderFor(api_version, kind);
  if (!read) {
    // The error kind lets ParseBody answer 415 for these, while malformed input gets 400.
    return Fail(Error::Make(fmt::format("protobuf: no decoder for {} {}", api_version, kind), {}, kUnknownProtobufKind));
  }
  json::Value obj = json::Value::object();
  obj["apiVersion"] = api_version;
  obj["kind"] = kind;
  // Set up front so that an object sent without metadata still has an empty one.
  obj["metadata"] = json::Value::object();
  QO_TRY(Each(raw, [&](const Field& f) -> Status {
    if (f.number == 1) {
      obj["metadata"] = QO_TRY(ObjectMeta(f.bytes));
      return Ok();
    }
    return (*read)(f, obj);
  }));
  return obj;
}

}  // namespace qo::apiserver
