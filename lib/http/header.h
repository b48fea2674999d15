// HTTP header fields: an ordered, case-insensitive multimap.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qo::http {

// Go's textproto.CanonicalMIMEHeaderKey: "content-type" -> "Content-Type".
// Keys holding a space or a byte that is not a token character are returned
// unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// True when `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// Header fields in the order they were added. Names compare without regard
// to case; names are stored as given (Add/Set canonicalize them).
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  Header(std::initializer_list<Field> fields);

  // Appends a value; earlier values of the name are kept.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of the name with one value.
  void Set(std::string_view name, std::string_view value);
  // Removes every value of the name.
  void Del(std::string_view name);
  // The first value of the name, or the empty text.
  std::string Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  const std::vector<Field>& Fields() const { return fields_; }

  bool operator==(const Header&) const = default;

 private:
  std::vector<Field> fields_;
};

}  // namespace qo::http
