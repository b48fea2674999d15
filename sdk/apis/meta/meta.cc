/*
 * Converts the metadata values to and from text, and connects times, durations and int-or-string
 * values to the JSON codec through their Adapters. The time Adapter goes through Time::String and
 * Time::Parse, so both forms follow the same rules. Parse errors are passed on as they are, while
 * a JSON value of the wrong kind is reported through UnmarshalInto.
 */
#include "sdk/apis/meta/meta.h"

#include <fmt/format.h>

namespace qo::meta {

Time Time::Now() { return Time{gofmt::Now()}; }

// Unix(0) is a set time, 1970-01-01T00:00:00Z, and not the zero time, which holds no value.
Time Time::Unix(int64_t seconds) { return Time{gofmt::Time{seconds, 0, 0, {}}}; }

Result<Time> Time::Parse(std::string_view rfc3339) {
  gofmt::Time t = QO_TRY(gofmt::ParseRFC3339(rfc3339));
  // The original offset is lost here: 12:00:00+02:00 is held as 10:00:00Z.
  return Time{t.UTC()};
}

std::string Time::String() const { return time ? gofmt::FormatRFC3339(time->UTC()) : std::string(); }

bool Time::operator==(const Time& o) const {
  // Two zero times are equal and a zero time differs from a set one; past this line both hold a
  // value, so both can be dereferenced.
  if (!time || !o.time) return !time && !o.time;
  return time->Equal(*o.time);
}

std::string IntOrString::String() const { return type == Type::kString ? str_val : std::to_string(int_val); }

std::string GroupVersionKind::String() const { return fmt::format("{}/{}, Kind={}", group, version, kind); }

std::string GroupVersion::String() const { return group.empty() ? version : group + "/" + version; }

GroupVersion ParseGroupVersion(std::string_view api_version) {
  size_t slash = api_version.find('/');
  if (slash == std::string_view::npos) return GroupVersion{"", std::string(api_version)};
  // No error is reported, so "a/b/c" gives the same result as an empty text.
  if (api_version.find('/', slash + 1) != std::string_view::npos) return GroupVersion{};
  return GroupVersion{std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

meta::GroupVersionKind TypeMeta::GroupVersionKind() const {
  GroupVersion gv = ParseGroupVersion(api_version);
  return meta::GroupVersionKind{gv.group, gv.version, kind};
}

void TypeMeta::SetGroupVersionKind(const meta::GroupVersionKind& gvk) {
  if (gvk.Empty()) {
    api_version.clear();
    kind.clear();
    return;
  }
  // GroupVersion::String drops the slash for the empty group, so "v1" is stored rather than "/v1".
  api_version = GroupVersion{gvk.group, gvk.version}.String();
  kind = gvk.kind;
}

}  // namespace qo::meta

namespace qo::json {

namespace {
Error UnmarshalInto(const Value& in, std::string_view go_type) {
  return Error(Errorf("json: cannot decode {} as {}", detail::Describe(in), go_type));
}
}  // namespace

void Adapter<meta::Time>::Encode(const meta::Time& v, OrderedValue& out) {
  if (v.IsZero()) {
    out = nullptr;
  } else {
    out = v.String();
  }
}

Status Adapter<meta::Time>::Decode(const Value& in, meta::Time& out) {
  if (in.is_null()) {
    out.time.reset();
    return Ok();
  }
  if (!in.is_string()) return Fail(UnmarshalInto(in, "string"));
  out = QO_TRY(meta::Time::Parse(in.get_ref<const std::string&>()));
  return Ok();
}

void Adapter<meta::Duration>::Encode(const meta::Duration& v, OrderedValue& out) {
  out = gofmt::FormatDuration(v.duration);
}

Status Adapter<meta::Duration>::Decode(const Value& in, meta::Duration& out) {
  // Null leaves the duration as it was, unlike the other two Adapters, which reset their value.
  if (in.is_null()) return Ok();
  if (!in.is_string()) return Fail(UnmarshalInto(in, "string"));
  out.duration = QO_TRY(gofmt::ParseDuration(in.get_ref<const std::string&>()));
  return Ok();
}

void Adapter<meta::IntOrString>::Encode(const meta::IntOrString& v, OrderedValue& out) {
  if (v.type == meta::IntOrString::Type::kString) {
    out = v.str_val;
  } else {
    out = static_cast<int64_t>(v.int_val);
  }
}

Status Adapter<meta::IntOrString>::Decode(const Value& in, meta::IntOrString& out) {
  if (in.is_string()) {
    out = meta::IntOrString::FromString(in.get<std::string>());
    return Ok();
  }
  if (in.is_null()) {
    out = meta::IntOrString{};
    return Ok();
  }
  // Decoding into a local keeps out unchanged on failure, and the codec's own error is replaced by
  // one naming int32.
  int32_t n = 0;
  if (in.is_number()) {
    Status st = DecodeInto(in, n);
    if (!st) return Fail(UnmarshalInto(in, "int32"));
  } else {
    return Fail(UnmarshalInto(in, "int32"));
  }
  out = meta::IntOrString::FromInt(n);
  return Ok();
}

}  // namespace qo::json
